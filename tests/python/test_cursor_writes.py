"""Tables written through SQL from Python (INSERT, UPDATE, DELETE, executemany) and read back by
the independent readers dbf and dbfread: the same rows and values, memos from empty to 100 KB,
NULLs, the widest numbers and text outside ASCII in the table's code page."""

import datetime
import decimal

import dbfread
import pytest

import travo
from sqlfolder import TABLES, dbf_records, standard_table
from test_dbf_roundtrip import agree, normal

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
             (None, 0, 0.0, None, datetime.datetime(2000, 1, 1), None, 0.0, None)]),
}


def dbfread_records(path):
    table = dbfread.DBF(str(path), encoding="cp1252", load=True, recfactory=list)
    return [[v for name, v in r if name != "_NullFlags"] for r in table.records]


def readers(kind):
    # dbfread reads no Visual FoxPro null flags.
    return [dbf_records] if kind == "vfp" else [dbf_records, dbfread_records]


def expected_rows(conn, kind):
    cur = conn.cursor()
    cols = TABLES[kind][0].replace(" NULL", "")
    names = [c.split()[0] for c in cols.split(";")]
    return cur.execute(f"SELECT {', '.join(names)} FROM {kind} ORDER BY rowid").fetchall()


def module_value(value):
    if isinstance(value, float):
        return D(repr(value))
    return value


def assert_readers_agree(folder, conn, kind):
    mine = expected_rows(conn, kind)
    for read in readers(kind):
        theirs = read(folder / f"{kind}.dbf")
        assert len(theirs) == len(mine), read.__name__
        for n, (a, b) in enumerate(zip(mine, theirs)):
            for k, (x, y) in enumerate(zip(a, b)):
                assert agree(normal(module_value(x)), y), (
                    f"{read.__name__} row {n} field {k}: module {x!r}, reader {y!r}")


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_inserts_updates_and_deletes_read_back(tmp_path, kind):
    standard_table(tmp_path, kind)
    conn = travo.connect(Database=str(tmp_path))
    cur = conn.cursor()
    columns, rows = NEW_ROWS[kind]
    marks = ", ".join(f":p{i}" for i in range(len(rows[0])))
    cur.execute(f"INSERT INTO {kind} ({columns}) VALUES ({marks})",
                {f"p{i}": v for i, v in enumerate(rows[0])})
    cur.executemany(f"INSERT INTO {kind} ({columns}) VALUES ({marks})", rows[1:])
    assert cur.rowcount == len(rows) - 1
    assert_readers_agree(tmp_path, conn, kind)

    cur.execute(f"UPDATE {kind} SET NAME = :n, NOTES = :m WHERE QTY = 1",
                {"n": "Straße", "m": "x" * 5000})
    assert cur.rowcount == 1
    cur.execute(f"UPDATE {kind} SET NOTES = NULL WHERE NAME = 'Beta' OR NAME IS NULL")
    cur.execute(f"DELETE FROM {kind} WHERE NAME = 'Min' OR NAME = 'Neg'")
    assert cur.rowcount == 1
    assert_readers_agree(tmp_path, conn, kind)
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
    assert_readers_agree(tmp_path, conn, kind)
    # Grown and shrunk in place.
    for size in (100 * 1024, 3, 0):
        cur.execute(f"UPDATE {kind} SET NOTES = :m WHERE NAME = 'n512'", {"m": "q" * size})
        assert cur.execute(f"SELECT NOTES FROM {kind} WHERE NAME = 'n512'").fetchone()[0] in (
            "q" * size, None if size == 0 else "q" * size)
    assert_readers_agree(tmp_path, conn, kind)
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
