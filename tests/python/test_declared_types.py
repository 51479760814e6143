"""Where SQLite stores a column's values itself (a materialized subquery or CTE, the automatic
index it builds over one, a temporary table or view, an UPDATE's new value) it applies the
column's declared affinity. Every field kind must then keep the value it reads as: a numeric
field with decimals reads 10.00 as the real 10.0, which must not turn into the integer 10 there.
The same SQL runs over a DBF table and over sqlite3 holding the rows travo reads back, its columns
declared as the Python types travo returns (float REAL, int and bool INTEGER, str TEXT; dates and
date-times are the ISO text that SQLite keeps under the NUMERIC affinity of DATE, which also
compares them with numbers as text against numbers): the answers are equal in every format, with
and without tags, Native and Local."""

import datetime

import pytest
import sqlite3

import travo
from sqlfolder import model_value

FORMATS = ["dBaseIII", "dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Codebase",
           "Clipper", "HiPerSix"]
TAGGED = {"dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Codebase"}

# (column, declaration, formats or None for all, model type, values of rows 1-8)
WHOLE_REALS = [10.0, 2.5, -3.0, 0.0, None, 10.0, 7.25, 100.0]
COLUMNS = [
    ("qty", "NUMERIC(8,2)", None, "REAL", WHOLE_REALS),
    ("n0", "NUMERIC(6,0)", None, "INTEGER", [10, 2, -3, 0, None, 10, 7, 100]),
    ("fl", "FLOAT(10,3)", TAGGED, "REAL", WHOLE_REALS),
    ("db", "DOUBLE", None, "REAL", WHOLE_REALS),
    ("y", "CURRENCY", {"VisualFoxPro"}, "REAL", WHOLE_REALS),
    ("i", "INTEGER", {"dBaseVII", "VisualFoxPro"}, "INTEGER", [10, 2, -3, 0, None, 10, 7, 100]),
    ("d", "DATE", None, "DATE",
     [datetime.date(2024, 1, 10), datetime.date(2024, 2, 29), None, datetime.date(1999, 12, 31),
      datetime.date(2024, 1, 10), None, datetime.date(2000, 1, 1), datetime.date(2024, 3, 1)]),
    ("ts", "DATETIME", {"VisualFoxPro"}, "DATETIME",
     [datetime.datetime(2024, 1, 10, 8, 0, 0), None, datetime.datetime(1999, 12, 31, 23, 59, 59),
      datetime.datetime(2024, 1, 10, 8, 0, 0), None, datetime.datetime(2000, 1, 1), None,
      datetime.datetime(2024, 3, 1, 12, 30)]),
    ("ts", "TIMESTAMP", {"dBaseVII"}, "DATETIME",
     [datetime.datetime(2024, 1, 10, 8, 0, 0), None, datetime.datetime(1999, 12, 31, 23, 59, 59),
      datetime.datetime(2024, 1, 10, 8, 0, 0), None, datetime.datetime(2000, 1, 1), None,
      datetime.datetime(2024, 3, 1, 12, 30)]),
    ("l", "LOGICAL", None, "INTEGER", [True, False, None, True, True, False, None, True]),
    ("c", "CHAR(8)", None, "TEXT", ["10", "10.0", "2.5", "ann", None, "10", "-3", "1e3"]),
]
# dBase IV and V key no double field in a tag.
UNTAGGED = {("dBaseIV", "db"), ("dBaseV", "db")}

# What a value turns into where its storage class shows.
SHOW = ("typeof({v}), {v} || '', {v} / 4, {v} % 3, printf('%s|%.2f', {v}, {v}), "
        "json_array({v}), {v} LIKE '10.0', {v} GLOB '10*', quote({v}), {v} = 10, {v} > 2")

# Each form: statements to run first (dropped again afterwards), then the query. {x} is the
# column, {v} the value shown.
FORMS = [
    ([], "SELECT id, " + SHOW.format(v="x") + " FROM (SELECT id, {x} AS x FROM t)"),
    ([], "WITH s AS (SELECT id, {x} AS x FROM t) SELECT a.id, " + SHOW.format(v="a.x") +
     " FROM s a JOIN s b ON a.x = b.x"),
    ([], "WITH s AS (SELECT id, {x} AS x FROM t) SELECT id, " + SHOW.format(v="x") +
     " FROM s WHERE x IN (SELECT x FROM s)"),
    ([], "WITH s AS MATERIALIZED (SELECT id, {x} AS x FROM t) SELECT id, " +
     SHOW.format(v="x") + " FROM s"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM (SELECT DISTINCT {x} AS x FROM t) s JOIN t u ON u.{x} = s.x"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM (SELECT id, {x} AS x FROM t GROUP BY id) s JOIN t u ON u.id = s.id"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM (SELECT id, {x} AS x FROM t LIMIT 100) s JOIN t u ON u.id = s.id"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM t u LEFT JOIN (SELECT DISTINCT id, {x} AS x FROM t) s ON s.id = u.id"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM t u CROSS JOIN (SELECT DISTINCT {x} AS x FROM t) s WHERE u.id < 3"),
    ([], "SELECT u.id, " + SHOW.format(v="s.x") +
     " FROM (SELECT id, {x} AS x FROM t UNION SELECT id, {x} FROM t) s JOIN t u ON u.id = s.id"),
    (["CREATE TEMP VIEW tv AS SELECT DISTINCT id, {x} AS x FROM t"],
     "SELECT u.id, " + SHOW.format(v="tv.x") + " FROM tv JOIN t u ON u.id = tv.id"),
    (["CREATE TEMP TABLE tx AS SELECT id, {x} AS x FROM t"],
     "SELECT id, " + SHOW.format(v="x") + " FROM tx"),
    (["CREATE TEMP TABLE tx(id, x)", "INSERT INTO tx(id, x) SELECT s.id, s.x FROM "
      "(SELECT DISTINCT id, {x} AS x FROM t) s JOIN t u USING (id)"],
     "SELECT id, " + SHOW.format(v="x") + " FROM tx"),
    (["CREATE TEMP TABLE tx(id, x)", "INSERT INTO tx(id) SELECT id FROM t",
      "UPDATE tx SET x = (SELECT s.x FROM (SELECT DISTINCT id, {x} AS x FROM t) s "
      "WHERE s.id = tx.id)"],
     "SELECT id, " + SHOW.format(v="x") + " FROM tx"),
    (["CREATE TEMP TABLE tx(id, x)", "INSERT INTO tx(id) SELECT id FROM t",
      "UPDATE tx SET x = s.x FROM (SELECT DISTINCT id, {x} AS x FROM t) s WHERE s.id = tx.id"],
     "SELECT id, " + SHOW.format(v="x") + " FROM tx"),
    # A constant the WHERE clause fixes stands for the column elsewhere in the clause.
    ([], "SELECT id, " + SHOW.format(v="{x}") + " FROM t WHERE {x} = 10 AND {x} || '' <> ''"),
]


def columns_of(fmt):
    return [(name, decl, model) for name, decl, formats, model, _ in COLUMNS
            if formats is None or fmt in formats]


def rows_of(fmt):
    picked = [values for _, _, formats, _, values in COLUMNS if formats is None or fmt in formats]
    return [(n + 1, *(v[n] for v in picked)) for n in range(len(WHOLE_REALS))]


@pytest.fixture(scope="module", params=FORMATS)
def folder(request, tmp_path_factory):
    """The table in two folders: one without tags, one with a tag on every column a tag keys."""
    fmt = request.param
    made = {}
    for tagged in (False, True):
        if tagged and fmt not in TAGGED:
            continue
        path = tmp_path_factory.mktemp(f"{fmt}_{tagged}")
        conn = travo.connect(Database=str(path), DBFFormat=fmt)
        cur = conn.cursor()
        decls = ", ".join(f"{n} {d}" for n, d, _ in columns_of(fmt))
        cur.execute(f"CREATE TABLE t (id NUMERIC(4,0), {decls})")
        if tagged:
            for name in ["id"] + [n for n, d, _ in columns_of(fmt)
                                  if d != "LOGICAL" and (fmt, n) not in UNTAGGED]:
                cur.execute(f"CREATE INDEX {name} ON t ({name})")
        rows = rows_of(fmt)
        cur.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(rows[0]))})", rows)
        conn.close()
        made[tagged] = path
    return fmt, made


def answers(cur, run, prepare, query):
    made = []
    try:
        for sql in prepare:
            run(cur, sql)
            if sql.startswith("CREATE TEMP "):
                made.append("DROP " + sql.split()[2] + " temp." + sql.split()[3].split("(")[0])
        return sorted(repr(tuple(model_value(v) for v in r)) for r in run(cur, query))
    finally:
        for sql in made:
            run(cur, sql)


def travo_run(cur, sql):
    cur.execute(sql)
    return cur.fetchall() if cur.description else []


def model_run(cur, sql):
    return cur.execute(sql).fetchall()


@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_values_stored_by_sqlite_keep_their_kind(folder, reading):
    fmt, paths = folder
    for tagged, path in paths.items():
        conn = travo.connect(Database=str(path), DBFFormat=fmt, IndexOnReading=reading)
        cur = conn.cursor()
        read = travo_run(cur, "SELECT * FROM t ORDER BY id")
        model = sqlite3.connect(":memory:")
        decls = ", ".join(f"{n} {m}" for n, _, m in columns_of(fmt))
        model.execute(f"CREATE TABLE t (id INTEGER, {decls})")
        model.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(read[0]))})",
                          [tuple(model_value(v) for v in r) for r in read])
        mcur = model.cursor()
        for name, _, _ in columns_of(fmt):
            for prepare, query in FORMS:
                steps = [s.format(x=name) for s in prepare]
                sql = query.format(x=name)
                assert answers(cur, travo_run, steps, sql) == \
                    answers(mcur, model_run, steps, sql), (fmt, tagged, reading, steps, sql)
        conn.close()
        model.close()
