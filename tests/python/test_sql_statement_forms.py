"""Statements beside the folder's own maintenance forms: REINDEX of what is SQLite's goes to
SQLite; CREATE INDEX IF NOT EXISTS and DROP INDEX IF EXISTS on a table of the folder; ALTER TABLE
ADD COLUMN with a DEFAULT fills the records there are as SQLite fills its rows, and the column
clauses a DBF field cannot hold are refused naming the clause."""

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


# ADD COLUMN with a DEFAULT: the records there are take the value, as rows SQLite inserts without
# the column do (an expression in parentheses too, evaluated once, which SQLite's own ALTER TABLE
# refuses).
DEFAULTS = [
    ("INTEGER DEFAULT -1", "INTEGER DEFAULT -1"),
    ("INTEGER DEFAULT +3", "INTEGER DEFAULT +3"),
    ("INTEGER DEFAULT (1+1)", "INTEGER DEFAULT (1+1)"),
    ("CHAR(5) DEFAULT 'x'", "TEXT DEFAULT 'x'"),
    ("CHAR(3) DEFAULT (upper('ab') || 'c')", "TEXT DEFAULT (upper('ab') || 'c')"),
    ("NUMERIC(3,0) NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"),
    ("NUMERIC(5,1) DEFAULT 0 NOT NULL", "REAL DEFAULT 0 NOT NULL"),
    ("DOUBLE DEFAULT 2.5", "REAL DEFAULT 2.5"),
    ("INTEGER DEFAULT NULL", "INTEGER DEFAULT NULL"),
    ("INTEGER", "INTEGER"),
]


@pytest.mark.parametrize("dbf_type, sqlite_type", DEFAULTS, ids=[d for d, _ in DEFAULTS])
def test_add_column_with_a_default_fills_the_records(folder, dbf_type, sqlite_type):
    _, cur = folder
    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE t (QTY, c {sqlite_type})")
    lite.executemany("INSERT INTO t (QTY) VALUES (?)", cur.execute("SELECT QTY FROM t").fetchall())
    cur.execute(f"ALTER TABLE t ADD COLUMN c {dbf_type}")
    sql = "SELECT QTY, c, typeof(c) FROM t ORDER BY QTY"
    assert cur.execute(sql).fetchall() == lite.execute(sql).fetchall()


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
