"""A dBase VII time stamp (@) keeps milliseconds: a datetime written reads back equal, the file
holds it to the millisecond (as an independent decoding of the bytes reads it), and WHERE finds
and orders it as sqlite3 does over the text Python's sqlite3 writes for the same datetimes
(six digits of microseconds, none for a whole second), with and without a tag on the field."""

import datetime as dt
import sqlite3

import pytest

import travo
from dbfbytes import decode_timestamp, read_table

VALUES = [
    dt.datetime(2021, 2, 3, 3, 4, 5),
    dt.datetime(2021, 2, 3, 3, 4, 5, 123000),
    dt.datetime(2021, 2, 3, 3, 4, 5, 999000),
    dt.datetime(2021, 2, 3, 3, 4, 5, 1000),
    dt.datetime(2021, 2, 3, 3, 4, 6),
    dt.datetime(1899, 12, 29, 18, 30, 15, 500000),
    dt.datetime(2021, 2, 3, 23, 59, 59, 999000),
]

# Texts of the forms SQL may compare the column with: fewer digits, none, more digits.
TEXTS = ["2021-02-03 03:04:05", "2021-02-03 03:04:05.123", "2021-02-03 03:04:05.123000",
         "2021-02-03 03:04:05.1235", "2021-02-03 03:04:05.5", "2021-02-03 03:04:05.000"]

OPERATORS = ["=", "<", ">", "<=", ">=", "<>"]


@pytest.mark.parametrize("reading", ["Native", "Local"])
@pytest.mark.parametrize("tag", [False, True], ids=["no tag", "tag"])
def test_a_time_stamp_keeps_its_milliseconds(tmp_path, tag, reading):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="dBaseVII", IndexOnReading=reading)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(3,0), AT TIMESTAMP)")
    if tag:
        cur.execute("CREATE INDEX AT ON t (AT)")
    cur.executemany("INSERT INTO t VALUES (?, ?)", list(enumerate(VALUES)))
    conn.commit()

    assert cur.execute("SELECT ID, AT FROM t ORDER BY ID").fetchall() == list(enumerate(VALUES))
    table = read_table((tmp_path / "t.dbf").read_bytes())
    assert [decode_timestamp(table.values(r)[1]) for r in table.records] == VALUES
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (ID INTEGER, AT TEXT)")
    lite.executemany("INSERT INTO t VALUES (?, ?)",
                     [(i, v.isoformat(" ")) for i, v in enumerate(VALUES)])
    queries = [(f"SELECT ID FROM t WHERE AT {op} ? ORDER BY ID", p)
               for op in OPERATORS for p in VALUES + TEXTS]
    queries += [("SELECT ID, AT || '' FROM t ORDER BY AT, ID", None),
                ("SELECT ID FROM t WHERE AT BETWEEN ? AND ? ORDER BY ID", (VALUES[0], VALUES[2]))]
    for sql, p in queries:
        params = p if isinstance(p, tuple) else () if p is None else (p,)
        lite_params = tuple(v.isoformat(" ") if isinstance(v, dt.datetime) else v
                            for v in params)
        expected = lite.execute(sql, lite_params).fetchall()
        assert cur.execute(sql, params).fetchall() == expected, (sql, p)
    conn.close()
