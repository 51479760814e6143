"""Values of expression columns and of SQLite tables come back as SQLite holds them: the same
queries run on travo (over a DBF table and over an attached SQLite file) and on sqlite3 over the
same rows give equal values of equal Python types, row by row."""

import datetime
import sqlite3

import pytest

import travo

LONG = "x" * 200 + "é"
DAY = datetime.date(2024, 2, 29)

SIDE_ROWS = [
    (2**53 + 1, 0.1, 7, 1.5, "short", 42),
    (-(2**62), 2.5, 8, 3, LONG, "text"),
    (None, None, None, None, None, 1.25),
]

QUERIES = [
    # Expression columns whose first value is NULL or of another kind than the later ones.
    "SELECT ID, coalesce(PRICE, 0) FROM t ORDER BY ID",
    "SELECT coalesce(PRICE, ID) FROM t ORDER BY ID",
    "SELECT CASE ID WHEN 1 THEN 1 WHEN 2 THEN 'two' ELSE 2.5 END FROM t ORDER BY ID",
    "SELECT ID * 10000000000, ID / 2, ID / 2.0, 'n' || NAME FROM t ORDER BY ID",
    "SELECT max(PRICE), count(*), total(ID), sum(ID), group_concat(NAME) FROM t",
    "SELECT NULL UNION ALL SELECT 3000000000",
    # A compound statement: the first arm's column does not decide the later arms' values.
    "SELECT ID FROM t UNION ALL SELECT 10000000000",
    "SELECT ID FROM t UNION ALL SELECT 2.75",
    "SELECT ID FROM t UNION ALL SELECT 'text'",
    "SELECT NAME FROM t UNION ALL SELECT '" + LONG + "'",
    "SELECT PRICE FROM t UNION ALL SELECT 5 ORDER BY 1",
    # Columns of a table of an attached SQLite file, declared or not.
    "SELECT i, r, n, d, tx, v FROM side.s ORDER BY rowid",
    "SELECT i + 1, r * 3, typeof(d) FROM side.s ORDER BY rowid",
    "SELECT i FROM side.s UNION ALL SELECT 'a' UNION ALL SELECT 0.5",
    "SELECT t.NAME, s.v, s.i FROM t JOIN side.s ON s.n = t.ID + 6 ORDER BY t.ID",
]


@pytest.fixture(scope="module")
def dbs(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("stored")
    side = tmp / "side.db"
    db = sqlite3.connect(side)
    db.execute("CREATE TABLE s (i INTEGER, r REAL, n INT, d DECIMAL(10,2), tx TEXT, v)")
    db.executemany("INSERT INTO s VALUES (?, ?, ?, ?, ?, ?)", SIDE_ROWS)
    db.commit()
    db.close()
    folder = tmp / "tables"
    folder.mkdir()
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID INTEGER, PRICE NUMERIC(10,2), NAME VARCHAR(10), BORN DATE, "
                "OK LOGICAL)")
    # The first price is blank.
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4, :5)",
                    [(1, None, "a", DAY, True), (2, 3.87, "bb", None, False),
                     (3, 12.5, "ccc", DAY, None)])
    cur.execute(f"ATTACH '{side}' AS side")
    # The model holds the rows travo reads back, without declared types.
    rows = cur.execute("SELECT ID, PRICE, NAME FROM t").fetchall()
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (ID, PRICE, NAME)")
    model.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    model.execute(f"ATTACH '{side}' AS side")
    yield cur, model
    model.close()
    conn.close()


def typed(rows):
    return [tuple((type(v).__name__, v) for v in row) for row in rows]


@pytest.mark.parametrize("sql", QUERIES)
def test_values_keep_their_storage_class(dbs, sql):
    cur, model = dbs
    expected = typed(model.execute(sql).fetchall())
    assert typed(cur.execute(sql).fetchall()) == expected


# A DBF column keeps its kind for the values of its own kind, in any arm of a compound statement;
# values of other kinds come as SQLite holds them.
@pytest.mark.parametrize("sql, values", [
    ("SELECT BORN FROM t UNION ALL SELECT 'no date' UNION ALL SELECT 7",
     [DAY, None, DAY, "no date", 7]),
    ("SELECT OK FROM t UNION ALL SELECT 5 UNION ALL SELECT 0", [True, False, None, 5, False]),
    ("SELECT BORN, OK FROM t", [(DAY, True), (None, False), (DAY, None)]),
])
def test_dbf_columns_keep_their_kinds(dbs, sql, values):
    cur, _ = dbs
    expected = [v if isinstance(v, tuple) else (v,) for v in values]
    assert typed(cur.execute(sql).fetchall()) == typed(expected)


# Tables created by SQL keep the values written to them: a column whose values are reals gets a
# field with room for fractions, whatever the format.
ALL_FORMATS = ["dBaseIII", "dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "HiPerSix",
               "Codebase", "Clipper"]


@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_create_table_as_select_keeps_real_expression_values(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (n NUMERIC(5,2))")
    cur.execute("INSERT INTO t VALUES (1.25)")
    cur.execute("CREATE TABLE u AS SELECT n * 2 AS m, n / 4 AS q, 7.5 AS lit, 3 AS i FROM t")
    assert cur.execute("SELECT m, q, lit, i FROM u").fetchall() == [(2.5, 0.3125, 7.5, 3)]
    conn.close()


def bare_number_types(fmt):
    types = ["NUMERIC", "NUMBER", "REAL", "DOUBLE"]
    if fmt not in ("dBaseIII", "Clipper", "HiPerSix"):  # formats without float fields
        types.append("FLOAT")
    return types


# A bare FLOAT, NUMERIC, NUMBER, REAL or DOUBLE column keeps fractions; a declared N(n,0) field
# rounds as xBase stores a number (half away from zero).
@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_bare_real_and_numeric_columns_keep_fractions(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    types = bare_number_types(fmt)
    columns = ", ".join(f"c{i} {t}" for i, t in enumerate(types))
    cur.execute(f"CREATE TABLE t ({columns}, whole NUMERIC(5,0))")
    marks = ", ".join("?" * (len(types) + 1))
    cur.execute(f"INSERT INTO t VALUES ({marks})", [2.5] * len(types) + [2.5])
    cur.execute(f"INSERT INTO t VALUES ({marks})", [-0.125] * len(types) + [-2.5])
    assert cur.execute("SELECT * FROM t").fetchall() == [
        tuple([2.5] * len(types) + [3]), tuple([-0.125] * len(types) + [-3])]
    conn.close()


# ALTER TABLE ADD COLUMN makes of a bare type the field CREATE TABLE makes of it.
@pytest.mark.parametrize("fmt", ALL_FORMATS)
def test_added_bare_real_and_numeric_columns_are_the_created_fields(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    types = bare_number_types(fmt)
    columns = ", ".join(f"c{i} {t}" for i, t in enumerate(types))
    cur.execute(f"CREATE TABLE made (k NUMERIC(5,0), {columns})")
    cur.execute("CREATE TABLE added (k NUMERIC(5,0))")
    for i, t in enumerate(types):
        cur.execute(f"ALTER TABLE added ADD COLUMN c{i} {t}")
    marks = ", ".join("?" * (len(types) + 1))
    rows = [tuple([1] + [2.5] * len(types)), tuple([2] + [-0.125] * len(types))]
    described = []
    for table in ("made", "added"):
        cur.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
        assert cur.execute(f"SELECT * FROM {table} ORDER BY k").fetchall() == rows
        described.append([tuple(d) for d in cur.description])
    assert described[1] == described[0]
    conn.close()


# dBase VII integer and double fields, and the double fields of dBase IV and V: zero bytes are a
# field never written (a NULL written): NULL, and the column is nullable. 0 is stored as a value.
@pytest.mark.parametrize("fmt, columns", [
    ("dBaseVII", "i INTEGER, d DOUBLE"),
    ("dBaseV", "i NUMERIC(5,0), d DOUBLE"),
    ("dBaseIV", "i NUMERIC(5,0), d DOUBLE"),
])
def test_blank_binary_numbers_read_as_null(tmp_path, fmt, columns):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(None, None), (0, 0.0), (-3, -1.5)])
    assert cur.execute("SELECT i, d FROM t").fetchall() == [(None, None), (0, 0.0), (-3, -1.5)]
    assert [d[6] for d in cur.description] == [True, True]
    assert cur.execute("SELECT count(*) FROM t WHERE d IS NULL").fetchone() == (1,)
    conn.close()
