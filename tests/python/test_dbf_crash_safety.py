"""A statement's writes are all or nothing when its process dies and when the disk fills: a writer
killed at random moments leaves a table, its index and an independent reader in agreement, with
every acknowledged row there; a writer whose files hit a size limit has its statement refused
and undone, with rollback() and close() still working."""

import json
import os
import struct
import subprocess
import sys

import dbfread
import pytest

import travo
from conftest import ROOT, build_dir
from sqlfolder import held_open_elsewhere

sys.path.insert(0, str(ROOT / "scripts"))
import killtest  # noqa: E402


# Killed writers ---------------------------------------------------------------------------------

# Rows of transactions that were never committed may stay for now ("uncommitted kept" is not
# checked); everything else holds in both modes.
@pytest.mark.parametrize("mode, kills", [("autocommit", 24), ("transaction", 12)])
def test_killed_writers_leave_table_and_index_in_agreement(tmp_path, mode, kills):
    totals = killtest.run(seconds=0, mode=mode, seed=19, kills=kills, base=tmp_path,
                          longest=0.08)
    assert totals.kills == kills
    assert totals.acknowledged > 0
    problems = {f: getattr(totals, f) for f in
                ("lost", "wrong_values", "unwritten_kept", "index_disagreements",
                 "dbfread_disagreements", "failed_opens")}
    assert problems == dict.fromkeys(problems, 0), "\n".join(totals.notes)


def make_table(folder, fmt, columns, tags=()):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    for tag in tags:
        cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
    conn.close()


def half_written(before, after, keep):
    """The index file as a writer that died in the middle of its page writes left it: of the 512
    byte blocks the statement changed, those `keep` picks (by their order) hold the new bytes."""
    out = bytearray(after)
    changed = [i for i in range(0, len(after), 512) if after[i:i + 512] != before[i:i + 512]]
    for n, i in enumerate(changed):
        if not keep(n) and i < len(before):
            out[i:i + 512] = before[i:i + 512]
    return bytes(out)


# What the index file holds of the statement's changes when its writer died: all of them (its
# records and keys were written, its count was not), none, some blocks of a node split, or its
# tree cut short (nodes pointing past the end): the file from before and after the statement.
INDEX_STATES = {
    "all keys": lambda before, after: after,
    "no keys": lambda before, after: before,
    "every other block": lambda before, after: half_written(before, after, lambda n: n % 2 == 0),
    "first block only": lambda before, after: half_written(before, after, lambda n: n == 0),
    "all but the first block": lambda before, after: half_written(before, after, lambda n: n > 0),
    "cut short": lambda before, after: after[:len(after) * 2 // 3],
}


@pytest.mark.parametrize("fmt, ext", [("VisualFoxPro", "cdx"), ("dBaseIV", "mdx")])
@pytest.mark.parametrize("state, reader", [(s, False) for s in sorted(INDEX_STATES)] +
                         [("all keys", True), ("every other block", True), ("cut short", True)])
def test_records_past_the_count_are_cut_off_and_the_index_built_again(tmp_path, fmt, ext, state,
                                                                      reader):
    make_table(tmp_path, fmt, "id NUMERIC(6,0), name CHAR(12)", tags=("id", "name"))
    first = [(i, f"n{(i * 37) % 101:03d}") for i in range(40)]
    more = [(i, f"n{(i * 37) % 101:03d}") for i in range(40, 160)]
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?)", first)
    conn.close()
    path, index = tmp_path / "t.dbf", tmp_path / f"t.{ext}"
    counted, index_before = path.read_bytes(), index.read_bytes()
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?)", more)
    conn.close()
    whole, index_after = path.read_bytes(), index.read_bytes()

    def die_before_the_count():
        path.write_bytes(whole[:4] + counted[4:8] + whole[8:])  # the count of the first rows
        index.write_bytes(INDEX_STATES[state](index_before, index_after))

    def check(rows):
        check_reads(rows)
        assert [(r["id"], r["name"]) for r in dbfread.DBF(str(path), lowernames=True)] == rows

    def check_reads(rows):
        conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
        cur = conn.cursor()
        cur.execute("SELECT id FROM t WHERE id >= 0 ORDER BY id")
        assert [r[0] for r in cur.fetchall()] == sorted(r[0] for r in rows)
        cur.execute("SELECT name FROM t WHERE name >= 'n' ORDER BY name")
        assert [r[0] for r in cur.fetchall()] == sorted(r[1] for r in rows)
        for key, name in more[:3] + first[-3:]:
            cur.execute("SELECT id, name FROM t WHERE id = ?", (key,))
            assert cur.fetchall() == [(key, name)] * ((key, name) in rows)
        conn.close()

    writer = travo.connect(Database=str(tmp_path), DBFFormat=fmt) if reader else None
    die_before_the_count()
    if reader:
        # A reader of another program that has the table open keeps the opening from cutting the
        # records off: a writer must not append over them while the index may hold their keys.
        with held_open_elsewhere(path):
            # Refused for the records past the count, or as beside a writer at the index they
            # left half written where the opening reads that first: nothing is appended.
            with pytest.raises(travo.OperationalError, match="without counting them|in use"):
                writer.cursor().execute("INSERT INTO t VALUES (?, ?)", (499, "x499"))
            # A reader meanwhile gets the counted rows: the half-written index is the dead
            # writer's, not damage.
            check_reads(first)
        writer.close()
    check(first)
    # The next records take the places of the uncounted ones: no key of theirs finds them.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.cursor().executemany("INSERT INTO t VALUES (?, ?)", [(500, "x500"), (501, "x501")])
    conn.close()
    check(first + [(500, "x500"), (501, "x501")])


# Full disk --------------------------------------------------------------------------------------

FULL_DISK_WRITER = r"""
import json, resource, signal, struct, sys
sys.path.insert(0, sys.argv[1])
import travo
folder, fmt, limit, memo = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
many = sys.argv[6] == "many"  # after three rows, 1497 more in one executemany
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
conn = travo.connect(Database=folder, DBFFormat=fmt)
cur = conn.cursor()
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
acked, error = [], None
row = lambda i: (i, "m%d " % i * memo or None)

def past_the_count():
    # The bytes of the table file past its counted records, as the refused statement left them.
    with open(folder + "/t.dbf", "rb") as f:
        data = f.read()
    count, header_size, record_size = struct.unpack("<I2H", data[4:12])
    return data[header_size + count * record_size:].hex()

for i in range(100000):
    try:
        if many and i == 3:
            cur.executemany("INSERT INTO t (id, note) VALUES (?, ?)", map(row, range(3, 1500)))
            break
        cur.execute("INSERT INTO t (id, note) VALUES (?, ?)", row(i))
    except travo.Error as e:
        error = [type(e).__name__, str(e)]
        break
    acked.append(i)
result = {"acked": acked, "error": error, "past the count": past_the_count()}
for step in ("rollback", "close"):
    try:
        getattr(conn, step)()
        result[step] = None
    except Exception as e:
        result[step] = [type(e).__name__, str(e)]
print(json.dumps(result))
"""

# (format, columns, tags, memo repeat, file size limit, the file expected to fill, statements:
# one row each or three rows and then all others in one)
FULL_DISK_CASES = [
    ("dBaseIII", "id NUMERIC(9,0), note MEMO", (), 40, 24 * 1024, "t.dbt", "single"),
    ("dBaseIII", "id NUMERIC(9,0), note MEMO", (), 0, 6 * 1024, "t.dbf", "single"),
    ("dBaseIII", "id NUMERIC(9,0), note MEMO", (), 0, 6 * 1024 + 37, "t.dbf", "single"),
    ("dBaseIII", "id NUMERIC(9,0), note MEMO", (), 0, 20000, "t.dbf", "many"),
    ("dBaseIII", "id NUMERIC(9,0), note MEMO", (), 40, 20000, "t.dbt", "many"),
    ("VisualFoxPro", "id INTEGER, note MEMO", ("id",), 30, 20 * 1024, "t.fpt", "single"),
    ("VisualFoxPro", "id INTEGER, note MEMO", ("id",), 0, 9 * 1024, "t.dbf", "single"),
    ("dBaseIV", "id NUMERIC(9,0), note MEMO", ("id",), 0, 10 * 1024, "t.mdx", "single"),
    ("dBaseIV", "id NUMERIC(9,0), note MEMO", ("id",), 0, 10 * 1024, "t.dbf", "many"),
]


@pytest.mark.parametrize("fmt, columns, tags, memo, limit, full, statements", FULL_DISK_CASES)
def test_a_full_disk_refuses_the_statement_and_keeps_what_was_acknowledged(
        tmp_path, fmt, columns, tags, memo, limit, full, statements):
    make_table(tmp_path, fmt, columns, tags)
    proc = subprocess.run([sys.executable, "-c", FULL_DISK_WRITER, str(build_dir()),
                           str(tmp_path), fmt, str(limit), str(memo), statements],
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    result = json.loads(proc.stdout)
    acked = result["acked"]
    assert acked, "the limit left no room for a row"
    kind, message = result["error"]
    assert kind == "OperationalError"
    assert full in message
    assert result["rollback"] is None
    assert result["close"] is None
    # Nothing of the refused row past the counted records (at most the end-of-file mark), on
    # disk before anything opened the table again.
    assert result["past the count"] in ("", "1a")
    data = (tmp_path / "t.dbf").read_bytes()
    count, header_size, record_size = struct.unpack("<I2H", data[4:12])
    assert data[header_size + count * record_size:] in (b"", b"\x1a")

    # Every acknowledged row, nothing else, for travo, its index and dbfread alike.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT id, note FROM t")
    rows = [(int(r[0]), r[1] or "") for r in cur.fetchall()]
    assert rows == [(i, "m%d " % i * memo) for i in acked]
    if tags:
        cur.execute("SELECT id FROM t WHERE id >= 0 ORDER BY id")
        assert [int(r[0]) for r in cur.fetchall()] == acked
        cur.execute("SELECT id FROM t WHERE id = ?", (len(acked),))
        assert cur.fetchall() == []
    # The table takes rows again once there is room.
    cur.execute("INSERT INTO t (id, note) VALUES (?, ?)", (len(acked), "again"))
    conn.close()
    table = dbfread.DBF(str(tmp_path / "t.dbf"), lowernames=True)
    assert [int(r["id"]) for r in table] == acked + [len(acked)]
    assert len(table) == len(acked) + 1  # the header's count


FULL_DISK_PACK = r"""
import json, resource, signal, sys
sys.path.insert(0, sys.argv[1])
import travo
folder, fmt, limit = sys.argv[2], sys.argv[3], int(sys.argv[4])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
conn = travo.connect(Database=folder, DBFFormat=fmt)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    conn.cursor().execute("PACK t")
    error = None
except travo.Error as e:
    error = [type(e).__name__, str(e)]
conn.close()
print(json.dumps(error))
"""


def pack_note(i):
    # Empty values, values of one block and of many, each value its own.
    return "" if i % 7 == 0 else ("n%d " % i) * (400 if i % 50 == 1 else 1 + i % 40)


# PACK writes the new table, memo and index files in a work folder, its memo file through a
# large buffer: a disk that fills while they are written (a file size limit the new memo file
# passes part-way) refuses the statement and leaves every file of the old table as it was.
@pytest.mark.parametrize("fmt, memo_ext, limit", [
    ("dBaseIV", ".dbt", 160 * 1024),
    ("VisualFoxPro", ".fpt", 40 * 1024),
    ("FoxPro2", ".fpt", 40 * 1024),
])
def test_a_full_disk_during_pack_leaves_the_old_table(tmp_path, fmt, memo_ext, limit):
    make_table(tmp_path, fmt, "id NUMERIC(9,0), note MEMO", ("id",))
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    rows = [(i, pack_note(i)) for i in range(600)]
    cur.executemany("INSERT INTO t (id, note) VALUES (?, ?)", rows)
    cur.execute("DELETE FROM t WHERE id % 3 = 2")
    conn.close()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert len(before[f"t{memo_ext}"]) > 2 * limit > 2 * len(before["t.dbf"])

    proc = subprocess.run([sys.executable, "-c", FULL_DISK_PACK, str(build_dir()),
                           str(tmp_path), fmt, str(limit)], capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    kind, message = json.loads(proc.stdout)
    assert kind == "OperationalError"
    assert memo_ext in message and os.strerror(27) in message  # EFBIG
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before

    # The old table reads whole, and packs once there is room.
    kept = [r for r in rows if r[0] % 3 != 2]
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("SELECT id, note FROM t WHERE id >= 0 ORDER BY id")
    assert [(int(i), n or "") for i, n in cur.fetchall()] == kept
    cur.execute("PACK t")
    cur.execute("SELECT id, note FROM t")
    assert [(int(i), n or "") for i, n in cur.fetchall()] == kept
    conn.close()
