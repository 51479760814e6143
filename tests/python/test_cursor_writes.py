"""Tables written through SQL from Python (INSERT, UPDATE, DELETE, executemany) and read back by
the independent readers dbf and dbfread: the same rows and values, memos from empty to 100 KB,
NULLs, the widest numbers and text outside ASCII in the table's code page."""

import datetime
import decimal
import struct
import typing

import dbfread
import pytest

import travo
from dbfbytes import Layout, build_table
from sqlfolder import TABLES, dbf_records, standard_table

D = decimal.Decimal
MEMO_SIZES = [0, 1, 511, 512, 513, 1024, 4096, 65535, 65536, 100 * 1024]

# New rows per variant: (columns, rows) bound by name.
NEW_ROWS = {
    "db3": ("NAME, QTY, PRICE, BORN, OK, NOTES",
            [("Ünïcödé €", 99999, 99999.99, datetime.date(2024, 12, 31), True, "é" * 300),
             ("Neg", -9999, -9999.99, datetime.date(1, 1, 1), False, ""),
             (None, None, None, None, None, None)]),
    "fp": ("NAME, QTY, PRICE, BORN, OK, NOTES",
           [("Façade", 99999, 999999.125, datetime.date(2000, 2, 29), True, "memo"),
            ("Min", -9999, -99999.125, datetime.date(1899, 12, 30), False, ""),
            (None, None, None, None, None, None)]),
    "vfp": ("NAME, QTY, PRICE, BORN, AT, OK, RATE, NOTES",
            [("Ñandú", 2 ** 31 - 1, 922337203685.4775, datetime.date(2024, 2, 29),
              datetime.datetime(2024, 2, 29, 23, 59, 59), True, -1e-300, "ü" * 1000),
             ("Min", -2 ** 31, -922337203685.4775, datetime.date(1, 1, 1),
              datetime.datetime(1, 1, 1), False, 1.7976931348623157e308, ""),
             (None, 0, 0.0, None, datetime.datetime(2000, 1, 1), None, -0.0, None)]),
}


def dbfread_records(path):
    table = dbfread.DBF(str(path), encoding="cp1252", load=True, recfactory=list)
    return [[v for name, v in r if name != "_NullFlags"] for r in table.records]


def readers(kind):
    # dbfread reads no Visual FoxPro null flags.
    return [dbf_records] if kind == "vfp" else [dbf_records, dbfread_records]


def module_rows(conn, kind):
    return [list(r) for r in conn.cursor().execute(
        f"SELECT {', '.join(FIELDS[kind])} FROM {kind} ORDER BY rowid").fetchall()]


# What a field holds of a value written into it, in a form every reader's value of the field
# compares in.

def text(value):
    # A field with null flags: NULL and blanks are two values; the blanks that pad it are not kept.
    return None if value is None else value.rstrip()


def blank_text(value):
    # No NULL in the field: NULL and blanks are one.
    return (value or "").rstrip()


def memo(value):
    # No memo and an empty one are one: readers report either as None or as "".
    return value or ""


def scaled(scale):
    # A number field holds the value at its scale.
    def held(value):
        if value is None:
            return None
        return D(repr(value) if isinstance(value, float) else value).quantize(D(1).scaleb(-scale))
    return held


def double(value):
    # A double field holds the value's every bit, the sign of a zero too.
    return None if value is None else repr(float(value))


def currency_as_float(value):
    # The module gives a currency value as the nearest float.
    return None if value is None else float(value)


def exact(value):
    return value


class Field(typing.NamedTuple):
    held: typing.Callable  # what the field holds of a value
    omitted: object = None  # what a new record holds when the field is left out
    as_module: typing.Callable = None  # what the module gives of what the field holds, if other


# Integer, currency and double fields hold binary zeros, a date-time field blanks, when left out.
FIELDS = {
    "db3": {"NAME": Field(blank_text, ""), "QTY": Field(scaled(0)), "PRICE": Field(scaled(2)),
            "BORN": Field(exact), "OK": Field(exact), "NOTES": Field(memo, "")},
    "fp": {"NAME": Field(blank_text, ""), "QTY": Field(scaled(0)), "PRICE": Field(scaled(3)),
           "BORN": Field(exact), "OK": Field(exact), "NOTES": Field(memo, "")},
    "vfp": {"NAME": Field(text), "QTY": Field(exact, 0),
            "PRICE": Field(scaled(4), 0, currency_as_float), "BORN": Field(exact),
            "AT": Field(exact), "OK": Field(exact), "RATE": Field(double, 0.0),
            "NOTES": Field(memo, "")},
}


def name_is_null(kind, name):
    # Without null flags a blank text field is NULL to SQL.
    return name is None if kind == "vfp" else not name


def written_rows(kind):
    """The rows of the standard table as dbf wrote them, by field name."""
    names = list(FIELDS[kind])
    rows = [dict(zip(names, r)) for r in TABLES[kind][1]]
    for row in rows:
        # dbf sets no null flag for a None it writes into a text field: the field holds blanks.
        if row["NAME"] is None:
            row["NAME"] = ""
    return rows


def insert(kind, rows, columns, values):
    row = {name: field.omitted for name, field in FIELDS[kind].items()}
    row.update(zip(columns, values))
    rows.append(row)


def assert_rows_hold(rows, kind, who, got, module=False):
    """got (a reader's records, or the module's rows) holds the rows written."""
    fields = FIELDS[kind]
    assert len(got) == len(rows), f"{who}: {len(got)} records, {len(rows)} written"
    for n, (row, record) in enumerate(zip(rows, got)):
        assert len(record) == len(fields), f"{who} record {n}: {len(record)} fields"
        for (name, field), value in zip(fields.items(), record):
            view = field.held
            if module and field.as_module is not None:
                view = lambda v, field=field: field.as_module(field.held(v))
            assert view(value) == view(row[name]), (
                f"{who} record {n} field {name}: wrote {row[name]!r}, read {value!r}")


def assert_readers_agree(folder, conn, kind, rows):
    """The module and the independent readers read back the values written."""
    assert_rows_hold(rows, kind, "module", module_rows(conn, kind), module=True)
    for read in readers(kind):
        assert_rows_hold(rows, kind, read.__name__, read(folder / f"{kind}.dbf"))


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_inserts_updates_and_deletes_read_back(tmp_path, kind):
    standard_table(tmp_path, kind)
    written = written_rows(kind)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    columns, rows = NEW_ROWS[kind]
    names = [c.strip() for c in columns.split(",")]
    marks = ", ".join(f":p{i}" for i in range(len(rows[0])))
    cur.execute(f"INSERT INTO {kind} ({columns}) VALUES ({marks})",
                {f"p{i}": v for i, v in enumerate(rows[0])})
    cur.executemany(f"INSERT INTO {kind} ({columns}) VALUES ({marks})", rows[1:])
    assert cur.rowcount == len(rows) - 1
    for row in rows:
        insert(kind, written, names, row)
    assert_readers_agree(tmp_path, conn, kind, written)

    cur.execute(f"UPDATE {kind} SET NAME = :n, NOTES = :m WHERE QTY = 1",
                {"n": "Straße", "m": "x" * 5000})
    assert cur.rowcount == 1
    cur.execute(f"UPDATE {kind} SET NOTES = NULL WHERE NAME = 'Beta' OR NAME IS NULL")
    cur.execute(f"DELETE FROM {kind} WHERE NAME = 'Min' OR NAME = 'Neg'")
    assert cur.rowcount == 1
    for row in written:
        if row["QTY"] == 1:
            row.update(NAME="Straße", NOTES="x" * 5000)
        if row["NAME"] == "Beta" or name_is_null(kind, row["NAME"]):
            row["NOTES"] = None
    written = [row for row in written if row["NAME"] not in ("Min", "Neg")]
    assert_readers_agree(tmp_path, conn, kind, written)
    conn.close()


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_memo_sizes(tmp_path, kind):
    standard_table(tmp_path, kind)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    cur.execute(f"DELETE FROM {kind}")
    texts = [("n%d" % size, "".join(chr(65 + i % 26) for i in range(size))) for size in MEMO_SIZES]
    cur.executemany(f"INSERT INTO {kind} (NAME, NOTES) VALUES (:n, :m)", texts)
    back = cur.execute(f"SELECT NAME, NOTES FROM {kind} ORDER BY rowid").fetchall()
    assert [(n, m or "") for n, m in back] == texts
    written = []
    for values in texts:
        insert(kind, written, ["NAME", "NOTES"], values)
    assert_readers_agree(tmp_path, conn, kind, written)
    # Grown and shrunk in place.
    for size in (100 * 1024, 3, 0):
        cur.execute(f"UPDATE {kind} SET NOTES = :m WHERE NAME = 'n512'", {"m": "q" * size})
        assert cur.execute(f"SELECT NOTES FROM {kind} WHERE NAME = 'n512'").fetchone()[0] in (
            "q" * size, None if size == 0 else "q" * size)
    written[MEMO_SIZES.index(512)]["NOTES"] = ""
    assert_readers_agree(tmp_path, conn, kind, written)
    conn.close()


def test_text_outside_the_code_page_is_refused(tmp_path):
    standard_table(tmp_path, "db3")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    for value in ("漢字", "Žluťoučký"):
        with pytest.raises(travo.OperationalError, match='^The text for the field "NAME" has '
                           'characters its code page cannot hold$'):
            cur.execute("INSERT INTO db3 (NAME) VALUES (:n)", (value,))
    assert cur.execute("SELECT COUNT(*) FROM db3").fetchone() == (3,)
    conn.close()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


# A record whose QTY and BORN hold bytes no reader takes as a number or a date, beside a sound one.
DAMAGED_ROW = [b"a         ", b"1x3  ", b"2020AB02"]
SOUND_ROW = [b"z         ", b"   42", b"20240131"]


@pytest.mark.parametrize("statement, expected", [
    # Fields the statement does not set keep their bytes, readable or not.
    ("UPDATE t SET NAME = 'b'",
     [[b"b         ", b"1x3  ", b"2020AB02"], [b"b         ", b"   42", b"20240131"]]),
    # A damaged value is mended by setting it alone (written as the stored one stands, from the
    # left).
    ("UPDATE t SET QTY = 7 WHERE NAME = 'a'",
     [[b"a         ", b"7    ", b"2020AB02"], SOUND_ROW]),
    ("UPDATE t SET BORN = '2021-03-04' WHERE NAME <> 'z'",
     [[b"a         ", b"1x3  ", b"20210304"], SOUND_ROW]),
    # A field set to itself is read as before.
    ("UPDATE t SET BORN = '2021-03-04', QTY = QTY + 1 WHERE NAME = 'z'",
     [DAMAGED_ROW, [b"z         ", b"   43", b"20210304"]]),
])
def test_an_update_leaves_the_fields_it_does_not_set_as_stored(tmp_path, statement, expected):
    fields = [("NAME", "C", 10, 0), ("QTY", "N", 5, 0), ("BORN", "D", 8, 0)]
    path = tmp_path / "t.dbf"
    path.write_bytes(build_table(Layout(0x03), fields, [DAMAGED_ROW, SOUND_ROW]))
    conn = travo.connect(Database=str(tmp_path), DisablePooling=True)
    conn.cursor().execute(statement)
    conn.commit()
    conn.close()
    data = path.read_bytes()
    header_size, record_size = struct.unpack_from("<HH", data, 8)
    records = [data[header_size + i * record_size:header_size + (i + 1) * record_size]
               for i in range(2)]
    assert records == [b" " + b"".join(row) for row in expected]
