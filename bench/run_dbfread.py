#!/usr/bin/env python3
"""Runs bench_dbfread (the engine reading a generated dBase III table and a Visual FoxPro table
with memos, and a plain C loop parsing the same files as the machine's reference) and times the
Python reader dbfread over the same files in the same run.

Usage: bench/run_dbfread.py [--build DIR] [--records N]
DIR defaults to $TRAVO_BUILD_DIR, else build-release; build it in Release for figures:
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-release
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import dbfread

ROOT = pathlib.Path(__file__).resolve().parents[1]


def time_dbfread(path):
    """Reads every field of every record (dbfread parses each value, memos included)."""
    start = time.perf_counter()
    count = 0
    for record in dbfread.DBF(path, encoding="cp1252"):
        for _ in record.values():
            pass
        count += 1
    return count, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("TRAVO_BUILD_DIR") or str(ROOT / "build-release"))
    parser.add_argument("--records", type=int, default=1_000_000)
    args = parser.parse_args()

    bench = pathlib.Path(args.build) / "bench" / "bench_dbfread"
    if not bench.exists():
        sys.exit(f"{bench} not found: build the project first (see --help)")

    with tempfile.TemporaryDirectory(prefix="bench_dbfread-") as folder:
        proc = subprocess.run([str(bench), folder, str(args.records)], capture_output=True,
                              text=True, check=False)
        if proc.returncode != 0:
            sys.exit(f"bench_dbfread failed: {proc.stderr.strip()}")
        print(f"engine: {bench}")
        for line in proc.stdout.splitlines():
            fields = dict(re.findall(r"(\w+)=(\S+)", line))
            engine_rate = float(fields["records_per_second"])
            count, seconds = time_dbfread(fields["file"])
            if count != int(fields["records"]):
                sys.exit(f"{fields['table']}: dbfread read {count} records, the engine "
                         f"{fields['records']}")
            dbfread_rate = count / seconds if seconds > 0 else float("inf")
            print(f"{fields['table']:>9}: {count} records; engine {float(fields['seconds']):.2f} s "
                  f"({engine_rate:,.0f} rec/s); dbfread {seconds:.2f} s ({dbfread_rate:,.0f} rec/s); "
                  f"engine/dbfread = {engine_rate / dbfread_rate:.1f}x")
            print(f"{'':>9}  engine whole record best {engine_rate:,.0f} / worst "
                  f"{float(fields['worst_records_per_second']):,.0f} rec/s; field by field best "
                  f"{float(fields['per_field_records_per_second']):,.0f} / worst "
                  f"{float(fields['per_field_worst_records_per_second']):,.0f} rec/s")
            c_rate = float(fields["c_records_per_second"])
            print(f"{'':>9}  plain C loop {float(fields['c_seconds']):.2f} s ({c_rate:,.0f} rec/s); "
                  f"C/engine = {float(fields['engine_vs_c']):.2f}x (goal: within 3x); "
                  f"engine allocations per record {float(fields['allocations_per_record']):.2f}")


if __name__ == "__main__":
    main()
