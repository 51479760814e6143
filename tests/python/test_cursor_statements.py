"""One statement per execute, as Python's sqlite3 runs them, and which statements the folder's
table maintenance takes: a text of several statements is refused before any of them runs, words
after a maintenance statement make it invalid, and statements on SQLite's own objects (TEMP
objects, virtual tables, tables of an attached database) go to SQLite. Each answer is compared
with sqlite3's over an in-memory database holding the rows travo reads back."""

import sqlite3

import pytest

import travo
from sqlfolder import folder_bytes, standard_table

ONE_AT_A_TIME = "You can only execute one statement at a time."


@pytest.fixture
def folder(tmp_path):
    dbf_folder = tmp_path / "dbf"
    dbf_folder.mkdir()
    standard_table(dbf_folder, "db3", "t")
    standard_table(dbf_folder, "db3", "u")
    return dbf_folder


@pytest.fixture
def conn(folder):
    c = travo.connect(Database=str(folder))
    yield c
    c.close()


@pytest.fixture
def model(conn):
    """sqlite3 over the rows travo reads back from the folder's tables."""
    m = sqlite3.connect(":memory:", isolation_level=None)
    cur = conn.cursor()
    for table in ("t", "u"):
        cur.execute(f"SELECT * FROM {table}")
        names = [d[0] for d in cur.description]
        rows = cur.fetchall()
        m.execute(f"CREATE TABLE {table} ({', '.join(names)})")
        m.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(names))})", rows)
    m.commit()
    yield m
    m.close()


def outcome(cursor, sql, params=None, many=False):
    """What a statement gives: its rows (None without a result set), or its error's class name
    and message."""
    try:
        if many:
            cursor.executemany(sql, params)
        elif params is None:
            cursor.execute(sql)
        else:
            cursor.execute(sql, params)
    except Exception as e:  # the class and message are compared
        return type(e).__name__, str(e)
    return None if cursor.description is None else cursor.fetchall()


def table_rows(cursor):
    return [outcome(cursor, f"SELECT * FROM {table} ORDER BY NAME") for table in ("t", "u")]


SEVERAL = [
    "SELECT NAME FROM t; DELETE FROM t",
    "SELECT NAME FROM t;;",
    "DELETE FROM t WHERE QTY = 1; SELECT 1",
    "UPDATE t SET QTY = 5 ; ; UPDATE u SET QTY = 6",
    "SELECT 1; -- one\nDELETE FROM u",
    "INSERT INTO t (NAME) VALUES ('x;y'); DELETE FROM u",
]
ONE = [
    "SELECT NAME FROM t;",
    "SELECT NAME FROM t ; -- done",
    "SELECT NAME /* ; */ FROM t /* c */ ;  /* more ; */ ",
    "SELECT ';' || NAME AS x FROM t -- ; DELETE FROM t",
    ";SELECT \"NAME\" FROM [t] WHERE NAME <> 'a;b';",
]


@pytest.mark.parametrize("sql", SEVERAL + ONE)
def test_one_statement_at_a_time_as_sqlite3(conn, model, folder, sql):
    before = folder_bytes(folder)
    cur = conn.cursor()
    rows = table_rows(cur)
    got = outcome(cur, sql)
    assert got == outcome(model.cursor(), sql)
    if sql in SEVERAL:
        assert got == ("ProgrammingError", ONE_AT_A_TIME)
        assert folder_bytes(folder) == before
    assert table_rows(cur) == rows


@pytest.mark.parametrize("sql", ["INSERT INTO t (NAME) VALUES (?); DELETE FROM u",
                                 "DELETE FROM u; INSERT INTO t (NAME) VALUES (?)"])
def test_executemany_refuses_several_statements(conn, model, folder, sql):
    before = folder_bytes(folder)
    got = outcome(conn.cursor(), sql, [("a",), ("b",)], many=True)
    assert got == outcome(model.cursor(), sql, [("a",), ("b",)], many=True)
    assert got == ("ProgrammingError", ONE_AT_A_TIME)
    assert folder_bytes(folder) == before


# Maintenance statements take nothing after them: a further statement is refused as sqlite3
# refuses one, words they do not know make them invalid; nothing runs and no file changes.
@pytest.mark.parametrize("sql, error", [
    ("ZAP t; DROP TABLE u", ONE_AT_A_TIME),
    ("PACK t; DELETE FROM u", ONE_AT_A_TIME),
    ("CREATE TABLE n (a CHAR(2)); DROP TABLE u", ONE_AT_A_TIME),
    ("CREATE TABLE n AS SELECT NAME FROM t; DELETE FROM t", ONE_AT_A_TIME),
    ("ALTER TABLE t DROP COLUMN QTY; ZAP u", ONE_AT_A_TIME),
    ("PACK t extra words", "Invalid statement"),
    ("PACK MEMO t u", "Invalid statement"),
    ("ZAP t u", "Invalid statement"),
    ("REINDEX t , u", "Invalid statement"),
    ("DROP TABLE u extra", "Invalid statement"),
    ("DROP TABLE IF EXISTS u v", "Invalid statement"),
    ("CREATE INDEX i ON t (NAME) WHERE NAME = 'x'", "Invalid statement"),
    ("DROP INDEX i ON t extra", "Invalid statement"),
    ("CREATE TABLE n (a CHAR(2)) WITHOUT ROWID", "Invalid statement"),
    ("CREATE TABLE n (a CHAR(2)) x", "Invalid statement"),
    ("ALTER TABLE t DROP COLUMN QTY CASCADE", "Invalid statement"),
    ("ALTER TABLE t ADD COLUMN c CHAR(3) COLLATE NOCASE",
     "A DBF field cannot hold the COLLATE clause of column c"),
    ("ALTER TABLE t ADD COLUMN c NUMERIC(5, 1) x", "Invalid statement"),
])
def test_maintenance_takes_no_further_words(conn, folder, sql, error):
    before = folder_bytes(folder)
    cur = conn.cursor()
    rows = table_rows(cur)
    with pytest.raises(travo.DatabaseError) as raised:
        cur.execute(sql)
    assert str(raised.value) == error
    if error == ONE_AT_A_TIME:
        assert type(raised.value) is travo.ProgrammingError
    assert folder_bytes(folder) == before
    assert table_rows(cur) == rows


@pytest.mark.parametrize("sql", ["ZAP u;", "ZAP u ; -- emptied", "ZAP u /* all */ ;  "])
def test_maintenance_ends_with_its_semicolon_and_comments(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    assert outcome(cur, "SELECT COUNT(*) FROM u") == [(0,)]
    assert outcome(cur, "SELECT COUNT(*) FROM t") == [(3,)]


# Statements on SQLite's own objects run in SQLite, as sqlite3 runs them; the folder's files stay
# as they were.
def sqlite_object_statements(other):
    attach = f"ATTACH DATABASE '{other}' AS s"
    return [
        "CREATE TEMP TABLE tt (x, y)",
        "INSERT INTO tt VALUES (1, 'a'), (2, 'b')",
        "CREATE INDEX tti ON tt (y)",
        "CREATE UNIQUE INDEX ttu ON tt (x)",
        "ALTER TABLE tt ADD COLUMN z",
        "SELECT * FROM tt ORDER BY x",
        "CREATE TEMPORARY VIEW tv AS SELECT NAME, QTY FROM t WHERE QTY > 0",
        "SELECT * FROM tv ORDER BY NAME",
        "CREATE TEMP TABLE u (shadow)",
        "INSERT INTO u VALUES ('temp u')",
        "SELECT * FROM u",
        "DROP TABLE u",
        "SELECT NAME FROM u ORDER BY NAME",
        attach,
        "CREATE TABLE s.a (x, y)",
        "INSERT INTO s.a VALUES (1, 'one')",
        "CREATE INDEX s.ai ON a (y)",
        "CREATE INDEX ai2 ON a (x)",
        "ALTER TABLE s.a ADD COLUMN z",
        "ALTER TABLE a RENAME COLUMN z TO w",
        "SELECT * FROM a",
        "DROP INDEX s.ai",
        "DROP INDEX tti",
        "DROP TABLE IF EXISTS s.a",
        "DROP VIEW IF EXISTS tv",
        "CREATE TEMP TRIGGER tr AFTER INSERT ON tt BEGIN DELETE FROM tt; END",
        "DROP TRIGGER tr",
        "DROP TABLE tt",
        "SELECT name FROM sqlite_temp_master",
        "DETACH DATABASE s",
    ]


def test_statements_on_sqlite_objects_go_to_sqlite(conn, model, folder, tmp_path):
    before = folder_bytes(folder)
    cur, model_cur = conn.cursor(), model.cursor()
    rows = table_rows(cur)
    for name in ("travo.sqlite", "model.sqlite"):
        (tmp_path / name).write_bytes(b"")  # an empty file is an empty database
    for sql in sqlite_object_statements(tmp_path / "travo.sqlite"):
        expected = outcome(model_cur, sql.replace("travo.sqlite", "model.sqlite"))
        assert outcome(cur, sql) == expected, sql
    assert folder_bytes(folder) == before
    assert table_rows(cur) == rows


def test_a_virtual_table_goes_to_sqlite(conn, folder):
    before = folder_bytes(folder)
    cur = conn.cursor()
    model = sqlite3.connect(":memory:")
    sql = "CREATE VIRTUAL TABLE ft USING fts5(body)"
    expected = outcome(model.cursor(), sql)
    if expected is not None:
        pytest.skip(f"sqlite3 has no fts5: {expected}")
    got = outcome(cur, sql)
    if got is not None and "no such module" in got[1]:
        # The engine may lack the module: then SQLite, not the folder, says so.
        assert got[0] == "OperationalError"
    else:
        assert got is None
        cur.execute("INSERT INTO ft VALUES ('one two'), ('three')")
        assert outcome(cur, "SELECT body FROM ft WHERE ft MATCH 'two'") == [("one two",)]
        cur.execute("DROP TABLE ft")
    assert folder_bytes(folder) == before


# A cursor runs its statement again after another cursor of the connection changed what it
# reads: the columns it describes and the rows it returns follow the change, as in sqlite3.
SCHEMA_CHANGES = [
    ("ALTER TABLE t ADD COLUMN C3 CHAR(3)", "ALTER TABLE t ADD COLUMN C3 CHAR(3)"),
    ("UPDATE t SET C3 = 'abc'", "UPDATE t SET C3 = 'abc'"),
    ("ALTER TABLE t DROP COLUMN QTY", "ALTER TABLE t DROP COLUMN QTY"),
    ("DROP TABLE t", "DROP TABLE t"),
    ("CREATE TABLE t (NAME CHAR(10), K NUMERIC(4, 0))", "CREATE TABLE t (NAME, K)"),
    ("INSERT INTO t VALUES ('n', 7)", "INSERT INTO t VALUES ('n', 7)"),
    ("CREATE TEMP VIEW v AS SELECT NAME FROM u", "CREATE TEMP VIEW v AS SELECT NAME FROM u"),
    ("DROP VIEW v", "DROP VIEW v"),
    ("CREATE TEMP VIEW v AS SELECT QTY, NAME FROM u", "CREATE TEMP VIEW v AS SELECT QTY, NAME FROM u"),
]
RERUN = ["SELECT * FROM t ORDER BY NAME", "SELECT * FROM t WHERE NAME <> ? ORDER BY NAME",
         "SELECT * FROM v ORDER BY NAME"]


def stored(value):
    """A value as the model stores it: sqlite3 keeps dates as text and booleans as integers."""
    if isinstance(value, bool):
        return int(value)
    return value.isoformat() if hasattr(value, "isoformat") else value


def described(cursor, sql):
    got = outcome(cursor, sql, ("zz",) if "?" in sql else None)
    names = None if cursor.description is None else [d[0] for d in cursor.description]
    if isinstance(got, list):
        got = [tuple(stored(v) for v in row) for row in got]
    return names, got


def test_statements_run_again_follow_schema_changes(folder, model):
    conn = travo.connect(Database=str(folder), DBFFormat="dBaseIII")  # CREATE TABLE names one
    changer, model_changer = conn.cursor(), model.cursor()
    readers = [(conn.cursor(), model.cursor()) for _ in RERUN]
    for change, model_change in [(None, None)] + SCHEMA_CHANGES:
        if change is not None:
            assert outcome(changer, change) == outcome(model_changer, model_change), change
        for sql, (cur, model_cur) in zip(RERUN, readers):
            names, got = described(cur, sql)
            model_names, expected = described(model_cur, sql)
            if isinstance(expected, tuple):  # an error: the same class
                assert isinstance(got, tuple) and got[0] == expected[0], (change, sql, got)
                continue
            assert [n.upper() for n in names] == [n.upper() for n in model_names], (change, sql)
            assert got == expected, (change, sql)
    conn.close()


def test_statements_run_again_follow_another_connections_schema_change(conn, tmp_path):
    """SQLite prepares a statement again when it meets a schema another connection changed: the
    cursor describes the columns it then returns, as sqlite3 does."""
    path = tmp_path / "other.sqlite"
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("CREATE TABLE a (x)")
    other.execute("INSERT INTO a VALUES (1)")
    model = sqlite3.connect(path, isolation_level=None)
    conn.cursor().execute(f"ATTACH DATABASE '{path}' AS s")
    cur, model_cur = conn.cursor(), model.cursor()
    for change in [None, "ALTER TABLE a ADD COLUMN y", "UPDATE a SET y = 2",
                   "ALTER TABLE a RENAME COLUMN x TO z", "DROP TABLE a",
                   "CREATE TABLE a (w, v)", "INSERT INTO a VALUES ('w', 'v')"]:
        if change is not None:
            other.execute(change)
        names, got = described(cur, "SELECT * FROM s.a")
        model_names, expected = described(model_cur, "SELECT * FROM a")
        if isinstance(expected, tuple):
            assert isinstance(got, tuple) and got[0] == expected[0], (change, got)
            continue
        assert (names, got) == (model_names, expected), change
    other.close()
    model.close()
