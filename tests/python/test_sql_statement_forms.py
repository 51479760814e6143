"""Statements beside the folder's own maintenance forms: REINDEX of what is SQLite's goes to
SQLite; CREATE INDEX IF NOT EXISTS and DROP INDEX IF EXISTS on a table of the folder; ALTER TABLE
ADD COLUMN gives the records there are NULL, and the column clauses a DBF field cannot hold (a
DEFAULT among them) are refused naming the clause."""

import sqlite3

import pytest

import travo

from sqlfolder import folder_bytes, standard_table


@pytest.fixture
def folder(tmp_path):
    """A folder with a Visual FoxPro table t (tag onqty over QTY), and a SQLite file beside it
    holding table x with index xi."""
    tables = tmp_path / "tables"
    tables.mkdir()
    standard_table(tables, "vfp", "t")
    lite = sqlite3.connect(tmp_path / "s.db")
    lite.executescript("CREATE TABLE x (a); INSERT INTO x VALUES (2), (1);"
                       " CREATE INDEX xi ON x (a);")
    lite.close()
    con = travo.connect(Database=str(tables))
    cur = con.cursor()
    cur.execute("CREATE INDEX onqty ON t (QTY)")
    cur.execute(f"ATTACH '{tmp_path / 's.db'}' AS s")
    cur.execute("CREATE TEMP TABLE tt (a)")
    cur.execute("CREATE INDEX tti ON tt (a)")
    yield tables, cur
    con.close()


def error_of(cur, sql):
    with pytest.raises(travo.Error) as raised:
        cur.execute(sql)
    return str(raised.value)


# REINDEX of a collation, of SQLite's objects, of all: SQLite's; the folder's files stay as they
# are. (SQLite itself looks an unqualified name up in main only.)
SQLITE_REINDEX = ["REINDEX", "REINDEX nocase", "REINDEX BINARY", "REINDEX s.x", "REINDEX s.xi",
                  "REINDEX temp.tt", "REINDEX temp.tti", "REINDEX s.x;"]


@pytest.mark.parametrize("sql", SQLITE_REINDEX)
def test_reindex_of_what_is_sqlites_goes_to_sqlite(folder, sql):
    tables, cur = folder
    before = folder_bytes(tables)
    cur.execute(sql)
    assert folder_bytes(tables) == before
    assert cur.execute("SELECT a FROM s.x ORDER BY a").fetchall() == [(1,), (2,)]


def test_reindex_of_a_folder_table_is_the_folders(folder):
    _, cur = folder
    cur.execute("REINDEX t")
    assert cur.execute("SELECT QTY FROM t WHERE QTY < 0 ORDER BY QTY").fetchall() == [
        (-2147483647,), (-7,)]
    assert error_of(cur, "REINDEX nosuch") == 'Table "nosuch" not found'


def test_create_index_if_not_exists(folder):
    tables, cur = folder
    before = folder_bytes(tables)
    cur.execute("CREATE INDEX IF NOT EXISTS onqty ON t (QTY)")  # the tag is there: nothing
    assert folder_bytes(tables) == before
    cur.execute("CREATE INDEX IF NOT EXISTS byname ON t (NAME)")  # made
    assert folder_bytes(tables) != before
    assert "already exists" in error_of(cur, "CREATE INDEX byname ON t (NAME)")
    cur.execute("DROP INDEX byname ON t")
    # On a table of the attached database it is SQLite's statement.
    cur.execute("CREATE INDEX IF NOT EXISTS s.xi ON x (a)")
    cur.execute("CREATE UNIQUE INDEX IF NOT EXISTS s.xu ON x (a)")
    cur.execute("CREATE UNIQUE INDEX IF NOT EXISTS s.xu ON x (a)")
    assert error_of(cur, "INSERT INTO s.x VALUES (1)").startswith("UNIQUE constraint failed")


def test_drop_index_if_exists(folder):
    tables, cur = folder
    cur.execute("CREATE INDEX byname ON t (NAME)")
    with_both = folder_bytes(tables)
    cur.execute("DROP INDEX IF EXISTS byname ON t")
    dropped = folder_bytes(tables)
    assert dropped != with_both
    for sql in ["DROP INDEX IF EXISTS byname ON t", "DROP INDEX IF EXISTS byname ON nosuch",
                "DROP INDEX IF EXISTS nosuch"]:
        cur.execute(sql)
        assert folder_bytes(tables) == dropped, sql
    assert error_of(cur, "DROP INDEX byname ON t") == "Index BYNAME not found"
    # Without ON it is SQLite's form: SQLite's indexes only.
    cur.execute("DROP INDEX IF EXISTS s.xi")
    assert error_of(cur, "DROP INDEX s.xi") == "no such index: s.xi"
    assert folder_bytes(tables) == dropped


# ADD COLUMN without a DEFAULT (or with DEFAULT NULL, which is none): the records there are read
# NULL in the new column, as SQLite's rows do.
ADDED = [
    ("INTEGER DEFAULT NULL", "INTEGER DEFAULT NULL"),
    ("INTEGER", "INTEGER"),
    ("CHAR(5)", "TEXT"),
    ("NUMERIC(5,1) NOT NULL", "REAL"),
]


@pytest.mark.parametrize("dbf_type, sqlite_type", ADDED, ids=[d for d, _ in ADDED])
def test_an_added_column_reads_null_in_the_records_there_are(folder, dbf_type, sqlite_type):
    _, cur = folder
    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE t (QTY, c {sqlite_type})")
    lite.executemany("INSERT INTO t (QTY) VALUES (?)", cur.execute("SELECT QTY FROM t").fetchall())
    cur.execute(f"ALTER TABLE t ADD COLUMN c {dbf_type}")
    sql = "SELECT QTY, c, typeof(c) FROM t ORDER BY QTY"
    assert cur.execute(sql).fetchall() == lite.execute(sql).fetchall()


# A DEFAULT other than NULL: a DBF field keeps none, so rows inserted later without the column
# would not get it (SQLite gives them the default). Refused as CREATE TABLE refuses it, nothing
# changed, whatever the value's form (an expression in parentheses too).
DEFAULTS = ["INTEGER DEFAULT -1", "INTEGER DEFAULT +3", "INTEGER DEFAULT (1+1)",
            "CHAR(5) DEFAULT 'x'", "CHAR(3) DEFAULT (upper('ab') || 'c')",
            "NUMERIC(3,0) NOT NULL DEFAULT 0", "NUMERIC(5,1) DEFAULT 0 NOT NULL",
            "DOUBLE DEFAULT 2.5"]


@pytest.mark.parametrize("action", ["ADD COLUMN", "ALTER COLUMN"])
@pytest.mark.parametrize("dbf_type", DEFAULTS)
def test_a_default_is_refused_by_alter_table(folder, dbf_type, action):
    tables, cur = folder
    before = folder_bytes(tables)
    column = "c" if action == "ADD COLUMN" else "QTY"
    assert error_of(cur, f"ALTER TABLE t {action} {column} {dbf_type}") == (
        f"A DBF field cannot hold the DEFAULT clause of column {column}")
    assert folder_bytes(tables) == before


# Clauses SQLite keeps with a column that a DBF field cannot hold: refused, nothing changed.
REFUSED_CLAUSES = [
    ("c CHAR(5) COLLATE NOCASE", "COLLATE"),
    ("c INTEGER CHECK (c > 0)", "CHECK"),
    ("c INTEGER DEFAULT 1 REFERENCES t (QTY)", "REFERENCES"),
    ("c INTEGER GENERATED ALWAYS AS (QTY + 1)", "GENERATED"),
    ("c INTEGER AS (QTY + 1) STORED", "GENERATED"),
]


@pytest.mark.parametrize("column, clause", REFUSED_CLAUSES, ids=[c for _, c in REFUSED_CLAUSES])
def test_add_column_clauses_a_field_cannot_hold_are_refused(folder, column, clause):
    tables, cur = folder
    before = folder_bytes(tables)
    assert error_of(cur, f"ALTER TABLE t ADD COLUMN {column}") == (
        f"A DBF field cannot hold the {clause} clause of column c")
    assert folder_bytes(tables) == before


# The same clauses in CREATE TABLE, and the table constraints a DBF table cannot hold: refused
# naming the clause, no file made.
CREATE_REFUSED = [
    ("s CHAR(5) CHECK (s <> 'x')", "A DBF field cannot hold the CHECK clause of column s"),
    ("s CHAR(5) COLLATE NOCASE", "A DBF field cannot hold the COLLATE clause of column s"),
    ("s CHAR(5), k INTEGER REFERENCES t (QTY)",
     "A DBF field cannot hold the REFERENCES clause of column k"),
    ("s CHAR(5), k INTEGER GENERATED ALWAYS AS (1)",
     "A DBF field cannot hold the GENERATED clause of column k"),
    ("s CHAR(5), k INTEGER AS (2) STORED", "A DBF field cannot hold the GENERATED clause of column k"),
    ("s CHAR(5) NOT NULL DEFAULT 'a' CHECK (s > ''), k INTEGER",
     "A DBF field cannot hold the CHECK clause of column s"),
    ("s CHAR(5), CHECK (s <> 'x')", "A DBF table cannot hold a CHECK constraint"),
    ("s CHAR(5), CONSTRAINT c CHECK (s <> 'x')", "A DBF table cannot hold a CHECK constraint"),
    ("k INTEGER, FOREIGN KEY (k) REFERENCES t (QTY)",
     "A DBF table cannot hold a FOREIGN KEY constraint"),
]


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIV"])
@pytest.mark.parametrize("columns, message", CREATE_REFUSED, ids=[c for c, _ in CREATE_REFUSED])
def test_create_table_clauses_a_table_cannot_hold_are_refused(tmp_path, fmt, columns, message):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    assert error_of(cur, f"CREATE TABLE u ({columns})") == message
    assert list(tmp_path.iterdir()) == []
    # What a table can keep passes: NOT NULL, UNIQUE, a quoted name.
    cur.execute("CREATE TABLE u (\"check\" CHAR(5) NOT NULL, k NUMERIC(4,0) UNIQUE)")
    conn.close()


# AUTOINCREMENT as a column's type makes the autoincrement field (as AUTOINC does), never a memo.
@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseVII"])
def test_autoincrement_as_a_type_makes_the_autoincrement_field(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE u (id AUTOINCREMENT, s CHAR(3))")
    cur.executemany("INSERT INTO u (s) VALUES (?)", [("a",), ("b",)])
    assert cur.execute("SELECT id, s FROM u").fetchall() == [(1, "a"), (2, "b")]
    assert cur.description[0][1] not in travo.STRING
    conn.close()


def test_create_table_under_auto_says_what_it_needs(tmp_path):
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    message = error_of(cur, "CREATE TABLE u (s CHAR(5))")
    assert message.startswith("CREATE TABLE u needs the format of the new table: connect with "
                              "DBFFormat set to one of dBaseIII, ")
    assert "dfAuto" not in message and list(tmp_path.iterdir()) == []
    conn.close()
