"""Every kind of Python value, written to every kind of field of each format, is either read back
as it was written or refused with an error naming the field (a value the binding takes from no
field is refused naming its parameter, as sqlite3 refuses it). numpy's scalars bind as the
numbers they are; numpy arrays, ranges and other sequences bind as sqlite3 binds them."""

import array
import datetime
import decimal
import importlib
import os

import pytest

import travo

dt = datetime
UTC1 = dt.timezone(dt.timedelta(hours=1))


def optional_numpy():
    """numpy, a test dependency: missing outside CI its tests skip; under CI they must run."""
    try:
        return importlib.import_module("numpy")
    except ImportError:
        if os.environ.get("CI"):
            pytest.fail("numpy is missing: install the project's test dependencies")
        pytest.skip("numpy is not installed")


# (format, [(column, declared type)]). Each field kind the format makes from SQL.
FORMATS = {
    "dBaseIII": [("C", "CHAR(12)"), ("N", "NUMERIC(12,2)"), ("W", "NUMERIC(9,0)"),
                 ("D", "DATE"), ("L", "LOGICAL"), ("M", "MEMO")],
    "dBaseIV": [("C", "CHAR(12)"), ("N", "NUMERIC(12,2)"), ("F", "FLOAT(12,2)"),
                ("O", "DOUBLE"), ("D", "DATE"), ("L", "LOGICAL"), ("M", "MEMO"),
                ("B", "BINARY(10)")],
    "dBaseVII": [("C", "CHAR(12)"), ("N", "NUMERIC(12,2)"), ("I", "INTEGER"), ("O", "DOUBLE"),
                 ("D", "DATE"), ("TS", "TIMESTAMP"), ("L", "LOGICAL"), ("M", "MEMO"),
                 ("B", "BINARY(10)")],
    "FoxPro2": [("C", "CHAR(12)"), ("N", "NUMERIC(12,2)"), ("F", "FLOAT(12,2)"), ("D", "DATE"),
                ("L", "LOGICAL"), ("M", "MEMO"), ("G", "GENERAL")],
    "VisualFoxPro": [("C", "CHAR(12)"), ("N", "NUMERIC(12,2)"), ("I", "INTEGER"),
                     ("B", "DOUBLE"), ("Y", "CURRENCY"), ("D", "DATE"), ("T", "DATETIME"),
                     ("L", "LOGICAL"), ("M", "MEMO"), ("V", "VARCHAR(12)"), ("Q", "VARBINARY(12)"),
                     ("W", "BLOB")],
}

VALUES = [
    ("str", "abc"),
    ("numeric str", "42"),
    ("date str", "2024-01-31"),
    ("time str", "13:45"),
    ("int", 42),
    ("negative int", -7),
    ("big int", 2 ** 40),
    ("float", 1.5),
    ("bool", True),
    ("None", None),
    ("date", dt.date(2024, 1, 31)),
    ("time", dt.time(10, 20, 30)),
    ("aware time", dt.time(10, 20, 30, tzinfo=UTC1)),
    ("datetime", dt.datetime(2024, 1, 31, 10, 20, 30)),
    ("aware datetime", dt.datetime(2024, 1, 31, 3, 4, 5, tzinfo=UTC1)),
    ("bytes", b"\x01ab"),
    ("empty bytes", b""),
    ("bytearray", bytearray(b"xy")),
    ("memoryview", memoryview(b"mv")),
    ("array", array.array("B", [65, 66])),
    ("Decimal", decimal.Decimal("1.25")),
]


def numpy_values():
    np = optional_numpy()
    return [np.int64(12345), np.int32(-3), np.uint8(7), np.float64(2.5), np.float32(0.25),
            np.bool_(True), np.bool_(False)]


BUFFERS = (bytes, bytearray, memoryview, array.array)


def as_text(value):
    """The text a character field stores for a value of another kind."""
    if isinstance(value, BUFFERS):
        return bytes(value).decode("utf-8")
    if isinstance(value, dt.datetime):
        return value.isoformat(" ")
    if isinstance(value, (dt.date, dt.time)):
        return value.isoformat()
    return value


def width(declared):
    """The width of a CHAR(n) or VARCHAR(n) field."""
    return int(declared[declared.index("(") + 1:-1])


def rounded(value, declared):
    """A number as a NUMERIC(n,d) field stores it: rounded half away from zero to d decimals."""
    if not declared.startswith("NUMERIC"):
        return float(value)
    places = int(declared.split(",")[1].rstrip(")"))
    return float(decimal.Decimal(repr(float(value))).quantize(
        decimal.Decimal(1).scaleb(-places), rounding=decimal.ROUND_HALF_UP))


def kept(written, read, declared):
    """Whether the value read back is the value written, in the form the field gives it: text
    fields hold text (other values as their text, cut to a character field's width, blank text
    read as NULL where no null flag tells it from empty), binary fields bytes (text as its UTF-8
    bytes), numbers rounded to the field's decimals, dates and date-times as such (a date field
    the date of a date-time)."""
    if written is None:
        return read is None
    if isinstance(read, (travo.binary, bytes)):
        data = as_text(written)
        if isinstance(data, str):
            data = data.encode("utf-8")
        if declared.startswith("VARBINARY"):
            data = data[:width(declared)]
        return isinstance(data, bytes) and bytes(read) == data
    if isinstance(read, str) or (read is None and declared.startswith(("CHAR", "MEMO"))):
        text = as_text(written)
        if not isinstance(text, str):
            return False
        if declared.startswith(("CHAR", "VARCHAR")):
            text = text[:width(declared)]
        return (read or "") == text.rstrip(" ")
    if isinstance(written, (BUFFERS, dt.time)) or read is None:
        return False
    if isinstance(written, dt.datetime):
        # A date field holds the date of a date-time; an offset is never dropped.
        if written.tzinfo is not None:
            return False
        return read == (written.date() if type(read) is dt.date else written)
    if isinstance(written, dt.date):
        if isinstance(read, dt.datetime):
            return read == dt.datetime.combine(written, dt.time())
        return read == written
    if isinstance(written, str):
        if isinstance(read, dt.datetime):
            return read == dt.datetime.fromisoformat(written)
        if isinstance(read, dt.date):
            return read == dt.date.fromisoformat(written)
        return not isinstance(read, bool) and read == rounded(written, declared)
    if isinstance(read, bool):
        return read == bool(written)
    if isinstance(read, (dt.date, dt.datetime)):
        return False
    return read == rounded(written, declared) and (declared != "INTEGER" or read == written)


def check_kind(cur, column, declared, value):
    cur.execute(f"DELETE FROM t")
    try:
        cur.execute(f"INSERT INTO t (ID, {column}) VALUES (1, ?)", (value,))
    except travo.Error as e:
        text = str(e)
        named = (f'"{column}"' in text or f"field {column}" in text
                 or "binding parameter 1" in text)
        assert named, f"{declared} refused {value!r} without naming the field: {text}"
        return "refused"
    read = cur.execute(f"SELECT {column} FROM t").fetchone()[0]
    assert kept(value, read, declared), f"{declared} took {value!r} and read back {read!r}"
    return "kept"


@pytest.fixture(scope="module", params=list(FORMATS))
def table(request, tmp_path_factory):
    fmt = request.param
    folder = tmp_path_factory.mktemp(fmt)
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    fields = ", ".join(f"{c} {t}" for c, t in FORMATS[fmt])
    cur.execute(f"CREATE TABLE t (ID NUMERIC(5,0), {fields})")
    yield fmt, cur
    conn.close()


@pytest.mark.parametrize("name, value", VALUES, ids=[n for n, _ in VALUES])
def test_each_value_kind_is_kept_or_refused_naming_the_field(table, name, value):
    fmt, cur = table
    for column, declared in FORMATS[fmt]:
        check_kind(cur, column, declared, value)


def test_numpy_scalars_are_kept_as_the_numbers_they_are_or_refused(table):
    fmt, cur = table
    outcomes = {}
    for value in numpy_values():
        for column, declared in FORMATS[fmt]:
            outcomes[(repr(value), column)] = check_kind(cur, column, declared, value)
    # Numbers where numbers go: never refused by a numeric or logical field.
    for (value, column), outcome in outcomes.items():
        if column in ("N", "F", "O", "B", "Y", "W") and "bool" not in value:
            if column in ("B", "W") and fmt != "VisualFoxPro":
                continue
            if column == "W" and fmt == "VisualFoxPro":
                continue
            assert outcome == "kept", (value, column)


# Blank text and text that is no value ------------------------------------------------------------

# Blank text is NULL to every number, date and logical field: held as NULL where the field reads
# blank as NULL or has a null flag; refused naming the field by a Visual FoxPro integer, double or
# currency field without a null flag, which holds no blank (it would read 0, as NULL written
# there does). Text that is no value is refused everywhere. Per (format, NOT NULL or not): the
# fields, and those that refuse blank text.
BLANK_TABLES = [
    ("VisualFoxPro", "", "N NUMERIC(8,2), F FLOAT(8,2), I INTEGER, B DOUBLE, Y CURRENCY, D DATE, "
                         "T DATETIME, L LOGICAL", ""),
    ("VisualFoxPro", " NOT NULL", "N NUMERIC(8,2), F FLOAT(8,2), I INTEGER, B DOUBLE, Y CURRENCY, "
                                  "D DATE, T DATETIME, L LOGICAL", "IBY"),
    ("dBaseIV", "", "N NUMERIC(8,2), F FLOAT(8,2), O DOUBLE, D DATE, L LOGICAL", ""),
    ("dBaseIV", " NOT NULL", "N NUMERIC(8,2), F FLOAT(8,2), O DOUBLE, D DATE, L LOGICAL", ""),
    ("dBaseVII", "", "N NUMERIC(8,2), I INTEGER, O DOUBLE, D DATE, TS TIMESTAMP, L LOGICAL", ""),
]
KIND_WORD = {"N": "number", "F": "number", "I": "number", "B": "number", "Y": "number",
             "O": "number", "D": "date", "T": "date", "TS": "date", "L": "logical value"}
# What dbfread, which reads no null flags, finds in a binary number holding NULL.
BINARY_ZERO = {"I": 0, "B": 0.0, "Y": 0.0, "O": 0.0}


@pytest.mark.parametrize("fmt, not_null, fields, refusing", BLANK_TABLES,
                         ids=[f + n.replace(" ", "_") for f, n, _, _ in BLANK_TABLES])
def test_blank_text_is_null_or_refused_alike_in_every_field(tmp_path, fmt, not_null, fields,
                                                            refusing):
    dbfread = pytest.importorskip("dbfread")
    columns = [f.split()[0] for f in fields.split(", ")]
    declared = ", ".join(f + not_null for f in fields.split(", "))
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t (ID NUMERIC(4,0), {declared})")
    expected = {}
    for k, (column, value) in enumerate((c, v) for c in columns for v in ("", " ", "abc", None)):
        sql = f"INSERT INTO t (ID, {column}) VALUES (?, ?)"
        if value == "abc" or (value is not None and column in refusing):
            with pytest.raises(travo.OperationalError) as info:
                cur.execute(sql, (k, value))
            assert str(info.value) == (
                f'Invalid {KIND_WORD[column]} "{value}" for the field "{column}"')
            continue
        cur.execute(sql, (k, value))
        # NULL into a binary number without a null flag is 0, as the format's programs store it.
        read = BINARY_ZERO[column] if column in refusing else None
        expected[k] = (column, read)
    rows = {row[0]: row for row in cur.execute(f"SELECT ID, {', '.join(columns)} FROM t")}
    conn.close()
    for k, (column, read) in expected.items():
        assert rows[k][1 + columns.index(column)] == read, (k, column)
        assert type(rows[k][1 + columns.index(column)]) is type(read), (k, column)
    # Another reader finds the same: blank where travo reads NULL, 0 where a binary number holds
    # NULL (behind its null flag, which dbfread does not read). dbfread reads no dBase VII table.
    if fmt == "dBaseVII":
        return
    other = {r["ID"]: r for r in dbfread.DBF(str(tmp_path / "t.dbf"), ignore_missing_memofile=True)}
    assert sorted(other) == sorted(expected)
    for k, (column, read) in expected.items():
        assert other[k][column] == BINARY_ZERO.get(column, read), (k, column)


# A NUL inside a value a field refuses: the message quotes the text whole and names the field.
NUL_FIELDS = [("N", "NUMERIC(8,2)", "number"), ("F", "FLOAT(8,2)", "number"),
              ("I", "INTEGER", "number"), ("B", "DOUBLE", "number"), ("Y", "CURRENCY", "number"),
              ("D", "DATE", "date"), ("T", "DATETIME", "date"), ("L", "LOGICAL", "logical value")]


@pytest.mark.parametrize("column, declared, kind", NUL_FIELDS, ids=[c for c, _, _ in NUL_FIELDS])
@pytest.mark.parametrize("text, shown", [("a\x00b", "a\\x00b"), ("1\x002", "1\\x002"),
                                         ("x\x00", "x\\x00")])
def test_text_with_a_nul_is_refused_naming_the_text_and_the_field(tmp_path, column, declared,
                                                                  kind, text, shown):
    conn = vfp_table(tmp_path, f"ID INTEGER, {column} {declared}")
    cur = conn.cursor()
    with pytest.raises(travo.OperationalError) as info:
        cur.execute(f"INSERT INTO t (ID, {column}) VALUES (1, ?)", (text,))
    assert str(info.value) == f'Invalid {kind} "{shown}" for the field "{column}"'
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
    conn.close()


# Text in the binary fields of a Visual FoxPro table is in the table's code page as in its
# GENERAL and other fields: UTF-8 where the table names none. Text the page cannot hold is
# refused by each of them alike, naming the field.
@pytest.mark.parametrize("code_page, encoding", [("Default", "utf-8"),
                                                 ("WindowsANSILatin1", "cp1252")])
@pytest.mark.parametrize("text", ["abc", "日本", "é"])
def test_text_in_binary_fields_is_in_the_tables_code_page(tmp_path, code_page, encoding, text):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro", CodePage=code_page)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID INTEGER, Q VARBINARY(12), W BLOB, G GENERAL)")
    try:
        stored = text.encode(encoding)
    except UnicodeEncodeError:
        for column in ("Q", "W", "G"):
            with pytest.raises(travo.OperationalError) as info:
                cur.execute(f"INSERT INTO t (ID, {column}) VALUES (1, ?)", (text,))
            assert str(info.value) == (
                f'The text for the field "{column}" has characters its code page cannot hold')
        assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
        conn.close()
        return
    cur.execute("INSERT INTO t VALUES (1, ?, ?, ?)", (text, text, text))
    q, w, g = cur.execute("SELECT Q, W, G FROM t").fetchone()
    conn.close()
    # The binary fields give the bytes; GENERAL the text, or its bytes where they are no UTF-8.
    assert (bytes(q), bytes(w)) == (stored, stored)
    assert g == text if isinstance(g, str) else bytes(g) == stored
    assert stored in (tmp_path / "t.dbf").read_bytes()
    assert (tmp_path / "t.fpt").read_bytes().count(stored) == 2


# numpy -------------------------------------------------------------------------------------------

def vfp_table(folder, columns):
    conn = travo.connect(Database=str(folder), DBFFormat="VisualFoxPro")
    conn.cursor().execute(f"CREATE TABLE t ({columns})")
    return conn


def test_numpy_rows_are_written_as_their_numbers(tmp_path):
    np = optional_numpy()
    conn = vfp_table(tmp_path, "ID INTEGER, QTY NUMERIC(10,2), NAME CHAR(10)")
    cur = conn.cursor()
    cur.executemany("INSERT INTO t (ID, QTY) VALUES (?, ?)", np.array([[1, 2], [3, 4]]))
    assert cur.rowcount == 2
    # An array of objects (a DataFrame's values of mixed columns) gives its objects.
    mixed = np.array([[5, 1.5, "five"], [6, None, "six"]], dtype=object)
    cur.executemany("INSERT INTO t VALUES (?, ?, ?)", mixed)
    assert cur.rowcount == 2
    cur.executemany("INSERT INTO t (ID, QTY) VALUES (?, ?)", np.array([[7, 0.25]]))
    assert cur.execute("SELECT ID, QTY, NAME FROM t ORDER BY ID").fetchall() == [
        (1, 2.0, None), (3, 4.0, None), (5, 1.5, "five"), (6, None, "six"), (7, 0.25, None)]
    # An array as the parameters of one statement, as sqlite3 takes it.
    assert cur.execute("SELECT ID FROM t WHERE QTY = ?", np.array([1.5])).fetchall() == [(5,)]
    conn.close()


def test_numpy_scalars_bind_as_the_numbers_they_are(tmp_path):
    np = optional_numpy()
    conn = vfp_table(tmp_path, "ID INTEGER, NAME CHAR(10), NOTES MEMO, RATE DOUBLE, OK LOGICAL")
    cur = conn.cursor()
    cur.executemany("INSERT INTO t (ID, NAME) VALUES (?, ?)", [(1, "one"), (2, "two")])
    for key in (np.int64(2), np.int32(2), np.uint8(2), np.float64(2.0), np.float32(2.0)):
        assert cur.execute("SELECT NAME FROM t WHERE ID = ?", (key,)).fetchall() == [("two",)]
    cur.execute("UPDATE t SET RATE = ?, OK = ? WHERE ID = ?",
                (np.float32(0.5), np.bool_(True), np.int16(1)))
    assert cur.execute("SELECT RATE, OK FROM t WHERE ID = 1").fetchone() == (0.5, True)
    assert cur.execute("SELECT ?, ?, ?", (np.int64(2 ** 40), np.bool_(False), np.float16(0.5))) \
        .fetchone() == (2 ** 40, False, 0.5)
    # A number is no text: a character or memo field refuses it as it refuses an int.
    for column in ("NAME", "NOTES"):
        with pytest.raises(travo.OperationalError, match=f"Data type mismatch in field {column}"):
            cur.execute(f"UPDATE t SET {column} = ? WHERE ID = 1", (np.int64(12345),))
    assert cur.execute("SELECT NAME, NOTES FROM t WHERE ID = 1").fetchone() == ("one", None)
    conn.close()


# Fields that refuse what they cannot keep --------------------------------------------------------

@pytest.mark.parametrize("value", [b"", b"12345678", bytearray(b"\x00" * 8), memoryview(b"ab")],
                         ids=lambda v: repr(bytes(v)))
@pytest.mark.parametrize("declared", ["DOUBLE", "REAL", "BINARY(8)"])
def test_a_visual_foxpro_double_refuses_bytes_naming_the_field(tmp_path, declared, value):
    conn = vfp_table(tmp_path, f"ID INTEGER, B {declared}")
    cur = conn.cursor()
    cur.execute("INSERT INTO t VALUES (1, 2.5)")
    with pytest.raises(travo.OperationalError, match="^Data type mismatch in field B$"):
        cur.execute("INSERT INTO t VALUES (2, ?)", (value,))
    with pytest.raises(travo.OperationalError, match="^Data type mismatch in field B$"):
        cur.execute("UPDATE t SET B = ? WHERE ID = 1", (value,))
    assert cur.execute("SELECT ID, B FROM t").fetchall() == [(1, 2.5)]
    conn.close()


def datetime_field_bytes(folder):
    """The eight bytes of the T field of each record of t.dbf (the only field after ID)."""
    data = (folder / "t.dbf").read_bytes()
    header_size, record_size = int.from_bytes(data[8:10], "little"), \
        int.from_bytes(data[10:12], "little")
    count = int.from_bytes(data[4:8], "little")
    # The record: the deletion byte, ID (I, 4 bytes), AT (T, 8 bytes).
    return [data[header_size + k * record_size + 5:header_size + k * record_size + 13]
            for k in range(count)]


def test_the_last_moment_a_visual_foxpro_date_time_holds_reads_back(tmp_path):
    conn = vfp_table(tmp_path, "ID INTEGER, AT DATETIME")
    cur = conn.cursor()
    cur.executemany("INSERT INTO t VALUES (?, ?)", [
        (1, dt.datetime.max), (2, dt.datetime(9999, 12, 31, 23, 59, 59, 500000)),
        (3, dt.datetime(9999, 12, 31, 23, 59, 59)), (4, dt.datetime(9999, 12, 30, 23, 59, 59, 600000))])
    conn.close()
    # Kept as written: the milliseconds of the day, 23:59:59.999 the last.
    stored = datetime_field_bytes(tmp_path)
    assert [int.from_bytes(b[4:], "little") for b in stored] == [86399999, 86399500, 86399000,
                                                                 86399600]
    conn = travo.connect(Database=str(tmp_path))
    # Read to the second, never past the end of year 9999.
    assert conn.cursor().execute("SELECT ID, AT FROM t ORDER BY ID").fetchall() == [
        (1, dt.datetime(9999, 12, 31, 23, 59, 59)), (2, dt.datetime(9999, 12, 31, 23, 59, 59)),
        (3, dt.datetime(9999, 12, 31, 23, 59, 59)), (4, dt.datetime(9999, 12, 31, 0, 0, 0))]
    assert conn.cursor().execute("SELECT COUNT(*) FROM t WHERE AT > ?",
                                 (dt.datetime(9999, 12, 31),)).fetchone() == (3,)
    conn.close()


AWARE = [dt.datetime(2024, 1, 31, 3, 4, 5, tzinfo=UTC1),
         dt.datetime(2024, 1, 31, 3, 4, 5, tzinfo=dt.timezone.utc),
         dt.time(3, 4, 5, tzinfo=UTC1)]


@pytest.mark.parametrize("value", AWARE, ids=str)
@pytest.mark.parametrize("fmt, declared", [("VisualFoxPro", "DATETIME"), ("VisualFoxPro", "DATE"),
                                           ("dBaseVII", "TIMESTAMP"), ("dBaseIII", "DATE")])
def test_an_aware_value_is_refused_by_date_fields_and_kept_as_text(tmp_path, fmt, declared, value):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t (ID NUMERIC(3,0), AT {declared}, TXT CHAR(30))")
    text = value.isoformat(" ") if isinstance(value, dt.datetime) else value.isoformat()
    with pytest.raises(travo.OperationalError) as info:
        cur.execute("INSERT INTO t (ID, AT) VALUES (1, ?)", (value,))
    assert str(info.value) == f'Invalid date "{text}" for the field "AT"'
    # A character field keeps it as written, offset and all.
    cur.execute("INSERT INTO t (ID, TXT) VALUES (2, ?)", (value,))
    assert cur.execute("SELECT ID, AT, TXT FROM t").fetchall() == [(2, None, text)]
    conn.close()


@pytest.mark.parametrize("fmt, declared", [("VisualFoxPro", "DATETIME"), ("dBaseVII", "TIMESTAMP"),
                                           ("VisualFoxPro", "DATE"), ("dBaseIII", "DATE")])
def test_text_is_taken_by_date_fields_only_where_it_is_a_date(tmp_path, fmt, declared):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t (ID NUMERIC(3,0), AT {declared})")
    for text in ("12", "0", "7", "13:45", "12:00:00", "abc", "2024-02-30", "2024-01-31 25:00"):
        with pytest.raises(travo.OperationalError) as info:
            cur.execute("INSERT INTO t VALUES (1, ?)", (text,))
        assert str(info.value) == f'Invalid date "{text}" for the field "AT"'
    with_time = declared != "DATE"
    for k, (text, expected) in enumerate([
            ("2024-01-31", dt.datetime(2024, 1, 31)),
            ("2024-01-31 10:00:00", dt.datetime(2024, 1, 31, 10)),
            ("2024-01-31T10:20:30", dt.datetime(2024, 1, 31, 10, 20, 30))]):
        cur.execute("INSERT INTO t VALUES (?, ?)", (k, text))
        read = cur.execute("SELECT AT FROM t WHERE ID = ?", (k,)).fetchone()[0]
        assert read == (expected if with_time else expected.date())
    assert cur.execute("SELECT COUNT(*) FROM t").fetchone() == (3,)
    conn.close()


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseVII"])
def test_an_autoincrement_field_takes_no_value(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (AI AUTOINC, NAME CHAR(10))")
    cur.executemany("INSERT INTO t (NAME) VALUES (?)", [("a",), ("b",)])
    cur.execute("INSERT INTO t (AI, NAME) VALUES (NULL, 'c')")
    message = '^The autoincrement field "AI" is numbered by the table: leave it out or give NULL$'
    for sql, parameters in [
            ("INSERT INTO t (AI, NAME) VALUES (?, 'x')", (777,)),
            ("INSERT INTO t (AI, NAME) VALUES (?, 'x')", (1,)),
            ("UPDATE t SET AI = ? WHERE NAME = 'a'", (777,)),
            ("UPDATE t SET AI = AI + 1", ()),
            ("UPDATE t SET AI = ?, NAME = 'y' WHERE NAME = 'b'", ("x",))]:
        with pytest.raises(travo.OperationalError, match=message):
            cur.execute(sql, parameters)
    with pytest.raises(travo.OperationalError, match=message):
        cur.executemany("INSERT INTO t (AI, NAME) VALUES (?, ?)", [(None, "d"), (9, "e")])
    # NULL, or the number the field holds, leaves it as it is; other columns change.
    cur.execute("UPDATE t SET AI = NULL, NAME = 'aa' WHERE NAME = 'a'")
    assert cur.rowcount == 1
    cur.execute("UPDATE t SET AI = AI, NAME = 'bb' WHERE NAME = 'b'")
    assert cur.execute("SELECT AI, NAME FROM t ORDER BY AI").fetchall() == [
        (1, "aa"), (2, "bb"), (3, "c")]
    # A table made from a query numbers its own autoincrement field, as every append does.
    cur.execute("DELETE FROM t WHERE AI = 2")
    cur.execute("CREATE TABLE u AS SELECT * FROM t")
    assert cur.execute("SELECT NAME FROM u ORDER BY NAME").fetchall() == [("aa",), ("c",)]
    conn.close()
