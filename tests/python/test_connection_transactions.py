"""Transactions with autocommit off: the first statement that changes data opens one, commit keeps
the changes, rollback (also an implicit one when the connection closes, or when the statement
that opened the transaction fails) gives back every table, memo and index file byte for byte."""

import pytest

import travo
from sqlfolder import copy_fixture, folder_bytes, standard_table, table_bytes

# Each variant's table and the keys its connection needs. The dBase IV table names its format:
# the folder's format detection takes its F fields for Visual FoxPro ones.
VARIANTS = {
    "dbase3": (lambda f: copy_fixture(f, "ruby-dbf/dbase_83.dbf", "t"), {}),
    "dbase4": (lambda f: copy_fixture(f, "dbffile/dbase_8b.dbf", "t"), {"DBFFormat": "dBaseIV"}),
    "dbase7": (lambda f: copy_fixture(f, "php-xbase/dBase/dBaseVII.dbf", "t"), {}),
    "foxpro2": (lambda f: standard_table(f, "fp", "t"), {}),
    "vfp": (lambda f: standard_table(f, "vfp", "t"), {}),
    "vfp_memo": (lambda f: copy_fixture(f, "dbffile/vfp9_30_memo.dbf", "t"), {}),
}

# A change of every kind: the statements run on each variant's first text and memo columns.
CHANGES = [
    "UPDATE t SET {text} = 'changed', {memo} = :long",
    "DELETE FROM t WHERE rowid = 1",
    "INSERT INTO t ({text}, {memo}) VALUES ('new row', :long)",
]


def columns(conn):
    cur = conn.cursor()
    cur.execute("SELECT * FROM t LIMIT 1")
    text = next(d[0] for d in cur.description if d[1] in travo.STRING and d[2])
    memo = next((d[0] for d in cur.description if d[1] == 5032), text)
    return text, memo


KEYS = {}  # the keys of each folder's variant


@pytest.fixture(params=sorted(VARIANTS))
def folder(request, tmp_path):
    make, keys = VARIANTS[request.param]
    make(tmp_path)
    KEYS[str(tmp_path)] = keys
    return tmp_path


def connect(folder, **kwargs):
    return travo.connect(Database=str(folder), **KEYS.get(str(folder), {}), **kwargs)


def run_changes(conn):
    text, memo = columns(conn)
    cur = conn.cursor()
    for sql in CHANGES:
        params = {"long": "m" * 3000} if ":long" in sql else ()
        cur.execute(sql.format(text=text, memo=memo), params)
    return cur


def test_rollback_gives_back_every_file(folder):
    before = folder_bytes(folder)
    conn = connect(folder, Autocommit=False)
    run_changes(conn)
    assert folder_bytes(folder) != before
    conn.rollback()
    assert folder_bytes(folder) == before
    conn.close()
    assert folder_bytes(folder) == before


def test_close_rolls_back(folder):
    before = folder_bytes(folder)
    conn = connect(folder)
    conn.autocommit = False
    run_changes(conn)
    conn.close()
    assert folder_bytes(folder) == before


def test_commit_keeps_and_a_later_change_opens_a_new_transaction(folder):
    conn = connect(folder, Autocommit=False)
    cur = conn.cursor()
    text, _ = columns(conn)
    insert = f"INSERT INTO t ({text}) VALUES (:v)"
    cur.execute(insert, {"v": "kept"})
    conn.commit()
    committed = folder_bytes(folder)
    # The same statement text again reuses its prepared form and still runs in a transaction.
    cur.execute(insert, {"v": "dropped"})
    conn.rollback()
    assert folder_bytes(folder) == committed
    cur.executemany(insert, [("dropped 2",), ("dropped 3",)])
    conn.rollback()
    assert folder_bytes(folder) == committed
    values = [r[0] for r in cur.execute(f"SELECT {text} FROM t").fetchall()]
    assert "kept" in values and "dropped" not in values and "dropped 2" not in values
    conn.close()


def test_switching_autocommit_on_commits(folder):
    conn = connect(folder, Autocommit=False)
    run_changes(conn)
    conn.autocommit = True
    changed = folder_bytes(folder)
    conn.rollback()  # nothing open: nothing to undo
    assert folder_bytes(folder) == changed
    conn.close()
    assert folder_bytes(folder) == changed


def test_with_autocommit_on_each_statement_stays(folder):
    before = folder_bytes(folder)
    conn = connect(folder)
    run_changes(conn)
    conn.rollback()
    assert folder_bytes(folder) != before
    conn.close()


def test_a_failing_statement_that_opened_the_transaction_is_undone_alone(tmp_path):
    # As in sqlite3: the transaction the statement opened stays open, without the statement.
    standard_table(tmp_path, "db3", "t")
    before = folder_bytes(tmp_path)
    conn = travo.connect(Database=str(tmp_path), Autocommit=False)
    cur = conn.cursor()
    with pytest.raises(travo.OperationalError):
        # The second row does not fit the field: the statement fails after the first was written.
        cur.executemany("UPDATE t SET qty = :q WHERE name = :n", [(5, "Alpha"), (10 ** 9, "Beta")])
    # The table's files as before it; its journal stays with the open transaction.
    assert table_bytes(tmp_path) == before
    cur.execute("UPDATE t SET qty = 6 WHERE name = 'Alpha'")
    assert folder_bytes(tmp_path) != before
    conn.rollback()
    assert folder_bytes(tmp_path) == before
    conn.close()


def test_a_failing_statement_inside_an_open_transaction_keeps_it(tmp_path):
    standard_table(tmp_path, "db3", "t")
    before = folder_bytes(tmp_path)
    conn = travo.connect(Database=str(tmp_path), Autocommit=False)
    cur = conn.cursor()
    cur.execute("UPDATE t SET qty = 2 WHERE name = 'Alpha'")
    with pytest.raises(travo.OperationalError):
        cur.execute("UPDATE t SET qty = :q", {"q": 10 ** 9})
    assert cur.execute("SELECT qty FROM t WHERE name = 'Alpha'").fetchone() == (2,)
    conn.rollback()
    assert folder_bytes(tmp_path) == before
    conn.close()


# A SAVEPOINT (or BEGIN) statement opens the transaction itself, as in sqlite3: a change that
# fails after it, before any other change, undoes itself alone. The savepoint stays for ROLLBACK
# TO, the transaction for the changes after it, and commit() keeps them.
@pytest.mark.parametrize("opener, failure", [("SAVEPOINT s0", "does not fit"),
                                             ("SAVEPOINT s0", "in use"),
                                             ("BEGIN", "does not fit")])
def test_a_failing_change_after_the_statement_that_opened_the_transaction_keeps_it(
        tmp_path, opener, failure):
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path), Autocommit=False, DisablePooling=True)
    other = travo.connect(Database=str(tmp_path), Autocommit=False, DisablePooling=True)
    cur = conn.cursor()
    cur.execute(opener)
    if failure == "in use":
        other.cursor().execute("UPDATE t SET qty = 8 WHERE name = 'Beta'")
        with pytest.raises(travo.OperationalError, match="in use"):
            cur.execute("UPDATE t SET qty = 2 WHERE name = 'Alpha'")
        other.rollback()
    else:
        with pytest.raises(travo.OperationalError, match="does not fit"):
            cur.execute("UPDATE t SET qty = :q", {"q": 10 ** 9})
    cur.execute("UPDATE t SET qty = 3 WHERE name = 'Alpha'")
    if opener.startswith("SAVEPOINT"):
        cur.execute("ROLLBACK TO s0")
        assert cur.execute("SELECT qty FROM t WHERE name = 'Alpha'").fetchone() != (3,)
        cur.execute("UPDATE t SET qty = 4 WHERE name = 'Alpha'")
    conn.commit()
    want = (4,) if opener.startswith("SAVEPOINT") else (3,)
    assert other.cursor().execute("SELECT qty FROM t WHERE name = 'Alpha'").fetchone() == want
    other.close()
    conn.close()


# A statement refused part-way inside an open transaction (a later row's value does not fit)
# leaves the files as they were before it: no dead records, the next rowid the one sqlite3 gives,
# and memo values it wrote gone too. Tables without an index come back byte for byte.
# With an index the table and memo files come back byte for byte, and the index holds the keys
# it held.
@pytest.mark.parametrize("fmt, indexed", [("dBaseIII", False), ("dBaseVII", False),
                                          ("VisualFoxPro", False), ("FoxPro2", False),
                                          ("dBaseVII", True), ("VisualFoxPro", True)])
@pytest.mark.parametrize("many", [False, True], ids=["multirow", "executemany"])
def test_a_statement_refused_inside_a_transaction_leaves_no_records(tmp_path, fmt, indexed, many):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    conn.cursor().execute("CREATE TABLE t (n NUMERIC(3,0), s CHAR(5), m MEMO)")
    if indexed:
        conn.cursor().execute("CREATE INDEX n ON t (n)")
    conn.cursor().execute("INSERT INTO t VALUES (1, 'a', 'first memo')")
    conn.close()
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt, Autocommit=False)
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (2, 'b', 'second memo')")
    # (The transaction's journal keeps the index pages' old images: it grows with them.)
    def files():
        return {name: data for name, data in folder_bytes(tmp_path).items()
                if not (indexed and name.lower().endswith((".cdx", ".mdx", "-journal")))}

    before = files()
    rows = [(3, "c", "x" * 600), (4, "d", "y" * 700), (12345, "e", "z")]
    with pytest.raises(travo.OperationalError, match="does not fit"):
        if many:
            cur.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
        else:
            cur.execute("INSERT INTO t VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
                        [v for row in rows for v in row])
    assert files() == before
    assert cur.execute("SELECT s FROM t WHERE n IN (3, 4)").fetchall() == []
    cur.execute("INSERT INTO t VALUES (7, 'x', 'seventh')")
    assert cur.lastrowid == 3
    assert cur.execute("SELECT s FROM t WHERE n = 7").fetchall() == [("x",)]
    conn.commit()
    cur.execute("SELECT rowid, n, s, m FROM t")
    assert cur.fetchall() == [(1, 1, "a", "first memo"), (2, 2, "b", "second memo"),
                              (3, 7, "x", "seventh")]
    conn.close()
    data = next(p for p in tmp_path.iterdir() if p.suffix.lower() == ".dbf").read_bytes()
    assert int.from_bytes(data[4:8], "little") == 3


def test_queries_open_no_transaction(tmp_path):
    standard_table(tmp_path, "db3", "t")
    conn = travo.connect(Database=str(tmp_path), Autocommit=False)
    conn.cursor().execute("SELECT * FROM t").fetchall()
    other = travo.connect(Database=str(tmp_path))
    other.cursor().execute("UPDATE t SET qty = 3 WHERE name = 'Beta'")
    other.close()
    changed = folder_bytes(tmp_path)
    conn.rollback()
    conn.close()
    assert folder_bytes(tmp_path) == changed


def test_a_connection_dropped_without_close_rolls_back(folder):
    before = folder_bytes(folder)
    conn = connect(folder, Autocommit=False)
    cur = run_changes(conn)
    del conn, cur
    __import__("gc").collect()
    assert folder_bytes(folder) == before
