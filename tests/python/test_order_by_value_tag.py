"""ORDER BY a numeric or date column with a tag on it, and max() of one: the rows come in the
tag's order (no sort by SQLite), and the answers are those of the same table without tags and of
sqlite3 over the rows travo reads back: blank fields (NULL, first going up, last going down,
whose keys are a zero's or the empty date's), zeros beside them, negative numbers, decimals,
duplicates, deleted records (whose keys stay in the tag), other terms, LIMIT with OFFSET, two
ORDER BY columns, and writes beside a walk. COUNT(*) through a tag counts what a scan counts,
and the terms on a date column that the table checks itself select what SQLite selects."""

import datetime
import os
import random
import shutil
import sqlite3

import pytest

import travo
from sqlfolder import assert_writes_as_model, model_value

FORMATS = {"dBaseIV": "WesternEuropeanDOS", "dBaseVII": "WindowsANSILatin1",
           "FoxPro2": "WesternEuropeanDOS", "VisualFoxPro": "WindowsANSILatin1"}
COLUMNS = "id NUMERIC(6,0), amt NUMERIC(8,2), dt DATE, name CHAR(8)"
MODEL = "id INTEGER, amt NUMERIC, dt DATE, name CHAR(8)"
VALUE_COLUMNS = ("id", "amt", "dt")


def rows(rng):
    out = []
    for i in range(300):
        # Many blanks: more NULLs than a LIMIT takes, among the zeros and the empty dates' keys.
        amt = None if i % 7 == 3 else rng.choice([0, 0.0, -0.01, 0.01]) if i % 5 == 0 else \
            round(rng.choice([-1, 1]) * rng.randrange(0, 4000) / 8, 2)
        dt = None if i % 6 == 5 else datetime.date(1999, 12, 25) + datetime.timedelta(
            days=rng.randrange(-400, 400))
        ident = None if i % 9 == 7 else rng.choice([0, rng.randrange(-99999, 999999)])
        out.append((ident, amt, dt, rng.choice(["ann", "bob", "x", None, "zed"])))
    return out


def connect(fmt, folder, **more):
    return travo.connect(Database=str(folder), DBFFormat=fmt, CodePage=FORMATS[fmt],
                         UseFileCodepage=True, **more)


@pytest.fixture(scope="module", params=list(FORMATS))
def tables(request, tmp_path_factory):
    fmt = request.param
    made = {}
    for tagged in (True, False):
        folder = tmp_path_factory.mktemp(f"value_order_{fmt}_{tagged}")
        conn = connect(fmt, folder)
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE t ({COLUMNS})")
        if tagged:
            for col in VALUE_COLUMNS + ("name",):
                cur.execute(f"CREATE INDEX {col} ON t ({col})")
        cur.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows(random.Random(fmt)))
        # Deleted records keep their keys: the walk skips them by their flag.
        cur.execute("DELETE FROM t WHERE rowid % 10 = 4")
        conn.commit()
        conn.close()
        made[tagged] = folder
    return fmt, made


def model_of(cur):
    model = sqlite3.connect(":memory:")
    model.execute(f"CREATE TABLE t (rid INTEGER PRIMARY KEY, {MODEL})")
    model.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                      [tuple(model_value(v) for v in r)
                       for r in cur.execute("SELECT rowid, * FROM t").fetchall()])
    return model


def keyed(rows, width):
    return [list(r[:width]) for r in rows]


def runs(rows, width):
    """Runs of equal ORDER BY keys (the first `width` columns), each run's rows sorted: rows with
    equal keys may come in any order."""
    out = []
    for r in rows:
        key = keyed([r], width)[0]
        if out and out[-1][0] == key:
            out[-1][1].append(r)
        else:
            out.append((key, [r]))
    return [(k, sorted(rs, key=repr)) for k, rs in out]


def assert_same(got, expected, width, q):
    got = [tuple(model_value(v) for v in r) for r in got]
    if "LIMIT" in q:
        # A LIMIT may cut a run of equal keys anywhere: the keys agree one by one.
        assert keyed(got, width) == keyed(expected, width), q
    else:
        assert runs(got, width) == runs(expected, width), q


# (query, ORDER BY key columns at the front of the select list, the tag delivers the order)
QUERIES = [(q.format(c=c), w, d) for c in VALUE_COLUMNS for q, w, d in [
    ("SELECT {c}, rowid FROM t ORDER BY {c} LIMIT 10", 1, True),
    ("SELECT {c}, rowid FROM t ORDER BY {c} DESC LIMIT 10", 1, True),
    ("SELECT {c}, rowid FROM t ORDER BY {c} LIMIT 60 OFFSET 20", 1, True),
    ("SELECT {c}, rowid FROM t ORDER BY {c} DESC LIMIT 5 OFFSET 200", 1, True),
    ("SELECT {c}, rowid, name FROM t ORDER BY {c}", 1, True),
    ("SELECT {c}, rowid FROM t ORDER BY {c} DESC", 1, True),
    ("SELECT {c}, name FROM t WHERE name < 'b' ORDER BY {c} LIMIT 8", 1, True),
    # The tag of the other term reads fewer records than the walk.
    ("SELECT {c}, name FROM t WHERE name = 'bob' ORDER BY {c} LIMIT 8", 1, False),
    ("SELECT {c}, name FROM t WHERE name > 'b' ORDER BY {c} DESC LIMIT 8", 1, True),
    ("SELECT {c}, rowid FROM t WHERE rowid > 250 ORDER BY {c} LIMIT 30", 1, True),
    ("SELECT a.{c}, a.rowid, b.rowid FROM t a JOIN t b ON b.rowid = a.rowid + 1 "
     "ORDER BY a.{c} LIMIT 12", 1, True),
    ("SELECT max({c}) FROM t", 1, True),
    ("SELECT max({c}) FROM t WHERE name = 'x'", 1, False),
    ("SELECT min({c}) FROM t", 1, False),
    ("SELECT min({c}), max({c}), count({c}) FROM t", 3, False),
    # Left to SQLite: a range on the column itself (its tag gives the rows), NULLs last, two
    # columns, an expression.
    ("SELECT {c}, rowid FROM t WHERE {c} > 0 ORDER BY {c} LIMIT 10", 1, False),
    ("SELECT {c}, rowid FROM t ORDER BY {c} NULLS LAST LIMIT 10", 1, False),
    ("SELECT {c}, name, rowid FROM t ORDER BY {c}, name DESC LIMIT 40", 2, False),
    ("SELECT {c} || '', rowid FROM t ORDER BY {c} || '' LIMIT 10", 1, False),
]] + [
    # max() of a character column walks its tag down.
    ("SELECT max(name) FROM t", 1, True),
    ("SELECT max(name), count(*) FROM t WHERE id > 0", 2, False),
]


def readings(fmt, made):
    """The table with tags and without, each read through its tags and through local indexes:
    (tagged, reading, cursor, the sqlite3 model of the rows)."""
    for tagged, folder in made.items():
        for reading in ("Native", "Local"):
            conn = connect(fmt, folder, IndexOnReading=reading)
            try:
                cur = conn.cursor()
                yield tagged, reading, cur, model_of(cur)
            finally:
                conn.close()


def test_order_by_value_tag_answers_as_sqlite(tables):
    fmt, made = tables
    for tagged, reading, cur, model in readings(fmt, made):
        for q, width, delivered in QUERIES:
            got = cur.execute(q).fetchall()
            expected = model.execute(q).fetchall()
            assert_same(got, expected, width, f"{fmt} tagged={tagged} {reading}: {q}")
            if q.startswith("SELECT a.") or "max(" in q or "min(" in q:
                continue
            plan = " ".join(r[-1] for r in cur.execute("EXPLAIN QUERY PLAN " + q))
            walked = tagged and reading == "Native" and delivered
            assert ("TEMP B-TREE FOR ORDER BY" not in plan) == walked, (fmt, q, plan)


def test_count_through_a_tag_counts_as_a_scan(tables):
    fmt, made = tables
    conn = connect(fmt, made[True])
    cur = conn.cursor()
    model = model_of(cur)
    rng = random.Random(3)
    try:
        for _ in range(60):
            col = rng.choice(VALUE_COLUMNS)
            present = [r[0] for r in model.execute(f"SELECT {col} FROM t WHERE {col} NOT NULL")]
            low, high = sorted(rng.sample(present, 2))
            # The NULL tests SQLite leaves to the table (it does not check them again).
            for where in ("{c} BETWEEN ? AND ?", "{c} >= ? AND {c} < ?", "{c} > ? AND +{c} <= ?",
                          "{c} BETWEEN ? AND ? AND name IS NULL",
                          "{c} BETWEEN ? AND ? AND amt IS NOT NULL AND dt IS NULL"):
                q = "SELECT count(*) FROM t WHERE " + where
                expected = model.execute(q.format(c=col), (low, high)).fetchone()
                assert cur.execute(q.format(c=col), (low, high)).fetchone() == expected, \
                    (q, low, high)
                assert cur.execute(q.format(c="+" + col), (low, high)).fetchone() == expected
        # A range of dates or numbers is left to the table: SQLite neither reads the column nor
        # compares it.
        for where, args in (("dt BETWEEN ? AND ?", ("1999-06-01", "2000-06-01")),
                            ("dt >= ? AND dt < ?", ("1999-06-01", "2000-06-01")),
                            ("dt > ? AND dt <= ?", ("1999-06-01", "2000-06-01")),
                            ("id BETWEEN ? AND ?", (10, 5000)), ("id >= ? AND id < ?", (-5, 9.5)),
                            ("amt > ? AND amt <= ?", (-3.25, "100")),
                            ("amt BETWEEN ? AND ? AND id > ?", (0, 50, 7))):
            program = cur.execute("EXPLAIN SELECT count(*) FROM t WHERE " + where,
                                  args).fetchall()
            assert not [r for r in program if r[1] in ("VColumn", "Column")], (where, program)
    finally:
        conn.close()


# Terms on a DATE column that the table checks itself (SQLite then reads no column for them),
# with every kind of value SQLite may compare a date's text with: NULL, numbers, text that
# SQLite's numeric affinity reads as a number, other text (shorter, longer, blanks after it,
# other case, not ASCII), blobs; under each collation, and values from another table's columns.
DATE_TERMS = ["dt = ?", "dt < ?", "dt > ?", "dt <= ?", "dt >= ?", "? > dt", "? <= dt",
              "dt BETWEEN ? AND '2000-03-01'", "dt BETWEEN '1999-06-01' AND ?",
              "dt > ? COLLATE NOCASE", "dt = ? COLLATE RTRIM", "dt <= ? COLLATE RTRIM",
              "dt IN (?, '1999-12-25')", "dt >= ? AND name = 'bob'", "dt < ? AND id > 0"]
DATE_JOINS = ["a.dt >= b.dt", "a.dt < b.dt", "a.dt = b.dt", "a.dt > b.name", "a.dt < b.id",
              "a.dt = b.dt COLLATE NOCASE", "a.dt < b.amt", "a.dt BETWEEN b.dt AND '2000-02-01'"]


def date_values(day):
    return [day, None, 0, 2000, 1999.5, -1, day[:4], " " + day[:4] + " ", "1e3", "2e-5",
            " -5", "+2000", "1.5e+3", "5-", "2.-1",
            day + " ", day + "  ", day[:7], day[:8] + "1", day + "x", day.replace("-", "/"),
            "", "abc", "ABC", "1999-12-25T00", "\u00e9t\u00e9", "2000-01-01", "9999-12-31",
            "0000-00-00", day.encode(), b"", b"\xff"]


def assert_terms_as_model(cur, model, col, terms, values, joins, label):
    """Each term on `col` ({c} in it) with each value counts and lists the rows the model does;
    each join of the table with itself on a term counts what the model's does."""
    for term in terms:
        for value in values:
            for q in ("SELECT count(*) FROM t WHERE " + term.format(c=col),
                      f"SELECT rowid, {col} FROM t WHERE " + term.format(c=col) +
                      " ORDER BY rowid"):
                got = [tuple(model_value(v) for v in r)
                       for r in cur.execute(q, (value,)).fetchall()]
                assert got == model.execute(q, (value,)).fetchall(), label + (q, value)
    for on in joins:
        q = ("SELECT count(*), sum(a.rowid), sum(b.rowid) FROM t b JOIN t a ON " + on +
             " WHERE b.rowid % 23 = 1")
        assert cur.execute(q).fetchall() == model.execute(q).fetchall(), label + (q,)


def test_date_terms_the_table_checks_answer_as_sqlite(tables):
    fmt, made = tables
    for tagged, reading, cur, model in readings(fmt, made):
        day = model.execute("SELECT dt FROM t WHERE dt NOT NULL ORDER BY dt "
                            "LIMIT 1 OFFSET 100").fetchone()[0]
        assert_terms_as_model(cur, model, "dt", DATE_TERMS, date_values(day), DATE_JOINS,
                              (fmt, tagged, reading))


# Terms on numeric columns (INTEGER affinity for id, NUMERIC for amt) that the table checks
# itself, with every kind of value SQLite may compare a number with: integers, reals, integers
# past 2^53 and at the ends of 64 bits, -0.0, infinities, text SQLite's numeric affinity reads as
# a number (blanks, signs, exponents) and text it does not (hex, trailing letters, empty), blobs
# and NULL.
NUMBER_TERMS = ["{c} = ?", "{c} < ?", "{c} > ?", "{c} <= ?", "{c} >= ?", "? > {c}", "? <= {c}",
                "{c} BETWEEN ? AND 300", "{c} BETWEEN -300 AND ?", "{c} > ? COLLATE NOCASE",
                "{c} = ? COLLATE RTRIM", "{c} IN (?, 0)", "{c} >= ? AND name = 'bob'",
                "{c} < ? AND dt > '1999-06-01'", "{c} > ? AND id < 500000 AND amt > -200"]
NUMBER_JOINS = ["a.id >= b.id", "a.amt < b.amt", "a.id = b.amt", "a.amt > b.name",
                "a.id < b.dt", "a.amt BETWEEN b.amt AND 100", "a.id <= b.amt * 1000"]


def number_values(v):
    return [v, None, 0, 0.0, -0.0, 1, -1, v + 0.5, v - 0.25, float(v), v + 0.01, 2 ** 53 + 1,
            -2 ** 53 - 1, 2 ** 63 - 1, -2 ** 63, 1e300, -1e300, float("inf"), float("-inf"),
            9007199254740993.0, str(v), " %s " % v, "+%s" % v, "%se0" % v, "%s.000" % v,
            " -5", "1e3", "1.5e+3", "-0", "9223372036854775808", "0x10", "12abc", "", "abc",
            " ", b"", str(v).encode(), b"\xff"]


def test_number_terms_the_table_checks_answer_as_sqlite(tables):
    fmt, made = tables
    for tagged, reading, cur, model in readings(fmt, made):
        for c in ("id", "amt"):
            v = model.execute(f"SELECT {c} FROM t WHERE {c} > 0 ORDER BY {c} "
                              "LIMIT 1 OFFSET 20").fetchone()[0]
            assert_terms_as_model(cur, model, c, NUMBER_TERMS, number_values(v),
                                  NUMBER_JOINS if c == "id" else [], (fmt, tagged, reading))


def test_date_terms_on_dates_of_the_general_reading(tmp_path):
    # Dates stored with blanks inside ("2000 1 5") read through the table's general reading:
    # the terms the table checks itself take the same text SQLite gets for the column (+dt, an
    # expression, is compared by SQLite).
    conn = travo.connect(Database=str(tmp_path), DBFFormat="FoxPro2")
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(4,0), dt DATE)")
    cur.execute("CREATE INDEX dt ON t (dt)")
    cur.executemany("INSERT INTO t VALUES (?, ?)",
                    [(i, datetime.date(2000, 1, 1) + datetime.timedelta(i)) for i in range(12)])
    conn.commit()
    conn.close()
    path = tmp_path / "t.dbf"
    data = bytearray(path.read_bytes())
    for day in (3, 5, 9):
        at = data.index(b"200001%02d" % day)
        data[at:at + 8] = b"2000 1 %d" % day
    path.write_bytes(bytes(data))
    for reading in ("Native", "Local"):
        conn = travo.connect(Database=str(tmp_path), IndexOnReading=reading)
        cur = conn.cursor()
        try:
            assert cur.execute("SELECT dt FROM t WHERE rowid = 5").fetchone()[0] == \
                datetime.date(2000, 1, 5)
            for term in DATE_TERMS[:9]:
                for value in ("2000-01-05", "2000-01-04", "2000-01-06", "2000-01-5", 2000, b"x"):
                    q = "SELECT count(*), group_concat(rowid) FROM t WHERE "
                    assert cur.execute(q + term, (value,)).fetchall() == \
                        cur.execute(q + term.replace("dt", "+dt"), (value,)).fetchall(), \
                        (reading, term, value)
        finally:
            conn.close()


def test_date_range_reads_the_record_not_its_key(tables, tmp_path):
    # A record whose date was changed in the file behind the index (its key is stale) is
    # taken by the date it holds, never by its key. (Found through its key only: a range of the
    # new date alone finds it no more than the tag does.)
    fmt, made = tables
    for name in os.listdir(made[True]):
        shutil.copy(os.path.join(made[True], name), tmp_path / name)
    conn = connect(fmt, tmp_path)
    cur = conn.cursor()
    rowid, day = cur.execute("SELECT rowid, dt FROM t WHERE dt NOT NULL ORDER BY dt "
                             "LIMIT 1 OFFSET 150").fetchone()
    conn.close()
    # Stamp 1900-01-01 over the record's date, found by its eight digits in the record.
    path = next(tmp_path / n for n in os.listdir(tmp_path) if n.lower() == "t.dbf")
    data = bytearray(path.read_bytes())
    header, size = int.from_bytes(data[8:10], "little"), int.from_bytes(data[10:12], "little")
    start = header + (rowid - 1) * size
    at = data.index(day.strftime("%Y%m%d").encode(), start, start + size)
    data[at:at + 8] = b"19000101"
    path.write_bytes(bytes(data))
    conn = connect(fmt, tmp_path)
    cur = conn.cursor()
    try:
        model = model_of(cur)
        assert cur.execute("SELECT dt FROM t WHERE rowid = ?", (rowid,)).fetchone()[0] == \
            datetime.date(1900, 1, 1)
        for q, args in (("SELECT count(*) FROM t WHERE dt BETWEEN ? AND ?", (day, day)),
                        ("SELECT rowid FROM t WHERE dt = ?", (day,)),
                        ("SELECT rowid, dt FROM t WHERE dt <= ? ORDER BY rowid", (day,)),
                        ("SELECT count(*) FROM t WHERE dt >= ?", ("1800-01-01",))):
            args = tuple(model_value(a) for a in args)
            got = [tuple(model_value(v) for v in r) for r in cur.execute(q, args).fetchall()]
            assert got == model.execute(q, args).fetchall(), q
    finally:
        conn.close()


def test_value_walk_follows_other_writers(tables):
    # Another connection appends blanks and values, deletes, changes keys and drops a tag
    # between two runs of the same statements: each run answers as sqlite3 over the table as it
    # then stands.
    fmt, made = tables
    folder = made[True]
    reader, writer = connect(fmt, folder), connect(fmt, folder)
    qs = [f"SELECT {c}, rowid FROM t ORDER BY {c}{d} LIMIT 12" for c in VALUE_COLUMNS
          for d in ("", " DESC")] + [f"SELECT max({c}) FROM t" for c in VALUE_COLUMNS]
    try:
        cur, wcur = reader.cursor(), writer.cursor()
        steps = [
            lambda: wcur.executemany("INSERT INTO t VALUES (?, ?, ?, 'new')",
                                     [(None, None, None), (-99999, -9999.99, "1900-01-01"),
                                      (999999, 99999.99, "2100-12-31"), (0, 0, None)]),
            lambda: wcur.execute("DELETE FROM t WHERE name = 'new' AND id IS NULL"),
            lambda: wcur.execute("UPDATE t SET id = NULL, amt = NULL, dt = NULL "
                                 "WHERE id = 999999"),
            lambda: wcur.execute("DROP INDEX amt ON t"),
        ]
        for step in steps:
            step()
            writer.commit()
            model = model_of(cur)
            for q in qs:
                assert_same(cur.execute(q).fetchall(), model.execute(q).fetchall(), 1, q)
    finally:
        reader.close()
        writer.close()


# Statements that write the table while a value walk of it is open (a subquery's). Each takes
# only the ordered values from the walk: rows of equal values may come in any order.
WRITES = [
    "UPDATE t SET name = (SELECT printf('%.2f', b.amt) FROM t b WHERE b.rowid <> t.rowid "
    "ORDER BY b.amt DESC LIMIT 1 OFFSET 2)",
    "UPDATE t SET name = (SELECT replace(b.dt, '-', '') FROM t b WHERE b.dt < t.dt "
    "ORDER BY b.dt DESC LIMIT 1)",
    "UPDATE t SET id = id + 1 WHERE id = (SELECT b.id FROM t b ORDER BY b.id DESC LIMIT 1)",
    "DELETE FROM t WHERE dt IN (SELECT dt FROM t ORDER BY dt DESC LIMIT 40)",
    "INSERT INTO t (id, amt, dt, name) SELECT NULL, amt, NULL, 'new' FROM t ORDER BY amt DESC "
    "LIMIT 5",
    "INSERT INTO t (id, amt, dt, name) SELECT id, NULL, NULL, 'new' FROM t ORDER BY id LIMIT 5",
]


def test_writes_beside_a_value_walk(tables):
    fmt, made = tables
    conn = connect(fmt, made[True])
    try:
        # each statement is rolled back
        assert_writes_as_model(conn, model_of(conn.cursor()), WRITES,
                               "SELECT rowid, id, amt, dt, name FROM t ORDER BY rowid")
    finally:
        conn.close()


def test_visual_foxpro_null_flags_and_integers(tmp_path):
    # Fields with a null flag key their NULLs before every value, where SQLite orders them; an
    # integer field (I) keys its four bytes.
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (id NUMERIC(6,0) NULL, n INTEGER NULL, d DATE NULL, "
                    "k INTEGER, x CHAR(3))")
        for col in ("id", "n", "d", "k"):
            cur.execute(f"CREATE INDEX {col} ON t ({col})")
        rng = random.Random(9)
        cur.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", [
            (None if i % 4 == 0 else rng.randrange(-50, 50),
             None if i % 5 == 0 else rng.randrange(-2**31, 2**31),
             None if i % 3 == 0 else datetime.date(2000, 1, 1) + datetime.timedelta(i * 37),
             rng.choice([0, -1, 2**31 - 1, -2**31, rng.randrange(-9, 9)]), "x")
            for i in range(120)])
        cur.execute("DELETE FROM t WHERE rowid % 8 = 1")
        conn.commit()
        model = sqlite3.connect(":memory:")
        model.execute("CREATE TABLE t (rid INTEGER PRIMARY KEY, id INTEGER, n INTEGER, d DATE, "
                      "k INTEGER, x TEXT)")
        model.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                          [tuple(model_value(v) for v in r)
                           for r in cur.execute("SELECT rowid, * FROM t").fetchall()])
        for c in ("id", "n", "d", "k"):
            for q in (f"SELECT {c}, rowid FROM t ORDER BY {c} LIMIT 40",
                      f"SELECT {c}, rowid FROM t ORDER BY {c} DESC LIMIT 7 OFFSET 80",
                      f"SELECT {c}, rowid FROM t ORDER BY {c} DESC", f"SELECT max({c}) FROM t"):
                assert_same(cur.execute(q).fetchall(), model.execute(q).fetchall(), 1, q)
                plan = " ".join(r[-1] for r in cur.execute("EXPLAIN QUERY PLAN " + q))
                assert "TEMP B-TREE" not in plan, (q, plan)
    finally:
        conn.close()


WIDE = [("big", "NUMERIC(20,0)", "BIGINT"), ("dec", "NUMERIC(14,4)", "NUMERIC REAL"),
        ("f", "FLOAT(16,3)", "FLOAT"), ("d", "DOUBLE", "DOUBLE"), ("i", "INTEGER", "INTEGER"),
        ("y", "CURRENCY", "MONEY REAL"), ("l", "LOGICAL", "BOOLEAN")]


def wide_row(rng, i):
    big = rng.choice([0, -1, 2 ** 53, 2 ** 53 + 1, 2 ** 53 - 1, -2 ** 53 - 1, 2 ** 63 - 1, -2 ** 63,
                      123456789012345678, rng.randrange(-10 ** 6, 10 ** 6)])
    dec = rng.choice([0, -0.0001, rng.randrange(-10 ** 9, 10 ** 9) / 10000])
    f = rng.choice([0, -1.5, rng.randrange(-10 ** 8, 10 ** 8) / 1000])
    d = rng.choice([0.0, -0.0, 1e300, -1e300, 9007199254740992.0, 0.1, rng.uniform(-1e6, 1e6)])
    y = rng.choice([0, -0.0001, rng.randrange(-10 ** 9, 10 ** 9) / 10000])
    values = [big, dec, f, d, rng.choice([0, -2 ** 31, 2 ** 31 - 1, rng.randrange(-99, 99)]),
              y, rng.choice([True, False])]
    # Blank fields, one column at a time.
    return tuple(None if i % 8 == k else v for k, v in enumerate(values))


def test_number_terms_on_each_numeric_field_kind(tmp_path):
    # Every numeric field kind with its affinity (INTEGER, NUMERIC, REAL), integers past 2^53
    # and at the ends of 64 bits, reals beside them, NULLs (null flags): the terms the table
    # checks itself select what SQLite selects over the same values.
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro")
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE t (%s)" % ", ".join(f"{n} {t} NULL" for n, t, _ in WIDE))
        for name in ("big", "dec", "d", "i", "y"):
            cur.execute(f"CREATE INDEX {name} ON t ({name})")
        rng = random.Random(17)
        cur.executemany("INSERT INTO t VALUES (%s)" % ", ".join("?" * len(WIDE)),
                        [wide_row(rng, i) for i in range(160)])
        conn.commit()
        model = sqlite3.connect(":memory:")
        model.execute("CREATE TABLE t (rid INTEGER PRIMARY KEY, %s)" %
                      ", ".join(f"{n} {t}" for n, _, t in WIDE))
        model.executemany("INSERT INTO t VALUES (%s)" % ", ".join("?" * (len(WIDE) + 1)),
                          [tuple(model_value(v) for v in r)
                           for r in cur.execute("SELECT rowid, * FROM t").fetchall()])
        for name, _, _ in WIDE:
            present = sorted({r[0] for r in model.execute(f"SELECT {name} FROM t "
                                                          f"WHERE {name} NOT NULL")})
            for term in ("{c} = ?", "{c} < ?", "{c} >= ?", "{c} > ?", "? >= {c}",
                         "{c} BETWEEN ? AND 1e18", "{c} IN (?, 0)", "{c} > ? AND i > 0"):
                for value in present[::3] + number_values(present[len(present) // 2]):
                    q = "SELECT count(*), sum(rowid) FROM t WHERE " + term.format(c=name)
                    assert cur.execute(q, (value,)).fetchall() == \
                        model.execute(q, (value,)).fetchall(), (name, q, value)
            program = cur.execute(f"EXPLAIN SELECT count(*) FROM t WHERE {name} > ? "
                                  f"AND {name} <= ?", (0, 10)).fetchall()
            assert not [r for r in program if r[1] in ("VColumn", "Column")], (name, program)
    finally:
        conn.close()
