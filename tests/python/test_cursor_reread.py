"""A query run again sees what another program changed in the table files since the last run,
also when the files had long been at rest (the connection then keeps its open files only while
their size, times and inode stay the same)."""

import os
import subprocess
import sys
import time

import dbf
import dbfread
import pytest

import travo
from conftest import build_dir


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


def memo_text(i, salt=""):
    # 10 to about 700 characters: a value per one to a dozen blocks
    return (f"{salt}memo {i} " * (1 + i % 60)).strip()


@pytest.mark.parametrize("dbf_format", ["VisualFoxPro", "dBaseIII", "dBaseIV"])
def test_memo_values_other_writers_changed_are_read_as_the_files_hold_them(tmp_path,
                                                                             dbf_format):
    # Enough values for scans that read the memo file ahead block by block.
    folder = str(tmp_path)
    writer = travo.connect(Database=folder, DBFFormat=dbf_format)
    wcur = writer.cursor()
    wcur.execute("CREATE TABLE m (id NUMERIC(9, 0), note MEMO)")
    model = {i: memo_text(i) for i in range(3000)}
    wcur.executemany("INSERT INTO m VALUES (:1, :2)", list(model.items()))
    writer.commit()

    reader = travo.connect(Database=folder)
    rcur = reader.cursor()

    def check():
        rcur.execute("SELECT id, note FROM m")
        rows = sorted((int(i), note) for i, note in rcur.fetchall())
        assert rows == sorted(model.items())
        # Only the values of the last rows: their blocks read first.
        rcur.execute("SELECT id, note FROM m WHERE id >= 3000")
        assert sorted((int(i), note) for i, note in rcur.fetchall()) == rows[3000:]
        if dbf_format != "dBaseIV":  # an independent reader of the files, where it reads them
            assert rows == sorted((int(r["id"]), r["note"]) for r in
                                  dbfread.DBF(os.path.join(folder, "m.dbf"), lowernames=True))

    check()
    # Values rewritten (appended at the memo file's end) and rows appended by another
    # connection.
    wcur.execute("UPDATE m SET note = :1 || note WHERE id % 7 = 0", ["changed "])
    model.update({i: "changed " + model[i] for i in model if i % 7 == 0})
    added = {i: memo_text(i, "new ") for i in range(3000, 3400)}
    wcur.executemany("INSERT INTO m VALUES (:1, :2)", list(added.items()))
    model.update(added)
    writer.commit()
    check()
    # Values appended in a transaction while the reader reads the table (their records are not
    # counted yet), rolled back, and others appended into the same memo blocks after it.
    writer.autocommit = False
    wcur.executemany("INSERT INTO m VALUES (:1, :2)",
                     [(i, memo_text(i, "gone ")) for i in range(3400, 3600)])
    check()
    writer.rollback()
    added = {i: memo_text(i + 7, "kept ") for i in range(3400, 3600)}
    wcur.executemany("INSERT INTO m VALUES (:1, :2)", list(added.items()))
    model.update(added)
    writer.commit()
    check()
    writer.close()
    # The same from another process.
    code = ("import sys, travo\n"
            "c = travo.connect(Database=sys.argv[1])\n"
            "cur = c.cursor()\n"
            "cur.execute(\"UPDATE m SET note = 'from another process ' || id WHERE id < 500\")\n"
            "c.commit()\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        path for path in (str(build_dir()), env.get("PYTHONPATH")) if path)
    subprocess.run([sys.executable, "-c", code, folder], check=True, env=env)
    model.update({i: f"from another process {i}" for i in range(500)})
    check()
    reader.close()
