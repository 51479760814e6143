"""ORDER BY a character column with a tag on it: the rows come in the tag's order where that is
SQLite's order (no sort by SQLite), and the answers are those of sqlite3 over the rows travo reads
back, whatever the keys hold: blanks (NULL), duplicates, trailing and leading blanks, control
characters (which the tag orders below a blank) and bytes of 0x80 and above (whose code-page order
is not the characters' order)."""

import sqlite3

import pytest

import travo
from sqlfolder import assert_writes_as_model

# The formats with production indexes, each in a single-byte code page of its own.
FORMATS = {"dBaseIV": "WesternEuropeanDOS", "dBaseVII": "WindowsANSILatin1",
           "FoxPro2": "WesternEuropeanDOS", "VisualFoxPro": "WindowsANSILatin1"}

PLAIN = ["bob", "ann", None, "ab", "Zed", "ab c", "ann", "  x", "zz", "~", "a", "ab  ", "B",
         "ann", None, "m", "0", "ab c d", "bob", " "]
# Control characters key below a blank: "ab\x01c" keys before "ab" but reads after it (a walk
# down the tag that gave "ab" before it would be wrong), "ab\x01" keys before "ab" and reads as it.
CONTROL = PLAIN + ["ab\x01c", "zz\x7f", "a\tb"]
# Bytes from 0x80 on: in neither code page is their order that of the characters.
MIXED = CONTROL + ["ab\x01", "\x01", "bob\x1f", "é", "Ü", "ß", "øre", "ab é", "Zürich",
                   "a\x01é", "ÿ"]
DATASETS = {"plain": PLAIN, "control": CONTROL, "mixed": MIXED}


def rows_of(values):
    return [(i, v, "x" if i % 3 == 0 else "y") for i, v in enumerate(values)]


@pytest.fixture(scope="module", params=list(FORMATS))
def tables(request, tmp_path_factory):
    fmt = request.param
    made = {}
    for name, values in DATASETS.items():
        for tag in (None, "name"):
            folder = tmp_path_factory.mktemp(f"{fmt}_{name}_{tag}")
            conn = travo.connect(Database=str(folder), **keys(fmt))
            cur = conn.cursor()
            cur.execute("CREATE TABLE t (id NUMERIC(6,0), name CHAR(8), other CHAR(6))")
            if tag:
                cur.execute("CREATE INDEX name ON t (name)")
                cur.execute("CREATE INDEX id ON t (id)")
            cur.executemany("INSERT INTO t VALUES (?, ?, ?)", rows_of(values))
            # A deleted record keeps its keys: the walk skips it by its flag.
            cur.execute("DELETE FROM t WHERE id IN (1, 5)")
            conn.commit()
            conn.close()
            made[(name, tag)] = folder
    return fmt, made


def keys(fmt, **more):
    return {"DBFFormat": fmt, "CodePage": FORMATS[fmt], "UseFileCodepage": True, **more}


def model_of(cur):
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (id INTEGER, name CHAR(8), other CHAR(6))")
    model.execute("CREATE INDEX name ON t (name)")
    model.executemany("INSERT INTO t (rowid, id, name, other) VALUES (?, ?, ?, ?)",
                      cur.execute("SELECT rowid, id, name, other FROM t").fetchall())
    return model


def runs(rows, width):
    """The rows as runs of equal ORDER BY keys (the first `width` columns), each run's rows
    sorted: rows with equal keys may come in any order."""
    out = []
    for r in rows:
        key = [(type(v), v) for v in r[:width]]
        if out and out[-1][0] == key:
            out[-1][1].append(r)
        else:
            out.append((key, [r]))
    return [(k, sorted(rs, key=repr)) for k, rs in out]


def assert_same(got, expected, width, limited, q):
    if not limited:
        assert runs(got, width) == runs(expected, width), q
        return
    # LIMIT/OFFSET may cut a run of equal keys anywhere: the keys must agree one by one, and the
    # rows must be rows of the answer without the cut.
    assert [[(type(v), v) for v in r[:width]] for r in got] == \
           [[(type(v), v) for v in r[:width]] for r in expected], q


# (query, ORDER BY key columns at the front of the select list, the tag delivers the order)
QUERIES = [
    ("SELECT name, id FROM t ORDER BY name", 1, True),
    ("SELECT name, id FROM t ORDER BY name ASC LIMIT 5", 1, True),
    ("SELECT name, id FROM t ORDER BY name DESC", 1, True),
    ("SELECT name, rowid FROM t ORDER BY name DESC LIMIT 4 OFFSET 3", 1, True),
    ("SELECT name, id FROM t ORDER BY name LIMIT 3 OFFSET 2", 1, True),
    ("SELECT name, id, other FROM t WHERE other = 'x' ORDER BY name LIMIT 30", 1, True),
    ("SELECT name, id, other FROM t WHERE other = 'x' ORDER BY name DESC LIMIT 4", 1, True),
    ("SELECT name, id FROM t WHERE name >= 'b' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name > 'ab' AND name < 'zz' ORDER BY name LIMIT 6", 1, True),
    ("SELECT name, id FROM t WHERE name = 'ann' ORDER BY name DESC", 1, True),
    # The walk starts at the bound: keys below it in the tag may read above it.
    ("SELECT name, id FROM t WHERE name >= 'ab' ORDER BY name LIMIT 4", 1, True),
    ("SELECT name, id FROM t WHERE name > 'ab' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name > 'a' AND name >= 'ab c' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name >= 'ab ' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name > 'ab c d efgh' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name < 'ab' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name <= 'ab' ORDER BY name DESC LIMIT 3", 1, True),
    ("SELECT name, id FROM t WHERE name < 'b' AND name < 'ab c ' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name <= 'zzzzzzzzzz' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name < '~~' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name > '~~' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name >= 'é' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name < 'ab\x01d' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name >= 5 ORDER BY name", 1, True),
    # ... and ends past the other bound.
    ("SELECT name, id FROM t WHERE name < 'ab' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE name >= 'ab' AND name <= 'b' ORDER BY name LIMIT 20", 1, True),
    ("SELECT name, id FROM t WHERE name BETWEEN 'a' AND 'ab c' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name > 'ab c' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name >= ' ' ORDER BY name DESC", 1, True),
    ("SELECT name, id FROM t WHERE name <= '0' ORDER BY name", 1, True),
    ("SELECT name, id FROM t WHERE rowid > 4 ORDER BY name", 1, True),
    ("SELECT DISTINCT name FROM t ORDER BY name", 1, True),
    ("SELECT name, count(*) FROM t GROUP BY name ORDER BY name", 1, True),
    ("SELECT a.name, a.id, b.id FROM t a JOIN t b ON b.id = a.id + 1 ORDER BY a.name LIMIT 8",
     1, True),
    ("SELECT name, (SELECT count(*) FROM t b WHERE b.name < a.name) FROM t a ORDER BY name DESC",
     1, True),
    ("SELECT a.name, a.id, b.id FROM t a JOIN t b ON b.other = a.other AND b.id = a.id + 3 "
     "ORDER BY a.name LIMIT 12", 1, True),
    # Left to SQLite: another collation, NULLs last, several terms, an expression, a term on
    # another tagged column.
    ("SELECT name, id FROM t ORDER BY name COLLATE NOCASE, id", 2, False),
    ("SELECT name, id FROM t ORDER BY name NULLS LAST", 1, False),
    ("SELECT name, id FROM t ORDER BY name, id DESC", 2, False),
    ("SELECT name || '.', id FROM t ORDER BY name || '.'", 1, False),
    ("SELECT name, id FROM t WHERE id = 7 ORDER BY name", 1, False),
    # Rows another term drops cost a random record read each: without a LIMIT SQLite sorts.
    ("SELECT name, id, other FROM t WHERE other = 'x' ORDER BY name", 1, False),
]


def test_order_by_tag_answers_as_sqlite(tables):
    fmt, made = tables
    for (dataset, tag), folder in made.items():
        for reading in ("Native", "Local"):
            conn = travo.connect(Database=str(folder), **keys(fmt, IndexOnReading=reading))
            cur = conn.cursor()
            model = model_of(cur)
            try:
                for q, width, delivered in QUERIES:
                    got = cur.execute(q).fetchall()
                    expected = model.execute(q).fetchall()
                    assert_same(got, expected, width, "LIMIT" in q,
                                f"{fmt} {dataset} tag={tag} {reading}: {q}")
                    plan = " ".join(r[-1] for r in cur.execute("EXPLAIN QUERY PLAN " + q))
                    sorted_by_sqlite = "TEMP B-TREE FOR ORDER BY" in plan
                    # The tag gives the order where it can; nothing else does.
                    tagged = tag is not None and reading == "Native"
                    # An equality term handed to the table leaves equal names only.
                    equal = "name = 'ann'" in q and (tag is not None or reading == "Local")
                    if "JOIN" not in q and "GROUP BY" not in q and "DISTINCT" not in q:
                        assert sorted_by_sqlite == (not (tagged and delivered) and not equal), \
                            (fmt, q, plan)
                    elif tagged:
                        assert not sorted_by_sqlite, (fmt, q, plan)
            finally:
                conn.close()


def test_rows_come_straight_from_the_tag(tables):
    # Rows of an ordered walk come from the same cursor step by step: a second cursor of the same
    # connection reads in between, and a prepared statement run again starts afresh.
    fmt, made = tables
    conn = travo.connect(Database=str(made[("mixed", "name")]), **keys(fmt))
    try:
        model = model_of(conn.cursor())
        q = "SELECT name, id FROM t ORDER BY name DESC"
        expected = model.execute(q).fetchall()
        a, b = conn.cursor(), conn.cursor()
        for _ in range(2):
            a.execute(q)
            got = []
            while (row := a.fetchone()) is not None:
                got.append(row)
                b.execute("SELECT name FROM t ORDER BY name LIMIT 2").fetchall()
            assert runs(got, 1) == runs(expected, 1)
    finally:
        conn.close()


def test_ordered_walk_follows_other_writers(tables):
    # Another connection appends, deletes and changes keys, and drops the tag, between two runs
    # of the same statement: each run answers as sqlite3 over the table as it then stands.
    fmt, made = tables
    folder = made[("control", "name")]
    reader = travo.connect(Database=str(folder), **keys(fmt))
    writer = travo.connect(Database=str(folder), **keys(fmt))
    q = "SELECT name, id FROM t ORDER BY name LIMIT 6"
    qd = "SELECT name, id FROM t ORDER BY name DESC LIMIT 6"
    try:
        cur, wcur = reader.cursor(), writer.cursor()
        steps = [
            lambda: None,
            lambda: wcur.executemany("INSERT INTO t VALUES (?, ?, 'z')",
                                     [(100, "aa"), (101, None), (102, "zzz"), (103, "ab\x01")]),
            lambda: wcur.execute("DELETE FROM t WHERE name = 'aa' OR name IS NULL"),
            lambda: wcur.execute("UPDATE t SET name = '!' || name WHERE id IN (0, 8, 102)"),
            lambda: wcur.execute("DROP INDEX name ON t"),
        ]
        for step in steps:
            step()
            writer.commit()
            model = model_of(cur)
            for sql in (q, qd):
                assert_same(cur.execute(sql).fetchall(), model.execute(sql).fetchall(), 1, True,
                            sql)
    finally:
        reader.close()
        writer.close()


# Statements that write the table while an ordered walk of it is open (a subquery's).
WRITES = [
    "UPDATE t SET other = (SELECT b.name FROM t b WHERE b.name > t.name ORDER BY b.name LIMIT 1)",
    "UPDATE t SET other = (SELECT b.name FROM t b WHERE b.id <> t.id ORDER BY b.name DESC "
    "LIMIT 1 OFFSET 2)",
    "UPDATE t SET name = name || '+' WHERE id = (SELECT b.id FROM t b ORDER BY b.name DESC "
    "LIMIT 1)",
    "DELETE FROM t WHERE id IN (SELECT id FROM t ORDER BY name LIMIT 4)",
    "INSERT INTO t SELECT id + 100, name, 'new' FROM t ORDER BY name DESC LIMIT 5",
]


def test_writes_beside_an_ordered_walk(tables):
    fmt, made = tables
    conn = travo.connect(Database=str(made[("plain", "name")]), **keys(fmt))
    try:
        # each statement is rolled back
        assert_writes_as_model(conn, model_of(conn.cursor()), WRITES,
                               "SELECT id, name, other FROM t ORDER BY id")
    finally:
        conn.close()
