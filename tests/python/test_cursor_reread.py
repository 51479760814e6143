"""A query run again sees what another program changed in the table files since the last run,
also when the files had long been at rest (the connection then keeps its open files only while
their size, times and inode stay the same)."""

import os
import time

import dbf

import travo


def age_files(folder, seconds=3600):
    past = time.time() - seconds
    for name in os.listdir(folder):
        os.utime(os.path.join(folder, name), (past, past))


def test_another_programs_appends_and_changes_are_seen_on_the_next_run(tmp_path):
    table = dbf.Table(str(tmp_path / "t.dbf"), "id N(6,0); name C(10)", dbf_type="db3")
    table.open(dbf.READ_WRITE)
    for i in range(5):
        table.append((i, f"n{i}"))
    table.close()
    age_files(tmp_path)

    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    for _ in range(3):  # the same query again over files at rest
        cur.execute("SELECT COUNT(*), MAX(name) FROM t")
        assert cur.fetchone() == (5, "n4")

    # Another program appends a record and changes one, then the files rest again.
    table.open(dbf.READ_WRITE)
    table.append((5, "n5"))
    with table[0] as record:
        record.name = "changed"
    table.close()
    cur.execute("SELECT COUNT(*), MAX(name) FROM t")
    assert cur.fetchone() == (6, "n5")
    cur.execute("SELECT name FROM t WHERE id = 0")
    assert cur.fetchall() == [("changed",)]

    age_files(tmp_path)
    cur.execute("SELECT COUNT(*) FROM t")
    assert cur.fetchone() == (6,)
    conn.close()


def test_an_index_changed_by_another_writer_is_read_again(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, name CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", [(i, f"n{i}") for i in range(300)])
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()
    age_files(tmp_path)

    reader = travo.connect(Database=str(tmp_path))
    rcur = reader.cursor()
    rcur.execute("SELECT name FROM t WHERE id = :k", {"k": 7})
    assert rcur.fetchall() == [("n7",)]
    rcur.execute("SELECT name FROM t WHERE id = :k", {"k": 7})
    assert rcur.fetchall() == [("n7",)]

    # A writer that takes no notice of the reader's share mode moves key 7 to 7000.
    writer = travo.connect(Database=str(tmp_path), ConnectMode="Unsafe")
    wcur = writer.cursor()
    wcur.execute("UPDATE t SET id = 7000 WHERE id = 7")
    writer.close()

    for key, expected in ((7, []), (7000, [("n7",)])):
        rcur.execute("SELECT name FROM t WHERE id = :k", {"k": key})
        assert rcur.fetchall() == expected
    reader.close()


def test_an_index_damaged_after_it_was_checked_is_refused(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER, name CHAR(10))")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", [(i, f"n{i}") for i in range(300)])
    cur.execute("CREATE INDEX id ON t (id)")
    conn.close()
    # Files this recent are checked at every reopen: let them come to rest, so that the next
    # queries rely on the index being as it was when last found whole.
    time.sleep(2.7)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    for _ in range(2):
        cur.execute("SELECT name FROM t WHERE id = :k", {"k": 7})
        assert cur.fetchall() == [("n7",)]
    # Another program scribbles over the index's nodes (the size stays).
    cdx = tmp_path / "t.cdx"
    data = bytearray(cdx.read_bytes())
    data[1024:] = bytes([0xFF]) * (len(data) - 1024)
    cdx.write_bytes(bytes(data))
    try:
        cur.execute("SELECT name FROM t WHERE id = :k", {"k": 7})
        rows = cur.fetchall()
    except travo.OperationalError as e:
        assert "t.cdx" in str(e) or "index" in str(e).lower()
    else:
        raise AssertionError(f"a damaged index answered {rows}")
    conn.close()
