"""The fields CREATE TABLE ... AS SELECT makes: a column that reads a field of a folder table as
it is (aliased or qualified too) gets that field, letter, width and decimals; an integer
expression a field that holds any 64-bit integer, so that every value comes back as it went."""

import pytest

import travo

from dbfbytes import read_table

FORMATS = ["dBaseIII", "dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "HiPerSix",
           "Codebase", "Clipper"]

SOURCE = ("CREATE TABLE t (k NUMERIC(12,0), s NUMERIC(4,0), c CHAR(3), n NUMERIC(7,2), "
          "d DATE, l LOGICAL)")
ROW = (12345678901, 12, "abc", 1.5, "2020-01-02", 1)

# The query, then the new fields as (name, letter, width, decimals).
QUERIES = [
    ("SELECT k FROM t", [("K", "N", 12, 0)]),
    ("SELECT k AS kk, s, c, n, d, l FROM t",
     [("KK", "N", 12, 0), ("S", "N", 4, 0), ("C", "C", 3, 0), ("N", "N", 7, 2), ("D", "D", 8, 0),
      ("L", "L", 1, 0)]),
    ("SELECT t.c AS cc, x.s FROM t AS x, t", [("CC", "C", 3, 0), ("S", "N", 4, 0)]),
    ("SELECT 12345678901 AS big", [("BIG", "N", 20, 0)]),
    ("SELECT s + 1 AS e FROM t", [("E", "N", 20, 0)]),
    ("SELECT -9223372036854775808 AS lo, 9223372036854775807 AS hi",
     [("LO", "N", 20, 0), ("HI", "N", 20, 0)]),
]


def fields_of(path):
    table = read_table(path.read_bytes())
    return [(f.name.decode().upper(), f.type, f.length, f.decimals) for f in table.fields
            if f.name.decode() != "_NullFlags"]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("query, fields", QUERIES, ids=[q for q, _ in QUERIES])
def test_a_query_column_gets_a_field_that_holds_it(tmp_path, fmt, query, fields):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(SOURCE)
    cur.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", ROW)
    expected = cur.execute(query).fetchall()
    cur.execute(f"CREATE TABLE u AS {query}")
    assert cur.execute("SELECT * FROM u").fetchall() == expected
    conn.close()
    name = next(p for p in tmp_path.iterdir() if p.name.lower() == "u.dbf")
    assert fields_of(name) == fields
