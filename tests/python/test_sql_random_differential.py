"""Seeded random SQL over tables of every format travo writes, each without a tag and with tags
on several columns, text in UTF-8 or in a single-byte code page, opened with IndexOnReading
Native and Local, against Python's sqlite3 over the rows travo reads back: the answers must be
equal, values and Python types, in order where ORDER BY fixes it.

TRAVO_SQL_SEED picks the rows and the queries (the failing SQL and the seed are in the assertion
message), TRAVO_SQL_QUERIES how many per format. Queries found wrong once are kept in
FIXED_CASES."""

import datetime
import math
import os
import random
import re
import sqlite3

import pytest

import travo
from sqlfolder import model_value

SEED = os.environ.get("TRAVO_SQL_SEED", "20261213")
QUERIES = int(os.environ.get("TRAVO_SQL_QUERIES", "360"))

# (name, declaration, kind): the kind picks values, literals and the expressions used on it.
BASE = [("id", "NUMERIC(6,0)", "int"), ("name", "CHAR(10)", "text"), ("city", "CHAR(12)", "utext"),
        ("qty", "NUMERIC(8,2)", "num"), ("big", "NUMERIC(18,0)", "big"), ("dt", "DATE", "date"),
        ("ok", "LOGICAL", "bool"), ("note", "MEMO", "memo")]
EXTRA = {
    "dBaseV": [("fl", "FLOAT(10,3)", "num"), ("db", "DOUBLE", "real")],
    "dBaseVII": [("fl", "FLOAT(10,3)", "num"), ("db", "DOUBLE", "real"), ("i4", "INTEGER", "int"),
                 ("ts", "TIMESTAMP", "ts"), ("ai", "AUTOINC", "auto")],
    "VisualFoxPro": [("fl", "FLOAT(10,3)", "num"), ("db", "BINARY", "real"),
                     ("i4", "INTEGER NULL", "int"), ("ts", "DATETIME NULL", "ts"),
                     ("y", "CURRENCY", "money"), ("vc", "VARCHAR(10) NULL", "text"),
                     ("nn", "NUMERIC(6,0) NULL", "int"), ("ai", "AUTOINC", "auto")],
}
FORMATS = ["dBaseIII", "dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Clipper",
           "Codebase", "HiPerSix"]
# Formats whose CREATE INDEX adds a tag to a production index (over one field: CREATE INDEX
# makes no expression tags).
TAGGED = {"dBaseIV", "dBaseV", "dBaseVII", "FoxPro2", "VisualFoxPro", "Codebase"}
TAG_KINDS = {"int", "text", "utext", "num", "big", "date", "real", "ts", "money"}
# dBase V keys no O (double) field in an MDX tag: CREATE INDEX refuses it.
UNTAGGED = {"dBaseV": {"db"}}

# Tables whose text is kept in a single-byte code page (the others hold UTF-8): a text tag's keys
# are then in the code page's byte order, which is not the order of the characters.
CODE_PAGES = {"dBaseIV": "WesternEuropeanDOS", "FoxPro2": "WesternEuropeanDOS",
              "Codebase": "WesternEuropeanDOS", "Clipper": "WesternEuropeanDOS",
              "dBaseVII": "WindowsANSILatin1", "VisualFoxPro": "WindowsANSILatin1"}


def keys(fmt):
    if fmt in CODE_PAGES:
        return {"DBFFormat": fmt, "CodePage": CODE_PAGES[fmt], "UseFileCodepage": True}
    return {"DBFFormat": fmt}


SECOND = [("id", "NUMERIC(6,0)", "int"), ("label", "CHAR(8)", "text"), ("dt", "DATE", "date"),
          ("amount", "NUMERIC(8,2)", "num")]

POOLS = {
    "int": [0, 1, 2, 3, 5, 7, 7, 10, 12, -1, -40, 99999, 999999, -99999, None],
    "text": ["ann", "bob", "Bob", "cy", "dee", "ann", "al%x", "a_b", "zed", "10", "", None,
             " ann", "abcdefghij", "2024-01-05"],
    "utext": ["Zürich", "Genève", "Malmö", "Köln", "Paris", "Ærø", "", None],
    "num": [0.0, -1.5, 2.25, 10.0, 99999.99, -0.01, 3.5, 2.25, None],
    "big": [0, 7, 2 ** 53, 2 ** 53 + 1, 2 ** 59 + 3, 123456789012345678, -(2 ** 53) - 1,
            999999999999999999, -99999999999999999, None],
    "real": [0.1, -3.75, 1e10, 2.0, 1 / 3, 0.0, None],
    "date": [datetime.date(2024, 1, 5), datetime.date(2024, 1, 31), datetime.date(2024, 2, 1),
             datetime.date(2024, 2, 29), datetime.date(1999, 12, 31), datetime.date(2000, 1, 1),
             datetime.date(2024, 1, 5), datetime.date(1899, 12, 30), datetime.date(9999, 12, 31),
             datetime.date(1582, 10, 15), None],
    "bool": [True, False, True, None],
    "memo": ["first note", "", "Ünïcode memo", "x" * 300, "10", None, "trailing  ", "2.5"],
    "ts": [datetime.datetime(2024, 1, 5, 0, 0, 0), datetime.datetime(2024, 1, 5, 13, 45, 10),
           datetime.datetime(2023, 12, 31, 23, 59, 59), datetime.datetime(2000, 2, 29, 6, 0, 0),
           datetime.datetime(2024, 1, 5, 13, 45, 10, 250000), None],
    "money": [-12.5, 0.0, 1234.5678, 99.99, None],
}
ROWS = 36


def columns(fmt):
    return BASE + EXTRA.get(fmt, [])


def make_rows(cols, seed, count):
    rng = random.Random(seed)
    data = []
    for r in range(count):
        row = []
        for name, decl, kind in cols:
            if kind == "auto":
                continue
            if name == "id" and r < 24:
                row.append(r)  # mostly distinct keys, a few repeats below
            elif r < len(POOLS[kind]):
                row.append(POOLS[kind][r])  # every value once, then any
            else:
                row.append(rng.choice(POOLS[kind]))
        data.append(tuple(row))
    return data


def fill(folder, fmt, tags):
    conn = travo.connect(Database=str(folder), **keys(fmt))
    cur = conn.cursor()
    for table, cols, seed in (("t", columns(fmt), "t"), ("u", SECOND, "u")):
        cur.execute(f"CREATE TABLE {table} ({', '.join(f'{n} {d}' for n, d, _ in cols)})")
        written = [n for n, _, k in cols if k != "auto"]
        cur.executemany(f"INSERT INTO {table} ({', '.join(written)}) "
                        f"VALUES ({', '.join('?' * len(written))})",
                        make_rows(cols, f"{SEED}/{fmt}/{seed}", ROWS if table == "t" else 20))
        if tags:
            for n, _, k in cols:
                if k in TAG_KINDS and n not in UNTAGGED.get(fmt, ()):
                    cur.execute(f"CREATE INDEX {n} ON {table} ({n})")
    conn.close()


class Declared:
    """What sqlite3's declared-type converters give the model: the declared type of a column."""

    def __init__(self, name):
        self.name = name


def iso(parse, form):
    def convert(v):
        if not isinstance(v, str) or not re.fullmatch(form, v):
            return v
        try:
            return parse(v)
        except ValueError:
            return v
    return convert


# What travo's cursor makes of a value of a column of a declared type: the type's Python value
# for a value of its own kind (a text of the very form the column's values have), any other value
# (a compound SELECT mixes kinds) as SQLite has it.
TYPED = {"DATE": iso(datetime.date.fromisoformat, r"\d{4}-\d\d-\d\d"),
         "DATETIME": iso(datetime.datetime.fromisoformat,
                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?"),
         "BOOLEAN": lambda v: bool(v) if v in (0, 1) and isinstance(v, int) else v}


def typed_rows(model, sql, params):
    """The model's answer as travo's cursor types it: the query runs once for its values, and once
    more with converters that tell each column's declared type (the model connection parses
    declared types)."""
    saved = dict(sqlite3.converters)
    try:
        sqlite3.converters.clear()
        rows = model.execute(sql, params).fetchall()
        for name in TYPED:
            sqlite3.converters[name] = lambda b, name=name: Declared(name)
        marks = model.execute(sql, params).fetchall()
    finally:
        sqlite3.converters.clear()
        sqlite3.converters.update(saved)
    return [tuple(TYPED[m.name](v) if isinstance(m, Declared) else v for v, m in zip(row, mark))
            for row, mark in zip(rows, marks)]


@pytest.fixture(scope="module", params=FORMATS)
def tables(request, tmp_path_factory):
    fmt = request.param
    variants = [None, "tags"] if fmt in TAGGED else [None]
    folders = {}
    for variant in variants:
        folder = tmp_path_factory.mktemp(f"{fmt}_{variant}")
        fill(folder, fmt, variant)
        folders[variant] = folder
    # The model: sqlite3 holding what travo reads back, under the types travo declares.
    model = sqlite3.connect(":memory:", detect_types=sqlite3.PARSE_DECLTYPES)
    conn = travo.connect(Database=str(folders[None]), **keys(fmt))
    cur = conn.cursor()
    for table in ("t", "u"):
        cur.execute(f"SELECT name, type FROM pragma_table_info('{table}')")
        decls = cur.fetchall()
        cur.execute(f"SELECT * FROM {table}")
        back = cur.fetchall()
        model.execute(f"CREATE TABLE {table} ({', '.join(f'{n} {d}' for n, d in decls)})")
        model.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(decls))})",
                          [tuple(model_value(v) for v in r) for r in back])
    conn.close()
    conns = {}
    for variant, folder in folders.items():
        for reading in ("Native", "Local"):
            conns[(variant, reading)] = travo.connect(Database=str(folder), **keys(fmt),
                                                      IndexOnReading=reading)
    yield fmt, model, conns
    for c in conns.values():
        c.close()
    model.close()


# --- the generator ------------------------------------------------------------------------------

def quote(text):
    return "'" + text.replace("'", "''") + "'"


NUMBERS = ["int", "num", "big", "real", "money"]
# Texts a compound SELECT may add to a date or date-time column.
DATE_LIKE = ["2024-01-05", "2024-1-5", "12:30", "2024-01-05 10:00:00", "", "2024-01-05T10:00:00"]


class Gen:
    def __init__(self, rng, fmt):
        self.rng = rng
        self.cols = [(n, k) for n, _, k in columns(fmt)]
        self.second = [(n, k) for n, _, k in SECOND]
        self.params = []
        self.bind = False

    def pick(self, seq):
        return self.rng.choice(seq)

    def chance(self, p):
        return self.rng.random() < p

    # A literal that fits a column's kind, or one of another kind; bound now and then.
    def value(self, kind):
        rng = self.rng
        pool = [v for v in POOLS.get(kind if kind != "auto" else "int", []) if v is not None]
        v = self.pick(pool) if pool else 0
        if kind in ("int", "auto", "big"):
            v = self.pick([v, v, v + 1, v - 1, float(v) + 0.5, str(v), f"{v}.0", "x", 2.0 ** 53,
                           9223372036854775807, 9223372036854775808, -9223372036854775808,
                           1e19, f" {v}", f"{v}x", float(v)])
        elif kind in ("num", "real", "money"):
            v = self.pick([v, v, int(v), str(v), v + 0.005, -v, "1e3", 10000000000])
        elif kind in ("text", "utext", "memo"):
            v = self.pick([v, v, v[:2], v.upper(), v + " ", 10, "", "Z", v[:1] + "é", "Zé",
                           "Zz", "Kö", "Æ", "Ø", "é", "ü", "Malmo", "Ærø", "Zürich"])
        elif kind == "date":
            d = v
            v = self.pick([d.isoformat(), d.isoformat(), d.isoformat()[:7], d.isoformat()[:4],
                           f"{d.year}-{d.month}-{d.day}", d.toordinal() - 693594,
                           (d - datetime.date(1, 1, 1)).days + 1721425.5,
                           f"{d.isoformat()}T00:00:00",
                           f"{d.isoformat()} 00:00:00", 20240105, "2024-02-30", "x", d])
        elif kind == "bool":
            v = self.pick([0, 1, 2, -1, "true", "T", "F", "false", 1.0, "1", "0"])
        elif kind == "ts":
            t = v
            v = self.pick([t.isoformat(" "), t.isoformat("T"), t.date().isoformat(),
                           t.isoformat(" ")[:16], t.isoformat(" ") + ".000",
                           f"{t.year}-{t.month}-{t.day}", 2460315.5, "x", t, t.date(),
                           t.replace(microsecond=500), t.replace(microsecond=250000)])
        return v

    def lit(self, kind):
        if self.chance(0.12):  # a literal of another kind
            kind = self.pick(list(POOLS))
        v = self.value(kind) if not self.chance(0.03) else None
        if self.bind and self.chance(0.25):
            self.params.append(v)
            return "?"
        return self.render(v)

    @staticmethod
    def render(v):
        if v is None:
            return "NULL"
        if isinstance(v, datetime.datetime):
            return quote(v.isoformat(" "))
        if isinstance(v, datetime.date):
            return quote(v.isoformat())
        if isinstance(v, str):
            return quote(v)
        return repr(v)

    def col(self, table=None, kinds=None, cols=None):
        cols = cols or (self.second if table == "u" else self.cols)
        choice = [c for c in cols if kinds is None or c[1] in kinds]
        n, k = self.pick(choice)
        return (f"{table}.{n}" if table else n), k

    # WHERE terms ---------------------------------------------------------------------------
    def term(self, table=None, cols=None):
        c, k = self.col(table, cols=cols)
        form = self.rng.randrange(12)
        if form <= 3:
            op = self.pick(["=", "<>", "<", "<=", ">", ">=", "!=", "=="])
            if self.chance(0.2):
                return f"{self.lit(k)} {op} {c}"
            return f"{c} {op} {self.lit(k)}"
        if form == 4:
            return f"{c} {self.pick(['', 'NOT '])}BETWEEN {self.lit(k)} AND {self.lit(k)}"
        if form == 5:
            items = ", ".join(self.lit(k) for _ in range(self.rng.randint(1, 4)))
            return f"{c} {self.pick(['', 'NOT '])}IN ({items})"
        if form == 6:
            return self.like(c, k)
        if form == 7:
            return f"{c} IS {self.pick(['', 'NOT '])}NULL"
        if form == 8:
            c2, k2 = self.col(table, cols=cols)
            return f"{c} {self.pick(['=', '<', '>=', '<>'])} {c2}"
        if form == 9:
            return f"{self.scalar(table, cols)} {self.pick(['=', '<', '>', '<>'])} {self.lit(k)}"
        if form == 10:
            return f"{c} IS {self.pick(['', 'NOT '])}{self.lit(k)}"
        if form == 11 and k in ("text", "utext", "memo"):
            collation = self.pick(["NOCASE", "RTRIM", "BINARY"])
            return f"{c} {self.pick(['=', '<', '>='])} {self.lit(k)} COLLATE {collation}"
        if form == 11 and self.chance(0.5):
            return self.pick([f"{c} IN ()", f"{c} NOT IN (NULL, {self.lit(k)})",
                              f"{c} = X'41'", f"{c} > X'00'", f"{c} = -0.0",
                              f"{c} LIKE 'a\\_%' ESCAPE '\\'", f"{c} GLOB '[a-c]*'",
                              f"{c} LIKE 'ANN'", f"{c} = {quote('x' * 500)}"])
        return f"{c}"  # the value's truth

    def like(self, c, k):
        v = self.value(k)
        text = str(v if not isinstance(v, float) else int(v))
        if k == "date":
            text = self.pick(["2024-01", "2024-0", "1999", "2024-02-2", "20"])
        prefix = text[:self.rng.randint(0, min(len(text), 4))]
        if self.chance(0.3):
            return f"{c} GLOB {quote(prefix + '*')}"
        if self.bind and self.chance(0.3):
            self.params.append(prefix + "%")
            return f"{c} LIKE ?"
        if self.chance(0.2):
            pattern = self.pick(["%n%", "%", "_", "%0%", "%-0%", "B%", "%é%", "%ö"])
        else:
            pattern = prefix + self.pick(["%", "_%", ""])
        return f"{c} {self.pick(['', 'NOT '])}LIKE {quote(pattern)}"

    def where(self, table=None, cols=None, depth=0):
        r = self.rng.random()
        if depth < 2 and r < 0.25:
            a, b = self.where(table, cols, depth + 1), self.where(table, cols, depth + 1)
            return f"({a} AND {b})"
        if depth < 2 and r < 0.4:
            return f"({self.where(table, cols, depth + 1)} OR {self.where(table, cols, depth + 1)})"
        if depth < 2 and r < 0.45:
            return f"NOT ({self.where(table, cols, depth + 1)})"
        return self.term(table, cols)

    # Expressions of the select list ------------------------------------------------------------
    def scalar(self, table=None, cols=None):
        c, k = self.col(table, cols=cols)
        texts = k in ("text", "utext", "memo")
        numbers = k in ("int", "num", "big", "real", "money", "auto")
        forms = [lambda: c,
                 lambda: f"coalesce({c}, {self.lit(k)})",
                 lambda: f"ifnull({c}, {self.lit(k)})",
                 lambda: f"nullif({c}, {self.lit(k)})",
                 lambda: f"CASE WHEN {c} IS NULL THEN 'none' ELSE {c} END",
                 lambda: f"typeof({c})",
                 lambda: f"CAST({c} AS {self.pick(['TEXT', 'INTEGER', 'REAL', 'NUMERIC'])})",
                 lambda: f"length({c})",
                 lambda: f"hex({c})",
                 lambda: f"{c} || '|'",
                 lambda: f"quote({c})",
                 lambda: f"printf('%s', {c})"]
        if texts:
            ascii_ = k == "text"
            forms += [lambda: f"substr({c}, {self.rng.randint(1, 3)}, {self.rng.randint(0, 4)})",
                      lambda: f"instr({c}, {quote(self.pick(['b', 'n', 'ö', 'e']))})",
                      lambda: f"replace({c}, 'n', 'N')",
                      lambda: f"rtrim({c})"]
            if ascii_:
                forms += [lambda: f"upper({c})", lambda: f"lower({c})"]
        if numbers:
            forms += [lambda: f"abs({c})",
                      lambda: f"{c} {self.pick(['+', '-', '*'])} "
                              f"{self.col(table, NUMBERS, cols)[0]}",
                      lambda: f"{c} * 2",
                      lambda: f"{c} / 4",
                      lambda: f"{c} + 0.5",
                      lambda: f"printf('%.2f', {c})",
                      lambda: f"format('%d', {c})",
                      lambda: f"-{c}"]
        if k == "date":
            forms += [lambda: f"date({c})", lambda: f"strftime('%Y-%m', {c})",
                      lambda: f"julianday({c})", lambda: f"date({c}, '+1 month')",
                      lambda: f"{c} + 1"]
        if k == "ts":
            forms += [lambda: f"strftime('%d %H', {c})", lambda: f"datetime({c})",
                      lambda: f"date({c})"]
        if k == "bool":
            forms += [lambda: f"NOT {c}", lambda: f"{c} + 0",
                      lambda: f"CASE WHEN {c} THEN 'y' ELSE 'n' END"]
        return self.pick(forms)()

    def order_by(self, width, exprs=None):
        parts = []
        if exprs and self.chance(0.3):
            parts.append(f"{self.pick(exprs)} COLLATE NOCASE {self.pick(['ASC', 'DESC'])}")
        positions = list(range(1, width + 1))
        self.rng.shuffle(positions)
        for p in positions:
            way = self.pick(['', ' DESC', ' ASC', ' NULLS LAST', ' DESC NULLS FIRST'])
            parts.append(f"{p}{way}")
        return " ORDER BY " + ", ".join(parts)

    # Whole queries: (sql, ordered)
    def select(self):
        width = self.rng.randint(1, 4)
        exprs = [self.scalar() for _ in range(width)]
        sql = f"SELECT {self.pick(['', 'DISTINCT '])}{', '.join(exprs)} FROM t"
        if self.chance(0.85):
            sql += f" WHERE {self.where()}"
        if self.chance(0.5):
            sql += self.order_by(width, [e for e in exprs if ' ' not in e])
            if self.chance(0.4):
                sql += f" LIMIT {self.rng.randint(0, 8)}"
                if self.chance(0.5):
                    sql += f" OFFSET {self.rng.randint(0, 5)}"
            return sql, True
        return sql, False

    def aggregate(self, table=None):
        c, k = self.col(table)
        numbers = k in ("int", "num", "big", "real", "money", "auto", "bool")
        forms = ["count(*)", f"count({c})", f"count(DISTINCT {c})", f"min({c})", f"max({c})"]
        if numbers:
            forms += [f"sum({c})", f"avg({c})", f"total({c})", f"sum(DISTINCT {c})"]
        form = self.pick(forms)
        # A sum in floating point depends on the order the rows come in once values pass 2**53:
        # SQLite's own avg() of such a column changes with an index on the WHERE's column. Those
        # of big take the exact integer sum instead.
        if k == "big" and form.startswith(("avg(", "total(")):
            form = f"sum({c})"
        return form

    def aggregates(self):
        aggs = [self.aggregate() for _ in range(self.rng.randint(1, 3))]
        sql = f"SELECT {', '.join(aggs)} FROM t"
        if self.chance(0.7):
            sql += f" WHERE {self.where()}"
        return sql, True

    def group(self):
        g, k = self.col(kinds=["int", "text", "date", "bool", "utext", "num", "big"])
        aggs = [self.aggregate() for _ in range(self.rng.randint(1, 3))]
        sql = f"SELECT {g}, {', '.join(aggs)} FROM t"
        if self.chance(0.5):
            sql += f" WHERE {self.where()}"
        sql += f" GROUP BY {g}"
        if self.chance(0.4):
            op = self.pick(['>', '<', '=', '>='])
            sql += f" HAVING {self.aggregate()} {op} {self.lit('int')}"
        if self.chance(0.5):
            return sql + self.order_by(len(aggs) + 1), True
        return sql, False

    def join(self):
        key = self.pick([("t.id", "u.id"), ("t.dt", "u.dt"), ("t.name", "u.label"),
                         ("t.qty", "u.amount"), ("t.id", "u.amount"), ("t.name", "u.id"),
                         ("t.id", "u.label"), ("t.dt", "u.label"), ("t.big", "u.amount"),
                         ("t.city", "u.amount")])
        kind = self.pick(["JOIN", "LEFT JOIN", "JOIN"])
        a = self.scalar("t")
        b = self.scalar("u")
        sql = f"SELECT {a}, {b} FROM t {kind} u ON {key[0]} = {key[1]}"
        if self.chance(0.8):
            sql += f" WHERE {self.where(self.pick(['t', 'u']))}"
            if self.chance(0.4):
                sql += f" {self.pick(['AND', 'OR'])} {self.where(self.pick(['t', 'u']))}"
        return sql, False

    def subquery(self):
        r = self.rng.randrange(4)
        if r == 0:
            pair = self.pick([("id", "id"), ("dt", "dt"), ("name", "label"), ("qty", "amount"),
                              ("name", "id"), ("id", "label"), ("big", "amount"),
                              ("dt", "label")])
            inner = f"SELECT {pair[1]} FROM u"
            if self.chance(0.6):
                inner += f" WHERE {self.where('u')}"
            cond = f"t.{pair[0]} {self.pick(['', 'NOT '])}IN ({inner})"
        elif r == 1:
            cond = (f"{self.pick(['', 'NOT '])}EXISTS (SELECT 1 FROM u WHERE u.id = t.id"
                    f"{' AND ' + self.where('u') if self.chance(0.6) else ''})")
        elif r == 2:
            c, _ = self.col("t", ["num", "int"])
            op, agg = self.pick(['>', '<', '=', '>=']), self.pick(['max', 'min', 'avg'])
            cond = f"{c} {op} (SELECT {agg}(amount) FROM u)"
        else:
            cond = f"t.dt = (SELECT max(dt) FROM u WHERE u.id = t.id)"
        sel = f"t.id, {self.scalar('t')}"
        if self.chance(0.3):
            sel += ", (SELECT count(*) FROM u WHERE u.dt <= t.dt)"
        sql = f"SELECT {sel} FROM t WHERE {cond}"
        if self.chance(0.5):
            sql += f" AND {self.where('t')}"
        return sql, False

    def compound(self):
        c, k = self.col()
        first = f"SELECT {c} FROM t WHERE {self.where()}"
        other = self.pick([lambda: f"SELECT {self.col('u')[0]} FROM u WHERE {self.where('u')}",
                           lambda: "SELECT 10000000000", lambda: "SELECT 2.75",
                           lambda: "SELECT 'text'", lambda: f"SELECT {quote('long text ' * 30)}",
                           lambda: "SELECT NULL",
                           lambda: "SELECT " + quote(self.pick(DATE_LIKE)),
                           lambda: f"SELECT {self.scalar()} FROM t WHERE {self.where()}"])()
        op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        sql = f"{first} {op} {other}"
        if self.chance(0.5):
            return sql + f" ORDER BY 1{self.pick(['', ' DESC'])}", True
        return sql, False

    def sorted_column(self):
        # One plain column ordered by itself: a tag may give the order.
        c, k = self.col(kinds=["int", "text", "utext", "num", "big", "date", "real", "ts",
                               "money", "auto"])
        sql = f"SELECT {c} FROM t"
        r = self.rng.randrange(4)
        if r == 0:
            sql += f" WHERE {c} {self.pick(['>', '>=', '<', '<=', '='])} {self.lit(k)}"
        elif r == 1:
            lo, hi = self.pick(['>', '>=']), self.pick(['<', '<='])
            sql += f" WHERE {c} {lo} {self.lit(k)} AND {c} {hi} {self.lit(k)}"
        elif r == 2:
            items = ", ".join(self.lit(k) for _ in range(self.rng.randint(2, 9)))
            sql += f" WHERE {c} IN ({items})"
        sql += f" ORDER BY {c}{self.pick(['', ' DESC', ' NULLS LAST', ' DESC NULLS FIRST'])}"
        if self.chance(0.5):
            sql += f" LIMIT {self.rng.randint(1, 6)} OFFSET {self.rng.randint(0, 4)}"
        return sql, True

    def extremes(self):
        c, k = self.col()
        sql = f"SELECT min({c}), max({c}), count({c}) FROM t"
        if self.chance(0.6):
            sql += f" WHERE {self.where()}"
        return sql, True

    def by_rowid(self):
        r = self.rng.randrange(3)
        if r == 0:
            cond = f"rowid {self.pick(['=', '>', '<=', '>='])} {self.lit('int')}"
        elif r == 1:
            cond = f"rowid BETWEEN {self.lit('int')} AND {self.lit('int')}"
        else:
            cond = f"rowid IN ({', '.join(self.lit('int') for _ in range(3))})"
        if self.chance(0.5):
            cond += f" AND {self.where()}"
        return f"SELECT rowid, {self.scalar()} FROM t WHERE {cond}", False

    def limited(self):
        # LIMIT and OFFSET without ORDER BY: which rows is open, how many is not.
        c, k = self.col()
        inner = f"SELECT {c} FROM t"
        if self.chance(0.7):
            inner += f" WHERE {self.where()}"
        inner += f" LIMIT {self.lit('int') if self.chance(0.3) else self.rng.randint(0, 9)}"
        if self.chance(0.6):
            inner += f" OFFSET {self.rng.randint(0, 30)}"
        return f"SELECT count(*) FROM ({inner})", True

    def concat(self):
        c, k = self.col()
        sql = (f"SELECT group_concat({c}, '|') FROM (SELECT {c} FROM t WHERE {self.where()} "
               f"ORDER BY {c}, id, rowid)")
        return sql, True

    def query(self):
        self.params = []
        self.bind = self.chance(0.3)
        shape = self.pick([self.select] * 4 + [self.aggregates, self.group, self.group, self.join,
                                                self.subquery, self.compound, self.concat,
                                                self.sorted_column, self.extremes, self.by_rowid,
                                                self.limited])
        sql, ordered = shape()
        return sql, tuple(self.params), ordered


# --- comparing ------------------------------------------------------------------------------------

def run(cur, sql, params):
    try:
        cur.execute(sql, params)
        return cur.fetchall()
    except Exception as e:  # noqa: BLE001 - an error is an answer too
        return ("error", type(e).__name__, str(e))


def sort_key(row, merged=False):
    def key(v):
        if v is None:
            return (0, 0)
        if isinstance(v, (int, float)):
            return (1, v) if merged else (1, v, type(v).__name__, repr(v))
        if isinstance(v, str):
            return (2, v, "", "")
        return (3, type(v).__name__, repr(v))
    return [key(v) for v in row]


# Rows that DISTINCT, UNION, INTERSECT, EXCEPT or GROUP BY keep one of: of the equal values 1 and
# 1.0, the one kept depends on the order the rows came in, so the two pass for each other there.
MERGING = ("DISTINCT", "UNION", "INTERSECT", "EXCEPT", "GROUP BY")


def same(a, b, merged=False):
    if isinstance(a, tuple) and a[:1] == ("error",) or isinstance(b, tuple) and b[:1] == ("error",):
        return isinstance(a, tuple) and isinstance(b, tuple) and a[:1] == b[:1] == ("error",)
    if len(a) != len(b):
        return False
    for ra, rb in zip(a, b):
        if len(ra) != len(rb):
            return False
        for va, vb in zip(ra, rb):
            if merged and isinstance(va, (int, float)) and isinstance(vb, (int, float)) and \
                    not isinstance(va, bool) and not isinstance(vb, bool) and va == vb:
                continue
            if type(va) is not type(vb):
                return False
            if isinstance(va, float):
                if not (va == vb or math.isclose(va, vb, rel_tol=1e-12) or
                        (math.isnan(va) and math.isnan(vb))):
                    return False
            elif va != vb:
                return False
    return True


def agree(got, expected, ordered, merged):
    """Equal answers: the same rows with the same Python types, and where the query orders them,
    in the same order up to rows that SQLite holds equal (0 and -0.0, 1 and 1.0)."""
    if not isinstance(got, list) or not isinstance(expected, list):
        return same(got, expected)
    if ordered and not same(got, expected, merged=True):
        return False
    def key(row):
        return sort_key(row, merged)
    return same(sorted(got, key=key), sorted(expected, key=key), merged)


def answers(tables, sql, params, ordered):
    """The mismatches of one query: [(variant, travo's answer, the model's answer)]."""
    fmt, model, conns = tables
    try:
        expected = typed_rows(model, sql, params)
    except (sqlite3.Error, OverflowError) as e:
        expected = ("error", type(e).__name__, str(e))
    # A LIMIT may also cut through rows the ORDER BY holds equal, and which of 1 and 1.0 it keeps
    # then follows the order the rows came in, which a tag or a local index changes.
    merged = any(word in sql.upper() for word in MERGING) or ordered and "LIMIT" in sql.upper()
    wrong = []
    first = None
    for variant, conn in conns.items():
        got = run(conn.cursor(), sql, params)
        if first is None:
            first = got
        elif not agree(got, first, ordered, merged):
            wrong.append((variant, got, first))
            continue
        if not agree(got, expected, ordered, merged):
            wrong.append((variant, got, expected))
    return wrong


def describe(wrong, limit=6):
    lines = []
    for sql, params, variants in wrong[:limit]:
        variant, got, expected = variants[0]
        lines.append(f"\n  {sql!r} {params!r}\n    {variant}: travo {str(got)[:400]}\n"
                     f"    expected {str(expected)[:400]}")
    return "".join(lines) + (f"\n  ... and {len(wrong) - limit} more" if len(wrong) > limit else "")


def test_random_queries_answer_as_sqlite(tables):
    fmt = tables[0]
    gen = Gen(random.Random(f"{SEED}/{fmt}"), fmt)
    wrong = []
    for _ in range(QUERIES):
        sql, params, ordered = gen.query()
        bad = answers(tables, sql, params, ordered)
        if bad:
            wrong.append((sql, params, bad))
    assert not wrong, f"TRAVO_SQL_SEED={SEED} {fmt}: {len(wrong)} of {QUERIES} wrong:" + \
        describe(wrong)


# Queries the generator found answered wrong once: (formats or None for all, sql, parameters,
# ordered).
FIXED_CASES = [
    # A date column of a compound SELECT mixing kinds: texts that are no dates (an empty text, a
    # number) come as SQLite has them, never as a day counted from 1899-12-30.
    (None, "SELECT dt FROM t UNION ALL SELECT name FROM t", (), False),
    (None, "SELECT dt FROM t UNION SELECT 'x' UNION SELECT '' UNION SELECT '-1' ORDER BY 1", (), True),
    (None, "SELECT dt FROM t UNION SELECT format('%d', id) FROM t", (), False),
    (None, "SELECT dt FROM t UNION SELECT strftime('%Y-%m', dt) FROM t", (), False),
    (None, "SELECT dt FROM t UNION ALL SELECT u.label FROM u", (), False),
    ({"VisualFoxPro", "dBaseVII"}, "SELECT ts FROM t UNION ALL SELECT name FROM t", (), False),
    # ... and so do texts of another form: a time alone, a date-time in a date column, a date
    # without its zeros or a date alone in a date-time column.
    (None, "SELECT dt FROM t UNION ALL SELECT '12:30' UNION ALL SELECT '2024-1-5' "
           "UNION ALL SELECT '2024-01-05 10:00:00' UNION ALL SELECT '2024-01-05'", (), False),
    ({"VisualFoxPro", "dBaseVII"}, "SELECT ts FROM t UNION ALL SELECT '12:30' "
     "UNION ALL SELECT '2024-01-05' UNION ALL SELECT '2024-01-05 10:00:00.250'", (), False),
    # Real-number fields keep real values in expressions and compound SELECTs.
    (None, "SELECT -qty, qty / 4, hex(qty), quote(qty), typeof(qty) FROM t", (), False),
    (None, "SELECT id, sum(DISTINCT qty), min(qty), qty * big FROM t GROUP BY id", (), False),
    (None, "SELECT qty FROM t UNION SELECT 10000000000 UNION SELECT 5", (), False),
    (None, "SELECT qty FROM t UNION ALL SELECT label FROM u", (), False),
    (None, "SELECT ok FROM t UNION ALL SELECT 2.75 UNION ALL SELECT 'abc'", (), False),
    ({"VisualFoxPro"}, "SELECT typeof(y), y * 2, quote(y) FROM t", (), False),
    ({"VisualFoxPro"}, "SELECT y FROM t UNION ALL SELECT 'text' UNION ALL SELECT 5", (), False),
    # A dBase 7 time stamp keeps milliseconds its text does not show: a term compares what SQL
    # reads, with or without a tag.
    ({"dBaseVII"}, "SELECT id FROM t WHERE ts = '2024-01-05 13:45:10'", (), False),
    ({"dBaseVII"}, "SELECT id FROM t WHERE ts <= '2024-01-05 13:45:10' AND ts > '2024-01-05'",
     (), False),
    ({"dBaseVII", "VisualFoxPro"}, "SELECT id, ts FROM t WHERE ts >= ? ORDER BY id",
     (datetime.datetime(2024, 1, 5, 13, 45, 10),), True),
    # A number SQLite hands over for a text column may come from another column the clause
    # fixes, compared under that column's numeric affinity: the text column's rows stay.
    (None, "SELECT id FROM t WHERE qty = -1.5 AND name >= qty", (), False),
    (None, "SELECT t.id, u.id FROM t LEFT JOIN u ON t.id = u.id "
           "WHERE t.qty = -1.5 AND t.name >= t.qty", (), False),
    (None, "SELECT id FROM t WHERE big = 7 AND city < big", (), False),
    (None, "SELECT id FROM t WHERE name >= -1.5 OR name = 10", (), False),
    # A real-number field the clause fixes keeps its real value elsewhere in the clause: SQLite
    # does not put the constant, turned integer by the column's affinity, in its place.
    (None, "SELECT id FROM t WHERE qty = 10 AND qty / 4 = 2.5", (), False),
    (None, "SELECT id FROM t WHERE qty = -0.0 AND qty NOT LIKE '_'", (), False),
    (None, "SELECT id, qty FROM t WHERE 10 = qty AND (qty || '' = '10.0' OR typeof(qty) = 'real')",
     (), False),
    (None, "SELECT * FROM (SELECT id, qty FROM t LIMIT 1000) WHERE qty = 10 AND qty / 4 = 2.5",
     (), False),
    ({"dBaseVII", "VisualFoxPro"}, "SELECT fl FROM t WHERE fl = -0.0 AND "
     "(fl NOT LIKE '_' OR 9223372036854775808 == ai)", (), False),
    ({"VisualFoxPro"}, "SELECT id FROM t WHERE y = 0 AND y || '' = '0.0'", (), False),
    # A bound datetime is the text sqlite3 binds: six digits of microseconds.
    (None, "SELECT ?, length(?), ? = '2024-01-05 00:00:00.250000'",
     (datetime.datetime(2024, 1, 5, 0, 0, 0, 250000), datetime.datetime(2024, 1, 5, 1, 2, 3, 500),
      datetime.datetime(2024, 1, 5, 0, 0, 0, 250000)), True),
    ({"dBaseVII", "VisualFoxPro"}, "SELECT count(*) FROM t WHERE ts < ?",
     (datetime.datetime(2024, 1, 5, 13, 45, 10, 250000),), True),
]


def test_fixed_cases_answer_as_sqlite(tables):
    fmt = tables[0]
    wrong = []
    for formats, sql, params, ordered in FIXED_CASES:
        if formats is None or fmt in formats:
            bad = answers(tables, sql, params, ordered)
            if bad:
                wrong.append((sql, params, bad))
    assert not wrong, f"{fmt}:" + describe(wrong, 20)
