"""A numeric field without decimals wide enough for more than 64 bits (N(19,0), N(20,0), F(20,0)),
written by another program with digits beyond the signed 64-bit range, reads as SQLite reads
integer text too large for an INTEGER column: as a REAL, every other value as an exact integer.
Each query gives the rows sqlite3 gives over the same digits inserted as text into a BIGINT
column, with and without a tag on the field, Native and Local; a row is never refused for such a
value, nor given a clamped integer, and an UPDATE of another column keeps the field's bytes."""

import sqlite3

import pytest

import travo
from dbfbytes import Layout, build_table, char, number, read_table

INT64_MAX = 2**63 - 1
INT64_MIN = -2**63

# Digit texts as another program writes them, right-aligned; each file holds those of its width.
DIGITS = ["9223372036854775807", "9223372036854775808", "-9223372036854775808",
          "-9223372036854775809", "18446744073709551615", "99999999999999999999",
          "9999999999999999999", "-9999999999999999999", "999999999999999999",
          "-999999999999999999", "1000000000000000000", "0", "-1", None]

# (format, table version byte, bytes between the descriptors and the records, field letter,
# width, whether the format keeps tags)
FILES = [
    ("dBaseIII", 0x03, 0, "N", 20, False),
    ("dBaseIII", 0x03, 0, "N", 19, False),
    ("dBaseIV", 0x03, 0, "N", 20, True),
    ("dBaseIV", 0x03, 0, "F", 20, True),
    ("VisualFoxPro", 0x30, 263, "N", 20, True),
    ("VisualFoxPro", 0x30, 263, "N", 19, True),
]

PARAMS = [INT64_MAX, INT64_MIN, INT64_MAX - 1, 0, -1, 2**62, 9.223372036854775808e18,
          -9.223372036854775808e18, 1e19, 1.8446744073709552e19, 1e20, -1e19, 9.3e18,
          999999999999999999]
OPERATORS = ["=", "<", ">", "<=", ">=", "<>"]
RANGES = [(INT64_MAX, 1e20), (INT64_MIN, INT64_MAX), (-1e20, INT64_MIN), (0, 9.3e18),
          (9.223372036854775808e18, 1e19), (-1e19, -1)]

QUERIES = (
    [("SELECT ID, BIG, typeof(BIG) FROM t ORDER BY ID", ())] +
    [(f"SELECT ID FROM t WHERE BIG {op} ? ORDER BY ID", (p,)) for op in OPERATORS for p in PARAMS] +
    [("SELECT ID FROM t WHERE BIG BETWEEN ? AND ? ORDER BY ID", r) for r in RANGES] +
    [("SELECT ID FROM t WHERE BIG > 9223372036854775807 ORDER BY ID", ()),
     ("SELECT ID FROM t WHERE BIG = 9223372036854775808 ORDER BY ID", ()),
     ("SELECT ID, BIG FROM t ORDER BY BIG, ID", ()),
     ("SELECT ID, BIG FROM t ORDER BY BIG DESC, ID", ()),
     ("SELECT ID FROM t WHERE BIG IS NOT NULL ORDER BY BIG LIMIT 3", ()),
     ("SELECT sum(BIG), total(BIG), min(BIG), max(BIG), count(BIG) FROM t", ()),
     ("SELECT BIG, count(*) FROM t GROUP BY BIG ORDER BY BIG", ())])


def digits_of(width):
    return [d for d in DIGITS if d is None or len(d) <= width]


def write_file(path, version, backlink, letter, width):
    fields = [("ID", "N", 3, 0), ("BIG", letter, width, 0), ("NOTE", "C", 4, 0)]
    records = [[number(i, 3, 0), (d or "").encode("ascii").rjust(width), char("x", 4)]
               for i, d in enumerate(digits_of(width))]
    (path / "t.dbf").write_bytes(build_table(Layout(version, backlink=backlink), fields, records))


def model(width):
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (ID INTEGER, BIG BIGINT, NOTE TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?, 'x')", list(enumerate(digits_of(width))))
    return lite


CASES = [(f, tag, reading) for f in FILES for tag in ([False, True] if f[5] else [False])
         for reading in ["Native", "Local"]]


@pytest.mark.parametrize("file, tag, reading", CASES, ids=[
    f"{f[0]}-{f[3]}{f[4]}-{'tag' if tag else 'no tag'}-{reading}" for f, tag, reading in CASES])
def test_numbers_beyond_64_bits_read_as_sqlite_reads_them(tmp_path, file, tag, reading):
    fmt, version, backlink, letter, width, _ = file
    write_file(tmp_path, version, backlink, letter, width)
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt, IndexOnReading=reading)
    cur = conn.cursor()
    if tag:
        cur.execute("CREATE INDEX BIG ON t (BIG)")
    lite = model(width)
    for sql, params in QUERIES:
        expected = lite.execute(sql, params).fetchall()
        got = cur.execute(sql, params).fetchall()
        assert got == expected, (sql, params)
        # The same Python types: a float is never an int of the same value.
        assert [[type(v) for v in row] for row in got] == \
            [[type(v) for v in row] for row in expected], (sql, params)

    # A change of another column writes the wide field back as it was, byte for byte, also where
    # the rows are found by that field.
    before = read_table((tmp_path / "t.dbf").read_bytes())
    for where in ["BIG > 9e18", "BIG <= 9e18", "BIG IS NULL"]:
        sql = f"UPDATE t SET NOTE = 'y' WHERE {where}"
        cur.execute(sql)
        assert cur.rowcount == lite.execute(sql).rowcount, sql
    conn.commit()
    after = read_table((tmp_path / "t.dbf").read_bytes())
    assert [after.values(r)[:2] for r in after.records] == \
        [before.values(r)[:2] for r in before.records]
    assert [after.values(r)[2] for r in after.records] == [b"y   "] * len(after.records)
    assert cur.execute("SELECT ID, BIG FROM t ORDER BY ID").fetchall() == \
        lite.execute("SELECT ID, BIG FROM t ORDER BY ID").fetchall()
    conn.close()


# Values written to N(20,0): the digits of the value stored (reading back the same value), or a
# refusal naming the field where they do not fit.
WRITES = [
    (1e19, b"10000000000000000000"),
    (9.3e18, b"9300000000000000000"),
    (1.2345678901234567e19, b"12345678901234567168"),  # the double's own digits
    (9.223372036854775808e18, b"9223372036854775808"),
    (-9.3e18, b"-9300000000000000000"),
    (INT64_MAX, b"9223372036854775807"),
    (INT64_MIN, b"-9223372036854775808"),
    ("99999999999999999999", b"99999999999999999999"),
    (1e20, None),
    (-1e20, None),
]


@pytest.mark.parametrize("value, stored", WRITES, ids=[repr(w[0]) for w in WRITES])
def test_a_value_beyond_64_bits_is_stored_whole_or_refused(tmp_path, value, stored):
    write_file(tmp_path, 0x03, 0, "N", 20)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    cur = conn.cursor()
    count = len(digits_of(20))
    if stored is None:
        with pytest.raises(travo.DatabaseError, match='"BIG"'):
            cur.execute("INSERT INTO t (ID, BIG) VALUES (99, ?)", (value,))
        conn.rollback()
        assert len(read_table((tmp_path / "t.dbf").read_bytes()).records) == count
    else:
        cur.execute("INSERT INTO t (ID, BIG) VALUES (99, ?)", (value,))
        conn.commit()
        table = read_table((tmp_path / "t.dbf").read_bytes())
        assert table.values(table.records[-1])[1].strip() == stored
        lite = model(20)
        lite.execute("INSERT INTO t (ID, BIG) VALUES (99, ?)", (value,))
        sql = "SELECT BIG, typeof(BIG) FROM t WHERE ID = 99"
        assert cur.execute(sql).fetchall() == lite.execute(sql).fetchall()
    conn.close()


def test_a_python_int_beyond_64_bits_is_refused_as_sqlite3_refuses_it(tmp_path):
    write_file(tmp_path, 0x03, 0, "N", 20)
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseIII")
    with pytest.raises(OverflowError):
        sqlite3.connect(":memory:").execute("SELECT ?", (2**63,))
    with pytest.raises(OverflowError):
        conn.cursor().execute("INSERT INTO t (ID, BIG) VALUES (99, ?)", (2**63,))
    conn.close()
