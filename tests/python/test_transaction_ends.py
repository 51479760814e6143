"""A transaction ends the same way whoever opened it (the connection with autocommit off, a
BEGIN, a SAVEPOINT outside a transaction): commit() and rollback() end it, and close(), a
connection dropped without close() and the end of the process roll it back, as sqlite3 does. A
pooled connection goes back to its pool with nothing open and nothing held."""

import gc
import subprocess
import sys
import textwrap

import pytest

import travo
from conftest import ROOT

OPENERS = ["autocommit off", "BEGIN", "SAVEPOINT"]
ROWS = [(1, "a"), (2, "b"), (3, "c")]


def make_table(folder, fmt="VisualFoxPro"):
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(5,0) PRIMARY KEY, m MEMO)")
    cur.executemany("INSERT INTO t VALUES (?, ?)", ROWS)
    conn.close()


def rows(folder):
    conn = travo.connect(Database=str(folder))
    cur = conn.cursor()
    cur.execute("SELECT id, m FROM t ORDER BY id")
    found = [tuple(r) for r in cur.fetchall()]
    conn.close()
    return found


def open_and_change(folder, opener, table="t", **keys):
    conn = travo.connect(Database=str(folder), Autocommit=opener != "autocommit off", **keys)
    cur = conn.cursor()
    if opener == "BEGIN":
        cur.execute("BEGIN")
    elif opener == "SAVEPOINT":
        cur.execute("SAVEPOINT a")
    cur.execute(f"DELETE FROM {table} WHERE id = 1")
    cur.execute(f"INSERT INTO {table} VALUES (4, 'd')")
    cur.execute(f"UPDATE {table} SET m = m || 'x' WHERE id = 2")
    return conn


def writable_by_another(folder):
    """Another connection can write the table (nothing holds it) and so undo its change."""
    other = travo.connect(Database=str(folder))
    cur = other.cursor()
    cur.execute("UPDATE t SET m = m WHERE id = 3")
    other.close()
    return True


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_commit_and_rollback_end_the_transaction(tmp_path, opener, end):
    make_table(tmp_path)
    conn = open_and_change(tmp_path, opener)
    getattr(conn, end)()
    assert writable_by_another(tmp_path)
    want = [(2, "bx"), (3, "c"), (4, "d")] if end == "commit" else ROWS
    assert rows(tmp_path) == want
    # Nothing is open any more: a BEGIN is taken.
    conn.cursor().execute("BEGIN")
    conn.close()


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("how", ["close", "dropped"])
def test_close_or_drop_rolls_back(tmp_path, opener, how):
    make_table(tmp_path)
    conn = open_and_change(tmp_path, opener)
    if how == "close":
        conn.close()
    else:
        del conn
        gc.collect()
    assert rows(tmp_path) == ROWS
    assert writable_by_another(tmp_path)


@pytest.mark.parametrize("opener", OPENERS)
def test_the_end_of_the_process_rolls_back(tmp_path, opener):
    make_table(tmp_path)
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import travo
        conn = travo.connect(Database={str(tmp_path)!r}, Autocommit={opener != 'autocommit off'})
        cur = conn.cursor()
        if {opener!r} == "BEGIN":
            cur.execute("BEGIN")
        elif {opener!r} == "SAVEPOINT":
            cur.execute("SAVEPOINT a")
        cur.execute("DELETE FROM t WHERE id = 1")
        cur.execute("INSERT INTO t VALUES (4, 'd')")
        cur.execute("UPDATE t SET m = m || 'x' WHERE id = 2")
        keep = conn  # still referenced when the interpreter ends
    """)
    subprocess.run([sys.executable, "-c", script], check=True, cwd=str(ROOT), timeout=120)
    assert rows(tmp_path) == ROWS
    assert writable_by_another(tmp_path)


@pytest.mark.parametrize("opener", OPENERS)
def test_a_pooled_connection_goes_back_with_nothing_open(tmp_path, opener, pooling):
    make_table(tmp_path)
    conn = open_and_change(tmp_path, opener, PoolId=7)
    conn.close()
    assert rows(tmp_path) == ROWS
    assert writable_by_another(tmp_path)
    # The next connection of the pool starts outside any transaction, and its own change,
    # made with autocommit, stays when it closes in turn.
    again = travo.connect(Database=str(tmp_path), PoolId=7)
    cur = again.cursor()
    cur.execute("BEGIN")
    cur.execute("ROLLBACK")
    cur.execute("INSERT INTO t VALUES (5, 'e')")
    again.close()
    assert rows(tmp_path) == ROWS + [(5, "e")]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("undo", ["rollback", "ROLLBACK TO"])
def test_a_table_first_used_inside_the_transaction_is_undone_with_it(tmp_path, opener, undo):
    # Its file appears after the connect: its first use inside the transaction (or inside a
    # savepoint of it) makes it known to SQLite there, and it is undone with the rest.
    folder, elsewhere = tmp_path / "f", tmp_path / "e"
    folder.mkdir()
    elsewhere.mkdir()
    make_table(elsewhere)
    conn = open_and_change(folder_with_other_table(folder), opener, table="o")
    for f in elsewhere.iterdir():
        (folder / f.name).write_bytes(f.read_bytes())
    cur = conn.cursor()
    cur.execute("SAVEPOINT late")
    cur.execute("INSERT INTO t VALUES (9, 'i')")
    cur.execute("DELETE FROM t WHERE id = 2")
    if undo == "rollback":
        conn.rollback()
    else:
        cur.execute("ROLLBACK TO late")
        cur.execute("SELECT id, m FROM t ORDER BY id")
        assert [tuple(r) for r in cur.fetchall()] == ROWS
        conn.commit()
    conn.close()
    assert rows(folder) == ROWS


def folder_with_other_table(folder):
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE o (id NUMERIC(5,0), m MEMO)")
    cur.executemany("INSERT INTO o VALUES (?, ?)", ROWS)
    conn.close()
    return folder


@pytest.mark.parametrize("opener", OPENERS)
def test_a_table_changed_or_dropped_elsewhere_during_the_transaction(tmp_path, opener):
    # Read inside the transaction while another connection changes its fields, then drops it:
    # the statements see the new fields, then no table, also after the rollback.
    make_table(tmp_path)
    conn = open_and_change(folder_with_other_table(tmp_path), opener, table="o")
    cur = conn.cursor()
    cur.execute("SELECT id FROM t ORDER BY id")
    assert [r[0] for r in cur.fetchall()] == [1, 2, 3]

    def elsewhere(sql):
        other = travo.connect(Database=str(tmp_path))
        other.cursor().execute(sql)
        other.close()

    elsewhere("ALTER TABLE t ADD COLUMN extra NUMERIC(3,0)")
    cur.execute("SELECT * FROM t ORDER BY id")
    assert [len(r) for r in cur.fetchall()] == [3, 3, 3]
    conn.rollback()
    cur.execute("SELECT * FROM t ORDER BY id")
    assert [len(r) for r in cur.fetchall()] == [3, 3, 3]
    if opener != "autocommit off":
        cur.execute("BEGIN")
    cur.execute("DELETE FROM o WHERE id = 3")
    elsewhere("DROP TABLE t")
    with pytest.raises(travo.OperationalError):
        cur.execute("SELECT * FROM t")
    conn.rollback()
    with pytest.raises(travo.OperationalError, match="no such table"):
        cur.execute("SELECT * FROM t")
    cur.execute("SELECT id FROM o ORDER BY id")
    assert [r[0] for r in cur.fetchall()] == [1, 2, 3]
    conn.close()
