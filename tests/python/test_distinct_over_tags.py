"""DISTINCT, count(DISTINCT ...), GROUP BY and a subquery's DISTINCT over fields that index tags
name answer as sqlite3 does over the rows travo reads back. A tag orders and finds records; it
does not make its field a key no two rows share: a plain tag holds duplicates, and a file another
program wrote may repeat even the key of a candidate tag. Over every field kind a tag takes in
Visual FoxPro (with and without a null flag), dBase IV and VII (.mdx) and FoxPro 2 (.cdx), with
one tag, two and many, beside the unique tags of PRIMARY KEY and UNIQUE, Native and Local
IndexOnReading, and over the tables of files: a real one and candidate and UNIQUE tags laid out
byte by byte."""

import datetime
import random
import sqlite3

import pytest

import travo
from dbfbytes import IndexTag, Layout, build_cdx, build_table, char, number
from sqlfolder import copy_fixture, model_value

# Value pools with repeats; a field with a null flag also takes NULL.
POOLS = {
    "CHAR(3)": ["a", "b", "a", "", "cc"],
    "VARCHAR(4)": ["x", "yy", "x", ""],
    "INTEGER": [5, -1, 5, 0],
    "CURRENCY": [1.5, -2.0, 1.5, 0.0],
    "DOUBLE": [0.5, 2.25, 0.5, -1.0],
    "NUMERIC(6,2)": [1.25, 3.0, 1.25, -0.5],
    "NUMERIC(5,0)": [7, 8, 7, -3],
    "FLOAT(8,2)": [1.5, 2.5, 1.5, 0.0],
    "DATE": ["2024-01-05", "2023-12-31", "2024-01-05"],
    "DATETIME": ["2024-01-05 10:00:00", "2023-12-31 23:59:59", "2024-01-05 10:00:00"],
    "TIMESTAMP": ["2024-01-05 10:00:00", "2023-12-31 23:59:59", "2024-01-05 10:00:00"],
}

# Per format the field kinds a tag takes (a logical field takes none, nor dBase IV's double).
KINDS = {
    "VisualFoxPro": ["CHAR(3)", "VARCHAR(4)", "INTEGER", "CURRENCY", "DOUBLE", "NUMERIC(6,2)",
                     "NUMERIC(5,0)", "FLOAT(8,2)", "DATE", "DATETIME"],
    "dBaseIV": ["CHAR(3)", "NUMERIC(6,2)", "NUMERIC(5,0)", "FLOAT(8,2)", "DATE"],
    "dBaseVII": ["CHAR(3)", "NUMERIC(6,2)", "NUMERIC(5,0)", "FLOAT(8,2)", "DATE", "DOUBLE",
                 "INTEGER", "TIMESTAMP"],
    "FoxPro2": ["CHAR(3)", "NUMERIC(6,2)", "NUMERIC(5,0)", "FLOAT(8,2)", "DATE"],
}


def columns(fmt):
    """(name, declaration, pool): each kind NOT NULL (n0, n1, ...) and without (z0, z1, ...),
    which in Visual FoxPro is a field with a null flag."""
    out = []
    for j, kind in enumerate(KINDS[fmt]):
        out.append((f"n{j}", f"{kind} NOT NULL", POOLS[kind]))
        out.append((f"z{j}", kind, POOLS[kind] + [None]))
    return out


def rows(cols, rng, key_columns=0):
    # Every row twice or more: DISTINCT over all the columns has something to drop too.
    base = [[rng.choice(pool) for _, _, pool in cols] for _ in range(10)]
    out = base + base[:6] + [base[2]]
    return [[n + 1, f"u{n}"][:key_columns] + r for n, r in enumerate(out)]


def tag_sets(cols):
    names = [name for name, _, _ in cols]
    required = [n for n in names if n.startswith("n")]
    nullable = [n for n in names if n.startswith("z")]
    return [[]] + [[n] for n in names] + [required[:2], required, nullable]


def queries(tagged):
    for x in tagged:
        yield f"SELECT DISTINCT {x} FROM t"
        yield f"SELECT count(DISTINCT {x}) FROM t"
        yield f"SELECT {x} FROM t GROUP BY {x}"
        yield f"SELECT {x}, count(*) FROM t GROUP BY {x}"
    if len(tagged) > 1:
        for group in (tagged[:2], tagged):
            cols = ", ".join(group)
            yield f"SELECT DISTINCT {cols} FROM t"
            yield f"SELECT count(*) FROM (SELECT DISTINCT {cols} FROM t)"
            yield f"SELECT {cols} FROM t GROUP BY {cols}"


def sql_type(values):
    """The model column's type, after the Python type of the values travo returned."""
    for v in values:
        if v is None:
            continue
        if isinstance(v, (bool, int)):
            return "INTEGER"
        if isinstance(v, (str, datetime.date)):
            return "TEXT"
        return "REAL"
    return ""


def model_of(cur, tables):
    """An in-memory sqlite3 database holding, per table, the rows travo reads back."""
    model = sqlite3.connect(":memory:")
    for table in tables:
        cur.execute(f"SELECT * FROM {table}")
        names = [d[0] for d in cur.description]
        back = [tuple(model_value(v) for v in r) for r in cur.fetchall()]
        decls = ", ".join(f'"{n}" {sql_type([r[i] for r in back])}' for i, n in enumerate(names))
        model.execute(f'CREATE TABLE "{table}" ({decls})')
        marks = ", ".join("?" * len(names))
        model.executemany(f'INSERT INTO "{table}" VALUES ({marks})', back)
    return model


def differences(cur, model, table, sqls):
    wrong = []
    for sql in sqls:
        sql = sql.replace(" FROM t", f" FROM {table}")
        got = sorted((tuple(model_value(v) for v in r) for r in cur.execute(sql).fetchall()),
                     key=repr)
        expected = sorted(model.execute(sql).fetchall(), key=repr)
        if got != expected:
            wrong.append((sql, got, expected))
    return wrong


@pytest.fixture(scope="module", params=list(KINDS))
def folder(request, tmp_path_factory):
    """Per format: a table per set of tags (t0 without one, t1, ...) over the same rows, and a
    table keyed by a PRIMARY KEY and a UNIQUE column beside plain tags on two more."""
    fmt = request.param
    path = tmp_path_factory.mktemp(f"distinct_{fmt}")
    cols = columns(fmt)
    conn = travo.connect(Database=str(path), DBFFormat=fmt)
    cur = conn.cursor()
    decls = ", ".join(f"{name} {decl}" for name, decl, _ in cols)
    data = rows(cols, random.Random(fmt))
    marks = ", ".join("?" * len(cols))
    cases = []
    for n, tagged in enumerate(tag_sets(cols)):
        cur.execute(f"CREATE TABLE t{n} ({decls})")
        for name in tagged:
            cur.execute(f"CREATE INDEX {name} ON t{n} ({name})")
        cur.executemany(f"INSERT INTO t{n} VALUES ({marks})", data)
        cases.append((f"t{n}", list(queries(tagged))))
    keyed = [("id", "NUMERIC(5,0) PRIMARY KEY", None), ("u", "CHAR(4) UNIQUE", None)]
    cur.execute("CREATE TABLE keyed (" + ", ".join(
        f"{name} {decl}" for name, decl, _ in keyed + cols) + ")")
    for name, _, _ in cols[:2]:
        cur.execute(f"CREATE INDEX {name} ON keyed ({name})")
    cur.executemany(f"INSERT INTO keyed VALUES (?, ?, {marks})",
                    rows(cols, random.Random(fmt), key_columns=2))
    plain = [name for name, _, _ in cols[:2]]
    cases.append(("keyed", list(queries(plain)) + list(queries(["id"] + plain)) +
                  list(queries(["u", "id"]))))
    conn.commit()
    model = model_of(cur, [table for table, _ in cases])
    conn.close()
    return fmt, path, model, cases


@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_distinct_and_group_by_over_tagged_fields_answer_as_sqlite(folder, reading):
    fmt, path, model, cases = folder
    conn = travo.connect(Database=str(path), DBFFormat=fmt, IndexOnReading=reading)
    try:
        cur = conn.cursor()
        wrong = []
        for table, sqls in cases:
            wrong += differences(cur, model, table, sqls)
        assert wrong == []
    finally:
        conn.close()


def test_a_tag_changes_nothing_the_description_tells(folder):
    fmt, path, _, cases = folder
    conn = travo.connect(Database=str(path), DBFFormat=fmt)
    try:
        cur = conn.cursor()
        names = ", ".join(name for name, _, _ in columns(fmt))
        described = {}
        for table, _ in cases:
            cur.execute(f"SELECT {names} FROM {table}")
            described[table] = [tuple(d) for d in cur.description]
        assert {t: d for t, d in described.items() if d != described["t0"]} == {}
    finally:
        conn.close()


# Tables another program wrote: a Visual FoxPro table (no null flags: its character fields are
# never NULL) whose candidate tag holds the same key twice, and one whose UNIQUE tag keeps the
# first record of each key.
OTHER_ROWS = [("a", "p"), ("a", "p"), ("b", "q"), ("a", "q"), ("b", "q"), ("c", "p")]


@pytest.mark.parametrize("options", [0x64, 0x61], ids=["candidate", "unique"])
@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_a_unique_tag_another_program_wrote_over_repeated_keys(tmp_path, options, reading):
    layout = Layout(0x30, table_flags=0x01, backlink=263)
    fields = [("C", "C", 1, 0), ("D", "C", 1, 0), ("Q", "N", 3, 0)]
    records = [[char(c, 1), char(d, 1), number(n, 3, 0)] for n, (c, d) in enumerate(OTHER_ROWS)]
    (tmp_path / "other.dbf").write_bytes(build_table(layout, fields, records))
    keys = sorted((c.encode(), n + 1) for n, (c, _) in enumerate(OTHER_ROWS))
    if options & 0x01:  # a UNIQUE tag keeps the first record of each key
        keys = [k for n, k in enumerate(keys) if n == 0 or keys[n - 1][0] != k[0]]
    first = sorted((d.encode(), n + 1) for n, (_, d) in enumerate(OTHER_ROWS))
    (tmp_path / "other.cdx").write_bytes(build_cdx([IndexTag("C", "C", 1, keys, options=options),
                                                    IndexTag("D", "D", 1, first)]))
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro",
                         IndexOnReading=reading)
    try:
        cur = conn.cursor()
        model = model_of(cur, ["other"])
        sqls = list(queries(["c", "d"])) + list(queries(["d", "c", "q"]))
        assert differences(cur, model, "other", sqls) == []
        assert cur.execute("SELECT DISTINCT c FROM other ORDER BY 1").fetchall() == [
            ("a",), ("b",), ("c",)]
    finally:
        conn.close()


@pytest.mark.parametrize("reading", ["Native", "Local"])
def test_distinct_over_the_tagged_fields_of_a_real_table(tmp_path, reading):
    copy_fixture(tmp_path, "php-xbase/foxpro/issue115.dbf")  # with its .cdx
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro",
                         IndexOnReading=reading)
    try:
        cur = conn.cursor()
        model = model_of(cur, ["issue115"])
        sqls = list(queries(["cod", "denumire"]))
        assert differences(cur, model, "issue115", sqls) == []
        assert len(cur.execute("SELECT DISTINCT cod, denumire FROM issue115").fetchall()) == 5
    finally:
        conn.close()


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "FoxPro2", "dBaseIV"])
def test_create_table_as_select_copies_repeated_values_of_a_tagged_field(tmp_path, fmt):
    conn = travo.connect(Database=str(tmp_path), DBFFormat=fmt)
    try:
        cur = conn.cursor()
        cur.execute("CREATE TABLE src (c CHAR(3) NOT NULL, k NUMERIC(4,0) NOT NULL)")
        cur.execute("CREATE INDEX c ON src (c)")
        cur.execute("CREATE INDEX k ON src (k)")
        data = [("a", 1), ("a", 1), ("b", 2), ("a", 3)]
        cur.executemany("INSERT INTO src VALUES (?, ?)", data)
        cur.execute("CREATE TABLE copy AS SELECT c, k FROM src")
        assert sorted(cur.execute("SELECT c, k FROM copy").fetchall()) == sorted(data)
        # The copy takes a row the source's tags would take.
        cur.execute("INSERT INTO copy VALUES ('a', 1)")
        assert cur.execute("SELECT count(*) FROM copy WHERE c = 'a'").fetchone() == (4,)
    finally:
        conn.close()
