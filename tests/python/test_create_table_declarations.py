"""What CREATE TABLE declares beside the fields: a PRIMARY KEY or UNIQUE column is kept as a
unique tag where the format has a production index (a duplicate refused at its row), otherwise
the statement is refused naming the clause and the format; a DEFAULT, which a DBF field cannot
keep, and a key over several columns are refused naming the clause. The conflict clauses of
INSERT and UPDATE over such a key do what SQLite's do over the same rows, but OR REPLACE, which
is refused when a row is in the way."""

import sqlite3

import pytest

import travo

INDEXED = ["dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Codebase"]
UNINDEXED = ["dBaseIII", "Clipper", "HiPerSix"]

KEYS = [
    "a CHAR(3) UNIQUE, b CHAR(3)",
    "a CHAR(3), b CHAR(3), UNIQUE (a)",
    "a CHAR(3), b CHAR(3), CONSTRAINT one UNIQUE (a)",
    "a CHAR(3) PRIMARY KEY, b CHAR(3)",
    "a CHAR(3), b CHAR(3), PRIMARY KEY (a)",
]


def error_of(cur, sql):
    with pytest.raises(travo.Error) as raised:
        cur.execute(sql)
    return str(raised.value)


@pytest.mark.parametrize("fmt", INDEXED)
@pytest.mark.parametrize("columns", KEYS)
def test_a_declared_key_refuses_a_duplicate_at_its_row(tmp_path, fmt, columns):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE u ({columns})")
    cur.execute("INSERT INTO u VALUES ('x', '1')")
    cur.execute("INSERT INTO u VALUES ('y', '2')")
    for sql in ("INSERT INTO u VALUES ('x', '3')", "UPDATE u SET a = 'x' WHERE b = '2'"):
        with pytest.raises(travo.IntegrityError) as raised:
            cur.execute(sql)
        assert str(raised.value).startswith(
            'Attemp to insert duplicate values to a unique index: table "u", tag ')
    assert cur.execute("SELECT a, b FROM u ORDER BY b").fetchall() == [("x", "1"), ("y", "2")]
    conn.close()
    # The key is in the files: another connection refuses the duplicate too.
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    assert "duplicate" in error_of(conn.cursor(), "INSERT INTO u VALUES ('y', '4')")
    conn.close()


@pytest.mark.parametrize("fmt", UNINDEXED)
@pytest.mark.parametrize("columns, clause", [
    ("a CHAR(3) UNIQUE, b CHAR(3)", "UNIQUE"),
    ("a CHAR(3), b CHAR(3), UNIQUE (a)", "UNIQUE"),
    ("a NUMERIC(5,0) PRIMARY KEY, b CHAR(3)", "PRIMARY KEY"),
    ("a INTEGER PRIMARY KEY, b CHAR(3)", "PRIMARY KEY"),
    ("a CHAR(3), b CHAR(3), CONSTRAINT k PRIMARY KEY (a)", "PRIMARY KEY"),
])
def test_a_key_the_format_cannot_keep_is_refused(tmp_path, fmt, columns, clause):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    assert error_of(cur, f"CREATE TABLE u ({columns})") == (
        f"A {fmt} table cannot keep the {clause} clause of column a: the format has no "
        "production index to hold a unique tag")
    assert list(tmp_path.iterdir()) == []
    cur.execute("CREATE TABLE u (a CHAR(3), b CHAR(3))")  # without the key it is made
    conn.close()


@pytest.mark.parametrize("fmt", ["dBaseIII", "dBaseIV", "VisualFoxPro"])
@pytest.mark.parametrize("columns, message", [
    ("a CHAR(3) DEFAULT 'q', b CHAR(3)", "A DBF field cannot hold the DEFAULT clause of column a"),
    ("a CHAR(3), b NUMERIC(3,0) NOT NULL DEFAULT -1",
     "A DBF field cannot hold the DEFAULT clause of column b"),
    ("a CHAR(3), b NUMERIC(3,0) DEFAULT (1 + 1)",
     "A DBF field cannot hold the DEFAULT clause of column b"),
    ("a NUMERIC(3,0), b NUMERIC(3,0), PRIMARY KEY (a, b)",
     "A PRIMARY KEY of several columns cannot be kept: a DBF index tag is over one field"),
    ("a NUMERIC(3,0), b NUMERIC(3,0), UNIQUE (a, b)",
     "A UNIQUE of several columns cannot be kept: a DBF index tag is over one field"),
])
def test_what_no_dbf_table_keeps_is_refused(tmp_path, fmt, columns, message):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    assert error_of(cur, f"CREATE TABLE u ({columns})") == message
    assert list(tmp_path.iterdir()) == []
    conn.close()


def test_default_null_is_no_default(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIV")
    cur = conn.cursor()
    cur.execute("CREATE TABLE u (a CHAR(3) DEFAULT NULL, b CHAR(3))")
    cur.execute("INSERT INTO u (b) VALUES ('1')")
    assert cur.execute("SELECT a, b FROM u").fetchall() == [(None, "1")]
    conn.close()


# Each conflict clause, over a unique key holding 1 and 2, on a conflict and without one.
CONFLICTS = [
    "INSERT OR IGNORE INTO t VALUES (1, 'z')",
    "INSERT OR IGNORE INTO t VALUES (3, 'z')",
    "INSERT OR IGNORE INTO t SELECT k + 1, 'n' FROM t",
    "INSERT OR ABORT INTO t VALUES (1, 'z')",
    "INSERT OR FAIL INTO t VALUES (1, 'z')",
    "INSERT OR FAIL INTO t SELECT k + 2, 'n' FROM t ORDER BY k DESC",
    "INSERT OR ROLLBACK INTO t VALUES (1, 'z')",
    "INSERT OR REPLACE INTO t VALUES (3, 'z')",
    "REPLACE INTO t VALUES (3, 'z')",
    "UPDATE OR IGNORE t SET k = 2",
    "UPDATE OR IGNORE t SET k = k + 5",
    "UPDATE OR ABORT t SET k = 2 WHERE k = 1",
    "UPDATE OR FAIL t SET k = 3",
    "UPDATE OR ROLLBACK t SET k = 1",
    "UPDATE OR REPLACE t SET k = 7 WHERE k = 1",
]


@pytest.mark.parametrize("fmt", ["dBaseIV", "VisualFoxPro"])
@pytest.mark.parametrize("sql", CONFLICTS)
def test_conflict_clauses_do_what_sqlite_does(tmp_path, fmt, sql):
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (k INTEGER UNIQUE, v TEXT)")
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (k NUMERIC(5,0) UNIQUE, v CHAR(3))")
    for c in (lite, cur):
        c.execute("INSERT INTO t VALUES (1, 'a')")
        c.execute("INSERT INTO t VALUES (2, 'b')")
    lite.commit()
    conn.commit()
    try:
        lite.execute(sql)
        refused = False
    except sqlite3.IntegrityError:
        refused = True
    if refused:
        with pytest.raises(travo.IntegrityError) as raised:
            cur.execute(sql)
        assert "duplicate values to a unique index" in str(raised.value)
    else:
        cur.execute(sql)
    lite.commit()
    conn.commit()
    query = "SELECT k, v FROM t ORDER BY k"
    assert cur.execute(query).fetchall() == lite.execute(query).fetchall()
    conn.close()


@pytest.mark.parametrize("sql", [
    "INSERT OR REPLACE INTO t VALUES (1, 'z')",
    "REPLACE INTO t VALUES (1, 'z')",
    "UPDATE OR REPLACE t SET k = 2 WHERE k = 1",
])
def test_or_replace_is_refused_when_a_row_is_in_the_way(tmp_path, sql):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (k NUMERIC(5,0) PRIMARY KEY, v CHAR(3))")
    cur.execute("INSERT INTO t VALUES (1, 'a')")
    cur.execute("INSERT INTO t VALUES (2, 'b')")
    with pytest.raises(travo.IntegrityError) as raised:
        cur.execute(sql)
    assert str(raised.value).startswith(
        "OR REPLACE cannot replace a row of a DBF table (it deletes no row in the way): "
        "Attemp to insert duplicate values to a unique index")
    assert cur.execute("SELECT k, v FROM t ORDER BY k").fetchall() == [(1, "a"), (2, "b")]
    conn.close()


@pytest.mark.parametrize("fmt", UNINDEXED)
@pytest.mark.parametrize("action, clause, column", [
    ("ADD COLUMN b CHAR(3) UNIQUE", "UNIQUE", "b"),
    ("ADD COLUMN b NUMERIC(3,0) PRIMARY KEY", "PRIMARY KEY", "b"),
    ("ALTER COLUMN a CHAR(5) UNIQUE", "UNIQUE", "a"),
])
def test_alter_table_refuses_a_key_the_format_cannot_keep(tmp_path, fmt, action, clause, column):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (a CHAR(3))")
    cur.execute("INSERT INTO t VALUES ('x')")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert error_of(cur, f"ALTER TABLE t {action}") == (
        f"A {fmt} table cannot keep the {clause} clause of column {column}: the format has no "
        "production index to hold a unique tag")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    conn.close()


@pytest.mark.parametrize("fmt", ["dBaseIV", "VisualFoxPro"])
@pytest.mark.parametrize("in_transaction", [False, True])
@pytest.mark.parametrize("sql", [
    "INSERT OR IGNORE INTO t VALUES (1, 'a longer memo value')",
    "UPDATE OR IGNORE t SET k = 1, m = 'a longer memo value' WHERE k = 2",
])
def test_a_row_a_key_skips_leaves_no_bytes_behind(tmp_path, fmt, in_transaction, sql):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (k NUMERIC(5,0) UNIQUE, m MEMO)")
    cur.execute("INSERT INTO t VALUES (1, 'one')")
    cur.execute("INSERT INTO t VALUES (2, 'two')")
    conn.commit()
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if in_transaction:
        cur.execute("BEGIN")
    cur.execute(sql)
    if in_transaction:
        cur.execute("COMMIT")
    assert cur.execute("SELECT k, m FROM t ORDER BY k").fetchall() == [(1, "one"), (2, "two")]
    conn.close()
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    memo = next(name for name in before if name.lower().endswith((".dbt", ".fpt")))
    assert after[memo] == before[memo]


# A constraint's own conflict clause, on a column or as a table constraint. A DBF file has no
# place for it, and a key kept without it would act as ABORT for every later connection: only
# ABORT, what the keys do, is taken; the others are refused naming the clause.
DECLARED_CONFLICTS = [
    ("k NUMERIC(5,0) UNIQUE ON CONFLICT {}, v CHAR(3)", "column k"),
    ("k NUMERIC(5,0) PRIMARY KEY ON CONFLICT {}, v CHAR(3)", "column k"),
    ("k NUMERIC(5,0) NOT NULL ON CONFLICT {} UNIQUE, v CHAR(3)", "column k"),
    ("k NUMERIC(5,0), v CHAR(3), UNIQUE (k) ON CONFLICT {}", "the UNIQUE constraint"),
    ("k NUMERIC(5,0), v CHAR(3), CONSTRAINT pk PRIMARY KEY (k) ON CONFLICT {}",
     "the PRIMARY KEY constraint"),
]


def run_with_pending_rows(execute, begin):
    """Rows 1 and 2 pending in a transaction (BEGIN, or the one an INSERT opens with autocommit
    off), then statements that meet a key: the outcome of each, as refused or done."""
    outcomes = []
    execute("INSERT INTO t VALUES (1, 'a')")
    if begin:
        execute("BEGIN")
    for sql in ("INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (1, 'z')",
                "INSERT INTO t VALUES (3, 'c'), (2, 'd')", "UPDATE t SET k = 1 WHERE k = 2",
                "INSERT INTO t VALUES (4, 'e')"):
        try:
            execute(sql)
            outcomes.append("done")
        except (sqlite3.IntegrityError, travo.IntegrityError):
            outcomes.append("refused")
    return outcomes


@pytest.mark.parametrize("fmt", ["dBaseIV", "VisualFoxPro"])
@pytest.mark.parametrize("clause", ["IGNORE", "FAIL", "ROLLBACK", "REPLACE", "ABORT"])
@pytest.mark.parametrize("columns, owner", DECLARED_CONFLICTS)
@pytest.mark.parametrize("begin", [False, True], ids=["autocommit off", "BEGIN"])
def test_a_declared_conflict_clause_is_kept_as_sqlite_keeps_it_or_refused(
        tmp_path, fmt, clause, columns, owner, begin):
    declaration = f"CREATE TABLE t ({columns.format(clause)})"
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt, Autocommit=begin)
    cur = conn.cursor()
    if clause != "ABORT":
        assert error_of(cur, declaration) == (
            f"A DBF table cannot keep the ON CONFLICT {clause} clause of {owner}: its keys and "
            "fields refuse a row as ON CONFLICT ABORT does; give the statement the clause "
            f"instead (INSERT OR {clause}, UPDATE OR {clause})")
        assert list(tmp_path.iterdir()) == []
        conn.close()
        return
    cur.execute(declaration)
    lite = sqlite3.connect(":memory:", isolation_level=None if begin else "DEFERRED")
    lite.execute(declaration)
    outcomes = run_with_pending_rows(cur.execute, begin)
    assert outcomes == run_with_pending_rows(lite.execute, begin)
    query = "SELECT k, v FROM t ORDER BY k"
    assert cur.execute(query).fetchall() == lite.execute(query).fetchall()
    conn.commit()
    lite.commit()
    conn.close()
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    assert conn.cursor().execute(query).fetchall() == lite.execute(query).fetchall()
    conn.close()


@pytest.mark.parametrize("fmt", ["dBaseIV", "VisualFoxPro"])
@pytest.mark.parametrize("clause", ["IGNORE", "FAIL", "ROLLBACK", "REPLACE", "ABORT"])
@pytest.mark.parametrize("key", ["UNIQUE", "NOT NULL"])
def test_alter_table_takes_a_conflict_clause_as_create_table_does(tmp_path, fmt, clause, key):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (a CHAR(3))")
    cur.execute("INSERT INTO t VALUES ('x')")
    action = f"ALTER TABLE t ADD COLUMN b NUMERIC(3,0) {key} ON CONFLICT {clause}"
    if clause == "ABORT":
        cur.execute(action)
        assert cur.execute("SELECT a FROM t").fetchall() == [("x",)]
        conn.close()
        return
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert error_of(cur, action) == (
        f"A DBF table cannot keep the ON CONFLICT {clause} clause of column b: its keys and "
        "fields refuse a row as ON CONFLICT ABORT does; give the statement the clause instead "
        f"(INSERT OR {clause}, UPDATE OR {clause})")
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
    conn.close()
