"""Parameters bound as Python's sqlite3 binds them, the same statements run on the module and on an
in-memory sqlite3 database: markers numbered by SQLite (?N names the N-th value, every other new
marker the number after the highest), and executemany binding each row's values as they are."""

import array
import collections
import collections.abc
import datetime
import decimal
import fractions
import sqlite3

import pytest

import travo


def answer(connection, sql, parameters):
    """The rows of the statement with the values and their types, or the error's class name and
    text."""
    try:
        rows = connection.cursor().execute(sql, parameters).fetchall()
    except (travo.Error, sqlite3.Error) as e:
        return ("error", type(e).__name__, str(e))
    return [tuple((v, type(v).__name__) for v in r) for r in rows]


@pytest.fixture
def lite():
    connection = sqlite3.connect(":memory:")
    yield connection
    connection.close()


@pytest.fixture
def conn(tmp_path):
    connection = travo.connect(Database=str(tmp_path))
    yield connection
    connection.close()


# (statement, parameters): sqlite3's answer is the one expected.
NUMBERED = [
    ("SELECT ?2, ?1", (10, 20)),
    ("SELECT ?1, ?1", (10,)),
    ("SELECT ?1, ?1", (10, 20)),
    ("SELECT ?1 + ?2, ?2 * ?1, ?1", (3, 4)),
    ("SELECT ?3", (1, 2, 3)),
    ("SELECT ?3", (1, 2)),
    ("SELECT ?2, ?1", (10,)),
    ("SELECT ?3, ?1", (1, 2, 3, 4)),
    # A '?' takes the number after the highest so far; a later ?N may name it again.
    ("SELECT ?, ?1", (10,)),
    ("SELECT ?1, ?", (10, 20)),
    ("SELECT ?2, ?", (10, 20, 30)),
    ("SELECT ?, ?3", (1, 2, 3)),
    ("SELECT ?, ?, ?2", (1, 2)),
    # Names take numbers the same way: :2 is a name, bound by where it first stands.
    ("SELECT :2, :1", (10, 20)),
    ("SELECT :a, ?3, :a", (1, 2, 3)),
    ("SELECT ?2, :b", (1, 2, 3)),
    # A mapping gives ?N and :N the value of the key "N".
    ("SELECT ?2, ?1", {"1": 1, "2": 2}),
    ("SELECT :2, :1", {"1": 1, "2": 2}),
    ("SELECT ?1, ?1 || 'x'", {"1": "t"}),
    # In literals and quoted names a marker is text.
    ("SELECT '?1', ?1 AS \"?2\"", (5,)),
    ("SELECT ?1, ?2", (None, 2.5)),
    # Numbers SQLite refuses.
    ("SELECT ?0", (1,)),
    ("SELECT ?40000", (1,)),
]


@pytest.mark.parametrize("sql, parameters", NUMBERED)
def test_numbered_parameters_bind_as_in_sqlite3(conn, lite, sql, parameters):
    assert answer(conn, sql, parameters) == answer(lite, sql, parameters)


def test_numbered_parameters_in_writes_and_in_executemany(tmp_path, lite):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(9,0), NAME CHAR(12), AMOUNT NUMERIC(10,2))")
    lite.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, AMOUNT REAL)")
    rows = [("a", 1, 2.5), ("b", 2, None), ("c", 3, -1.25)]
    for c in (cur, lite.cursor()):
        c.executemany("INSERT INTO t (NAME, ID, AMOUNT) VALUES (?1, ?2, ?3)",
                      [(name, i, amount) for name, i, amount in rows])
        c.execute("UPDATE t SET AMOUNT = ?2 WHERE ID = ?1 OR ID = ?1 + 1", (2, 9.5))
        c.executemany("INSERT INTO t (ID, NAME) VALUES (?2, ?1 || ?1)", [("d", 4), ("e", 5)])
    select = "SELECT ID, NAME, AMOUNT FROM t WHERE ID >= ?1 ORDER BY ID"
    assert answer(conn, select, (2,)) == answer(lite, select, (2,))
    assert len(answer(conn, select, (0,))) == 5
    conn.close()


def test_numbered_parameter_past_the_values_given(conn, lite):
    for sql, parameters in [("SELECT ?3", (1, 2)), ("SELECT ?, ?4", (1, 2))]:
        with pytest.raises(travo.ProgrammingError) as info:
            conn.cursor().execute(sql, parameters)
        with pytest.raises(sqlite3.ProgrammingError) as model:
            lite.execute(sql, parameters)
        assert str(info.value) == str(model.value)
    with pytest.raises(travo.ProgrammingError, match="^Incorrect number of bindings supplied. "
                       r"The current statement uses 2, and there are 1 supplied\.$"):
        conn.cursor().executemany("SELECT ?2", [(1, 2), (1,)])


# Parameters refused as sqlite3 refuses them: ProgrammingError with sqlite3's text.
REFUSED = [
    ("SELECT ?, ?", (1,)),
    ("SELECT ?", ()),
    ("SELECT ?", (1, 2)),
    ("SELECT :a, :b", [1]),
    ("SELECT ?", (decimal.Decimal("1.5"),)),
    # Rationals have __float__ too, but a float would change them.
    ("SELECT ?", (fractions.Fraction(1, 3),)),
    ("SELECT ?", (fractions.Fraction(2**60 + 1, 2),)),
    ("SELECT ?", ([1],)),
    ("SELECT ?, ?", (1, (2,))),
    ("SELECT ?", ({"a": 1},)),
    ("SELECT ?", (object(),)),
]


@pytest.mark.parametrize("sql, parameters", REFUSED)
def test_parameters_are_refused_as_in_sqlite3(conn, lite, sql, parameters):
    expected = answer(lite, sql, parameters)
    assert expected[:2] == ("error", "ProgrammingError")
    assert answer(conn, sql, parameters) == expected
    with pytest.raises(travo.ProgrammingError) as info:
        conn.cursor().executemany(sql, [parameters])
    assert str(info.value) == expected[2]


class Pair(collections.abc.Sequence):
    """A sequence of its own class: neither a tuple nor a list."""

    def __getitem__(self, index):
        return (1, 2)[index]

    def __len__(self):
        return 2


# The parameters of a statement: any sequence (a list, a tuple, an array, a range, a memoryview,
# a collections.abc.Sequence) or a mapping.
@pytest.mark.parametrize("parameters", [
    [1, 2], (1, 2), array.array("i", [1, 2]), {"1": 1, "2": 2}, range(1, 3), Pair(),
    collections.UserList([1, 2]), memoryview(b"\x01\x02")], ids=lambda p: type(p).__name__)
def test_parameter_sequences_bind_as_in_sqlite3(conn, lite, parameters):
    sql = "SELECT :1, :2" if isinstance(parameters, dict) else "SELECT ?, ?"
    assert answer(conn, sql, parameters) == answer(lite, sql, parameters) == [
        ((1, "int"), (2, "int"))]


# A mapping binds each marker by its name, as in sqlite3: keys no marker names are left alone,
# a name without a key and a marker without a name are refused with sqlite3's text.
MAPPINGS = [
    ("SELECT :a", {"a": 1, "b": 2}),
    ("SELECT :a, :b", {"c": 3, "b": 2, "a": 1}),
    ("SELECT :a, :id", {"a": 1, "b": 2}),
    ("SELECT :id", {}),
    ("SELECT ?2", {"2": 5, "1": 4}),
    ("SELECT :a, ?", {"a": 1}),
    ("SELECT ?", {"a": 1}),
    ("SELECT ?3", {"3": 1}),
]


@pytest.mark.parametrize("sql, parameters", MAPPINGS)
def test_mappings_bind_by_name_as_in_sqlite3(conn, lite, sql, parameters):
    assert answer(conn, sql, parameters) == answer(lite, sql, parameters)
    model = answer(lite, sql, parameters)
    try:
        conn.cursor().executemany(sql, [parameters, parameters])
        got = "ran"
    except travo.ProgrammingError as e:
        got = str(e)
    assert got == ("ran" if model[0] != "error" else model[2])


def test_a_mapping_of_another_class_answers_through_its_own_lookup(conn):
    class Defaults(dict):
        def __missing__(self, key):
            return key.upper()

    assert conn.cursor().execute("SELECT :a, :b", Defaults(a=1)).fetchone() == (1, "B")


# executemany takes any iterable of rows, each row a sequence or a mapping; rows of another kind
# (the items of a range, of bytes, the column names a DataFrame iterates over, text) are refused
# with sqlite3's ProgrammingError, and nothing is written. (sqlite3 takes a text row as the
# sequence of its characters, and so fails on these rows only by their count.)
@pytest.mark.parametrize("rows", [
    range(2), b"ab", ["id", "name"], [(1, "a"), 5], [None], "ab", {"a": (1, "x")}],
    ids=["range", "bytes", "names", "int row", "None row", "str", "dict"])
def test_executemany_refuses_rows_that_are_no_parameters_as_in_sqlite3(tmp_path, lite, rows):
    lite.execute("CREATE TABLE t (ID, NAME)")
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(5,0), NAME CHAR(10))")
    with pytest.raises(sqlite3.ProgrammingError):
        lite.executemany("INSERT INTO t VALUES (?, ?)", rows)
    with pytest.raises(travo.ProgrammingError, match="^parameters are of unsupported type$"):
        cur.executemany("INSERT INTO t VALUES (?, ?)", rows)
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        cur.executemany("INSERT INTO t VALUES (?, ?)", 5)
    conn.close()


def test_executemany_takes_any_iterable_of_rows(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(5,0), NAME CHAR(10))")
    rows = [(1, "a"), (2, "b"), (3, "c")]
    for given in (iter(rows), (r for r in rows), map(tuple, rows), tuple(rows),
                  collections.UserList(rows), collections.deque(rows)):
        cur.execute("DELETE FROM t")
        cur.executemany("INSERT INTO t VALUES (?, ?)", given)
        assert cur.rowcount == 3
        assert cur.execute("SELECT ID, NAME FROM t ORDER BY ID").fetchall() == rows
    # Rows that are sequences of their own class.
    cur.execute("DELETE FROM t")
    cur.executemany("INSERT INTO t (ID, NAME) VALUES (?, 'p')", [range(7, 8), memoryview(b"\x09")])
    assert cur.execute("SELECT ID FROM t ORDER BY ID").fetchall() == [(7,), (9,)]
    conn.close()


# executemany: (declared types of the sqlite3 table, the DBF table's fields, rows). Each row's
# values bind as they are, whatever kinds the rows before had.
MIXED_ROWS = [
    ("AMOUNT REAL", "AMOUNT NUMERIC(10,2)", [(1,), (1.5,)]),
    ("AMOUNT REAL", "AMOUNT NUMERIC(10,2)", [(1.5,), (7,), (None,), ("12",), (2.25,)]),
    ("AMOUNT REAL", "AMOUNT NUMERIC(10,2)", [(1,), ("12.5",)]),
    ("AMOUNT REAL", "AMOUNT NUMERIC(10,2)", [("3",), (4,), (None,), (4.5,), ("-2",)]),
    ("BORN DATE", "BORN DATE", [(datetime.date(2020, 5, 6),), ("2021-01-02",)]),
    ("BORN DATE", "BORN DATE", [("2021-01-02",), (None,), (datetime.date(2020, 5, 6),)]),
    ("NAME TEXT, AMOUNT REAL", "NAME CHAR(12), AMOUNT NUMERIC(10,2)",
     [("a", 1), (None, 2.5), ("c", None), ("d", "4"), ("e", 5)]),
]


@pytest.mark.parametrize("declared, fields, rows", MIXED_ROWS)
@pytest.mark.parametrize("repeat", [1, 3000])
@pytest.mark.parametrize("indexed", [False, True], ids=["plain", "tag"])
def test_executemany_binds_each_rows_values_as_they_are(tmp_path, declared, fields, rows, repeat,
                                                        indexed):
    # repeat: the runs of rows of one kind longer than a chunk of the batch.
    rows = [r for r in rows for _ in range(repeat)]
    names = ", ".join(f.split()[0] for f in declared.split(", "))
    markers = ", ".join("?" * len(rows[0]))
    insert = f"INSERT INTO t ({names}) VALUES ({markers})"
    select = f"SELECT {names} FROM t ORDER BY rowid"
    # By the tag's order where there is one.
    ordered = f"SELECT {names} FROM t ORDER BY {names.split(', ')[-1]}, rowid"
    lite = sqlite3.connect(":memory:", detect_types=sqlite3.PARSE_DECLTYPES)
    lite.execute(f"CREATE TABLE t ({declared})")
    lite.executemany(insert, rows)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2" if indexed else "dBaseIII")
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({fields})")
    if indexed:
        cur.execute(f"CREATE INDEX k ON t ({names.split(', ')[-1]})")
    cur.executemany(insert, rows)
    assert cur.rowcount == len(rows)
    assert answer(conn, select, ()) == answer(lite, select, ())
    assert answer(conn, ordered, ()) == answer(lite, ordered, ())
    # Each row as a call of its own writes the same.
    cur.execute("DELETE FROM t")
    for r in rows[::repeat]:
        cur.execute(insert, r)
    assert answer(conn, select, ()) == answer(lite, select, ())[::repeat]
    conn.close()
    lite.close()


# Objects with a buffer bind as blobs, as in sqlite3: a copy of their bytes taken at the call.
BUFFERS = [
    bytearray(b"ab\x00c"),
    memoryview(b"xyz"),
    memoryview(bytearray(b"\x01\x02"))[1:],
    array.array("h", [1, -2]),
    array.array("B"),
]


@pytest.mark.parametrize("value", BUFFERS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("declared, fields, fmt", [
    ("DATA BLOB", "DATA BLOB", "VisualFoxPro"),
    ("DATA BLOB", "DATA BINARY(10)", "dBaseIV"),
])
def test_buffer_values_bind_as_blobs_as_in_sqlite3(tmp_path, value, declared, fields, fmt):
    lite = sqlite3.connect(":memory:")
    lite.execute(f"CREATE TABLE t ({declared})")
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({fields})")
    for connection in (lite, conn):
        connection.cursor().execute("INSERT INTO t (DATA) VALUES (?)", (value,))
        connection.cursor().executemany("INSERT INTO t (DATA) VALUES (?)", [(value,), (b"q",)])
    expected = [bytes(r[0]) for r in lite.execute("SELECT DATA FROM t ORDER BY rowid")]
    assert expected == [bytes(value), bytes(value), b"q"]
    assert [bytes(r[0]) for r in cur.execute("SELECT DATA FROM t ORDER BY rowid")] == expected
    assert answer(conn, "SELECT typeof(?)", (value,)) == answer(lite, "SELECT typeof(?)", (value,))
    conn.close()
    lite.close()


def test_a_buffer_not_contiguous_is_refused_as_in_sqlite3(conn, lite):
    value = memoryview(b"abcdef")[::2]
    with pytest.raises(BufferError) as model:
        lite.execute("SELECT ?", (value,))
    with pytest.raises(BufferError) as info:
        conn.cursor().execute("SELECT ?", (value,))
    assert str(info.value) == str(model.value)
    with pytest.raises(BufferError):
        conn.cursor().executemany("SELECT ?", [(b"a",), (value,)])
