"""Python values in and out through real tables: every kind the binding takes, bound to every kind
of field a Visual FoxPro table has, stored, and fetched back; values a field cannot take are
refused with a message naming the field, and leave the files as they were. Then type-cast rules on
connections and cursors."""

import array
import datetime
import decimal
import json
import math
import subprocess

import pytest

import travo
from conftest import tool_path
from sqlfolder import folder_bytes, standard_table

dt = datetime

COLUMNS = [
    {"name": "NAME", "type": "CHAR", "length": 20},
    {"name": "VNAME", "type": "VARCHAR", "length": 30},
    {"name": "QTY", "type": "INTEGER"},
    {"name": "NUM", "type": "NUMERIC", "length": 12, "scale": 3},
    {"name": "COST", "type": "CURRENCY"},
    {"name": "RATE", "type": "DOUBLE"},
    {"name": "BORN", "type": "DATE"},
    {"name": "AT", "type": "DATETIME"},
    {"name": "OK", "type": "LOGICAL"},
    {"name": "NOTES", "type": "MEMO"},
    {"name": "BL", "type": "BLOB"},
    {"name": "VB", "type": "VARBINARY", "length": 10},
]


def create_vfp(folder, name="v"):
    spec = json.dumps({"columns": COLUMNS, "rows": []}).encode()
    proc = subprocess.run([str(tool_path()), "create", str(folder / f"{name}.dbf"), "--format",
                           "dfVisualFoxPro", "--codepage", "1252"], input=spec,
                          capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


@pytest.fixture
def folder(tmp_path):
    create_vfp(tmp_path)
    return tmp_path


@pytest.fixture
def cur(folder):
    conn = travo.connect(Database=str(folder))
    yield conn.cursor()
    conn.close()


def binary(value):
    return travo.Binary(value)


# (column, value bound, value fetched back)
class Stamp(dt.datetime):
    """A subclass whose fields read as the values it holds (as pandas.Timestamp's do)."""


ROUND_TRIPS = [
    ("NAME", "abc", "abc"),
    ("NAME", "ü €", "ü €"),
    ("NAME", "", ""),
    ("NAME", None, None),
    ("NAME", b"xy", "xy"),
    ("NAME", dt.date(2020, 1, 2), "2020-01-02"),
    ("VNAME", "abc  ", "abc"),
    ("QTY", 5, 5),
    ("QTY", -2 ** 31, -2 ** 31),
    ("QTY", 2 ** 31 - 1, 2 ** 31 - 1),
    ("QTY", True, 1),
    ("QTY", 2.0, 2),
    ("QTY", "12", 12),
    ("NUM", 1.5, 1.5),
    ("NUM", -1234567.125, -1234567.125),
    ("NUM", 10 ** 8, 1e8),
    ("NUM", "3.5", 3.5),
    ("NUM", -0.0, 0.0),  # text holds no negative zero
    ("COST", 12.3456, 12.3456),
    ("COST", -0.0001, -0.0001),
    ("COST", 922337203685477.0, 922337203685477.0),
    ("COST", -0.0, 0.0),  # nor does a scaled integer
    ("RATE", 1e300, 1e300),
    ("RATE", -0.0, -0.0),
    ("RATE", float("inf"), float("inf")),
    ("RATE", float("-inf"), float("-inf")),
    ("RATE", 5e-324, 5e-324),
    ("BORN", dt.date(2024, 2, 29), dt.date(2024, 2, 29)),
    ("BORN", dt.date(1, 1, 1), dt.date(1, 1, 1)),
    ("BORN", dt.date(9999, 12, 31), dt.date(9999, 12, 31)),
    ("BORN", dt.datetime(2024, 2, 29, 10, 0), dt.date(2024, 2, 29)),
    ("BORN", "2024-03-01", dt.date(2024, 3, 1)),
    ("AT", dt.datetime(2024, 2, 29, 13, 14, 15), dt.datetime(2024, 2, 29, 13, 14, 15)),
    ("AT", dt.datetime(1, 1, 1), dt.datetime(1, 1, 1)),
    ("AT", Stamp(2024, 2, 29, 13, 14, 15), dt.datetime(2024, 2, 29, 13, 14, 15)),
    ("BORN", Stamp(2024, 2, 29, 13, 14, 15), dt.date(2024, 2, 29)),
    ("AT", dt.date(2020, 5, 6), dt.datetime(2020, 5, 6)),
    ("AT", travo.Timestamp(2024, 1, 2, 3, 4, 5), dt.datetime(2024, 1, 2, 3, 4, 5)),
    ("OK", True, True),
    ("OK", False, False),
    ("OK", 1, True),
    ("OK", None, None),
    ("NOTES", "m" * 100000, "m" * 100000),
    ("NOTES", "", ""),
    ("NOTES", "ünï\r\n", "ünï\r\n"),
    ("NOTES", b"raw", "raw"),
    ("BL", b"\x00\x01\xff", b"\x00\x01\xff"),
    ("BL", binary(b"bin"), b"bin"),
    ("BL", b"", b""),
    ("BL", bytes(range(256)) * 400, bytes(range(256)) * 400),
    ("VB", b"\x00ab", b"\x00ab"),
    ("VB", binary(b"12"), b"12"),
]


@pytest.mark.parametrize("column, value, back", ROUND_TRIPS,
                         ids=[f"{c}-{type(v).__name__}-{i}"
                              for i, (c, v, _) in enumerate(ROUND_TRIPS)])
def test_value_round_trips(cur, column, value, back):
    cur.execute(f"INSERT INTO v ({column}) VALUES (:x)", {"x": value})
    rowid = cur.lastrowid
    assert rowid == 1
    row = cur.execute(f"SELECT {column} FROM v WHERE rowid = :r", (rowid,)).fetchone()
    got = row[0]
    if column in ("BL", "VB"):
        assert isinstance(got, travo.binary)
        got = bytes(got)
    assert type(got) is type(back) and got == back
    if isinstance(back, float):
        # == takes -0.0 for 0.0: the sign is a value of its own.
        assert math.copysign(1, got) == math.copysign(1, back), (got, back)
    # Every other column of the new row is empty.
    others = [c["name"] for c in COLUMNS if c["name"] != column]
    rest = cur.execute(f"SELECT {', '.join(others)} FROM v WHERE rowid = :r", (rowid,))
    assert all(v in (None, "", b"") or isinstance(v, travo.binary) and bytes(v) == b""
               for v in rest.fetchone())


class NotATime(dt.datetime):
    """Stands for pandas.NaT: a datetime holding 0001-01-01 whose fields read as NaN."""
    year = month = day = hour = minute = second = microsecond = property(
        lambda self: float("nan"))


class NoYear(dt.date):
    """A date whose year cannot be read at all."""
    @property
    def year(self):
        raise ValueError("no year")


class TextYear(dt.datetime):
    """A datetime whose year reads as text."""
    year = property(lambda self: "2024")


NAT = NotATime(1, 1, 1)
# A date or time whose fields are not the values it holds is no value a parameter takes.
UNREADABLE = "Error binding parameter 1: type '%s' is not supported"


@pytest.mark.parametrize("column, value, message", [
    ("BORN", NAT, UNREADABLE % "NotATime"),
    ("AT", NAT, UNREADABLE % "NotATime"),
    ("BORN", NoYear(2024, 5, 6), UNREADABLE % "NoYear"),
    ("AT", TextYear(2024, 5, 6, 7, 8), UNREADABLE % "TextYear"),
    ("NAME", NAT, UNREADABLE % "NotATime"),
    ("NAME", 5, "Data type mismatch in field NAME"),
    ("QTY", 2 ** 31, 'Value 2147483648 is out of range for the field "QTY"'),
    ("QTY", 2 ** 64, "Python int too large to convert to SQLite INTEGER"),
    ("NUM", -12345678.125,
     'Value -12345678.125 does not fit the field "NUM" (width 12, 3 decimals)'),
    ("NUM", decimal.Decimal("1.25"), "Error binding parameter 1: type 'decimal.Decimal' is not "
                                     "supported"),
    ("BORN", dt.time(1, 2), 'Invalid date "01:02:00" for the field "BORN"'),
    # A time alone is no date-time: it is never taken as one of 1899-12-30.
    ("AT", dt.time(1, 2, 3), 'Invalid date "01:02:03" for the field "AT"'),
    ("QTY", [1, 2], "Error binding parameter 1: type 'list' is not supported"),
    ("NAME", {"a": 1}, "Error binding parameter 1: type 'dict' is not supported"),
    ("NUM", object(), "Error binding parameter 1: type 'object' is not supported"),
])
def test_values_a_field_cannot_take(cur, folder, column, value, message):
    before = folder_bytes(folder)
    # Values of kinds no parameter takes are refused as sqlite3 refuses them.
    error = travo.ProgrammingError if message.startswith("Error binding") else \
        OverflowError if message.startswith("Python int too large") else travo.OperationalError
    with pytest.raises(error) as info:
        cur.execute(f"INSERT INTO v ({column}) VALUES (:x)", {"x": value})
    assert str(info.value) == message
    assert folder_bytes(folder) == before
    assert cur.execute("SELECT COUNT(*) FROM v").fetchone() == (0,)


def test_containers_of_parameters(cur):
    cur.execute("INSERT INTO v (QTY, NUM) VALUES (:a, :b)", array.array("i", [7, 8]))
    assert cur.execute("SELECT QTY, NUM FROM v").fetchall() == [(7, 8.0)]
    cur.execute("INSERT INTO v (QTY, NAME) VALUES (:a, :b)", iter([9, "nine"]))
    cur.executemany("INSERT INTO v (QTY) VALUES (:a)", [array.array("q", [10]), [11], (12,)])
    assert [r[0] for r in cur.execute("SELECT QTY FROM v ORDER BY QTY")] == [7, 9, 10, 11, 12]


def test_python_values_as_untyped_expressions(cur):
    values = (5, 2.5, "text", b"\x00b", None, True)
    row = cur.execute("SELECT :a, :b, :c, :d, :e, :f", values).fetchone()
    assert row[:3] == (5, 2.5, "text")
    assert bytes(row[3]) == b"\x00b" and row[4] is None and row[5] == 1


def test_bool_and_fixed_text_come_back_trimmed_and_typed(cur):
    cur.execute("INSERT INTO v (NAME, OK) VALUES ('  padded  ', :o)", (True,))
    assert cur.execute("SELECT NAME, OK FROM v").fetchone() == ("  padded", True)


# Type-cast rules -----------------------------------------------------------------------------

@pytest.fixture
def tables(tmp_path):
    standard_table(tmp_path, "vfp", "t")
    conn = travo.connect(Database=str(tmp_path))
    yield conn
    conn.close()


def test_cursor_rule_by_type(tables):
    cur = tables.cursor()
    cur.addtypecast(travo.NUMBER, str)
    rows = cur.execute("SELECT QTY, RATE, PRICE, NAME FROM t ORDER BY QTY").fetchall()
    assert rows == [("-2147483647", "1.0e+300", "922337203685478.0", "Gamma"),
                    ("-7", "-1.25", "-0.0001", ""), ("1", "0.5", "2.5", "Alpha")]


def test_connection_rule_by_name_applies_to_every_cursor(tables):
    tables.addtypecast("name", 3)
    tables.addtypecast("BORN", str)
    for cur in (tables.cursor(), tables.cursor()):
        # dbf stores the second row's name as blanks; its date is null and stays None.
        assert cur.execute("SELECT NAME, BORN FROM t ORDER BY QTY").fetchall() == [
            ("Gam", "0001-01-01"), ("", None), ("Alp", "2024-02-29")]


def test_rule_order_and_clearing(tables):
    cur = tables.cursor()
    tables.addtypecast("QTY", 1)
    cur.addtypecast("QTY", 2)
    cur.addtypecast(travo.NUMBER, float)
    sql = "SELECT QTY, RATE FROM t WHERE QTY = 1"
    # The cursor's name rule wins over the connection's, and a name rule over a type rule.
    assert cur.execute(sql).fetchone() == ("1", 0.5)
    cur.cleartypecast()
    assert cur.execute(sql).fetchone() == ("1", 0.5)  # the connection's rule stays
    tables.cleartypecast()
    assert cur.execute(sql).fetchone() == (1, 0.5)
    # Rules added after a query ran apply from the next execute.
    cur.execute(sql)
    cur.addtypecast("RATE", str)
    assert cur.fetchone() == (1, 0.5)
    assert cur.execute(sql).fetchone() == (1, "0.5")


@pytest.mark.parametrize("args, error, message", [
    ((), travo.ProgrammingError, "incorrect number of arguments"),
    ((1, 2, 3), travo.ProgrammingError, "incorrect number of arguments"),
    (("QTY",), travo.ProgrammingError, "invalid python type"),
    (("QTY", list), travo.ProgrammingError, "invalid python type"),
    ((1.5, str), travo.ProgrammingError, "incorrect argument type"),
])
def test_addtypecast_argument_errors(tables, args, error, message):
    for target in (tables, tables.cursor()):
        with pytest.raises(error, match=f"^{message}$"):
            target.addtypecast(*args)


def test_times_of_day_through_text_columns(cur):
    # A time goes into a text column as its text; a rule reads text columns back as times.
    cur.execute("INSERT INTO v (NAME, VNAME) VALUES (:a, :b)", (dt.time(1, 2, 3, 4), "10:20:30"))
    cur.execute("INSERT INTO v (NAME, VNAME) VALUES ('not a time', NULL)")
    assert cur.execute("SELECT NAME, VNAME FROM v ORDER BY rowid").fetchall() == [
        ("01:02:03.000004", "10:20:30"), ("not a time", None)]
    cur.addtypecast(("NAME", "VNAME"), dt.time)
    rows = cur.execute("SELECT NAME, VNAME FROM v ORDER BY rowid").fetchall()
    assert rows[0] == (dt.time(1, 2, 3, 4), dt.time(10, 20, 30))
    # Every rule ignores conversion errors: text that is no time gives the substitute value.
    assert isinstance(rows[1][0], dt.time) and rows[1][1] is None


def test_rules_apply_to_statements_with_parameters(tables):
    cur = tables.cursor()
    cur.addtypecast("QTY", str)
    rows = cur.execute("SELECT QTY, :x FROM t WHERE QTY = :q", (5, 1)).fetchall()
    assert rows == [("1", 5)]
    assert [d[1] for d in cur.description] == [5010, 5013]


# Text of every length around the eight-byte steps of the ASCII test, with a character past
# ASCII at the start, inside a step and in the tail.
TEXTS = ["", "a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "a" * 16, "a" * 17 + "z",
         "é", "éa", "abcdefgé", "abcdéfghijk", "abcdefghijklmnopé", "日本語のテキスト", "x€"]


@pytest.mark.parametrize("dbf_format", ["VisualFoxPro", "dBaseIII"])
def test_text_of_every_length_reads_back_whole(tmp_path, dbf_format):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=dbf_format)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (n NUMERIC(3, 0), c CHAR(40), m MEMO)")
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3)",
                    [(i, text, text) for i, text in enumerate(TEXTS)])
    cur.execute("SELECT n, c, m FROM t ORDER BY n")
    rows = cur.fetchall()
    # (A blank character field reads as NULL in dBase III.)
    assert [(c or "", m) for _, c, m in rows] == [(t, t) for t in TEXTS]
    assert all(type(v) is str for _, c, m in rows for v in (c, m) if v is not None)
    conn.close()


# Memo text of lengths around the memo buffer's steps (64, 128, 256, ...), with zero bytes
# and characters past ASCII, read by SQL as sqlite3 reads the same text: value, length (which
# stops at a zero byte), bytes and type.
MEMOS = ["m" * n for n in (1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 4095, 4096, 4097)] + [
    "ab\x00cd", "\x00", "x" * 63 + "\x00", "x" * 64 + "\x00y", "é" * 32, "é" * 64 + "a",
    "日本" * 40, "€" * 100 + "\x00" + "€"]


@pytest.mark.parametrize("dbf_format", ["VisualFoxPro", "dBaseIII"])
def test_memo_text_reaches_sql_as_sqlite3_holds_it(tmp_path, dbf_format):
    import sqlite3
    conn = travo.connect(Database=str(tmp_path), DBFFormat=dbf_format)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (n NUMERIC(3, 0), m MEMO)")
    cur.executemany("INSERT INTO t VALUES (:1, :2)", list(enumerate(MEMOS)))
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (n INTEGER, m TEXT)")
    model.executemany("INSERT INTO t VALUES (?, ?)", list(enumerate(MEMOS)))
    sql = ("SELECT n, m, length(m), hex(m), typeof(m), m || '|' FROM t ORDER BY n")
    for _ in range(2):  # the second read takes the memo buffers handed out again
        got = cur.execute(sql).fetchall()
        want = model.execute(sql).fetchall()
        assert [tuple(r) for r in got] == want
        assert [type(r[1]) for r in got] == [str] * len(MEMOS)
    conn.close()
    model.close()
