#!/usr/bin/env python3
"""travo from Python against its peers, timing what a user waits for.

SELECT * fetched into Python or iterated row by row, COUNT(*) and SUM, point lookups through
an index tag and by rowid, a table with memos, ORDER BY on a tagged column, and INSERT
(executemany and one row per statement), beside CPython's sqlite3 over the same rows in a native
table, the DBF readers fastdbf (Rust core) and dbfread (pure Python) over the same file, and
INSERT into a table with an index tag against the same without it; ranges through a tag at two
table sizes and a join through a tag, beside sqlite3 over the same rows with indexes; lookups and
executemany on a Visual FoxPro table with a tag on shuffled text keys; and lookups right
after a write (the connection's own, or another process's once a second or in a loop) at two
table sizes, against the same lookups at rest; (the probe group) what one lookup statement and
one probe of a join through a tag cost, at 200,000 rows and with --big at 2,000,000; and lookups
beside another process INSERTing in a loop (200,000 rows, and with --big 2,000,000 too): how many
the reader does, and its worst one.

Every figure is measured in a fresh interpreter, so the peak memory beside it (the growth of the
process's resident set while the measured step ran) belongs to that step alone. Each round runs
the cases of a group one after the other (travo, peer, travo, peer ... over the rounds), so a
load that comes and goes on the machine falls on both; each case prints its best and median of
the rounds, and each ratio is taken between figures of this same run.

CREATE INDEX (.cdx and .mdx) and an UPDATE of a tagged field whose keys many rows share run at
200,000 rows, and with --big at 2,000,000 too, against sqlite3 on a file database with
synchronous=OFF.

Usage: bench/bench_python.py [--records N] [--repeat R] [--only GROUP ...] [--big]
Run it with the project's environment after `pip install .` (or with the build folder first on
PYTHONPATH, or TRAVO_BUILD_DIR set to it); fastdbf and dbfread come with `pip install .[bench]`.
"""

import argparse
import datetime
import importlib.util
import json
import os
import pathlib
import shutil
import sqlite3
import struct
import statistics
import subprocess
import sys
import tempfile
import time

FIELDS = [  # name, type, length, decimals
    ("ID", "N", 9, 0), ("NAME", "C", 20, 0), ("CITY", "C", 15, 0), ("AMOUNT", "N", 12, 2),
    ("QTY", "N", 6, 0), ("BORN", "D", 8, 0), ("ACTIVE", "L", 1, 0), ("CODE", "C", 8, 0),
    ("RATE", "N", 8, 3), ("NOTE", "C", 24, 0)]


def row_values(i):
    return (i, f"Customer {i % 9973}", f"City {i % 211}", round((i % 100000) * 1.25, 2),
            i % 1000, datetime.date(1950 + i % 60, 1 + i % 12, 1 + i % 28), i % 3 != 0,
            f"C{i % 99999:05d}", round((i % 7919) / 1000, 3), f"note {i % 31}")


def field_text(value, ftype, length, decimals):
    if ftype == "C":
        return value.encode("ascii").ljust(length, b" ")[:length]
    if ftype == "N":
        return (f"{value:.{decimals}f}" if decimals else str(value)).encode().rjust(length, b" ")
    if ftype == "D":
        return value.strftime("%Y%m%d").encode()
    return b"T" if value else b"F"


def write_dbase3(path, count):
    """A dBase III table written byte by byte: no DBF library is trusted to make the input."""
    record_size = 1 + sum(f[2] for f in FIELDS)
    header_size = 32 + 32 * len(FIELDS) + 1
    today = datetime.date.today()
    with open(path, "wb") as out:
        out.write(struct.pack("<BBBBIHH20x", 0x03, today.year - 1900, today.month, today.day,
                              count, header_size, record_size))
        offset = 1  # each field's place in the record, which some readers take from here
        for name, ftype, length, decimals in FIELDS:
            out.write(struct.pack("<11scIBB14x", name.encode(), ftype.encode(), offset, length,
                                  decimals))
            offset += length
        out.write(b"\r")
        chunk = []
        for i in range(count):
            values = row_values(i)
            chunk.append(b" " + b"".join(field_text(v, *f[1:]) for v, f in zip(values, FIELDS)))
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk) + b"\x1a")


# The rows of the range, join and Visual FoxPro tables: ID in record order, NAME unique and
# shuffled (a range of names takes records all over the file); the tagorder group's statements.
# Run here and in the children.
RANGE_ROWS = r'''
# The statements of the tagorder group through tags on ID, BORN (dates all over the file) and
# NAME: its SQL, its parameters (of the row count) and how often one run executes it.
TAG_ORDER = {
    "count id": ("SELECT COUNT(*) FROM t WHERE ID BETWEEN :a AND :b",
                 {"a": lambda n: n // 4, "b": lambda n: n * 3 // 4}, 5),
    "count id 1%": ("SELECT COUNT(*) FROM t WHERE ID BETWEEN :a AND :b",
                    {"a": lambda n: n // 2, "b": lambda n: n // 2 + n // 100}, 20),
    "count born": ("SELECT COUNT(*) FROM t WHERE BORN BETWEEN :a AND :b",
                   {"a": "1960-01-01", "b": "1989-12-31"}, 5),
    "order id": ("SELECT * FROM t ORDER BY ID LIMIT 10", {}, 200),
    "order id desc": ("SELECT * FROM t ORDER BY ID DESC LIMIT 10", {}, 200),
    "order born desc": ("SELECT * FROM t ORDER BY BORN DESC LIMIT 10", {}, 200),
    "order name": ("SELECT * FROM t ORDER BY NAME LIMIT 10", {}, 200),
    "max id": ("SELECT max(ID) FROM t", {}, 200),
    "max born": ("SELECT max(BORN) FROM t", {}, 200),
    "max name": ("SELECT max(NAME) FROM t", {}, 200),
    "min id": ("SELECT min(ID) FROM t", {}, 3),
}
RANGE_SIZES = (20000, 200000)  # the two sizes of the range tables; the join's inner is the last
JOIN_OUTER = 2000              # rows of the outer table of the join
VFP_ROWS = 100000              # the Visual FoxPro table of the lookups and inserts
def range_rows(n):
    import random
    names = list(range(n))
    random.Random(5).shuffle(names)
    return [(i, "Name %08d" % names[i], "City %d" % (i % 211), round((i % 100000) * 1.25, 2))
            for i in range(n)]
def join_refs(n, count):
    # the outer rows' references, spread over the inner table
    return [(i, (i * 7919 + 13) % n) for i in range(count)]
'''
exec(RANGE_ROWS)


def write_sqlite_ranges(path, groups):
    """The range, join and lookup tables in native tables with indexes on ID and NAME."""
    db = sqlite3.connect(path)
    sizes = set(RANGE_SIZES) if "range" in groups or "join" in groups else set()
    if "vfp" in groups:
        sizes.add(VFP_ROWS)
    for n in sorted(sizes):
        db.execute(f"CREATE TABLE r{n // 1000}k (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL)")
        db.executemany(f"INSERT INTO r{n // 1000}k VALUES (?,?,?,?)", range_rows(n))
        db.execute(f"CREATE INDEX r{n // 1000}k_id ON r{n // 1000}k (ID)")
        db.execute(f"CREATE INDEX r{n // 1000}k_name ON r{n // 1000}k (NAME)")
    db.execute("CREATE TABLE o (ID INTEGER, REF INTEGER)")
    db.executemany("INSERT INTO o VALUES (?,?)", join_refs(RANGE_SIZES[-1], JOIN_OUTER))
    db.commit()
    db.close()


def memo_text(i):
    """A memo value of 8 to about 130 characters, the same in both systems."""
    return ("memo %d " % i) * (1 + i % 9)


def write_sqlite(path, count, memo):
    """The same rows in a native table; dates as ISO text, the form sqlite3 stores and returns
    without adapters or converters. Indexes on ID (lookups) and NAME (ORDER BY)."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL, QTY INTEGER,"
               " BORN DATE, ACTIVE BOOLEAN, CODE TEXT, RATE REAL, NOTE TEXT)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)",
                   (tuple(v.isoformat() if isinstance(v, datetime.date) else v
                          for v in row_values(i)) for i in range(count)))
    db.execute("CREATE INDEX t_id ON t (ID)")
    db.execute("CREATE INDEX t_name ON t (NAME)")
    if memo:
        db.execute("CREATE TABLE m (ID INTEGER, NAME TEXT, NOTE TEXT)")
        db.executemany("INSERT INTO m VALUES (?,?,?)",
                       ((i, f"Customer {i % 9973}", memo_text(i)) for i in range(count)))
    db.commit()
    db.close()


def travo_tables(folder, count, groups, env):
    """Made by travo itself in a child with the module under test: mdx/t4.dbf, the dBase III file
    as a dBase IV table with a production index (.mdx) of tags on ID and NAME; cdx/tf.dbf, the
    same as a FoxPro table with a compound index (.cdx) tag on ID; memo/m.dbf, a Visual FoxPro
    table with a memo (.fpt) per record."""
    code = r'''
import os, shutil, sys, travo
folder, count, groups = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
def memo_text(i):
    return ("memo %d " % i) * (1 + i % 9)
def table_copy(sub, name, dbf_format, tags):
    # a folder of its own: a connection with a named format reads every table of its folder in it
    os.mkdir(os.path.join(folder, sub))
    shutil.copy(os.path.join(folder, "t.dbf"), os.path.join(folder, sub, name + ".dbf"))
    c = travo.connect(Database=os.path.join(folder, sub), DBFFormat=dbf_format)
    for tag in tags:
        c.cursor().execute("CREATE INDEX %s ON %s (%s)" % (tag, name, tag))
    c.close()
if "where" in groups or "order" in groups:
    table_copy("mdx", "t4", "dBaseIV", ("ID", "NAME"))
if "where" in groups:
    table_copy("cdx", "tf", "FoxPro2", ("ID",))
if "tagorder" in groups:
    table_copy("ocdx", "t", "FoxPro2", ("ID", "BORN", "NAME"))
    table_copy("omdx", "t", "dBaseIV", ("ID", "BORN", "NAME"))
exec(sys.argv[4])
def tagged_tables(sub, dbf_format, sizes, outer):
    os.mkdir(os.path.join(folder, sub))
    c = travo.connect(Database=os.path.join(folder, sub), DBFFormat=dbf_format)
    cur = c.cursor()
    for n in sizes:
        name = "r%dk" % (n // 1000)
        cur.execute("CREATE TABLE %s (ID NUMERIC(9,0), NAME CHAR(20), CITY CHAR(15),"
                    " AMOUNT NUMERIC(12,2))" % name)
        cur.execute("CREATE INDEX ID ON %s (ID)" % name)
        cur.execute("CREATE INDEX NAME ON %s (NAME)" % name)
        cur.executemany("INSERT INTO %s VALUES (:1, :2, :3, :4)" % name, range_rows(n))
        c.commit()
    if outer:
        cur.execute("CREATE TABLE o (ID NUMERIC(9,0), REF NUMERIC(9,0))")
        cur.executemany("INSERT INTO o VALUES (:1, :2)", join_refs(RANGE_SIZES[-1], outer))
        c.commit()
    c.close()
if "range" in groups or "join" in groups or "vfp" in groups:
    vfp_sizes = set(RANGE_SIZES) if "range" in groups or "join" in groups else set()
    if "vfp" in groups:
        vfp_sizes.add(VFP_ROWS)
    tagged_tables("vfp", "VisualFoxPro", sorted(vfp_sizes),
                  JOIN_OUTER if "join" in groups else 0)
if "range" in groups:
    tagged_tables("mdx4", "dBaseIV", RANGE_SIZES, 0)
if "memo" in groups:
    os.mkdir(os.path.join(folder, "memo"))
    c = travo.connect(Database=os.path.join(folder, "memo"), DBFFormat="VisualFoxPro")
    cur = c.cursor()
    cur.execute("CREATE TABLE m (ID INTEGER, NAME CHAR(20), NOTE MEMO)")
    cur.executemany("INSERT INTO m VALUES (:1, :2, :3)",
                    ((i, "Customer %d" % (i % 9973), memo_text(i)) for i in range(count)))
    c.close()
'''
    subprocess.run([sys.executable, "-c", code, folder, str(count), ",".join(groups), RANGE_ROWS],
                   check=True, env=env)


LOOKUPS = 2000   # point lookups per run, each its own execute + fetchone
ORDERS = 200     # ORDER BY NAME LIMIT 100 statements per run
SINGLE = 20000   # rows inserted one statement each (at most --records)
RANGES = 500     # range statements per run, 100 rows each
JOINS = 5        # join statements per run, JOIN_OUTER rows each

# What one child measures: the step's seconds, its units (rows or statements) and the growth of
# its resident set.
CHILD = r'''
import json, os, random, resource, sys, time
case, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
LOOKUPS, ORDERS, SINGLE, RANGES, JOINS = (int(a) for a in sys.argv[4:9])
exec(sys.argv[9])
dbf_path = os.path.join(folder, "t.dbf")
sqlite_path = os.path.join(folder, "native.db")

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

def reset_peak():
    # the peak so far (imports, the rows made for an INSERT) is not the step's
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass

def peak_kib():
    try:
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def rows_for_insert(n):
    # the IDs in a random order, so that a tag on ID takes its keys at random places
    import datetime
    ids = list(range(n))
    random.Random(3).shuffle(ids)
    return [(i, "Customer %d" % (i % 9973), "City %d" % (i % 211), round((i % 100000) * 1.25, 2),
             i % 1000, datetime.date(1950 + i % 60, 1 + i % 12, 1 + i % 28), i % 3 != 0,
             "C%05d" % (i % 99999), round((i % 7919) / 1000, 3), "note %d" % (i % 31))
            for i in ids]

system, what = case.split(" ", 1)
build = what.startswith(("createindex", "dupupdate", "fewupdate", "addindex", "pack"))
if build:
    # a fresh copy of the files each run: the table without its index (CREATE INDEX), or with
    # its tag on CITY (UPDATE); copying is not measured
    import shutil
    run = os.path.join(folder, "run")
    shutil.rmtree(run, ignore_errors=True)
    if system == "travo":
        source = {"addindex cdx": "dupcdx", "addindex mdx": "dup", "pack cdx": "packcdx",
                  "pack mdx": "packmdx", "dupupdate cdx": "dupcdx", "fewupdate cdx": "dupcdx"}.get(
                      what, "plain" if what.startswith("create") else "dup")
        shutil.copytree(os.path.join(folder, source), run)
    else:
        os.mkdir(run)
        source = {"addindex": "dup.db", "pack": "pack.db"}.get(
            what, "plain.db" if what.startswith("create") else "dup.db")
        shutil.copy(os.path.join(folder, source), os.path.join(run, "native.db"))
if system == "travo" and build:
    import travo
    formats = {"createindex cdx": "FoxPro2", "createindex mdx": "dBaseIV",
               "addindex cdx": "FoxPro2", "addindex mdx": "dBaseIV", "pack cdx": "FoxPro2",
               "pack mdx": "dBaseIV", "dupupdate cdx": "FoxPro2", "fewupdate cdx": "FoxPro2"}
    conn = (travo.connect(Database=run, DBFFormat=formats[what]) if what in formats
            else travo.connect(Database=run))
    cur = conn.cursor()
elif system == "sqlite3" and build:
    import sqlite3
    conn = sqlite3.connect(os.path.join(run, "native.db"))
    conn.execute("PRAGMA synchronous=OFF")
    cur = conn.cursor()
elif system == "travo":
    import travo
    if what.startswith("vfp insert"):
        os.makedirs(os.path.join(folder, "vfpins"), exist_ok=True)
        conn = travo.connect(Database=os.path.join(folder, "vfpins"), DBFFormat="VisualFoxPro")
    elif what.startswith(("range", "join", "vfp")):
        conn = travo.connect(Database=os.path.join(folder, "mdx4" if " mdx " in what else "vfp"))
    elif what.startswith(("insert", "single")):
        # a new table needs a named format
        # " tx": inside the connection's transaction, each statement one of its own
        conn = travo.connect(Database=folder, DBFFormat="dBaseIV" if " iv" in what else "dBaseIII",
                             Autocommit=" tx" not in what)
    elif what.startswith("tagorder"):
        conn = travo.connect(Database=os.path.join(folder, "o" + what.split()[1]))
    else:
        sub = {"where mdx": "mdx", "order": "mdx", "where cdx": "cdx", "memo": "memo"}
        conn = travo.connect(Database=os.path.join(folder,
                                                   sub.get(what.replace(" new cursor", ""), "")))
    cur = conn.cursor()
elif system == "sqlite3":
    import sqlite3
    if what.startswith(("range", "join", "vfp")):
        conn = sqlite3.connect(os.path.join(folder, "ranges.db"))
        conn.execute("PRAGMA synchronous=OFF")
    else:
        conn = sqlite3.connect(sqlite_path)  # no detect_types: dates come back as the ISO text
    cur = conn.cursor()

setup = None
if what.startswith(("insert", "single")):
    setup = rows_for_insert(count if what.startswith("insert") else min(count, SINGLE))
    cur.execute("DROP TABLE IF EXISTS ins")
    if system == "travo":
        cur.execute("CREATE TABLE ins (ID NUMERIC(9,0), NAME CHAR(20), CITY CHAR(15),"
                    " AMOUNT NUMERIC(12,2), QTY NUMERIC(6,0), BORN DATE, ACTIVE LOGICAL,"
                    " CODE CHAR(8), RATE NUMERIC(8,3), NOTE CHAR(24))")
        if what.endswith("indexed"):
            cur.execute("CREATE INDEX id ON ins (ID)")
    else:
        cur.execute("CREATE TABLE ins (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL,"
                    " QTY INTEGER, BORN TEXT, ACTIVE BOOLEAN, CODE TEXT, RATE REAL, NOTE TEXT)")
        setup = [r[:5] + (r[5].isoformat(),) + r[6:] for r in setup]
        conn.commit()

if what.startswith("vfp insert"):
    # three columns, a tag on the 20 characters of NAME, whose values come shuffled
    setup = [(r[0], r[1], r[3]) for r in range_rows(VFP_ROWS)]
    cur.execute("DROP TABLE IF EXISTS ins")
    cur.execute("CREATE TABLE ins (ID NUMERIC(9,0), NAME CHAR(20), AMOUNT NUMERIC(12,2))")
    if what.endswith("indexed"):
        cur.execute("CREATE INDEX NAME ON ins (NAME)")
elif what.startswith("range"):
    # "range <cdx|mdx|-> <size>k <id|name>": RANGES statements of 100 rows each at random places
    _, kind, size, key = what.split()
    n = int(size[:-1]) * 1000
    starts = random.Random(13).sample(range(n - 100), RANGES)
    if key == "id":
        sql = "SELECT * FROM r%s WHERE ID BETWEEN :a AND :b" % size
        setup = [{"a": k, "b": k + 99} for k in starts]
    else:
        sql = "SELECT * FROM r%s WHERE NAME >= :a AND NAME < :b" % size
        setup = [{"a": "Name %08d" % k, "b": "Name %08d" % (k + 100)} for k in starts]

keys = random.Random(11).sample(range(VFP_ROWS if what.startswith("vfp") else count),
                                min(count, LOOKUPS))
if what.startswith("tagorder") and system == "travo":
    # The first statement that uses a table checks its index whole, once per process (the
    # "walk" group measures that): the cases measure the statements after it.
    cur.execute("SELECT COUNT(*) FROM t WHERE ID = -1")
    cur.fetchall()

reset_peak()
before = rss_kib()
start = time.perf_counter()
if what.startswith("range"):
    for params in setup:
        cur.execute(sql, params)
        assert len(cur.fetchall()) == 100
    rows = len(setup)
elif what == "join":
    for _ in range(JOINS):
        cur.execute("SELECT o.REF, r.NAME FROM o JOIN r%dk r ON r.ID = o.REF"
                    % (RANGE_SIZES[-1] // 1000))
        assert len(cur.fetchall()) == JOIN_OUTER
    rows = JOINS
elif what == "vfp where":
    sql = "SELECT * FROM r%dk WHERE ID = :k" % (VFP_ROWS // 1000)
    for k in keys:
        cur.execute(sql, {"k": k})
        assert cur.fetchone()[0] == k
    rows = len(keys)
elif what.startswith("vfp insert"):
    cur.executemany("INSERT INTO ins VALUES (:1,:2,:3)", setup)
    conn.commit()
    rows = len(setup)
elif case == "fastdbf records":
    import fastdbf
    table = fastdbf.Table(dbf_path)
    table.open()
    rows = len(table.records())
elif case == "fastdbf columns":
    # its fastest way to tuples: the columns in Rust, zipped into rows in Python
    import fastdbf
    table = fastdbf.Table(dbf_path)
    table.open()
    columns = table.to_columns()
    if isinstance(columns, dict):
        columns = list(columns.values())
    rows = len(list(zip(*columns)))
elif case == "fastdbf arrow":
    # an Arrow table: columns, no Python object per value
    import fastdbf
    table = fastdbf.Table(dbf_path)
    table.open()
    rows = table.to_arrow().num_rows
elif case == "dbfread select":
    import dbfread, itertools
    # dbfread reads about 0.1 M rows/s: a slice of the table gives its rate
    rows = len([tuple(r.values())
                for r in itertools.islice(dbfread.DBF(dbf_path), min(count, 200000))])
elif what == "select":
    cur.execute("SELECT * FROM t")
    rows = len(cur.fetchall())
elif what == "iterate":
    cur.execute("SELECT * FROM t")
    rows = 0
    for row in cur:
        rows += 1
elif what == "count":
    cur.execute("SELECT COUNT(*), SUM(AMOUNT) FROM t")
    cur.fetchall()
    rows = count
elif what.startswith("where"):
    # point lookups on the indexed column at random keys, one statement each; "new cursor": each
    # lookup on a cursor of its own, as a function that looks one row up writes it
    table = {"where mdx": "t4", "where cdx": "tf", "where": "t"}[what.replace(" new cursor", "")]
    sql = "SELECT * FROM %s WHERE ID = :k" % table
    fresh = what.endswith("new cursor")
    for k in keys:
        c = conn.cursor() if fresh else cur
        c.execute(sql, {"k": k})
        assert c.fetchone()[0] == k
    rows = len(keys)
elif what.startswith("rowid"):
    fresh = what.endswith("new cursor")
    for k in keys:
        c = conn.cursor() if fresh else cur
        c.execute("SELECT * FROM t WHERE rowid = :k", {"k": k + 1})
        assert c.fetchone()[0] == k
    rows = len(keys)
elif what == "order":
    sql = "SELECT * FROM %s ORDER BY NAME LIMIT 100" % ("t4" if system == "travo" else "t")
    for _ in range(ORDERS):
        cur.execute(sql)
        assert len(cur.fetchall()) == 100
    rows = ORDERS
elif what.startswith("tagorder"):
    # "tagorder <cdx|mdx|-> <statement>": one statement of TAG_ORDER run again and again
    sql, params, times = TAG_ORDER[what.split(" ", 2)[2]]
    params = {k: v(count) if callable(v) else v for k, v in params.items()}
    for _ in range(times):
        cur.execute(sql, params)
        cur.fetchall()
    rows = times
elif what == "memo":
    cur.execute("SELECT * FROM m")
    rows = len(cur.fetchall())
elif what.startswith("insert"):
    cur.executemany("INSERT INTO ins VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10)", setup)
    conn.commit()
    rows = len(setup)
elif what.startswith("createindex"):
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    conn.commit()
    rows = count
elif what.startswith("addindex"):
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    conn.commit()
    rows = count
elif what.startswith("pack"):
    if system == "travo":
        cur.execute("PACK m")
    else:
        cur.execute("VACUUM")
    conn.commit()
    rows = count
elif what.startswith("dupupdate"):
    # a tenth of the rows move from their city's run of equal keys to another's
    cur.execute("UPDATE t SET CITY = 'City 7' WHERE ID % 10 = 0")
    conn.commit()
    rows = count // 10
elif what.startswith("fewupdate"):
    # the same rows, a tagged field whose keys few rows share
    cur.execute("UPDATE t SET CODE = 'C00007' WHERE ID % 10 = 0")
    conn.commit()
    rows = count // 10
elif what.startswith("single"):
    for r in setup:
        cur.execute("INSERT INTO ins VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10)", r)
    conn.commit()
    rows = len(setup)
seconds = time.perf_counter() - start
peak = peak_kib()
print(json.dumps({"seconds": seconds, "rows": rows, "peak_kib": max(0, peak - before)}))
'''


def run_child(case, folder, count, env):
    proc = subprocess.run([sys.executable, "-c", CHILD, case, folder, str(count), str(LOOKUPS),
                           str(ORDERS), str(SINGLE), str(RANGES), str(JOINS), RANGE_ROWS],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
    return json.loads(proc.stdout)


def summary(runs):
    """The best and median of a case's rounds; an error in any round stands for the case."""
    errors = [r for r in runs if "error" in r]
    if errors or not runs:
        return errors[0] if errors else {"error": "no run"}
    seconds = sorted(r["seconds"] for r in runs)
    return {"best": seconds[0], "median": statistics.median(seconds), "rows": runs[0]["rows"],
            "peak_kib": statistics.median(r["peak_kib"] for r in runs)}


def line(label, s, unit="rows"):
    if "error" in s:
        return f"  {label:<16} not measured: {s['error']}"
    memory = f"  peak +{s['peak_kib'] / 1024:7.1f} MiB"
    if unit == "rows":
        return (f"  {label:<16} best {s['best']:7.3f} s  median {s['median']:7.3f} s"
                f"  {s['rows'] / s['best'] / 1e6:6.2f} M rows/s{memory}")
    n = s["rows"]
    return (f"  {label:<16} best {s['best'] / n * 1e6:8.1f} us  median"
            f" {s['median'] / n * 1e6:8.1f} us per {unit} ({n:,}){memory}")


def ratio(ours, theirs, name, goal=""):
    """travo's time over the peer's for the same work (per row where the row counts differ)."""
    if "error" in ours or "error" in theirs:
        return f"    travo/{name}: not measured"
    per = theirs["rows"] / ours["rows"]
    text = (f"    time travo/{name} = {ours['best'] * per / theirs['best']:.2f}x best,"
            f" {ours['median'] * per / theirs['median']:.2f}x median (below 1: travo faster{goal})")
    if ours["rows"] == theirs["rows"] and theirs["peak_kib"]:  # memory compares on equal rows only
        text += f"; memory = {ours['peak_kib'] / theirs['peak_kib']:.2f}x"
    return text


BUILD_SIZES = (200_000,)  # rows of the CREATE INDEX, repeated-key UPDATE and PACK cases
BIG_SIZE = 2_000_000      # added by --big
BUILD_CASES = {
    "createindex": ("travo createindex cdx", "travo createindex mdx", "sqlite3 createindex"),
    "dupupdate": ("travo dupupdate", "sqlite3 dupupdate", "travo fewupdate", "sqlite3 fewupdate",
                  "travo dupupdate cdx", "travo fewupdate cdx"),
    "addindex": ("travo addindex cdx", "travo addindex mdx", "sqlite3 addindex"),
    "pack": ("travo pack cdx", "travo pack mdx", "sqlite3 pack"),
}


def prepare_build_set(folder, count, groups, env):
    """A folder for one size: plain/t.dbf (the dBase III rows, no index) and plain.db (the same
    rows in a SQLite file without indexes); for the UPDATEs, dup/t.dbf as a dBase IV table with
    production index tags on CITY and CODE (made by travo) and dup.db with indexes on both."""
    os.makedirs(os.path.join(folder, "plain"))
    write_dbase3(os.path.join(folder, "plain", "t.dbf"), count)
    db = sqlite3.connect(os.path.join(folder, "plain.db"))
    db.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL, QTY INTEGER,"
               " BORN DATE, ACTIVE BOOLEAN, CODE TEXT, RATE REAL, NOTE TEXT)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)",
                   (tuple(v.isoformat() if isinstance(v, datetime.date) else v
                          for v in row_values(i)) for i in range(count)))
    db.commit()
    db.close()
    if "pack" in groups:
        prepare_pack_set(folder, count, env)
    if "dupupdate" not in groups and "addindex" not in groups:
        return
    shutil.copy(os.path.join(folder, "plain.db"), os.path.join(folder, "dup.db"))
    db = sqlite3.connect(os.path.join(folder, "dup.db"))
    db.execute("CREATE INDEX t_city ON t (CITY)")
    db.execute("CREATE INDEX t_code ON t (CODE)")
    db.commit()
    db.close()
    code = ("import sys, travo\n"
            "c = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2])\n"
            "c.cursor().execute('CREATE INDEX CITY ON t (CITY)')\n"
            "c.cursor().execute('CREATE INDEX CODE ON t (CODE)')\n"
            "c.close()\n")
    # dup: .mdx tags on CITY and CODE; dupcdx: the same as FoxPro 2 .cdx tags (CREATE INDEX
    # beside two tags)
    for sub, dbf_format in (("dup", "dBaseIV"), ("dupcdx", "FoxPro2")):
        os.makedirs(os.path.join(folder, sub))
        shutil.copy(os.path.join(folder, "plain", "t.dbf"), os.path.join(folder, sub, "t.dbf"))
        subprocess.run([sys.executable, "-c", code, os.path.join(folder, sub), dbf_format],
                       check=True, env=env)


def prepare_pack_set(folder, count, env):
    """PACK against VACUUM: packmdx/m.dbf (dBase IV, .dbt memo, .mdx tags on ID and NAME) and
    packcdx/m.dbf (FoxPro 2, .fpt memo, .cdx tags), every tenth row deleted; pack.db with the same
    rows, indexes on ID and NAME, the tenth rows deleted (VACUUM gives their room back)."""
    db = sqlite3.connect(os.path.join(folder, "pack.db"))
    db.execute("CREATE TABLE m (ID INTEGER, NAME TEXT, NOTE TEXT)")
    db.executemany("INSERT INTO m VALUES (?,?,?)",
                   ((i, f"Customer {i % 9973}", memo_text(i)) for i in range(count)))
    db.execute("CREATE INDEX m_id ON m (ID)")
    db.execute("CREATE INDEX m_name ON m (NAME)")
    db.execute("DELETE FROM m WHERE ID % 10 = 0")
    db.commit()
    db.close()
    code = ("import sys, travo\n"
            "def memo_text(i):\n"
            "    return ('memo %d ' % i) * (1 + i % 9)\n"
            "c = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2])\n"
            "cur = c.cursor()\n"
            "cur.execute('CREATE TABLE m (ID NUMERIC(9,0), NAME CHAR(20), NOTE MEMO)')\n"
            "cur.executemany('INSERT INTO m VALUES (?,?,?)',\n"
            "    ((i, 'Customer %d' % (i % 9973), memo_text(i)) for i in range(int(sys.argv[3]))))\n"
            "c.commit()\n"
            "cur.execute('CREATE INDEX ID ON m (ID)')\n"
            "cur.execute('CREATE INDEX NAME ON m (NAME)')\n"
            "cur.execute('DELETE FROM m WHERE ID % 10 = 0')\n"
            "c.commit()\n"
            "c.close()\n")
    for sub, dbf_format in (("packmdx", "dBaseIV"), ("packcdx", "FoxPro2")):
        os.makedirs(os.path.join(folder, sub))
        subprocess.run([sys.executable, "-c", code, os.path.join(folder, sub), dbf_format,
                        str(count)], check=True, env=env)


def run_build_groups(folder, groups, sizes, repeat, env):
    for count in sizes:
        sub = os.path.join(folder, f"b{count}")
        prepare_build_set(sub, count, groups, env)
        time.sleep(2.6)  # files at rest (see main)
        cases = [c for g in groups for c in BUILD_CASES[g]]
        runs = {c: [] for c in cases}
        for _ in range(repeat):
            for c in cases:
                runs[c].append(run_child(c, sub, count, env))
        s = {c: summary(runs[c]) for c in cases}
        if "createindex" in groups:
            report_by_kind(s, "createindex", "sqlite3",
                           f"CREATE INDEX on NAME (C(20), 9,973 distinct keys), {count:,} rows;"
                           f" sqlite3 on a file database with synchronous=OFF, the same rows"
                           f" without indexes:")
        if "dupupdate" in groups:
            print(f"\nUPDATE of a tagged field for every tenth of {count:,} rows: CITY, whose keys"
                  f" many rows share ({count // 211:,} a key), and CODE, whose keys few share (at"
                  f" most {-(-count // 99999)}); .mdx (dBase IV) and .cdx (FoxPro 2) tags on both,"
                  f" sqlite3 (synchronous=OFF) with an index on each. The goal: many rows a key"
                  f" cost what few do.")
            for c in BUILD_CASES["dupupdate"]:
                kind = " .cdx" if c.endswith("cdx") else (" .mdx" if c.startswith("travo") else "")
                print(line(c.split()[0] + (" CITY" if "dup" in c else " CODE") + kind, s[c]))
            for kind, suffix in ((".mdx", ""), (".cdx", " cdx")):
                print(ratio(s["travo dupupdate" + suffix], s["sqlite3 dupupdate"], "sqlite3",
                            f", CITY {kind}; goal <= 2"))
                print(ratio(s["travo fewupdate" + suffix], s["sqlite3 fewupdate"], "sqlite3",
                            f", CODE {kind}; goal <= 2"))
            few, many = s["travo fewupdate"], s["travo dupupdate"]
            if "error" not in few and "error" not in many:
                print(f"    time travo CITY / travo CODE = {many['best'] / few['best']:.2f}x best,"
                      f" {many['median'] / few['median']:.2f}x median (goal <= 1.1)")
        if "addindex" in groups:
            report_by_kind(s, "addindex", "sqlite3",
                           f"CREATE INDEX on NAME beside two tags (CITY, CODE), {count:,} rows;"
                           f" sqlite3 (synchronous=OFF) beside two indexes on the same columns:")
        if "pack" in groups:
            report_by_kind(s, "pack", "VACUUM",
                           f"PACK of {count:,} rows with a memo each (ID, NAME, NOTE), every"
                           f" tenth deleted, two tags; sqlite3 VACUUM (synchronous=OFF) of the"
                           f" same rows, the tenth deleted, two indexes:")


def report_by_kind(s, group, peer, title):
    """A build group's .cdx and .mdx cases, each against sqlite3's case of the group."""
    print("\n" + title)
    for c in BUILD_CASES[group]:
        print(line(c.split()[0] + " " + c.split()[-1].replace(group, ""), s[c]))
    for kind in ("cdx", "mdx"):
        print(ratio(s[f"travo {group} {kind}"], s[f"sqlite3 {group}"], peer,
                    f", .{kind}; goal <= 2"))


# The cases of each group, run in this order in every round.
GROUPS = {
    "select": ("travo select", "sqlite3 select", "fastdbf records", "fastdbf columns",
               "fastdbf arrow", "dbfread select"),
    "iterate": ("travo iterate", "sqlite3 iterate"),
    "count": ("travo count", "sqlite3 count"),
    "where": ("travo where mdx", "sqlite3 where", "travo where cdx", "travo where mdx new cursor",
              "sqlite3 where new cursor"),
    "rowid": ("travo rowid", "sqlite3 rowid", "travo rowid new cursor", "sqlite3 rowid new cursor"),
    "memo": ("travo memo", "sqlite3 memo"),
    "order": ("travo order", "sqlite3 order"),
    "insert": ("travo insert", "sqlite3 insert"),
    "indexed": ("travo insert iv", "travo insert iv indexed"),
    "single": ("travo single iv", "travo single iv indexed"),
    "transaction": ("travo single tx", "sqlite3 single tx", "travo insert tx", "sqlite3 insert tx"),
    "range": tuple(f"{system} range {kind} {size // 1000}k {key}" for key in ("id", "name")
                   for size in RANGE_SIZES
                   for system, kind in (("travo", "cdx"), ("travo", "mdx"), ("sqlite3", "-"))),
    "join": ("travo join", "sqlite3 join"),
    "vfp": ("travo vfp where", "sqlite3 vfp where", "travo vfp insert",
            "travo vfp insert indexed"),
    "tagorder": tuple(f"{system} tagorder {kind} {stmt}" for stmt in TAG_ORDER
                      for system, kind in (("travo", "cdx"), ("travo", "mdx"), ("sqlite3", "-"))),
    "written": (),  # sizes of its own: run_written
    "walk": (),  # sizes of its own: run_walk
    "probe": (),  # sizes of its own: run_probe
    "beside": (),  # sizes of its own: run_beside
}
OWN_SIZES = {"written", "beside", "walk", "probe"}  # groups that make their own tables


WRITTEN_SIZES = (20_000, 200_000)
WRITTEN_SECONDS = 3.0  # how long a reader looks up beside another process's writes
WRITTEN_LOOKUPS = 300  # lookups at rest, and INSERT + lookup pairs of a connection's own

# A lookup right after a write: the reader's median per lookup. "own": INSERT then the lookup,
# by one connection (autocommit); "every 1 s" / "loop": another process INSERTs once a second or
# one row after the other while the reader looks up; "rest": the files left alone for 2.6 s.
WRITTEN_CHILD = r'''
import json, os, random, statistics, subprocess, sys, time
case, folder, count, seconds, lookups = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    float(sys.argv[4]), int(sys.argv[5])
system, what = case.split(" ", 1)
sqlite_path = os.path.join(folder, "native.db")
mdx = os.path.join(folder, "mdx")

def settle():
    paths = [os.path.join(d, n) for d in (folder, mdx) for n in os.listdir(d)]
    newest = max(max(os.stat(p).st_mtime, os.stat(p).st_ctime) for p in paths)
    time.sleep(max(0.0, newest + 2.7 - time.time()))

def connect():
    if system == "travo":
        import travo
        return travo.connect(Database=mdx)
    import sqlite3
    conn = sqlite3.connect(sqlite_path, isolation_level=None)
    conn.execute("PRAGMA synchronous=OFF")
    return conn

table = "t4" if system == "travo" else "t"
insert = "INSERT INTO %s (ID, NAME) VALUES (?, ?)" % table
select = "SELECT * FROM %s WHERE ID = ?" % table
keys = random.Random(11).sample(range(count), min(count, lookups))
base = count + random.Random().randrange(10**6) * 1000  # new IDs of this run
if what == "rest":
    settle()
conn = connect()
cur = conn.cursor()
cur.execute(select, (keys[0],)); cur.fetchone()
times = []
writer = None
if what in ("every 1 s", "loop"):
    pause = 1.0 if what == "every 1 s" else 0.0
    code = ("import sys, time\n" + ("import travo\nc = travo.connect(Database=sys.argv[1])\n"
            if system == "travo" else "import sqlite3\nc = sqlite3.connect(sys.argv[1], "
            "isolation_level=None)\nc.execute('PRAGMA synchronous=OFF')\n") +
            "cur = c.cursor()\nend = time.time() + float(sys.argv[2])\ni = int(sys.argv[3])\n"
            "while time.time() < end:\n"
            "    try:\n        cur.execute(sys.argv[4], (i, 'other'))\n"
            "    except Exception:\n        pass\n"
            "    i += 1\n    time.sleep(float(sys.argv[5]))\n")
    writer = subprocess.Popen([sys.executable, "-c", code, mdx if system == "travo" else
                               sqlite_path, str(seconds + 1.0), str(base), insert, str(pause)])
    time.sleep(0.5)
    end = time.time() + seconds
    i = 0
    while time.time() < end:
        k = keys[i % len(keys)]
        start = time.perf_counter()
        try:
            cur.execute(select, (k,))
            row = cur.fetchone()
        except Exception:  # the writer holds the file a moment
            continue
        times.append(time.perf_counter() - start)
        assert row[0] == k
        i += 1
    writer.wait()
else:
    for i, k in enumerate(keys):
        if what == "own":
            cur.execute(insert, (base + i, "own"))
        start = time.perf_counter()
        cur.execute(select, (k,))
        row = cur.fetchone()
        times.append(time.perf_counter() - start)
        assert row[0] == k
conn.close()
print(json.dumps({"lookup_us": statistics.median(times) * 1e6, "lookups": len(times)}))
'''

WRITTEN_CASES = ("travo rest", "sqlite3 rest", "travo own", "sqlite3 own", "travo every 1 s",
                 "sqlite3 every 1 s", "travo loop", "sqlite3 loop")


def run_json_child(code, args, env):
    """What a child running `code` prints as JSON, or the last line of its error."""
    proc = subprocess.run([sys.executable, "-c", code] + args, capture_output=True, text=True,
                          env=env)
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else "failed"}
    return json.loads(proc.stdout)


def run_written(repeat, env):
    """The written group at each of WRITTEN_SIZES, in a folder of its own per size."""
    for count in WRITTEN_SIZES:
        with tempfile.TemporaryDirectory(prefix="travo-bench-written-") as folder:
            write_dbase3(os.path.join(folder, "t.dbf"), count)
            write_sqlite(os.path.join(folder, "native.db"), count, False)
            travo_tables(folder, count, ["order"], env)  # mdx/t4.dbf, tags on ID and NAME
            runs = child_rounds(WRITTEN_CHILD, WRITTEN_CASES, repeat, env,
                                [folder, str(count), str(WRITTEN_SECONDS), str(WRITTEN_LOOKUPS)])
            report_written(count, runs)


def child_rounds(code, cases, repeat, env, args):
    """Each case run `repeat` times, one after the other in each round, each in a fresh
    interpreter running `code` with the case and `args`: its JSON line, or its error."""
    runs = {c: [] for c in cases}
    for _ in range(repeat):
        for c in cases:
            proc = subprocess.run([sys.executable, "-c", code, c] + args, capture_output=True,
                                  text=True, env=env)
            if proc.returncode != 0:
                lines = proc.stderr.strip().splitlines()
                runs[c].append({"error": lines[-1] if lines else "failed"})
            else:
                runs[c].append(json.loads(proc.stdout))
    return runs


PROBE_SIZES = (200_000,)  # rows of the probed table; --big adds BIG_SIZE
PROBE_LOOKUPS = 2000     # lookups per run, back to back on one cursor
PROBE_JOINS = 5          # join statements per run, JOIN_OUTER outer rows each

# What each statement and each probe of a join costs: SELECT * WHERE ID = ? back to back (execute +
# fetchone), and the join of JOIN_OUTER outer rows through the inner table's tag on ID with two
# columns selected. Files at rest; "cdx": a Visual FoxPro table, "mdx": a dBase IV table.
PROBE_CHILD = r"""
import json, os, random, sys, time
case, folder, count, lookups, joins = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5])
system, what = case.split()[0], case.split()[1]
if system == "travo":
    import travo
    conn = travo.connect(Database=os.path.join(folder, case.split()[2]))
else:
    import sqlite3
    conn = sqlite3.connect(os.path.join(folder, "native.db"))
cur = conn.cursor()
keys = random.Random(11).sample(range(count), lookups)
cur.execute("SELECT * FROM t WHERE ID = ?", (keys[0],)); cur.fetchone()
join = "SELECT o.REF, t.NAME FROM o JOIN t ON t.ID = o.REF"
start = time.perf_counter()
if what == "lookup":
    for k in keys:
        cur.execute("SELECT * FROM t WHERE ID = ?", (k,))
        assert cur.fetchone()[0] == k
    units = len(keys)
else:
    for _ in range(joins):
        cur.execute(join)
        assert len(cur.fetchall()) == int(sys.argv[6])
    units = joins * int(sys.argv[6])
print(json.dumps({"seconds": time.perf_counter() - start, "units": units}))
"""

PROBE_CASES = ("travo lookup cdx", "travo lookup mdx", "sqlite3 lookup", "travo join cdx",
               "travo join mdx", "sqlite3 join")


def make_probe_tables(folder, count, env):
    """t (ID, NAME, CITY, AMOUNT; tags or indexes on ID and NAME) of `count` rows and o (ID, REF)
    of JOIN_OUTER rows referring all over t: in sqlite3, and made by travo as Visual FoxPro and
    dBase IV tables in folders of their own."""
    db = sqlite3.connect(os.path.join(folder, "native.db"))
    db.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?)", range_rows(count))
    db.execute("CREATE INDEX t_id ON t (ID)")
    db.execute("CREATE INDEX t_name ON t (NAME)")
    db.execute("CREATE TABLE o (ID INTEGER, REF INTEGER)")
    db.executemany("INSERT INTO o VALUES (?,?)", join_refs(count, JOIN_OUTER))
    db.commit()
    db.close()
    code = r"""
import os, sys, travo
folder, count = sys.argv[1], int(sys.argv[2])
exec(sys.argv[3])
for sub, dbf_format in (("cdx", "VisualFoxPro"), ("mdx", "dBaseIV")):
    os.mkdir(os.path.join(folder, sub))
    c = travo.connect(Database=os.path.join(folder, sub), DBFFormat=dbf_format)
    cur = c.cursor()
    cur.execute("CREATE TABLE t (ID NUMERIC(9,0), NAME CHAR(20), CITY CHAR(15),"
                " AMOUNT NUMERIC(12,2))")
    cur.execute("CREATE INDEX ID ON t (ID)")
    cur.execute("CREATE INDEX NAME ON t (NAME)")
    cur.executemany("INSERT INTO t VALUES (:1, :2, :3, :4)", range_rows(count))
    cur.execute("CREATE TABLE o (ID NUMERIC(9,0), REF NUMERIC(9,0))")
    cur.executemany("INSERT INTO o VALUES (:1, :2)", join_refs(count, JOIN_OUTER))
    c.commit()
    c.close()
"""
    subprocess.run([sys.executable, "-c", code, folder, str(count), RANGE_ROWS], check=True,
                   env=env)


def run_probe(repeat, big, env):
    """The probe group at PROBE_SIZES (and BIG_SIZE with --big), a folder of its own per size."""
    for count in PROBE_SIZES + ((BIG_SIZE,) if big else ()):
        with tempfile.TemporaryDirectory(prefix="travo-bench-probe-") as folder:
            make_probe_tables(folder, count, env)
            time.sleep(2.6)  # the files at rest: see main
            runs = child_rounds(PROBE_CHILD, PROBE_CASES, repeat, env,
                                [folder, str(count), str(PROBE_LOOKUPS), str(PROBE_JOINS),
                                 str(JOIN_OUTER)])
            report_probe(count, runs)


def report_probe(count, runs):
    def per_unit(c):
        if not runs[c] or any("error" in r for r in runs[c]):
            return None
        per = sorted(r["seconds"] / r["units"] * 1e6 for r in runs[c])
        return per[0], statistics.median(per)
    print(f"\nOne statement and one join probe, {count:,} rows (travo: a Visual FoxPro table"
          " with a .cdx tag on ID, a dBase IV table with an .mdx tag; sqlite3: an index on ID):"
          f" SELECT * WHERE ID = ?, {PROBE_LOOKUPS:,} back to back, execute + fetchone; SELECT"
          f" o.REF, t.NAME FROM o JOIN t ON t.ID = o.REF, {JOIN_OUTER:,} outer rows, fetchall;"
          " per lookup and per outer row, best and median of the rounds:")
    for what in ("lookup", "join"):
        peer = per_unit(f"sqlite3 {what}")
        for kind in ("cdx", "mdx"):
            ours = per_unit(f"travo {what} {kind}")
            label = f"{what} .{kind}"
            if ours is None or peer is None:
                print(f"  {label:<12} not measured")
                continue
            print(f"  {label:<12} travo {ours[0]:7.2f} us (median {ours[1]:7.2f})  sqlite3"
                  f" {peer[0]:6.2f} us (median {peer[1]:6.2f})  travo/sqlite3"
                  f" {ours[0] / peer[0]:5.2f}x best, {ours[1] / peer[1]:5.2f}x median (goal <= 2)")


def report_written(count, runs):
    def median(c):
        if any("error" in r for r in runs[c]):
            return None
        return statistics.median(r["lookup_us"] for r in runs[c])
    print(f"\nSELECT * WHERE ID = ? right after a write, {count:,} rows (travo: a dBase IV table"
          " with an .mdx tag on ID, Shared, autocommit; sqlite3: a file database,"
          " synchronous=OFF, autocommit); the median per lookup of the medians of the rounds:")
    rest = {s: median(f"{s} rest") for s in ("travo", "sqlite3")}
    for what, label in (("rest", "at rest"), ("own", "after its own INSERT"),
                        ("every 1 s", "another process INSERTs every 1 s"),
                        ("loop", "another process INSERTs in a loop")):
        t, q = median(f"travo {what}"), median(f"sqlite3 {what}")
        if t is None or q is None:
            print(f"  {label:<36} not measured")
            continue
        text = f"  {label:<36} travo {t:8.1f} us  sqlite3 {q:7.1f} us  travo/sqlite3 {t / q:6.2f}x"
        if what != "rest" and rest["travo"]:
            text += f"; travo / travo at rest {t / rest['travo']:.2f}x (goal <= 2)"
        print(text)


WALK_SIZES = (20_000, 200_000)  # and BIG_SIZE with --big
WALK_LOOKUPS = 200

# What costs with the size of the index: connect() to a folder holding one table with tags on ID
# and NAME (against one to an empty folder); the lookups right after another process INSERTs a
# row (its first, and the slowest of the next), against the same lookups at rest, and the first
# once the write settled against one after the same wait with nothing written; the lookups
# within 2.5 s of the connection's own INSERT. travo: a Visual FoxPro table (.cdx), Shared;
# sqlite3: a file database with indexes on both, synchronous=OFF.
WALK_CHILD = r"""
import json, os, statistics, subprocess, sys, tempfile, time
case, folder, count, lookups = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
system, what = case.split(" ", 1)
vfp, native = os.path.join(folder, "vfp"), os.path.join(folder, "native.db")
def connect(where=None):
    if system == "travo":
        import travo
        return travo.connect(Database=where or vfp)
    import sqlite3
    conn = sqlite3.connect(where or native, isolation_level=None)
    conn.execute("PRAGMA synchronous=OFF")
    return conn
def settle():
    paths = [os.path.join(vfp, n) for n in os.listdir(vfp)] + [native]
    newest = max(max(os.stat(p).st_mtime, os.stat(p).st_ctime) for p in paths)
    time.sleep(max(0.0, newest + 2.7 - time.time()))
insert = "INSERT INTO t (ID, NAME) VALUES (?, ?)"
select = "SELECT * FROM t WHERE ID = ?"
base = count + int.from_bytes(os.urandom(2), "little") * 1000  # new IDs of this run
settle()
out = {}
if what == "connect":
    empty = tempfile.mkdtemp()
    if system == "sqlite3":
        empty = os.path.join(empty, "e.db")
    for key, where in (("empty_us", empty), ("table_us", None)):
        connect(where).close()
        times = []
        for _ in range(20):
            start = time.perf_counter()
            connect(where).close()
            times.append(time.perf_counter() - start)
        out[key] = min(times) * 1e6
else:
    conn = connect()
    cur = conn.cursor()
    def lookup(k):
        start = time.perf_counter()
        cur.execute(select, (k,))
        row = cur.fetchone()
        assert row[0] == k
        return (time.perf_counter() - start) * 1e6
    lookup(1)
    out["rest_us"] = statistics.median(lookup(k * 7919 % count) for k in range(lookups))
    if what == "foreign":
        # The same wait with nothing written: what a lookup of a process idle that long costs.
        time.sleep(2.7)
        out["idle_us"] = lookup(3)
        code = ("import sys\n" + ("import travo\nc = travo.connect(Database=sys.argv[1])\n"
                if system == "travo" else "import sqlite3\nc = sqlite3.connect(sys.argv[1])\n") +
                "c.cursor().execute(sys.argv[2], (int(sys.argv[3]), 'other'))\nc.commit()\n")
        subprocess.run([sys.executable, "-c", code, vfp if system == "travo" else native,
                        insert, str(base)], check=True)
        out["first_us"] = lookup(5)
        after = [lookup(k * 7919 % count) for k in range(1, 20)]  # within 2.5 s of the write
        out["next_median_us"], out["next_max_us"] = statistics.median(after), max(after)
        settle()
        out["settled_us"] = max(lookup(k * 7919 % count) for k in range(1, 5))
    else:
        times = []
        for k in range(lookups):
            cur.execute(insert, (base + k, "own"))
            times.append(lookup(k * 7919 % count))
        out["after_own_us"] = statistics.median(times)
    conn.close()
print(json.dumps(out))
"""
WALK_CASES = ("travo connect", "sqlite3 connect", "travo foreign", "sqlite3 foreign",
              "travo own", "sqlite3 own")


def prepare_walk_set(folder, count, env):
    """vfp/t.dbf: a Visual FoxPro table with .cdx tags on ID and NAME, made by travo; native.db:
    the same rows with indexes on both."""
    rows = range_rows(count)
    db = sqlite3.connect(os.path.join(folder, "native.db"))
    db.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?)", rows)
    db.execute("CREATE INDEX t_id ON t (ID)")
    db.execute("CREATE INDEX t_name ON t (NAME)")
    db.commit()
    db.close()
    code = ("import os, sys, travo\n" + RANGE_ROWS +
            "folder, n = sys.argv[1], int(sys.argv[2])\n"
            "os.mkdir(folder)\n"
            "c = travo.connect(Database=folder, DBFFormat='VisualFoxPro')\n"
            "cur = c.cursor()\n"
            "cur.execute('CREATE TABLE t (ID NUMERIC(9,0), NAME CHAR(20), CITY CHAR(15),"
            " AMOUNT NUMERIC(12,2))')\n"
            "cur.execute('CREATE INDEX ID ON t (ID)')\n"
            "cur.execute('CREATE INDEX NAME ON t (NAME)')\n"
            "cur.executemany('INSERT INTO t VALUES (:1, :2, :3, :4)', range_rows(n))\n"
            "c.commit()\nc.close()\n")
    subprocess.run([sys.executable, "-c", code, os.path.join(folder, "vfp"), str(count)],
                   check=True, env=env)


def run_walk(repeat, env, big):
    for count in WALK_SIZES + ((BIG_SIZE,) if big else ()):
        with tempfile.TemporaryDirectory(prefix="travo-bench-walk-") as folder:
            prepare_walk_set(folder, count, env)
            runs = {c: [] for c in WALK_CASES}
            for _ in range(repeat):
                for c in WALK_CASES:
                    runs[c].append(run_json_child(
                        WALK_CHILD, [c, folder, str(count), str(WALK_LOOKUPS)], env))
            report_walk(count, runs)


def report_walk(count, runs):
    def best(c, key):
        if not runs[c] or any("error" in r for r in runs[c]):
            return None
        return min(r[key] for r in runs[c])
    print(f"\nCosts that could follow the size of the index, {count:,} rows (travo: Visual FoxPro"
          f" .cdx tags on ID and NAME, Shared; sqlite3: a file database with indexes on both);"
          f" the best of the rounds:")
    rows = (("connect, empty folder", "connect", "empty_us", None),
            ("connect, the table's folder", "connect", "table_us", "empty_us"),
            ("lookup at rest", "foreign", "rest_us", None),
            ("first lookup after 2.7 s idle, no write", "foreign", "idle_us", "rest_us"),
            ("first lookup after another's INSERT", "foreign", "first_us", "rest_us"),
            ("median of the next 19 lookups", "foreign", "next_median_us", "rest_us"),
            ("slowest of the next 19 lookups", "foreign", "next_max_us", "rest_us"),
            ("slowest lookup once it settled", "foreign", "settled_us", "rest_us"),
            ("lookup after its own INSERT", "own", "after_own_us", "rest_us"))
    goals = {"table_us": "goal <= 10", "first_us": "goal <= 10", "next_max_us": "goal <= 10",
             "idle_us": "no goal: the settled lookup's wait without the write",
             "next_median_us": "goal <= 1.3",
             "settled_us": "goal <= 10", "after_own_us": "goal <= 1.3"}
    for label, what, key, against in rows:
        t, q = best(f"travo {what}", key), best(f"sqlite3 {what}", key)
        if t is None or q is None:
            print(f"  {label:<38} not measured")
            continue
        text = f"  {label:<38} travo {t:9.1f} us  sqlite3 {q:8.1f} us  travo/sqlite3 {t / q:7.2f}x"
        base = best(f"travo {what}", against) if against else None
        if base:
            text += f"; / travo {'empty' if against == 'empty_us' else 'at rest'} {t / base:.2f}x"
            text += f" ({goals[key]})"
        print(text)
BESIDE_SIZES = (200_000,)  # and BIG_SIZE with --big
BESIDE_SECONDS = 6.0       # how long the reader looks rows up beside the writer

# Lookups by ID beside another process that INSERTs one row after the other for the whole run
# (autocommit, each refused statement tried again at once): the reader's count of lookups done,
# its median, 99th percentile and worst lookup, and the rows the writer got in meanwhile.
BESIDE_CHILD = r'''
import json, os, random, statistics, subprocess, sys, time
system, kind, folder, count, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \
    float(sys.argv[5])
if system == "travo":
    target, table = os.path.join(folder, kind), {"mdx": "t4", "cdx": "tf"}[kind]
    opening = "import travo\nc = travo.connect(Database=sys.argv[1])\n"
else:
    target, table = os.path.join(folder, "native.db"), "t"
    opening = ("import sqlite3\nc = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
               "c.execute('PRAGMA synchronous=OFF')\n")
writer_code = "import json, sys, time\n" + opening + (
    "cur = c.cursor()\nend = time.time() + float(sys.argv[2])\n"
    "i, done, refused = int(sys.argv[3]), 0, 0\n"
    "while time.time() < end:\n"
    "    try:\n        cur.execute(sys.argv[4], (i, 'other'))\n        done += 1\n"
    "    except Exception:\n        refused += 1\n"
    "    i += 1\n"
    "print(json.dumps({'done': done, 'refused': refused}))\n")
exec(opening.replace("sys.argv[1]", "target"))
cur = c.cursor()
select = "SELECT * FROM %s WHERE ID = ?" % table
keys = random.Random(11).sample(range(count), 1000)
cur.execute(select, (keys[0],)); cur.fetchone()
base = count + random.Random().randrange(10**6) * 1000  # new IDs of this run
writer = subprocess.Popen([sys.executable, "-c", writer_code, target, str(seconds + 1.0),
                           str(base), "INSERT INTO %s (ID, NAME) VALUES (?, ?)" % table],
                          stdout=subprocess.PIPE, text=True)
time.sleep(0.5)
times, errors = [], 0
end = time.time() + seconds
while time.time() < end:
    k = keys[len(times) % len(keys)]
    start = time.perf_counter()
    try:
        cur.execute(select, (k,))
        row = cur.fetchone()
    except Exception:
        errors += 1
        continue
    times.append(time.perf_counter() - start)
    assert row[0] == k
wrote = json.loads(writer.communicate()[0])
c.close()
times.sort()
print(json.dumps({"lookups": len(times), "errors": errors, "median_us": statistics.median(times) * 1e6,
                  "p99_us": times[int(len(times) * 0.99)] * 1e6, "worst_us": times[-1] * 1e6,
                  "written": wrote["done"], "refused": wrote["refused"]}))
'''

BESIDE_CASES = ("travo mdx", "travo cdx", "sqlite3 -")


def run_beside(repeat, big, env):
    """The beside group at each of BESIDE_SIZES (and BIG_SIZE with --big), a folder per size."""
    for count in BESIDE_SIZES + ((BIG_SIZE,) if big else ()):
        with tempfile.TemporaryDirectory(prefix="travo-bench-beside-") as folder:
            write_dbase3(os.path.join(folder, "t.dbf"), count)
            write_sqlite(os.path.join(folder, "native.db"), count, False)
            travo_tables(folder, count, ["where"], env)  # mdx/t4.dbf, cdx/tf.dbf: tags on ID
            time.sleep(2.6)  # files at rest (see main)
            runs = {c: [] for c in BESIDE_CASES}
            for _ in range(repeat):
                for c in BESIDE_CASES:
                    proc = subprocess.run([sys.executable, "-c", BESIDE_CHILD, *c.split(), folder,
                                           str(count), str(BESIDE_SECONDS)],
                                          capture_output=True, text=True, env=env)
                    lines = proc.stderr.strip().splitlines()
                    runs[c].append({"error": lines[-1] if lines else "failed"}
                                   if proc.returncode != 0 else json.loads(proc.stdout))
            report_beside(count, runs)


def report_beside(count, runs):
    print(f"\nSELECT * WHERE ID = ? for {BESIDE_SECONDS:g} s beside another process INSERTing in a"
          f" loop, {count:,} rows (travo: dBase IV .mdx / FoxPro .cdx tag on ID, Shared, autocommit;"
          " sqlite3: a file database, synchronous=OFF, autocommit, its default busy timeout);"
          " each round:")
    done = {}
    for c in BESIDE_CASES:
        label = c.replace(" -", "")
        rounds = [r for r in runs[c] if "error" not in r]
        if len(rounds) != len(runs[c]):
            print(f"  {label:<10} not measured: {next(r for r in runs[c] if 'error' in r)['error']}")
            continue
        done[c] = statistics.median(r["lookups"] for r in rounds)
        for r in rounds:
            print(f"  {label:<10} {r['lookups']:>7,} lookups ({r['errors']} failed), median"
                  f" {r['median_us']:8.1f} us, p99 {r['p99_us'] / 1000:8.2f} ms, worst"
                  f" {r['worst_us'] / 1000:8.2f} ms; the writer {r['written']:>7,} rows"
                  f" ({r['refused']:,} refused)")
    peer = done.get("sqlite3 -")
    for c in ("travo mdx", "travo cdx"):
        if c in done and peer:
            worst = max(r["worst_us"] for r in runs[c]) / 1000
            print(f"    lookups travo {c.split()[1]}/sqlite3 = {done[c] / peer:.2f}x (median of the"
                  f" rounds; goal >= 0.33), worst lookup {worst:.1f} ms (goal <= 100)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds; each case shows its best and median")
    every = sorted(list(GROUPS) + list(BUILD_CASES))
    parser.add_argument("--only", nargs="+", choices=every, metavar="GROUP",
                        help="measure only these groups: " + ", ".join(every))
    parser.add_argument("--big", action="store_true",
                        help=f"CREATE INDEX, the repeated-key UPDATE, the walk and probe groups"
                             f" and lookups beside a writer at {BIG_SIZE:,} rows too")
    args = parser.parse_args()
    build_groups = [g for g in BUILD_CASES if g in (args.only or BUILD_CASES)]
    groups = [g for g in GROUPS if g in (args.only or GROUPS)]
    env = dict(os.environ)
    build = os.environ.get("TRAVO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    missing = {m for m in ("fastdbf", "dbfread") if importlib.util.find_spec(m) is None}

    if build_groups:
        sizes = BUILD_SIZES + ((BIG_SIZE,) if args.big else ())
        with tempfile.TemporaryDirectory(prefix="travo-bench-") as folder:
            run_build_groups(folder, build_groups, sizes, args.repeat, env)
    if "probe" in groups:
        run_probe(args.repeat, args.big, env)
        groups = [g for g in groups if g != "probe"]
    if "beside" in groups:
        run_beside(args.repeat, args.big, env)
        groups = [g for g in groups if g != "beside"]
    if set(groups) <= OWN_SIZES:
        if "written" in groups:
            run_written(args.repeat, env)
        if "walk" in groups:
            run_walk(args.repeat, env, args.big)
        return
    with tempfile.TemporaryDirectory(prefix="travo-bench-") as folder:
        write_dbase3(os.path.join(folder, "t.dbf"), args.records)
        write_sqlite(os.path.join(folder, "native.db"), args.records, "memo" in groups)
        if {"range", "join", "vfp"} & set(groups):
            write_sqlite_ranges(os.path.join(folder, "ranges.db"), groups)
        if "tagorder" in groups:
            db = sqlite3.connect(os.path.join(folder, "native.db"))
            db.execute("CREATE INDEX t_born ON t (BORN)")
            db.commit()
            db.close()
        if {"where", "order", "memo", "range", "join", "vfp", "tagorder"} & set(groups):
            travo_tables(folder, args.records, groups, env)
            # Files changed in the last 2.5 s may still change within their time stamp's tick:
            # a statement opens them (and checks the index) again until then. The cases measure
            # files at rest.
            time.sleep(2.6)
        print(f"{args.records:,} rows of ten fields (dBase III file; the same rows in a native "
              f"SQLite table); {args.repeat} rounds, each case in a fresh interpreter, the cases of"
              f" a group alternating within each round. sqlite3 is given dates as ISO text, its"
              f" native form (no adapters or converters), and returns that text; travo returns its"
              f" native objects (datetime.date, bool, float, int, str).")
        cases = [c for g in groups for c in GROUPS[g] if c.split()[0] not in missing]
        runs = {c: [] for c in cases}
        for _ in range(args.repeat):
            for c in cases:
                runs[c].append(run_child(c, folder, args.records, env))
        s = {c: summary(runs[c]) for c in cases}
        for m in sorted(missing):
            s.update({c: {"error": "not installed"} for g in groups for c in GROUPS[g]
                      if c.startswith(m + " ")})
        for g in groups:
            if g in REPORTS:
                REPORTS[g](s, missing)
    if "written" in groups:
        run_written(args.repeat, env)
    if "walk" in groups:
        run_walk(args.repeat, env, args.big)


def report_select(s, missing):
    print("\nSELECT * fetchall():")
    for c, label in (("travo select", "travo"), ("sqlite3 select", "sqlite3"),
                     ("fastdbf records", "fastdbf records"),
                     ("fastdbf columns", "fastdbf cols+zip"),
                     ("fastdbf arrow", "fastdbf arrow"), ("dbfread select", "dbfread")):
        if c.split()[0] in missing:
            if c.endswith(("records", "select")):
                print(f"  {c.split()[0]}: not installed")
            continue
        print(line(label, s[c]))
    print(ratio(s["travo select"], s["sqlite3 select"], "sqlite3", "; goal <= 0.8"))
    if "fastdbf" not in missing:
        print(ratio(s["travo select"], s["fastdbf records"], "fastdbf records()", "; goal <= 1"))
        print(ratio(s["travo select"], s["fastdbf columns"], "fastdbf to_columns()+zip"))
        print(ratio(s["travo select"], s["fastdbf arrow"], "fastdbf to_arrow() (no Python rows)"))
    if "dbfread" not in missing:
        print(ratio(s["travo select"], s["dbfread select"], "dbfread", "; goal <= 0.2"))


def report_iterate(s, missing):
    print("\nSELECT * iterated row by row (for row in cursor):")
    for c in GROUPS["iterate"]:
        print(line(c.split()[0], s[c]))
    print(ratio(s["travo iterate"], s["sqlite3 iterate"], "sqlite3", "; goal <= 1"))


def report_count(s, missing):
    print("\nSELECT COUNT(*), SUM(AMOUNT):")
    for c in GROUPS["count"]:
        print(line(c.split()[0], s[c]))
    print(ratio(s["travo count"], s["sqlite3 count"], "sqlite3", "; goal <= 1"))


def report_where(s, missing):
    print(f"\nSELECT * WHERE ID = :k, {LOOKUPS} random k, execute + fetchone each (travo: a tag of"
          " the dBase IV table's .mdx and of the FoxPro table's .cdx; sqlite3: an index on ID):")
    for c, label in (("travo where mdx", "travo .mdx"), ("travo where cdx", "travo .cdx"),
                     ("sqlite3 where", "sqlite3")):
        print(line(label, s[c], "lookup"))
    print(ratio(s["travo where mdx"], s["sqlite3 where"], "sqlite3", ", .mdx; goal <= 2"))
    print(ratio(s["travo where cdx"], s["sqlite3 where"], "sqlite3", ", .cdx; goal <= 2"))
    print("the same, a new cursor per lookup:")
    print(line("travo .mdx", s["travo where mdx new cursor"], "lookup"))
    print(line("sqlite3", s["sqlite3 where new cursor"], "lookup"))
    print(ratio(s["travo where mdx new cursor"], s["sqlite3 where new cursor"], "sqlite3",
                ", .mdx, new cursor"))


def report_rowid(s, missing):
    print(f"\nSELECT * WHERE rowid = :k, {LOOKUPS} random k, execute + fetchone each (travo: the"
          " record number; sqlite3: its rowid):")
    for c in GROUPS["rowid"]:
        print(line(c.split()[0] + (", new cursor" if c.endswith("new cursor") else ""), s[c],
                   "lookup"))
    print(ratio(s["travo rowid"], s["sqlite3 rowid"], "sqlite3", "; goal <= 2"))
    print(ratio(s["travo rowid new cursor"], s["sqlite3 rowid new cursor"], "sqlite3",
                ", new cursor"))


def report_memo(s, missing):
    print("\nSELECT * fetchall() of a Visual FoxPro table (ID, NAME, a memo of 8-130 characters)"
          " against sqlite3 with a TEXT column of the same values:")
    for c in GROUPS["memo"]:
        print(line(c.split()[0], s[c]))
    print(ratio(s["travo memo"], s["sqlite3 memo"], "sqlite3", "; goal <= 1"))


def report_order(s, missing):
    print(f"\nSELECT * ORDER BY NAME LIMIT 100 fetchall(), {ORDERS} statements (travo: the table"
          " has an .mdx tag on NAME; sqlite3: an index on NAME):")
    for c in GROUPS["order"]:
        print(line(c.split()[0], s[c], "statement"))
    print(ratio(s["travo order"], s["sqlite3 order"], "sqlite3", "; goal <= 1.1"))


def report_tagorder(s, missing):
    print("\nCOUNT(*) through a tag, ORDER BY ... LIMIT 10 and max()/min() of a tagged field,"
          " execute + fetchall (travo: a FoxPro table with .cdx tags and a dBase IV table with"
          " .mdx tags on ID, BORN and NAME; sqlite3: indexes on ID, BORN and NAME):")
    for stmt, (sql, _, _) in TAG_ORDER.items():
        print(f"{stmt}: {sql}")
        for kind, label in (("cdx", "travo .cdx"), ("mdx", "travo .mdx"), ("-", "sqlite3")):
            print(line(label, s[f"{'sqlite3' if kind == '-' else 'travo'} tagorder {kind} {stmt}"],
                       "statement"))
        for kind in ("cdx", "mdx"):
            print(ratio(s[f"travo tagorder {kind} {stmt}"], s[f"sqlite3 tagorder - {stmt}"],
                        "sqlite3", f", .{kind}; goal <= 3"))


def report_insert(s, missing):
    print("\nexecutemany INSERT (one transaction, committed; sqlite3 with its default journal and"
          " synchronous settings):")
    for c in GROUPS["insert"]:
        print(line(c.split()[0], s[c]))
    print(ratio(s["travo insert"], s["sqlite3 insert"], "sqlite3", "; goal <= 1.25"))


def tag_upkeep(plain, kept, goal):
    if "error" not in plain and "error" not in kept:
        print(f"    time with the tag / without = {kept['best'] / plain['best']:.2f}x best,"
              f" {kept['median'] / plain['median']:.2f}x median (goal <= {goal})")


def report_indexed(s, missing):
    print("\nexecutemany INSERT into a dBase IV table, IDs in random order, without and with a"
          " production index (.mdx) tag on ID:")
    for c, label in (("travo insert iv", "no tag"), ("travo insert iv indexed", "ID tag")):
        print(line(label, s[c]))
    tag_upkeep(s["travo insert iv"], s["travo insert iv indexed"], 2)


def report_single(s, missing):
    print(f"\nOne INSERT per statement (autocommit), {SINGLE:,} rows at most, IDs in random order,"
          " into a dBase IV table without and with an .mdx tag on ID:")
    for c, label in (("travo single iv", "no tag"), ("travo single iv indexed", "ID tag")):
        print(line(label, s[c], "statement"))
    tag_upkeep(s["travo single iv"], s["travo single iv indexed"], 1.5)


def report_transaction(s, missing):
    print(f"\nINSERT inside a transaction (travo Autocommit=False, sqlite3 its implicit transaction),"
          f" committed at the end: one INSERT per statement ({SINGLE:,} rows at most) and"
          " executemany:")
    for kind, label in (("single", "per statement"), ("insert", "executemany")):
        for system in ("travo", "sqlite3"):
            print(line(f"{system} {label}", s[f"{system} {kind} tx"],
                       "statement" if kind == "single" else "rows"))
        print(ratio(s[f"travo {kind} tx"], s[f"sqlite3 {kind} tx"], "sqlite3"))


def report_range(s, missing):
    print(f"\nRanges through a tag, {RANGES} statements of 100 rows each at random places, execute +"
          " fetchall (travo: a Visual FoxPro table with .cdx tags and a dBase IV table with .mdx"
          " tags on ID and NAME, four fields; sqlite3: the same rows with indexes on ID and NAME;"
          " NAME unique and shuffled over the records):")
    for key, where in (("id", "ID BETWEEN :a AND :b"), ("name", "NAME >= :a AND NAME < :b")):
        print(f"WHERE {where}:")
        for size in RANGE_SIZES:
            k = f"{size // 1000}k {key}"
            for system, kind, label in (("travo", "cdx", "travo .cdx"),
                                        ("travo", "mdx", "travo .mdx"),
                                        ("sqlite3", "-", "sqlite3")):
                print(line(f"{label} {size // 1000}k", s[f"{system} range {kind} {k}"],
                           "statement"))
        big, small = f"{RANGE_SIZES[-1] // 1000}k {key}", f"{RANGE_SIZES[0] // 1000}k {key}"
        for kind in ("cdx", "mdx"):
            print(ratio(s[f"travo range {kind} {big}"], s[f"sqlite3 range - {big}"], "sqlite3",
                        f", .{kind} at {RANGE_SIZES[-1]:,} rows; goal <= 2"))
            ours, theirs = s[f"travo range {kind} {big}"], s[f"travo range {kind} {small}"]
            if "error" not in ours and "error" not in theirs:
                print(f"    time at {RANGE_SIZES[-1]:,} rows / at {RANGE_SIZES[0]:,}, .{kind} ="
                      f" {ours['best'] / theirs['best']:.2f}x best,"
                      f" {ours['median'] / theirs['median']:.2f}x median (goal <= 1.5)")


def report_join(s, missing):
    print(f"\nSELECT o.REF, r.NAME FROM o JOIN r ON r.ID = o.REF, {JOIN_OUTER:,} outer rows,"
          f" {RANGE_SIZES[-1]:,} inner rows, {JOINS} statements, fetchall (travo: Visual FoxPro"
          " tables, a .cdx tag on r.ID; sqlite3: an index on r.ID):")
    for c in GROUPS["join"]:
        print(line(c.split()[0], s[c], "statement"))
    print(ratio(s["travo join"], s["sqlite3 join"], "sqlite3", "; goal <= 2"))


def report_vfp(s, missing):
    print(f"\nA Visual FoxPro table of {VFP_ROWS:,} rows: SELECT * WHERE ID = :k, {LOOKUPS}"
          " random k, execute + fetchone each on one cursor (travo: a .cdx tag on ID; sqlite3: an"
          " index on ID):")
    for c, label in (("travo vfp where", "travo .cdx"), ("sqlite3 vfp where", "sqlite3")):
        print(line(label, s[c], "lookup"))
    print(ratio(s["travo vfp where"], s["sqlite3 vfp where"], "sqlite3", "; goal <= 2"))
    print(f"executemany INSERT of {VFP_ROWS:,} rows (ID, NAME CHAR(20) of shuffled values,"
          " AMOUNT) into a new Visual FoxPro table without and with a .cdx tag on NAME:")
    for c, label in (("travo vfp insert", "no tag"), ("travo vfp insert indexed", "NAME tag")):
        print(line(label, s[c]))
    tag_upkeep(s["travo vfp insert"], s["travo vfp insert indexed"], 2)


REPORTS = {"select": report_select, "iterate": report_iterate, "count": report_count,
           "where": report_where, "rowid": report_rowid, "memo": report_memo,
           "order": report_order, "insert": report_insert, "indexed": report_indexed,
           "single": report_single, "transaction": report_transaction, "range": report_range, "join": report_join,
           "vfp": report_vfp, "tagorder": report_tagorder}


if __name__ == "__main__":
    main()
