#!/usr/bin/env python3
"""travo from Python against its peers, in one run: SELECT * fetched into Python, COUNT(*) and
SUM, and bulk INSERT through executemany, beside CPython's sqlite3 over the same rows in a native
table, and the DBF readers fastdbf (Rust core) and dbfread (pure Python) over the same file; and
bulk INSERT into a table with a production index tag against the same without it.

Every figure is measured in a fresh interpreter, so the peak memory beside it (the growth of the
process's resident set while the measured step ran) belongs to that step alone.

Usage: bench/bench_python.py [--records N] [--repeat R] [--only GROUP ...]
Run it with the project's environment after `pip install .` (or with the build folder first on
PYTHONPATH); fastdbf and dbfread come with `pip install .[bench]`.
"""

import argparse
import datetime
import json
import os
import pathlib
import shutil
import sqlite3
import struct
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


def write_sqlite(path, count):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL, QTY INTEGER,"
               " BORN DATE, ACTIVE BOOLEAN, CODE TEXT, RATE REAL, NOTE TEXT)")
    db.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)",
                   (tuple(v.isoformat() if isinstance(v, datetime.date) else v
                          for v in row_values(i)) for i in range(count)))
    db.execute("CREATE INDEX t_id ON t (ID)")
    db.commit()
    db.close()


def index_dbf_copy(folder, env):
    """t4.dbf: the same file as a dBase IV table with a production index (.mdx) on ID, made by
    travo itself in a child with the module under test."""
    shutil.copy(os.path.join(folder, "t.dbf"), os.path.join(folder, "t4.dbf"))
    code = ("import sys, travo\n"
            "c = travo.connect(Database=sys.argv[1], DBFFormat='dBaseIV')\n"
            "c.cursor().execute('CREATE INDEX id ON t4 (ID)')\n"
            "c.close()\n")
    subprocess.run([sys.executable, "-c", code, folder], check=True, env=env)


LOOKUPS = 2000

# What one child measures: the step's seconds, rows and the growth of its resident set.
CHILD = r'''
import json, os, resource, sys, time
case, folder, count, LOOKUPS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
dbf_path = os.path.join(folder, "t.dbf")
sqlite_path = os.path.join(folder, "native.db")

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

def rows_for_insert():
    import datetime
    return [(i, "Customer %d" % (i % 9973), "City %d" % (i % 211), round((i % 100000) * 1.25, 2),
             i % 1000, datetime.date(1950 + i % 60, 1 + i % 12, 1 + i % 28), i % 3 != 0,
             "C%05d" % (i % 99999), round((i % 7919) / 1000, 3), "note %d" % (i % 31))
            for i in range(count)]

setup = None
if case.startswith("travo"):
    import travo
    # A new table needs a named format; the dBase III file reads the same in it.
    if "insert" in case:
        conn = travo.connect(Database=folder, DBFFormat="dBaseIV" if " iv" in case else "dBaseIII")
    else:
        conn = travo.connect(Database=folder)
    cur = conn.cursor()
elif case.startswith("sqlite3"):
    import sqlite3
    conn = sqlite3.connect(sqlite_path)
    cur = conn.cursor()
if "insert" in case:
    setup = rows_for_insert()
    if case.startswith("travo"):
        cur.execute("DROP TABLE IF EXISTS ins")
        cur.execute("CREATE TABLE ins (ID NUMERIC(9,0), NAME CHAR(20), CITY CHAR(15),"
                    " AMOUNT NUMERIC(12,2), QTY NUMERIC(6,0), BORN DATE, ACTIVE LOGICAL,"
                    " CODE CHAR(8), RATE NUMERIC(8,3), NOTE CHAR(24))")
        if case.endswith("indexed"):
            cur.execute("CREATE INDEX name ON ins (NAME)")
    else:
        cur.execute("DROP TABLE IF EXISTS ins")
        cur.execute("CREATE TABLE ins (ID INTEGER, NAME TEXT, CITY TEXT, AMOUNT REAL,"
                    " QTY INTEGER, BORN DATE, ACTIVE BOOLEAN, CODE TEXT, RATE REAL, NOTE TEXT)")
        conn.commit()

before = rss_kib()
start = time.perf_counter()
if case in ("travo select", "sqlite3 select"):
    cur.execute("SELECT * FROM t")
    result = cur.fetchall()
    rows = len(result)
elif case in ("travo iterate", "sqlite3 iterate"):
    cur.execute("SELECT * FROM t")
    rows = 0
    for row in cur:
        rows += 1
elif case in ("travo where", "sqlite3 where"):
    # point lookups on the indexed column, spread over the table
    table, mark = ("t4", ":id") if case.startswith("travo") else ("t", "?")
    args = [{"id": (i * 7919) % count} if mark == ":id" else ((i * 7919) % count,)
            for i in range(LOOKUPS)]
    before = rss_kib()
    start = time.perf_counter()
    for a in args:
        cur.execute(f"SELECT * FROM {table} WHERE ID = {mark}", a)
        assert len(cur.fetchall()) == 1
    rows = LOOKUPS
elif case in ("travo rowid", "sqlite3 rowid"):
    # point lookups by record number (rowid), spread over the table
    mark = ":k" if case.startswith("travo") else "?"
    args = [{"k": (i * 7919) % count + 1} if mark == ":k" else ((i * 7919) % count + 1,)
            for i in range(LOOKUPS)]
    before = rss_kib()
    start = time.perf_counter()
    for a in args:
        cur.execute(f"SELECT * FROM t WHERE rowid = {mark}", a)
        assert len(cur.fetchall()) == 1
    rows = LOOKUPS
elif case in ("travo count", "sqlite3 count"):
    cur.execute("SELECT COUNT(*), SUM(AMOUNT) FROM t")
    result = cur.fetchall()
    rows = count
elif case in ("travo insert", "travo insert iv", "travo insert iv indexed"):
    cur.executemany("INSERT INTO ins VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10)", setup)
    rows = len(setup)
elif case == "sqlite3 insert":
    cur.executemany("INSERT INTO ins VALUES (?,?,?,?,?,?,?,?,?,?)", setup)
    conn.commit()
    rows = len(setup)
elif case == "fastdbf select":
    import fastdbf
    table = fastdbf.Table(dbf_path)
    table.open()
    result = table.records()
    rows = len(result)
elif case == "dbfread select":
    import dbfread, itertools
    # dbfread reads about 0.1 M rows/s: a slice of the table gives its rate
    result = [tuple(r.values()) for r in itertools.islice(dbfread.DBF(dbf_path), min(count, 200000))]
    rows = len(result)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "rows": rows, "peak_kib": max(0, peak - before)}))
'''


def measure(case, folder, count, repeat, env):
    best = None
    for _ in range(repeat):
        proc = subprocess.run([sys.executable, "-c", CHILD, case, folder, str(count), str(LOOKUPS)],
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "failed"}
        figure = json.loads(proc.stdout)
        if best is None or figure["seconds"] < best["seconds"]:
            best = figure
    return best


def line(label, figure):
    if "error" in figure:
        return f"  {label:<16} not measured: {figure['error']}"
    rate = figure["rows"] / figure["seconds"] if figure["seconds"] > 0 else float("inf")
    return (f"  {label:<16} {figure['seconds']:8.3f} s  {rate / 1e6:6.2f} M rows/s"
            f"  peak +{figure['peak_kib'] / 1024:7.1f} MiB")


def ratio(ours, theirs, higher_is_better_note):
    if "error" in ours or "error" in theirs:
        return ""
    r_time = theirs["seconds"] * ours["rows"] / (ours["seconds"] * theirs["rows"])
    text = f"    travo speed = {r_time:.2f}x {higher_is_better_note}"
    if ours["rows"] == theirs["rows"] and theirs["peak_kib"]:  # memory compares on equal rows only
        text += f"; memory = {ours['peak_kib'] / theirs['peak_kib']:.2f}x"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure; the best is shown")
    parser.add_argument("--only", nargs="+", choices=sorted(GROUPS), metavar="GROUP",
                        help="measure only these groups: " + ", ".join(sorted(GROUPS)))
    args = parser.parse_args()
    groups = args.only or list(GROUPS)
    env = dict(os.environ)
    build = os.environ.get("TRAVO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")

    with tempfile.TemporaryDirectory(prefix="travo-bench-") as folder:
        write_dbase3(os.path.join(folder, "t.dbf"), args.records)
        write_sqlite(os.path.join(folder, "native.db"), args.records)
        if "where" in groups:
            index_dbf_copy(folder, env)
        print(f"{args.records:,} rows of ten fields (dBase III file; the same rows in a native "
              f"SQLite table); best of {args.repeat} runs, each in a fresh interpreter")

        f = {c: measure(c, folder, args.records, args.repeat, env)
             for g in GROUPS if g in groups for c in GROUPS[g]}
        if "select" in groups:
            report_select(f)
        if "iterate" in groups:
            report_iterate(f)
        if "where" in groups:
            report_where(f)
        if "rowid" in groups:
            report_rowid(f)
        if "count" in groups:
            report_count(f)
        if "insert" in groups:
            report_insert(f)
        if "indexed" in groups:
            report_indexed(f)


# The cases of each group, measured in this order.
GROUPS = {
    "select": ("travo select", "sqlite3 select", "fastdbf select", "dbfread select"),
    "iterate": ("travo iterate", "sqlite3 iterate"),
    "count": ("travo count", "sqlite3 count"),
    "where": ("travo where", "sqlite3 where"),
    "rowid": ("travo rowid", "sqlite3 rowid"),
    "insert": ("travo insert", "sqlite3 insert"),
    "indexed": ("travo insert iv", "travo insert iv indexed"),
}


def report_select(f):
    print("\nSELECT * fetchall():")
    for c in ("travo select", "sqlite3 select", "fastdbf select", "dbfread select"):
        print(line(c.split()[0], f[c]))
    print(ratio(f["travo select"], f["sqlite3 select"], "sqlite3's (goal >= 1)"))
    print(ratio(f["travo select"], f["fastdbf select"], "fastdbf's (goal >= 1)"))
    print(ratio(f["travo select"], f["dbfread select"], "dbfread's (goal >= 5)"))


def report_iterate(f):
    print("\nSELECT * iterated row by row:")
    for c in ("travo iterate", "sqlite3 iterate"):
        print(line(c.split()[0], f[c]))
    print(ratio(f["travo iterate"], f["sqlite3 iterate"], "sqlite3's (goal >= 0.8)"))


def report_where(f):
    print(f"\nSELECT * WHERE ID = :id, {LOOKUPS} lookups through an index (travo: the "
          "table's .mdx tag; sqlite3: a B-tree index):")
    for c in ("travo where", "sqlite3 where"):
        print(line(c.split()[0], f[c]).replace("M rows/s", "M rows/s (lookups)"))
    print(ratio(f["travo where"], f["sqlite3 where"], "sqlite3's"))


def report_rowid(f):
    print(f"\nSELECT * WHERE rowid = :k, {LOOKUPS} lookups by record number:")
    for c in ("travo rowid", "sqlite3 rowid"):
        print(line(c.split()[0], f[c]).replace("M rows/s", "M rows/s (lookups)"))
    print(ratio(f["travo rowid"], f["sqlite3 rowid"], "sqlite3's (goal >= 0.5)"))


def report_count(f):
    print("\nSELECT COUNT(*), SUM(AMOUNT):")
    for c in ("travo count", "sqlite3 count"):
        print(line(c.split()[0], f[c]))
    print(ratio(f["travo count"], f["sqlite3 count"], "sqlite3's (goal >= 1)"))


def report_insert(f):
    print("\nexecutemany INSERT:")
    for c in ("travo insert", "sqlite3 insert"):
        print(line(c.split()[0], f[c]))
    print(ratio(f["travo insert"], f["sqlite3 insert"], "sqlite3's (goal >= 0.8)"))


def report_indexed(f):
    print("\nexecutemany INSERT into a dBase IV table, without and with a production index (.mdx)"
          " tag on NAME:")
    for c, label in (("travo insert iv", "no tag"), ("travo insert iv indexed", "NAME tag")):
        print(line(label, f[c]))
    plain, kept = f["travo insert iv"], f["travo insert iv indexed"]
    if "error" not in plain and "error" not in kept:
        times = kept["seconds"] / plain["seconds"]
        print(f"    with the tag kept = {times:.2f}x the time without it (the upkeep's own cost"
              f" {times - 1:.2f}x)")


if __name__ == "__main__":
    main()
