"""PACK of a table whose memo file holds values of every size: the packed memo file is written in
large pieces, so the values that cross those pieces, those larger than one, and the header that
names the next free block must all come out right, as read by dbfread and by travo, and values
written after the PACK must not land on the ones kept."""

import os
import time

import dbfread
import pytest

import travo

# Values around the block sizes (64, 512, 1024 bytes) and the 64 KiB a piece holds, and beyond.
SIZES = [0, 1, 7, 56, 57, 63, 64, 65, 500, 504, 511, 512, 1016, 1024, 4000, 65000, 65536, 70000,
         200000, 9, 3]


def text(i, size):
    return "".join(chr(ord("a") + (i + j) % 26) for j in range(size))


@pytest.mark.parametrize("dbf_format", ["dBaseIV", "FoxPro2", "VisualFoxPro"])
def test_pack_keeps_every_memo_value_and_the_next_free_block(tmp_path, dbf_format):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=dbf_format)
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (ID NUMERIC(6,0), NOTE MEMO)")
    rows = [(i, text(i, SIZES[i % len(SIZES)])) for i in range(3 * len(SIZES))]
    cur.executemany("INSERT INTO m VALUES (?,?)", rows)
    conn.commit()
    cur.execute("CREATE INDEX ID ON m (ID)")
    cur.execute("DELETE FROM m WHERE ID % 4 = 1")
    conn.commit()
    memo = next(p for p in tmp_path.iterdir() if p.suffix.lower() in (".dbt", ".fpt"))
    size = memo.stat().st_size

    cur.execute("PACK m")
    kept = [(i, note) for i, note in rows if i % 4 != 1]
    assert memo.stat().st_size < size

    def read_back():
        if dbf_format != "dBaseIV":
            read = dbfread.DBF(str(tmp_path / "m.dbf"), load=True)
            return [(int(r["ID"]), r["NOTE"] or "") for r in read.records]
        # dbfread takes every .dbt block to be 512 bytes: the values are read here, at the
        # blocks the records name, by the block size the file's header gives.
        read = dbfread.DBF(str(tmp_path / "m.dbf"), load=True, raw=True)
        data = memo.read_bytes()
        block = int.from_bytes(data[20:22], "little") or 512
        values = []
        for r in read.records:
            number = int(r["NOTE"].strip() or b"0")
            note = ""
            if number:
                at = number * block
                assert data[at:at + 4] == b"\xff\xff\x08\x00"
                length = int.from_bytes(data[at + 4:at + 8], "little") - 8
                note = data[at + 8:at + 8 + length].decode("ascii")
            values.append((int(r["ID"]), note))
        return values

    assert read_back() == kept
    cur.execute("SELECT ID, NOTE FROM m")
    assert [(int(i), n or "") for i, n in cur.fetchall()] == kept
    cur.execute("SELECT NOTE FROM m WHERE ID = ?", (kept[-1][0],))
    assert (cur.fetchone()[0] or "") == kept[-1][1]

    # New values go after the kept ones, whatever their sizes.
    added = [(1000 + i, text(i, size)) for i, size in enumerate((70000, 10, 600))]
    cur.executemany("INSERT INTO m VALUES (?,?)", added)
    cur.execute("UPDATE m SET NOTE = ? WHERE ID = ?", (text(5, 3000), kept[0][0]))
    conn.commit()
    conn.close()
    kept[0] = (kept[0][0], text(5, 3000))
    assert read_back() == kept + added


def removed_files_held(folder):
    """The descriptors of this process that name removed files of the folder."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder)) and target.endswith("(deleted)"):
            held.append(target)
    return held


def test_pack_lets_go_of_the_old_files_also_in_a_child_forked_after_it(tmp_path):
    # The old memo file is large: its last close, which frees its pages, is left to a thread.
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIV")
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (ID NUMERIC(6,0), NOTE MEMO)")
    cur.executemany("INSERT INTO m VALUES (?,?)", [(i, text(i, 3000)) for i in range(800)])
    conn.commit()
    cur.execute("CREATE INDEX ID ON m (ID)")
    cur.execute("DELETE FROM m WHERE ID % 2 = 0")
    conn.commit()
    assert (tmp_path / "m.dbt").stat().st_size > 2 << 20
    cur.execute("PACK m")
    conn.commit()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.dbf", "m.dbt", "m.mdx"]
    pid = os.fork()
    if pid == 0:
        os._exit(1 if removed_files_held(tmp_path) else 0)
    assert os.waitpid(pid, 0)[1] == 0
    for _ in range(1000):  # the thread closes them moments later
        if not removed_files_held(tmp_path):
            break
        time.sleep(0.01)
    assert removed_files_held(tmp_path) == []
    cur.execute("SELECT ID, NOTE FROM m")
    assert [(int(i), n) for i, n in cur.fetchall()] == [(i, text(i, 3000)) for i in range(1, 800, 2)]
    conn.close()
