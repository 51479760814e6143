"""The cursor: its states and their messages, execute, executemany and callproc with their
arguments, parameters by name and position, rowcount, rownumber, lastrowid and description."""

import pytest

import travo
from sqlfolder import folder_bytes, standard_table

CLOSED = "^the cursor already closed$"


@pytest.fixture
def folder(tmp_path):
    standard_table(tmp_path, "db3", "t")
    standard_table(tmp_path, "vfp", "v")
    return tmp_path


@pytest.fixture
def conn(folder):
    c = travo.connect(Database=str(folder))
    yield c
    try:
        c.close()
    except travo.InterfaceError:
        pass


@pytest.fixture
def cur(conn):
    return conn.cursor()


def test_a_new_cursor(cur, conn):
    assert cur.description is None
    assert cur.arraysize == 1
    assert cur.rowcount == -1
    assert cur.rownumber is None
    assert cur.lastrowid is None
    assert cur.connection is conn
    assert repr(cur) == f"<cursor object at 0x{id(cur):x}; cursor state: NEW>"


@pytest.mark.parametrize("args, error, message", [
    ((), travo.ProgrammingError, "no query specified"),
    (("   \t\n",), travo.ProgrammingError, "invalid query specified"),
    ((5,), travo.ProgrammingError, "invalid query specified"),
    ((b"SELECT 1",), travo.ProgrammingError, "invalid query specified"),
    (("SELEC 1",), travo.OperationalError, 'near "SELEC": syntax error'),
    (("SELECT * FROM nosuch",), travo.OperationalError, "no such table: nosuch"),
    (('SELECT * FROM "../t"',), travo.OperationalError, None),
    (("SELECT :a",), travo.ProgrammingError,
     "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
     "supplied."),
    (("SELECT :a", {"b": 1}), travo.ProgrammingError,
     "You did not supply a value for binding parameter :a."),
    (("SELECT :a, :b", (1,)), travo.ProgrammingError,
     "Incorrect number of bindings supplied. The current statement uses 2, and there are 1 "
     "supplied."),
    (("SELECT :a", ([1],)), travo.ProgrammingError,
     "Error binding parameter 1: type 'list' is not supported"),
    # As sqlite3: no SQLite integer holds it.
    (("SELECT :a", (2 ** 64,)), OverflowError, "Python int too large to convert to SQLite INTEGER"),
    (("SELECT :a", (-(2 ** 63) - 1,)), OverflowError,
     "Python int too large to convert to SQLite INTEGER"),
    (("SELECT :a", (object(),)), travo.ProgrammingError,
     "Error binding parameter 1: type 'object' is not supported"),
    (("SELECT :a", object()), travo.ProgrammingError,
     "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
     "supplied."),
])
def test_execute_errors(cur, folder, args, error, message):
    before = folder_bytes(folder)
    with pytest.raises(error) as info:
        cur.execute(*args)
    if message is not None:
        assert str(info.value) == message
    assert not isinstance(info.value, travo.InterfaceError)
    # Nothing changed, and the cursor goes on working.
    assert folder_bytes(folder) == before
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (3,)


def test_framework_errors_carry_their_code(cur):
    with pytest.raises(travo.OperationalError) as info:
        cur.execute("SELEC 1")
    assert info.value.error_code == "1"
    with pytest.raises(travo.ProgrammingError) as info:
        cur.execute("SELECT :a", {"b": 1})
    assert not hasattr(info.value, "error_code")


@pytest.mark.parametrize("sql, args, expected", [
    ("SELECT :a", ({"a": 5},), [(5,)]),
    ("SELECT :a", ({"A": 5},), [(5,)]),
    ("SELECT :a, :b", ((1, "x"),), [(1, "x")]),
    ("SELECT :a, :b", ([1, "x"],), [(1, "x")]),
    ("SELECT :b, :a", ({"a": 1, "b": 2},), [(2, 1)]),
    ("SELECT :a, :b", (1, "x"), [(1, "x")]),
    ("SELECT :a", (7,), [(7,)]),
    ("SELECT :a", ("whole str",), [("whole str",)]),
    ("SELECT :a IS NULL", (None,), [(1,)]),
    ("SELECT 1", ((),), [(1,)]),
    ("SELECT 1", ({},), [(1,)]),
    ("SELECT :a, :a", ({"a": 3},), [(3, 3)]),
])
def test_parameters_by_name_and_position(cur, sql, args, expected):
    assert cur.execute(sql, *args).fetchall() == expected


def test_execute_answers_the_cursor_and_describes_rows(cur):
    assert cur.execute("SELECT name, qty, born, notes FROM t ORDER BY qty") is cur
    d = cur.description
    assert [x[0] for x in d] == ["NAME", "QTY", "BORN", "NOTES"]
    assert all(len(x) == 7 for x in d)
    name = d[0]
    assert (name.name, name[0], name[2], name[4], name[5]) == ("NAME", "NAME", 20, None, None)
    assert name[1] in travo.STRING and d[1][1] in travo.NUMBER and d[2][1] in travo.DATETIME
    assert d[3][1] in travo.STRING
    assert name[6] in (True, False)
    with pytest.raises(IndexError, match="^index out of range$"):
        name[7]
    assert repr(name).startswith(
        f"<description object at 0x{id(name):x}; name=\"NAME\", type_code=")
    assert cur.rowcount == 3
    assert cur.rownumber == 0
    cur.execute("UPDATE t SET qty = qty WHERE qty > 0")
    assert cur.description is None
    assert cur.rowcount == 2


def test_description_items_slice_and_compare_as_tuples(cur):
    cur.execute("SELECT name, qty FROM t")
    name, qty = cur.description
    assert name[:2] == ("NAME", name.type_code) and isinstance(name[:2], tuple)
    assert name[-1] == name[6] and name[::3] == (name[0], name[3], name[6])
    assert name == tuple(name) and tuple(name) == name and name != qty
    assert hash(name) == hash(tuple(name))
    assert [d[:2] for d in cur.description] == [("NAME", name[1]), ("QTY", qty[1])]
    assert name != ["NAME"] and not (name == "NAME")
    with pytest.raises(IndexError, match="^index out of range$"):
        name[-8]


def test_rowcount_and_lastrowid(cur):
    cur.execute("INSERT INTO t (name, qty) VALUES (:n, :q)", {"n": "D", "q": 4})
    assert cur.rowcount == 1 and cur.lastrowid == 4
    cur.executemany("INSERT INTO t (name, qty) VALUES (:n, :q)", [("E", 5), ("F", 6), ("G", 7)])
    assert cur.rowcount == 3 and cur.lastrowid == 7
    cur.execute("DELETE FROM t WHERE qty >= 5")
    assert cur.rowcount == 4
    cur.execute("UPDATE t SET qty = 0 WHERE name = 'nobody'")
    assert cur.rowcount == 0
    cur.execute("SELECT * FROM t")
    assert cur.rowcount == 3


def test_executemany(cur):
    insert = "INSERT INTO t (name, qty) VALUES (:n, :q)"
    assert cur.executemany(insert, [("H", 8), {"n": "I", "q": 9}]) is cur
    assert cur.rowcount == 2
    # No rows: nothing runs.
    cur.executemany(insert, [])
    assert cur.rowcount == 0
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (5,)
    # A statement that is no INSERT, UPDATE or DELETE runs once per row.
    cur.executemany("UPDATE t SET qty = :q WHERE name = :n", iter([(80, "H"), (90, "I")]))
    assert cur.rowcount == 2
    cur.executemany(b"SELECT :a", [(1,)])
    assert cur.fetchall() == [(1,)]
    assert sorted(cur.execute("SELECT qty FROM t WHERE name IN ('H', 'I')").fetchall()) == [
        (80,), (90,)]


@pytest.mark.parametrize("args, message", [
    (("", []), "cannot execute a cursor with an empty query"),
    ((" \n", []), "cannot execute a cursor with an empty query"),
    ((5, []), "cannot execute a cursor with an empty query"),
])
def test_executemany_errors(cur, args, message):
    with pytest.raises(travo.ProgrammingError, match=f"^{message}$"):
        cur.executemany(*args)


def test_executemany_rows_of_the_wrong_width(cur, folder):
    before = folder_bytes(folder)
    with pytest.raises(travo.ProgrammingError, match="^Incorrect number of bindings supplied. "
                       r"The current statement uses 2, and there are 1 supplied\.$"):
        cur.executemany("INSERT INTO t (name, qty) VALUES (:n, :q)", [("A", 1), ("B",)])
    with pytest.raises(TypeError):
        cur.executemany("SELECT 1")
    assert folder_bytes(folder) == before


def test_executemany_types_a_parameter_from_its_first_non_null_value(cur):
    cur.executemany("INSERT INTO t (name, qty) VALUES ('x', :q)", [(None,), (3,)])
    cur.executemany("INSERT INTO t (name, qty) VALUES ('y', :q)", [(None,), (None,)])
    # Each row's value binds as it is: a float after an integer is written as a float is.
    cur.executemany("INSERT INTO t (name, qty) VALUES ('z', :q)", [(1,), (2.0,)])
    cur.executemany("INSERT INTO t (name, qty) VALUES ('w', :q)", [(1,), (2.5,)])
    rows = cur.execute("SELECT name, qty FROM t WHERE name IN ('x', 'y', 'z', 'w') ORDER BY rowid")
    assert rows.fetchall() == [("x", None), ("x", 3), ("y", None), ("y", None), ("z", 1), ("z", 2),
                               ("w", 1), ("w", 3)]


def test_setinputsizes(cur):
    cur.setinputsizes(100)
    assert cur.execute("SELECT :a", (7,)).fetchall() == [("7",)]
    cur.setinputsizes((None,))
    assert cur.execute("SELECT :a", (7,)).fetchall() == [(7,)]
    cur.setinputsizes(str, int)
    with pytest.raises(travo.OperationalError,
                       match="^incorrect number of inputsizes, expected 1$"):
        cur.execute("SELECT :a", (7,))
    cur.setinputsizes([1])
    with pytest.raises(travo.OperationalError,
                       match="^invalid inputsize, must be an `int` or Type Object$"):
        cur.execute("SELECT :a", (7,))
    cur.setinputsizes()
    assert cur.execute("SELECT :a", (7,)).fetchall() == [(7,)]
    assert cur.setoutputsize(10) is None and cur.setoutputsize(10, 1) is None
    with pytest.raises(TypeError):
        cur.setoutputsize("x")


def test_callproc_is_refused(cur):
    for args, error, message in [
        ((), travo.ProgrammingError, "no procedure specified"),
        ((5,), travo.ProgrammingError, "invalid procedure specified"),
        (("p",), travo.OperationalError, "SQLite does not support stored procedures"),
        (("p", (1, 2)), travo.OperationalError, "SQLite does not support stored procedures"),
    ]:
        with pytest.raises(error, match=f"^{message}$"):
            cur.callproc(*args)


def test_a_named_cursor_runs_once(conn):
    cur = conn.cursor("mine")
    cur.execute("SELECT 1")
    with pytest.raises(travo.ProgrammingError,
                       match="^named cursor can not be executed more than once$"):
        cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]
    unnamed = conn.cursor(5)  # not a str: no name
    unnamed.execute("SELECT 1")
    unnamed.execute("SELECT 2")


def test_fetch_state_errors(cur):
    with pytest.raises(travo.ProgrammingError,
                       match="^cannot fetch from a cursor which is not executed yet$"):
        cur.fetchone()
    with pytest.raises(travo.ProgrammingError,
                       match="^cannot fetch from a cursor which is not executed yet$"):
        iter(cur)
    cur.execute("UPDATE t SET qty = qty")
    for call in (cur.fetchone, cur.fetchall, cur.fetchmany, cur.next, lambda: cur.scroll(0)):
        with pytest.raises(travo.ProgrammingError, match="^the cursor does not return rows$"):
            call()
    assert cur.rownumber == 0


@pytest.mark.parametrize("bad", ["SELECT :a", "SELEC 1", "SELECT * FROM nosuch",
                                 "UPDATE t SET qty = 10000000"])
def test_a_failed_execute_leaves_no_earlier_result(cur, bad):
    cur.execute("SELECT * FROM t")
    cur.fetchone()
    with pytest.raises(travo.ProgrammingError if bad == "SELECT :a" else travo.OperationalError):
        cur.execute(bad)
    assert repr(cur).endswith("cursor state: PREPARED>")
    assert cur.description is None
    assert cur.rowcount == -1 and cur.rownumber == 0
    with pytest.raises(travo.ProgrammingError,
                       match="^cannot fetch from a cursor which is not executed yet$"):
        cur.fetchone()
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (3,)


def test_every_method_of_a_closed_cursor(cur):
    cur.execute("SELECT * FROM t")
    assert cur.close() is None
    assert repr(cur).endswith("cursor state: CLOSED>")
    for call in (cur.close, cur.fetchone, cur.fetchall, cur.fetchmany, cur.next,
                 lambda: cur.execute("SELECT 1"), lambda: cur.executemany("SELECT 1", []),
                 lambda: cur.callproc("p"), lambda: cur.scroll(0), cur.setinputsizes,
                 lambda: cur.setoutputsize(1), lambda: cur.addtypecast(travo.STRING, str),
                 cur.cleartypecast, lambda: iter(cur)):
        with pytest.raises(travo.InterfaceError, match=CLOSED):
            call()
    assert cur.rowcount == -1 and cur.rownumber is None and cur.lastrowid is None
    assert cur.description is not None  # the last statement's, kept by the object


def test_cursor_type_called_directly(conn):
    cls = type(conn.cursor())
    assert cls(conn).execute("SELECT 1").fetchone() == (1,)
    with pytest.raises(TypeError):
        cls(5)
    conn.close()
    with pytest.raises(travo.InterfaceError, match="^connection is closed$"):
        cls(conn)


# Columns without a declared type take the type of their first non-NULL value; the statement
# runs once for it, and the description is the same before a row is fetched.
@pytest.mark.parametrize("sql, params, description, rows", [
    ("SELECT COUNT(*), SUM(QTY) FROM t", None,
     [("COUNT(*)", 5013, None, 8, True), ("SUM(QTY)", 5013, None, 8, True)], [(3, 99958)]),
    ("SELECT COUNT(*), SUM(QTY) FROM t WHERE 0", None,
     [("COUNT(*)", 5013, None, 8, True), ("SUM(QTY)", 5040, None, 8, True)], [(0, None)]),
    ("SELECT SUM(QTY) FROM t WHERE QTY > 100000", None,
     [("SUM(QTY)", 5040, None, 8, True)], [(None,)]),
    ("SELECT QTY+1 FROM t WHERE 0", None, [("QTY+1", 5040, None, 8, True)], []),
    ("SELECT QTY+1, NULL, 1.5, 'a', NAME FROM t", None,
     [("QTY+1", 5013, None, 8, True), ("NULL", 5040, None, 8, True), ("1.5", 5016, None, 8, True),
      ("'a'", 5001, None, 8, True), ("NAME", 5001, 20, 10, True)],
     [(2, None, 1.5, "a", "Alpha"), (-41, None, 1.5, "a", "Beta"),
      (100000, None, 1.5, "a", "Gamma Ü")]),
    ("SELECT NULL, 2 UNION ALL SELECT 1, NULL", None,
     [("NULL", 5013, None, 8, True), ("2", 5013, None, 8, True)], [(None, 2), (1, None)]),
    ("SELECT ?, ?+1", (5, "x"), [("?", 5013, None, 8, True), ("?+1", 5013, None, 8, True)],
     [(5, 1)]),
    ("SELECT NAME, QTY FROM t WHERE QTY > ?", (0,),
     [("NAME", 5001, 20, 10, True), ("QTY", 5013, None, 8, True)],
     [("Alpha", 1), ("Gamma Ü", 99999)]),
    ("SELECT NAME, QTY*2 FROM v ORDER BY QTY", None,
     [("NAME", 5001, 20, 10, True), ("QTY*2", 5013, None, 8, True)],
     [("Gamma", -4294967294), ("", -14), ("Alpha", 2)]),
    ("SELECT MAX(BORN), MIN(NAME) FROM v", None,
     [("MAX(BORN)", 5001, None, 8, True), ("MIN(NAME)", 5001, None, 8, True)],
     [("2024-02-29", "")]),
    ("SELECT * FROM t", None,
     [("NAME", 5001, 20, 10, True), ("QTY", 5013, None, 8, True),
      ("PRICE", 5019, None, 8, True), ("BORN", 5022, None, 8, True),
      ("OK", 5027, None, 2, True), ("NOTES", 5032, None, 8, True)], None),
    ("SELECT * FROM v", None,
     [("NAME", 5001, 20, 10, True), ("QTY", 5010, None, 4, False), ("PRICE", 5018, None, 8, False),
      ("BORN", 5022, None, 8, True), ("AT", 5024, None, 8, True), ("OK", 5027, None, 2, True),
      ("RATE", 5016, None, 8, False), ("NOTES", 5032, None, 8, True)], None),
])
def test_description_of_columns_typed_from_their_values(cur, sql, params, description, rows):
    for _ in range(2):  # prepared afresh on the second run too
        if params is None:
            cur.execute(sql)
        else:
            cur.execute(sql, params)
        got = [(d[0], d[1], d[2], d[3], d[6]) for d in cur.description]
        assert got == description
        assert [tuple(x) for x in cur.description] == [(n, t, s, i, None, None, k)
                                                      for n, t, s, i, k in description]
        assert cur.rowcount == (len(rows) if rows is not None else 3)
        fetched = cur.fetchall()
        if rows is not None:
            assert fetched == rows


@pytest.mark.parametrize("sql, message", [
    ("SELECT COUNT(*), SUM(9223372036854775807) FROM t", "integer overflow"),
    ("SELECT QTY, json(NAME) FROM t", "malformed JSON"),
])
def test_a_failing_statement_fails_in_execute(cur, sql, message):
    cur.execute("SELECT 1")
    with pytest.raises(travo.OperationalError, match=message):
        cur.execute(sql)
    assert cur.description is None
    cur.execute("SELECT COUNT(*) FROM t")
    assert cur.fetchall() == [(3,)]
