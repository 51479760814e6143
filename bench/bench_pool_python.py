#!/usr/bin/env python3
"""connect()/close() from Python with pooling on against off, on a folder of DBF tables: the time
per connect and the ratio.

Usage: bench/bench_pool_python.py [--connects N] [--tables T]
Run it with the project's environment after `pip install .` (or with the build folder first on
PYTHONPATH).
"""

import argparse
import os
import tempfile
import time

import travo


def make_folder(folder, tables):
    conn = travo.connect(Database=folder, DBFFormat="VisualFoxPro")
    cur = conn.cursor()
    for i in range(tables):
        cur.execute(f"CREATE TABLE t{i} (id INTEGER, name CHAR(20), note MEMO)")
        cur.execute(f"INSERT INTO t{i} VALUES (1, 'one', 'first')")
    conn.close()


def time_connects(folder, connects, query):
    start = time.perf_counter()
    for _ in range(connects):
        conn = travo.connect(Database=folder)
        if query:
            cur = conn.cursor()
            cur.execute("SELECT name FROM t0 WHERE id = 1")
            cur.fetchall()
        conn.close()
    return (time.perf_counter() - start) / connects


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connects", type=int, default=2000)
    parser.add_argument("--tables", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="travo-pool-") as folder:
        make_folder(folder, args.tables)
        print(f"{args.connects} connects to a folder of {args.tables} Visual FoxPro tables")
        for query in (False, True):
            travo.connection_pool.enabled = False
            off = time_connects(folder, args.connects, query)
            travo.connection_pool.enabled = True
            time_connects(folder, 10, query)  # the pool's first connection
            on = time_connects(folder, args.connects, query)
            travo.connection_pool.enabled = False
            what = "connect, one SELECT, close" if query else "connect and close"
            print(f"  {what:<28} pooling off {off * 1e6:8.1f} us  on {on * 1e6:8.1f} us"
                  f"  pooled = {off / on:.1f}x faster")


if __name__ == "__main__":
    main()
