"""SQL functions on a DBF connection: the DBF functions, the mathematical functions, and SQLite's
own functions that the DBF functions replace. A call the DBF function takes gives the xBase value;
a call it does not take (blobs, kinds xBase has no such function for) gives what SQLite's own
function gives, compared with Python's sqlite3 over the same rows."""

import datetime
import decimal
import itertools
import math
import sqlite3

import pytest

import travo

from sqlfolder import write_table

SPEC = "NAME C(10); QTY N(5,0); PRICE N(8,2); BORN D"
ROWS = [("Alpha", 3, 2.45, datetime.date(2024, 2, 29)),
        ("beta", -42, -2.5, datetime.date(1999, 12, 31)),
        ("Gamma", 0, 12345.67, None)]


@pytest.fixture
def pair(tmp_path):
    """A DBF connection over the table and an in-memory sqlite3 database holding the rows travo
    reads back."""
    write_table(tmp_path, "t", "db3", SPEC, ROWS)
    con = travo.connect(Database=str(tmp_path))
    rows = con.cursor().execute("SELECT NAME, QTY, PRICE, BORN FROM t").fetchall()
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (NAME, QTY, PRICE, BORN)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                     [tuple(v.isoformat() if isinstance(v, datetime.date) else v for v in r)
                      for r in rows])
    yield con, lite
    con.close()
    lite.close()


def one(con, sql):
    return con.cursor().execute(sql).fetchall()


def typed(rows):
    # travo gives a blob as travo.binary, sqlite3 as bytes: compared by their bytes.
    return [tuple(("bytes", bytes(v)) if isinstance(v, (bytes, travo.binary))
                  else (type(v).__name__, v) for v in r) for r in rows]


# The mathematical functions: (call, expected value).
MATH = [
    ("COS(0)", 1.0),
    ("SIN(0)", 0.0),
    ("EXP(1)", math.e),
    ("POWER(2, 10)", 1024.0),
    ("SIGN(-7)", -1),
    ("SIGN(0.5)", 1),
    ("CEILING(1.2)", 2),
    ("COS(NULL)", None),
    ("ATAN2(1, 1)", math.atan2(1, 1)),
    ("DEGREES(0)", 0.0),
    ("TRUNCATE(2.567, 2)", 2.56),
]


@pytest.mark.parametrize("call, expected", MATH, ids=[c for c, _ in MATH])
def test_mathematical_functions(pair, call, expected):
    con, _ = pair
    got = one(con, f"SELECT {call}")[0][0]
    assert type(got) is type(expected)
    assert got == pytest.approx(expected) if isinstance(expected, float) else got == expected


def test_mathematical_functions_over_rows_agree_with_sqlite(pair):
    con, lite = pair
    sql = "SELECT COS(QTY), EXP(PRICE / 10000), POWER(QTY, 2), SIGN(QTY) FROM t ORDER BY NAME"
    assert typed(one(con, sql)) == typed(lite.execute(sql).fetchall())


def test_rand_is_a_fraction(pair):
    con, _ = pair
    for (r,) in one(con, "SELECT RAND() FROM t"):
        assert isinstance(r, float) and 0 <= r < 1


# Calls the DBF function takes: the xBase value.
XBASE = [
    ("ROUND(2.5)", 3),
    ("ROUND(-2.5)", -3),
    ("ROUND(3.5)", 4),
    ("ROUND(2.45, 1)", 2.5),
    ("ROUND(1.005, 2)", 1.01),
    ("ROUND(-2.345, 2)", -2.35),
    ("ROUND(1250, -2)", 1300.0),
    ("ROUND(7)", 7),
    ("ABS(-9223372036854775807)", 9223372036854775807),
    ("ABS(-3)", 3),
    ("ABS(-2.5)", 2.5),
    ("MAX('a', 'b')", "b"),
    ("MIN('a', 'b')", "a"),
    ("MAX('2024-02-29', '1999-12-31')", "2024-02-29"),
    ("MAX(2, 7)", 7),
    ("MIN(2, 7)", 2),
    ("MAX(2, 7.5)", 7.5),
    ("MAX('a', NULL)", None),
    ("UPPER('straße é')", "STRAßE É"),
    ("SUBSTR('abcdef', 2, 3)", "bcd"),
    ("SUBSTR('abcdef', -2, 3)", "abc"),  # a start before the first character counts as 1
    ("LOG(1)", 0.0),
]


@pytest.mark.parametrize("call, expected", XBASE, ids=[c for c, _ in XBASE])
def test_dbf_functions_give_the_xbase_value(pair, call, expected):
    con, _ = pair
    got = one(con, f"SELECT {call}")[0][0]
    assert (type(got).__name__, got) == (type(expected).__name__, expected)


def test_dbf_functions_over_rows(pair):
    con, _ = pair
    assert one(con, "SELECT ROUND(PRICE, 1), ROUND(PRICE), MAX(NAME, 'b'), MIN(BORN, '2000-01-01')"
                    " FROM t ORDER BY QTY") == [
        (-2.5, -3, "beta", "1999-12-31"),
        (12345.7, 12346, "b", None),
        (2.5, 2, "b", "2000-01-01"),
    ]


# Calls the DBF function does not take: SQLite's own function answers.
FALLBACK = [
    "SUBSTR(x'0102', 1, 1)",
    "SUBSTR(x'01020304', -2)",
    "SUBSTR(x'01020304', 0, 2)",
    "SUBSTR(x'01020304', 3, -2)",
    "SUBSTR(x'0102', 5)",
    "SUBSTR('abcdef', 1.5)",
    "UPPER(x'6162')",
    "LOWER(x'4142')",
    "LTRIM(x'202061')",
    "TRIM(x'20612020')",
    "ABS('-5')",
    "ABS(x'2d35')",
    "MAX(x'01', x'02')",
    "MIN(x'01', 5)",
    "MAX(1, 'a')",
    "MIN(1, 'a')",
    "MAX(NAME, QTY)",
    "MIN(QTY, BORN)",
    "ROUND('2.5')",
    "ROUND(x'33')",
    "CEIL('2.5')",
    "CEIL('abc')",
    "IIF(x'31', 'yes', 'no')",
    "IIF(1, x'01', 'no')",
    "ROUND('2.45', 1)",
    "ROUND(2.45, 1.0)",
    "ROUND(PRICE, 9223372036854775807)",
    "CEIL(9223372036854775807)",
    "FLOOR(-9223372036854775807)",
    "CEILING(1e308)",
    "LOG(0)",
    "LOG10(9223372036854775807)",
    "MOD(7.5, 2)",
    "MOD(9223372036854775807, QTY)",
    "COS('abc')",
    "POWER(NAME, 2)",
    "SIGN(x'01')",
    "UPPER(1e308)",
    "TRIM(-0.0)",
    "IIF('abc', 'yes', 'no')",
    "SUBSTR('abc', 2, -1)",
]


@pytest.mark.parametrize("call", FALLBACK)
def test_calls_the_dbf_function_does_not_take_fall_back_to_sqlite(pair, call):
    con, lite = pair
    sql = f"SELECT {call} FROM t ORDER BY QTY"
    assert typed(one(con, sql)) == typed(lite.execute(sql).fetchall())


def test_kinds_neither_takes_still_fail(pair):
    con, _ = pair
    with pytest.raises(travo.Error, match="Invalid arguments for function LEFT"):
        one(con, "SELECT \"LEFT\"('abc', 'x')")


# Functions that need the current record of one table: a SQL function call has none.
REFUSED = [
    ("RECNO()", "RECNO() has no current record in SQL: use rowid instead"),
    ("DELETED()", "DELETED() has no current record in SQL: SQL reads no deleted records"),
    ("STRIPF()", "STRIPF() has no current record in SQL: select the column instead"),
    ("FSIZE('NAME')",
     "FSIZE(column) has no current table in SQL: use FSIZE(column, table) instead"),
]


@pytest.mark.parametrize("call, message", REFUSED, ids=[c for c, _ in REFUSED])
def test_record_functions_are_refused(pair, call, message):
    con, _ = pair
    with pytest.raises(travo.Error) as raised:
        one(con, f"SELECT {call} FROM t")
    assert str(raised.value) == message


def test_fsize_of_a_named_table_and_rowid(pair):
    con, _ = pair
    assert one(con, "SELECT FSIZE('NAME', 't'), FSIZE('PRICE', 't')") == [(10, 8)]
    # A column given by its value (or a name the table lacks) is refused, not answered with 0.
    for call, table, column in [("FSIZE(NAME, 't')", "t", "Alpha"),
                                ("FSIZE('NOPE', 't')", "t", "NOPE"),
                                ("FSIZE('NAME', 'nosuch')", "nosuch", "NAME")]:
        with pytest.raises(travo.Error) as raised:
            one(con, f"SELECT {call} FROM t ORDER BY rowid LIMIT 1")
        assert str(raised.value) == (
            f'FSIZE: the table "{table}" has no column "{column}" (FSIZE takes the column\'s '
            "name as text: FSIZE('name', 'table'))")
    assert one(con, "SELECT rowid, NAME FROM t ORDER BY rowid") == [
        (1, "Alpha"), (2, "beta"), (3, "Gamma")]


# Every SQLite function a DBF connection replaces, and others beside them, called with arguments of
# every kind, over the rows of a DBF table: the documented xBase value where the README's table
# gives one, SQLite's value for every other call.
ARGUMENTS = ["NULL", "0", "1", "-7", "9223372036854775807", "-9223372036854775808",
             "-9223372036854775807", "2.5", "-2.5", "2.45", "1e308", "-0.0", "'2.45'", "'  x '",
             "'abc'", "'straße é'", "'-5'", "x'0102'", "NAME", "QTY", "PRICE", "BORN"]
FEW_ARGUMENTS = ["NULL", "-2", "0", "2", "2.5", "'abc'", "'2'", "x'0102'", "QTY", "NAME"]

GRID = [(f, 1) for f in (
    "abs acos asin atan ceil ceiling cos degrees exp floor ln log log10 log2 lower ltrim radians "
    "round rtrim sign sin sqrt tan trim trunc upper length typeof hex quote unicode").split()]
GRID += [(f, 2) for f in (
    "atan2 log max min mod pow power round substr ltrim trim rtrim ifnull nullif instr "
    "coalesce").split()]
GRID += [(f, 3) for f in "substr iif replace max min".split()]

NO_VALUE = object()  # the model has no documented value: SQLite's answer holds
RAISES = object()
INT32 = range(-2**31, 2**31)


def _number(v):
    return type(v) in (int, float)


def _real_in_int64(v):
    return type(v) is float and -2.0**63 < v < 2.0**63


def _half_up(x, places=0):
    with decimal.localcontext() as context:
        context.prec = 400
        d = decimal.Decimal(repr(x)) if type(x) is float else decimal.Decimal(x)
        return d.quantize(decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP)


def _xbase_case(c):
    # UPPER and LOWER map every letter that has one capital or small letter.
    return lambda s: "".join(c(ch) if len(c(ch)) == 1 else ch for ch in s)


def documented(name, args):
    """The README's value, as (type name, value), of a call the DBF function takes on a row whose
    argument values are args; RAISES where it documents an error; else NO_VALUE."""
    if any(a is None for a in args):
        return NO_VALUE
    kinds = [type(a) for a in args]
    value = NO_VALUE
    if name == "round" and (kinds[0] is int or _real_in_int64(args[0])):
        if len(args) == 1:
            value = int(_half_up(args[0]))
        elif kinds[1] is int and args[1] in INT32:
            value = float(_half_up(args[0], args[1]))
    elif name in ("ceil", "ceiling", "floor") and _real_in_int64(args[0]):
        value = int(math.floor(args[0]) if name == "floor" else math.ceil(args[0]))
    elif name in ("max", "min") and len(args) == 2 and all(map(_number, args)) and float in kinds:
        value = float(max(args) if name == "max" else min(args))
    elif name in ("upper", "lower") and kinds == [str]:
        value = _xbase_case(str.upper if name == "upper" else str.lower)(args[0])
    elif name in ("ltrim", "trim") and kinds == [str]:
        blanks = "".join(map(chr, range(33)))
        value = args[0].lstrip(blanks) if name == "ltrim" else args[0].strip(blanks)
    elif (name == "substr" and kinds[0] is str and all(k is int for k in kinds[1:])
            and all(a in INT32 for a in args[1:]) and args[1] < 1
            and (len(args) == 2 or args[2] >= 0)):
        value = args[0] if len(args) == 2 else args[0][:args[2]]
    elif name == "log" and len(args) == 1 and _number(args[0]) and args[0] > 0:
        return ("float", pytest.approx(math.log(args[0])))
    elif name == "mod" and kinds == [int, int] and all(a in INT32 for a in args):
        value = RAISES if args[1] == 0 else int(math.fmod(*args))
    return value if value is NO_VALUE or value is RAISES else (type(value).__name__, value)


def column(con, sql):
    """The value of the statement's one column on each row as (type name, value), or "raises"."""
    try:
        return [r[0] for r in typed(con.execute(sql).fetchall())]
    except (travo.Error, sqlite3.Error):
        return "raises"


@pytest.mark.parametrize("name, argc", GRID, ids=[f"{f}/{n}" for f, n in GRID])
def test_every_call_answers_as_sqlite_or_as_documented(pair, name, argc):
    con, lite = pair
    cur = con.cursor()
    wrong = []
    for args in itertools.product(ARGUMENTS if argc < 3 else FEW_ARGUMENTS, repeat=argc):
        call = f"{name}({', '.join(args)})"
        sql = f"SELECT {call} FROM t ORDER BY QTY"
        values = lite.execute(f"SELECT {', '.join(args)} FROM t ORDER BY QTY").fetchall()
        models = [documented(name, row) for row in values]
        sqlite_answer = column(lite, sql)
        if any(m is RAISES for m in models):
            want = "raises"
        elif all(m is NO_VALUE for m in models):
            want = sqlite_answer
        elif sqlite_answer == "raises":
            # SQLite fails on a row the documented value does not cover: so does the statement.
            want = "raises" if NO_VALUE in models else models
        else:
            want = [s if m is NO_VALUE else m for m, s in zip(models, sqlite_answer)]
        got = column(cur, sql)
        if got != want:
            wrong.append(f"{call}: {got} != {want}")
    assert not wrong, "\n".join(wrong)


# Functions no DBF function replaces, over the DBF columns: aggregates, date and time, JSON, text.
UNREPLACED = [
    "SELECT sum(QTY), total(PRICE), avg(PRICE), count(BORN), min(NAME), max(BORN) FROM t",
    "SELECT group_concat(NAME, '|'), json_group_array(QTY), json_group_object(NAME, PRICE) FROM t",
    "SELECT min(PRICE), max(QTY), sum(PRICE * QTY) FROM t",
    "SELECT date(BORN, '+1 month'), strftime('%Y/%j', BORN), julianday(BORN), unixepoch(BORN)"
    " FROM t ORDER BY QTY",
    "SELECT datetime(BORN), time(BORN), date(QTY), json_object('n', NAME, 'p', PRICE, 'b', BORN)"
    " FROM t ORDER BY QTY",
    "SELECT printf('%8.3f|%-6s|%d', PRICE, NAME, QTY), format('%e', PRICE), quote(PRICE),"
    " hex(NAME), length(NAME), instr(NAME, 'a'), replace(NAME, 'a', 'x') FROM t ORDER BY QTY",
    "SELECT json_extract(json_array(NAME, QTY, PRICE), '$[2]'), json_type(json(QTY)),"
    " coalesce(BORN, NAME), nullif(QTY, 0), ifnull(BORN, 'none'), typeof(PRICE)"
    " FROM t ORDER BY QTY",
]


@pytest.mark.parametrize("sql", UNREPLACED)
def test_functions_nothing_replaces_agree_with_sqlite(pair, sql):
    con, lite = pair
    assert typed(one(con, sql)) == typed(lite.execute(sql).fetchall())
