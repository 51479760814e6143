"""Ranges through a tag (BETWEEN, >= and <, open on a side, equalities beside them) answer as a
scan does and as sqlite3 does over the rows travo reads back: the tag only narrows the records
read. Over .cdx and .mdx tags on numbers with decimals, whole numbers, dates and characters,
with duplicates, blank keys (NULL), deleted records, bounds on the keys themselves and between
them, character keys with trailing blanks, control characters and bytes of 0x80 and above. A
`+col` term is the same comparison that no tag answers."""

import datetime
import random
import sqlite3

import pytest

import travo
from sqlfolder import model_value

# The formats with production indexes, each in a single-byte code page of its own.
FORMATS = {"dBaseIV": "WesternEuropeanDOS", "dBaseVII": "WindowsANSILatin1",
           "FoxPro2": "WesternEuropeanDOS", "VisualFoxPro": "WindowsANSILatin1"}
COLUMNS = "id NUMERIC(6,0), amt NUMERIC(8,2), dt DATE, name CHAR(8)"
MODEL = "id INTEGER, amt NUMERIC, dt DATE, name CHAR(8)"

NAMES = ["bob", "ann", None, "ab", "Zed", "ab c", "ann", "  x", "zz", "~", "a", "ab  ", "B",
         "m", "0", "ab c d", " ", "ab\x01c", "zz\x7f", "a\tb", "ab\x01", "\x01", "bob\x1f", "é",
         "Ü", "ß", "øre", "ab é", "Zürich", "a\x01é", "ÿ", "abcdefgh", "abcdefg", "ab\x7f"]
NAME_BOUNDS = ["", " ", "a", "ab", "ab ", "ab c", "abc", "abcdefgh", "abcdefghij", "ann", "b",
               "bob", "zz", "zz\x7f", "~", "0", "Z", "é", "ab\x01", "a\tb", "zzz", "m"]


def rows(rng):
    out = []
    for i in range(240):
        amt = None if i % 17 == 3 else round(rng.choice([-1, 1]) * rng.randrange(0, 2000) / 4, 2)
        dt = None if i % 13 == 5 else datetime.date(2024, 1, 1) + datetime.timedelta(
            days=rng.randrange(-40, 40))
        ident = None if i % 19 == 7 else rng.randrange(-30, 60)
        out.append((ident, amt, dt, rng.choice(NAMES)))
    return out


@pytest.fixture(scope="module", params=list(FORMATS))
def table(request, tmp_path_factory):
    fmt = request.param
    folder = tmp_path_factory.mktemp(f"range_{fmt}")
    conn = travo.connect(Database=str(folder), DBFFormat=fmt, CodePage=FORMATS[fmt],
                         UseFileCodepage=True)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({COLUMNS})")
    for col in ("id", "amt", "dt", "name"):
        cur.execute(f"CREATE INDEX {col} ON t ({col})")
    cur.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows(random.Random(fmt)))
    # Deleted records keep their keys: the search skips them by their flag.
    cur.execute("DELETE FROM t WHERE rowid % 11 = 2")
    conn.commit()
    cur.execute("SELECT rowid, * FROM t")
    back = cur.fetchall()
    conn.close()
    model = sqlite3.connect(":memory:")
    model.execute(f"CREATE TABLE t (rid INTEGER PRIMARY KEY, {MODEL})")
    model.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                      [tuple(model_value(v) for v in r) for r in back])
    return fmt, folder, model, back


def bounds(rng, col, back):
    index = {"id": 1, "amt": 2, "dt": 3, "name": 4}[col]
    present = [r[index] for r in back if r[index] is not None]
    if col == "name":
        return rng.choice(present + NAME_BOUNDS * 2)
    value = rng.choice(present)
    if col == "dt":
        return (value + datetime.timedelta(days=rng.choice([0, 0, -1, 1]))).isoformat()
    return value + rng.choice([0, 0, 0, 0.5, -0.25, 0.001, 1])


def range_queries(back, count):
    rng = random.Random(7)
    out = []
    for _ in range(count):
        col = rng.choice(["id", "amt", "dt", "name"])
        low, high = bounds(rng, col, back), bounds(rng, col, back)
        if rng.random() < 0.6 and col != "name":
            low, high = min(low, high), max(low, high)
        elif col == "name":
            low, high = sorted([low, high]) if rng.random() < 0.7 else (low, high)
        shape = rng.choice(["BETWEEN", "closed", "low", "high", "eq"])
        lower, upper = rng.choice([">", ">="]), rng.choice(["<", "<="])
        if shape == "BETWEEN":
            where, params = "{c} BETWEEN ? AND ?", (low, high)
        elif shape == "closed":
            where, params = f"{{c}} {lower} ? AND {{c}} {upper} ?", (low, high)
        elif shape == "low":
            where, params = f"{{c}} {lower} ?", (low,)
        elif shape == "high":
            where, params = f"{{c}} {upper} ?", (high,)
        else:
            where, params = f"{{c}} = ? AND {{c}} {lower} ?", (low, high)
        # Sometimes a term on another tagged field beside it, which a tag answers too.
        if rng.random() < 0.25:
            where += " AND id >= ?"
            params += (rng.randrange(-30, 60),)
        out.append((where, params, col))
    return out


def test_ranges_through_tags_answer_as_a_scan_and_as_sqlite(table):
    fmt, folder, model, back = table
    conn = travo.connect(Database=str(folder), DBFFormat=fmt, CodePage=FORMATS[fmt],
                         UseFileCodepage=True)
    cur = conn.cursor()
    wrong = []
    for where, params, col in range_queries(back, 400):
        tagged = "SELECT rowid, * FROM t WHERE " + where.format(c=col)
        scanned = "SELECT rowid, * FROM t WHERE " + where.format(c="+" + col)
        got = sorted(cur.execute(tagged, params).fetchall())
        scan = sorted(cur.execute(scanned, params).fetchall())
        expected = model.execute("SELECT * FROM t WHERE " + where.format(c=col) +
                                 " ORDER BY rid", params).fetchall()
        if got != scan or [tuple(model_value(v) for v in r) for r in got] != expected:
            wrong.append((tagged, params, len(got), len(scan), len(expected)))
    conn.close()
    assert not wrong, wrong[:5]


# The order a plan asks for comes as asked, whether the tag drives the range or not.
ORDERED = [
    # "ab\x01" and "ab  " read as "ab": their keys lie below and at "ab" padded with blanks.
    ("SELECT rowid, name FROM t WHERE name = ? ORDER BY rowid", ("ab",)),
    ("SELECT name FROM t WHERE name >= ? AND name < ? ORDER BY name, rowid", ("ab", "bob")),
    ("SELECT name FROM t WHERE name > ? ORDER BY name DESC, rowid", ("a",)),
    ("SELECT name FROM t WHERE name BETWEEN ? AND ? ORDER BY name, rowid LIMIT 5", ("B", "m")),
    ("SELECT id FROM t WHERE id BETWEEN ? AND ? ORDER BY id, rowid", (-5, 20)),
    ("SELECT id, amt FROM t WHERE amt > ? AND amt <= ? ORDER BY amt DESC, rowid", (-10, 200.5)),
    ("SELECT dt FROM t WHERE dt >= ? AND dt < ? ORDER BY dt, rowid", ("2023-12-20", "2024-01-10")),
]


def test_ordered_ranges_come_in_order(table):
    fmt, folder, model, back = table
    conn = travo.connect(Database=str(folder), DBFFormat=fmt, CodePage=FORMATS[fmt],
                         UseFileCodepage=True)
    cur = conn.cursor()
    for sql, params in ORDERED:
        got = [tuple(model_value(v) for v in r) for r in cur.execute(sql, params).fetchall()]
        assert got == model.execute(sql.replace("rowid", "rid"), params).fetchall(), sql
    conn.close()
