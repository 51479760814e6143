"""A writer killed inside a statement that changes an index, beside other writers of the folder:
the next connection rolls its journal back to an index that opens and agrees with the table, and
REINDEX rebuilds the tags of a table whose tree is damaged from the tag definitions alone.

The writer's rollback journal must hold the index file as it was when the statement started,
also when other processes wrote the file while this connection kept it open, idle, between its
statements. A file whose journal lacks what it needs (such a journal, written before that held)
must be refused as damaged when it is opened, and come back whole through REINDEX."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import travo
import dbfbytes
from conftest import FIXTURES

# The formats with a production index, and its extension and the memo file's.
FORMATS = {"dBaseIV": (".mdx", ".dbt"), "dBaseVII": (".mdx", ".dbt"),
           "FoxPro2": (".cdx", ".fpt"), "VisualFoxPro": (".cdx", ".fpt")}


def connect(folder, fmt, **keys):
    return travo.connect(Database=str(folder), DBFFormat=fmt, DisablePooling=True, **keys)


def name_of(i, round_=0):
    # Not in id order: keys land all over the name tag and split its pages there.
    return f"n{(i * 7919 + round_ * 104729) % 100003:06d}_{round_}_{i}"


def assert_tags_agree_with_scan(folder, fmt, table, columns):
    """Every tag on `columns` finds, over a range and in order, exactly what a scan finds."""
    conn = connect(folder, fmt)
    try:
        cur = conn.cursor()
        for column in columns:
            cur.execute(f"SELECT {column} FROM {table}")
            scanned = sorted(v for (v,) in cur.fetchall() if v is not None)
            low = "''" if isinstance(scanned[0] if scanned else "", str) else "-1e18"
            cur.execute(f"SELECT {column} FROM {table} WHERE {column} >= {low} ORDER BY {column}")
            assert [v for (v,) in cur.fetchall()] == scanned, f"tag {column}"
            for value in scanned[:: max(1, len(scanned) // 25)]:
                cur.execute(f"SELECT COUNT(*) FROM {table} WHERE {column} = ?", (value,))
                assert cur.fetchone()[0] == scanned.count(value), f"tag {column}, {value!r}"
    finally:
        conn.close()


def run_child(folder, fmt, code):
    """Runs `code` (with conn, cur connected to the folder) in another process."""
    script = textwrap.dedent(f"""
        import travo
        conn = travo.connect(Database={str(folder)!r}, DBFFormat={fmt!r}, Autocommit=True,
                             DisablePooling=True)
        cur = conn.cursor()
    """) + textwrap.dedent(code)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr


def copy_files(folder, target, table, fmt):
    """The table's files as they are now: what a process killed at this moment leaves."""
    index, memo = FORMATS[fmt]
    target.mkdir()
    for suffix in (".dbf", ".dbf-journal", memo, index):
        source = folder / f"{table}{suffix}"
        if source.exists():
            shutil.copyfile(source, target / source.name)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_statement_after_others_grew_the_index_journals_the_size_they_left(tmp_path, fmt):
    folder = tmp_path / "db"
    folder.mkdir()
    conn = connect(folder, fmt, Autocommit=False)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9,0), name CHAR(40), note MEMO)")
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX name ON t (name)")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)",
                    [(i, name_of(i), f"memo {i}") for i in range(40)])
    conn.commit()
    # This connection keeps the files open, idle, while another process adds many pages to
    # the index.
    cur.execute("INSERT INTO t VALUES (?, ?, ?)", (5000, name_of(5000), "m"))
    conn.commit()
    run_child(folder, fmt, """
        cur.executemany("INSERT INTO t VALUES (?, ?, ?)",
                        [(i, f"{i * 7919 % 100003:06d}" + "x" * 30, "m") for i in range(40, 900)])
    """)
    # A transaction that changes keys, killed before it ends (its files copied as they stand).
    cur.execute("INSERT INTO t VALUES (?, ?, ?)", (5001, name_of(5001), "m"))
    cur.execute("UPDATE t SET name = ? || name WHERE id < 30", ("u",))
    copy_files(folder, tmp_path / "killed", "t", fmt)
    conn.rollback()
    conn.close()

    killed = tmp_path / "killed"
    assert (killed / "t.dbf-journal").exists()
    conn = connect(killed, fmt)
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*), SUM(CASE WHEN name LIKE 'u%' THEN 1 ELSE 0 END) FROM t")
    assert cur.fetchone() == (901, 0)
    conn.close()
    assert not (killed / "t.dbf-journal").exists()
    assert_tags_agree_with_scan(killed, fmt, "t", ("id", "name"))



def mdx_entries(path, tag_name):
    """(record number, key) of every entry of the tag in key order, read from the leaves of the
    .mdx file directly (pages of 512 bytes; a node: its key count, then entries of a 4-byte
    pointer and the key, a leaf ending with a zero pointer)."""
    data = path.read_bytes()
    entry_length = data[26]
    for i in range(int.from_bytes(data[28:30], "little")):
        entry = data[512 + entry_length * (i + 1):][:entry_length]
        if entry[4:15].rstrip(b"\0").decode().upper() == tag_name:
            header = int.from_bytes(entry[:4], "little") * 512
            break
    else:
        raise AssertionError(f"no tag {tag_name}")
    root = int.from_bytes(data[header:header + 4], "little")
    key_length = int.from_bytes(data[header + 12:header + 14], "little")
    record = int.from_bytes(data[header + 18:header + 20], "little")
    entries = []

    def walk(page):
        node = data[page * 512:][:1024]
        n = int.from_bytes(node[:4], "little")
        pointers = [int.from_bytes(node[8 + record * k:][:4], "little") for k in range(n + 1)]
        if pointers[n] == 0:
            entries.extend((pointers[k], node[12 + record * k:][:key_length]) for k in range(n))
        else:
            for child in pointers:
                walk(child)

    walk(root)
    return entries


def test_index_rolled_back_without_a_block_it_needs_is_refused_and_rebuilt(tmp_path):
    # A dBase VII folder as a writer killed inside an indexed UPDATE left it, with a journal
    # that gives the index file back shorter than its tree needs.
    folder = tmp_path / "db"
    folder.mkdir()
    for source in (FIXTURES / "killed-shared-writer").glob("*.as-killed"):
        shutil.copyfile(source, folder / source.name.removesuffix(".as-killed"))
    with pytest.raises(travo.Error, match=r"b\.mdx is damaged: child page \d+ lies outside"):
        connect(folder, "dBaseVII")
    # The journal was rolled back; the table reads without its index.
    assert not (folder / "b.dbf-journal").exists()
    conn = connect(folder, "dBaseVII", IgnoreIndexErrors=True)
    cur = conn.cursor()
    cur.execute("SELECT id, name FROM b")
    rows = cur.fetchall()
    cur.execute("REINDEX b")
    conn.commit()
    conn.close()

    conn = connect(folder, "dBaseVII")
    cur = conn.cursor()
    cur.execute("SELECT id, name FROM b")
    assert sorted(cur.fetchall()) == sorted(rows) and rows
    conn.close()
    assert_tags_agree_with_scan(folder, "dBaseVII", "b", ("id", "v", "name"))
    # The name tag's leaves, read apart from travo, hold each record's name once, in order.
    table = dbfbytes.read_table((folder / "b.dbf").read_bytes())
    field = next(f for f in table.fields if f.name.rstrip(b"\0").upper() == b"NAME")
    want = sorted((bytes(r[field.offset:][:field.length]), n + 1)
                  for n, r in enumerate(table.records))
    got = [(key, recno) for recno, key in mdx_entries(folder / "b.mdx", "NAME")]
    assert got == want


def damage_tag(path, fmt, how):
    """Damages the tree of the NAME tag below its header: its root points past the end of the
    file, or its root node counts more keys than any node holds."""
    data = bytearray(path.read_bytes())
    if FORMATS[fmt][0] == ".mdx":
        entry_length = data[26]
        header = next(int.from_bytes(data[512 + entry_length * (i + 1):][:4], "little") * 512
                      for i in range(int.from_bytes(data[28:30], "little"))
                      if data[512 + entry_length * (i + 1) + 4:][:4] == b"NAME")
        root_at, count_size = header, 4
        root = int.from_bytes(data[header:header + 4], "little") * 512
        outside = len(data) // 512 + 40
    else:
        # The tag's 1024-byte header holds its key expression at byte 512.
        header = next(at for at in range(0, len(data) - 1024, 512)
                      if data[at + 512:at + 517].upper() == b"NAME\0")
        root_at, count_size = header, 2
        root = int.from_bytes(data[header:header + 4], "little")
        outside = len(data) + 40 * 512
    if how == "root outside the file":
        data[root_at:root_at + 4] = outside.to_bytes(4, "little")
    else:
        count_at = root + (0 if count_size == 4 else 2)
        data[count_at:count_at + count_size] = b"\xff" * count_size
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize("how", ["root outside the file", "root counts too many keys"])
def test_reindex_rebuilds_a_tag_whose_tree_is_damaged(tmp_path, fmt, how):
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9,0), name CHAR(40))")
    cur.execute("CREATE INDEX id ON t (id)")
    cur.execute("CREATE INDEX name ON t (name)")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, name_of(i)) for i in range(300)])
    conn.commit()
    conn.close()
    damage_tag(tmp_path / f"t{FORMATS[fmt][0]}", fmt, how)
    with pytest.raises(travo.Error, match="is damaged"):
        connect(tmp_path, fmt).cursor().execute("SELECT COUNT(*) FROM t WHERE name >= ''")

    conn = connect(tmp_path, fmt, IgnoreIndexErrors=True)
    conn.cursor().execute("REINDEX t")
    conn.commit()
    conn.close()
    assert_tags_agree_with_scan(tmp_path, fmt, "t", ("id", "name"))
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("SELECT COUNT(*) FROM t WHERE name >= ''")
    assert cur.fetchone() == (300,)
    conn.close()
