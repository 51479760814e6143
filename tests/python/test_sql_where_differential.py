"""The same SQL over a DBF table and over sqlite3 holding the rows travo reads back: equal answers
with and without a tag on the compared field, whatever IndexOnReading says. Blank fields read as
NULL (so IS NULL must see them), whole numbers stay exact, and a WHERE term the table answers
itself compares as SQLite compares."""

import datetime
import sqlite3

import pytest

import travo
from sqlfolder import model_value

FORMATS = {
    "FoxPro2": "id NUMERIC(6,0), big NUMERIC(18,0), qty NUMERIC(5,0), dt DATE, paid LOGICAL, "
               "name CHAR(10)",
    "dBaseIV": "id NUMERIC(6,0), big NUMERIC(18,0), qty NUMERIC(5,0), dt DATE, paid LOGICAL, "
               "name CHAR(10)",
    "VisualFoxPro": "id NUMERIC(6,0), big NUMERIC(18,0), qty NUMERIC(5,0), dt DATE, "
                    "paid LOGICAL, name CHAR(10), ts DATETIME, y CURRENCY",
}
# The columns as travo declares them to SQLite: the same affinities in the model.
MODEL = ("id INTEGER, big BIGINT, qty INTEGER, dt DATE, paid BOOLEAN, name CHAR(10), "
         "ts DATETIME, y MONEY REAL")

NULL_QUERIES = [
    "SELECT count(*) FROM t WHERE dt IS NULL",
    "SELECT count(*) FROM t WHERE dt IS NOT NULL",
    "SELECT count(*) FROM t WHERE qty IS NULL",
    "SELECT count(*) FROM t WHERE paid IS NULL",
    "SELECT sum(qty IS NULL), sum(paid IS NOT NULL) FROM t",
    "SELECT id FROM t WHERE CASE WHEN qty IS NULL THEN 1 ELSE 0 END = 1 ORDER BY id",
    "SELECT count(*) FROM t WHERE name IS NULL",
    "SELECT big FROM t WHERE id = 0",
    "SELECT count(*) FROM t WHERE id >= 10 AND id < 20",
    "SELECT count(*) FROM t WHERE dt = '2024-01-05'",
    "SELECT count(*) FROM t WHERE name = 'n7'",
]
# Terms the table may answer itself: compared as SQLite compares them.
TERM_QUERIES = [
    "SELECT count(*) FROM t WHERE big = 123456789012345678",
    "SELECT count(*) FROM t WHERE big > 123456789012345677",
    "SELECT count(*) FROM t WHERE dt LIKE '2024-01%'",
    "SELECT count(*) FROM t WHERE dt >= '2024-02'",
    "SELECT count(*) FROM t WHERE dt < '2024-02'",
    "SELECT count(*) FROM t WHERE dt = 45292",
    "SELECT count(*) FROM t WHERE dt > 45292",
    "SELECT count(*) FROM t WHERE dt = '2024-01-05'",
    "SELECT count(*) FROM t WHERE dt >= '2024-01-05' AND dt < '2024-02-10'",
    "SELECT count(*) FROM t WHERE dt = '2024-1-5'",
    "SELECT count(*) FROM t WHERE paid = 'true'",
    "SELECT count(*) FROM t WHERE paid = 2",
    "SELECT count(*) FROM t WHERE paid = 1",
    "SELECT count(*) FROM t WHERE paid = 0",
    "SELECT count(*) FROM t WHERE id >= 10 AND id < 20",
    "SELECT count(*) FROM t WHERE id = '5'",
    "SELECT count(*) FROM t WHERE id > 'x'",
    "SELECT count(*) FROM t WHERE name = 'n7'",
]
# Values bound as parameters: unknown when the plan is made.
PARAM_QUERIES = [
    ("SELECT count(*) FROM t WHERE dt >= ?", ("2024-02",)),
    ("SELECT count(*) FROM t WHERE dt >= ?", ("2024-02-01",)),
    ("SELECT count(*) FROM t WHERE dt < ? AND id > ?", ("2024-02-01", 3)),
    ("SELECT count(*) FROM t WHERE paid = ?", (2,)),
    ("SELECT count(*) FROM t WHERE paid = ?", (1,)),
    ("SELECT count(*) FROM t WHERE id = ?", (5,)),
    ("SELECT count(*) FROM t WHERE id = ?", ("5",)),
    ("SELECT count(*) FROM t WHERE big >= ?", (123456789012345678,)),
    ("SELECT count(*) FROM t WHERE qty > ?", (10.5,)),
]
# rowid is the record number: terms on it answer as SQLite's own rowid does, whatever the value.
ROWID_VALUES = [0, 1, 90, 91, -1, 2**63 - 1, -2**63, "3", " 3", "3.0", "x", 3.0, 3.5, None,
                b"3", 1e300, -1e300, float("inf")]
ROWID_QUERIES = [
    ("SELECT rowid, id FROM t WHERE rowid = ?", (v,)) for v in ROWID_VALUES
] + [
    ("SELECT rowid, id FROM t WHERE rowid > ? AND rowid <= ?", (5, 9)),
    ("SELECT rowid, id FROM t WHERE rowid >= ? AND rowid < ?", (87.5, 1e300)),
    ("SELECT count(*) FROM t WHERE rowid < ?", ("x",)),
    ("SELECT count(*) FROM t WHERE rowid > ?", ("85",)),
] + [(q,) for q in [
    "SELECT rowid, id FROM t WHERE rowid = 3.0",
    "SELECT rowid, id FROM t WHERE rowid = '3'",
    "SELECT rowid, id FROM t WHERE rowid = 3.5",
    "SELECT rowid, id FROM t WHERE rowid = NULL",
    "SELECT rowid FROM t WHERE rowid > 85",
    "SELECT rowid FROM t WHERE rowid >= 85 AND rowid < 88",
    "SELECT rowid FROM t WHERE rowid > 5 AND rowid <= 5",
    "SELECT rowid FROM t WHERE rowid BETWEEN 10 AND 9",
    "SELECT rowid FROM t WHERE rowid > 87.5",
    "SELECT rowid FROM t WHERE rowid < 2.5",
    "SELECT rowid FROM t WHERE rowid <= -1",
    "SELECT rowid FROM t WHERE rowid >= 9223372036854775807",
    "SELECT rowid FROM t WHERE rowid > 9223372036854775807",
    "SELECT rowid FROM t WHERE rowid < -9223372036854775808",
    "SELECT rowid FROM t WHERE rowid > -1e300 AND rowid < 3",
    "SELECT rowid FROM t WHERE rowid < 1e300 AND rowid > 88",
    "SELECT rowid FROM t WHERE rowid > 80 ORDER BY rowid DESC",
    "SELECT rowid FROM t WHERE rowid IN (1, 5, 90, 91, 5, NULL, '7', 8.0, 8.5) ORDER BY 1",
    "SELECT rowid, id FROM t WHERE rowid > 40 AND id < 45",
    "SELECT rowid, id FROM t WHERE rowid BETWEEN 10 AND 30 AND dt >= '2024-01-15'",
    "SELECT rowid FROM t WHERE rowid = 5 AND id = 4",
    "SELECT rowid FROM t WHERE rowid = 5 AND id = 5",
    "SELECT rowid, big FROM t WHERE rowid < 20 AND big > 5000 AND name IS NOT NULL",
    "SELECT rowid FROM t WHERE rowid >= 60 AND big = 70000",
    "SELECT a.rowid, b.rowid, b.id FROM t a JOIN t b ON b.rowid = a.id WHERE a.rowid < 20 "
    "ORDER BY 1",
    "SELECT a.id FROM t a WHERE a.rowid IN (SELECT b.rowid + 1 FROM t b WHERE b.id < 4) ORDER BY 1",
]]
VFP_TERM_QUERIES = [
    "SELECT count(*) FROM t WHERE ts >= '2020-01-01T00:00:00'",
    "SELECT count(*) FROM t WHERE ts >= '2020-01-05 00:00:00'",
    "SELECT count(*) FROM t WHERE y > -1e15",
    "SELECT count(*) FROM t WHERE y < 1e15",
    "SELECT count(*) FROM t WHERE y > 0",
]


def rows(vfp):
    out = []
    for i in range(90):
        day = datetime.date(2024, 1, 1) + datetime.timedelta(days=i)
        row = [i, 123456789012345678 if i == 0 else i * 1000, None if i % 9 == 4 else i % 50,
               None if i % 10 == 3 else day, None if i % 7 == 0 else i % 3 == 0,
               None if i % 11 == 5 else f"n{i}"]
        if vfp:
            row += [datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=7 * i),
                    (i * 1000 - 45000) / 4]
        out.append(tuple(row))
    return out


@pytest.fixture(scope="module", params=list(FORMATS))
def tables(request, tmp_path_factory):
    fmt = request.param
    vfp = fmt == "VisualFoxPro"
    made = {}
    for tag in (None, "dt", "id", "big", "ts", "y"):
        if not vfp and tag in ("ts", "y"):
            continue
        folder = tmp_path_factory.mktemp(f"{fmt}_{tag}")
        conn = travo.connect(Database=str(folder), DBFFormat=fmt)
        cur = conn.cursor()
        cur.execute(f"CREATE TABLE t ({FORMATS[fmt]})")
        if tag:
            cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
        data = rows(vfp)
        marks = ", ".join("?" * len(data[0]))
        cur.executemany(f"INSERT INTO t VALUES ({marks})", data)
        conn.close()
        made[tag] = folder
    return fmt, made


def assert_answers_match_sqlite(tables, queries):
    fmt, made = tables
    model = sqlite3.connect(":memory:")
    expected = None
    for tag, folder in made.items():
        for reading in ("Native", "Local"):
            conn = travo.connect(Database=str(folder), DBFFormat=fmt, IndexOnReading=reading)
            cur = conn.cursor()
            if expected is None:
                cur.execute("SELECT * FROM t")
                back = cur.fetchall()
                width = len(back[0])
                model.execute(f"CREATE TABLE t ({', '.join(MODEL.split(', ')[:width])})")
                model.executemany(f"INSERT INTO t VALUES ({', '.join('?' * width)})",
                                  [tuple(model_value(v) for v in r) for r in back])
                expected = {q: model.execute(*q).fetchall() for q in queries}
            got = {}
            for q in queries:
                cur.execute(*q)
                got[q] = cur.fetchall()
            conn.close()
            wrong = {q: (got[q], expected[q]) for q in queries
                     if got[q] != expected[q] or
                     [type(v) for r in got[q] for v in r] !=
                     [type(v) for r in expected[q] for v in r]}
            assert not wrong, f"tag {tag}, IndexOnReading={reading}: {wrong}"


def test_null_and_exact_answers_match_sqlite(tables):
    assert_answers_match_sqlite(tables, [(q,) for q in NULL_QUERIES])


def test_taken_terms_answer_as_sqlite(tables):
    fmt = tables[0]
    queries = TERM_QUERIES + (VFP_TERM_QUERIES if fmt == "VisualFoxPro" else [])
    assert_answers_match_sqlite(tables, [(q,) for q in queries] + PARAM_QUERIES)


def test_rowid_terms_answer_as_sqlite(tables):
    assert_answers_match_sqlite(tables, ROWID_QUERIES)


# Deleted records keep their numbers (gaps, as deleted rows leave in SQLite), and records added
# by the open transaction are found by number before it commits.
ROWID_WRITE_QUERIES = [
    ("SELECT rowid, id, name FROM t WHERE rowid = ?", (v,)) for v in (2, 3, 12, 13, 14, 15)
] + [(q,) for q in [
    "SELECT rowid, id FROM t WHERE rowid BETWEEN 2 AND 13 ORDER BY rowid DESC",
    "SELECT rowid, id FROM t WHERE rowid > 10",
    "SELECT rowid FROM t WHERE rowid IN (3, 4, 13, 20) ORDER BY 1",
    "SELECT rowid, name FROM t WHERE rowid >= 11 AND id >= 0",
]]


@pytest.mark.parametrize("tag", [None, "id"])
@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_rowid_terms_skip_deleted_and_see_new_records(tmp_path, tag, reading):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro",
                         IndexOnReading=reading)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(6,0), name CHAR(10))")
    if tag:
        cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"n{i}") for i in range(12)])
    conn.commit()
    cur.execute("DELETE FROM t WHERE rowid = 3")
    cur.execute("DELETE FROM t WHERE rowid = ?", (12,))
    cur.execute("SELECT rowid FROM t WHERE rowid = 4")  # a plan made before the inserts
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"n{i}") for i in (12, 13)])
    cur.execute("UPDATE t SET name = 'changed' WHERE rowid = 13")
    model = sqlite3.connect(":memory:")
    model.execute("CREATE TABLE t (id INTEGER, name CHAR(10))")
    model.executemany("INSERT INTO t (rowid, id, name) VALUES (?, ?, ?)",
                      cur.execute("SELECT rowid, id, name FROM t").fetchall())
    try:
        for q in ROWID_WRITE_QUERIES:
            got = [[(type(v), v) for v in r] for r in cur.execute(*q).fetchall()]
            assert got == [[(type(v), v) for v in r] for r in model.execute(*q).fetchall()], q
    finally:
        conn.rollback()
        conn.close()


NOT_NULL = "id NUMERIC(6,0) NOT NULL, qty NUMERIC(5,0) NOT NULL, dt DATE NOT NULL, " \
           "paid LOGICAL NOT NULL"


# Visual FoxPro fields without the null flag read as NULL blank all the same.
@pytest.mark.parametrize("fmt, columns", [(f, c) for f, c in FORMATS.items()] +
                         [("VisualFoxPro", NOT_NULL)])
def test_columns_that_read_null_are_nullable(tmp_path, fmt, columns):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({columns})")
    cur.execute("INSERT INTO t (id) VALUES (1)")
    cur.execute("SELECT qty, dt, paid FROM t")
    assert cur.fetchall() == [(None, None, None)]
    assert [d[6] for d in cur.description] == [True, True, True]
    conn.close()
