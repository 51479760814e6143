#!/usr/bin/env python3
"""Runs writer and reader processes on one folder in the default Shared mode over what the share
script leaves out: memo values and NULL flags changed by several writers, appends at once, batches
beside transactions, PACK beside a reader holding a cursor open, and joins read through tags or
through local indexes. Nothing is killed: every change is acknowledged or refused.

The folder holds `m` (one row per key with a version, a column that is NULL on even versions and
a memo whose text tells the key and version), `keys` (the keys, for joins) and `ap` (rows
appended). Writer w owns the keys k with k % writers == w; it picks at random among:

  - autocommit updates of one of its keys to a new version (the memo grows and shrinks);
  - transactions updating two of its keys and appending a row, committed or rolled back;
  - autocommit appends of one row or an executemany of a few, and deletes of rows it appended;
  - PACK of `m` or `ap`.

Readers connect with `IndexOnReading` Native or Local and read `m` whole, through a join with
`keys`, and with a cursor left mid-fetch for a while; each row's version, NULL flag and memo
must agree, every key be there once, and a key's version never go back in one reader. At the
end a final connect and an independent reader (dbfread) check that every acknowledged change is
there, nothing refused or rolled back is, and the tags find what a scan finds. Printed:

  acknowledged: changes acknowledged;
  lost: acknowledged changes not there at the end;
  kept: refused or rolled-back changes there at the end, or rows there twice;
  torn: rows read whose version, NULL flag and memo disagree, or a key missing or twice;
  regressed: a key read at an older version after a newer one;
  damaged: a tag finding other rows than a scan, or the independent reader disagreeing;
  errors: failures other than "in use" (a read refused for a row another program changed under
    it is counted apart).

    python scripts/sharememo.py --seconds 20 [--seed N] [--writers 3] [--readers 2]
        [--format VisualFoxPro|dBaseIV|dBaseIII]
"""

import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

from stresslib import Counters, child_env

IN_USE = "The file is in use"
CHANGED = "changed while it was read"
KEYS = 24
SPAN = 1_000_000  # writer w numbers its appended rows from (w + 1) * SPAN


class Summary(Counters):
    FIELDS = ("acknowledged", "lost", "kept", "torn", "regressed", "damaged", "errors")
    MAX_NOTES = 25

    def __init__(self):
        super().__init__()
        self.changed_reads = 0  # reads refused for a row changed under them (not a fault)


def memo_of(k, ver):
    if ver % 5 == 4:
        return None
    return f"{k}:{ver};" * (1 + (ver * 7 + k) % 90)


def nv_of(ver):
    return None if ver % 2 == 0 else ver


def connect(folder, fmt, **keys):
    import travo

    return travo.connect(Database=folder, DisablePooling=True, DBFFormat=fmt, **keys)


def row_problem(row):
    """What is wrong with a row (k, ver, nv, note) of m, or None."""
    if row[0] is None or row[1] is None:
        return f"row {tuple(row)[:3]}"
    k, ver, nv, note = int(row[0]), int(row[1]), row[2], row[3]
    want_nv = nv_of(ver)
    if (nv is None) != (want_nv is None) or (nv is not None and int(nv) != want_nv):
        return f"key {k} version {ver}: nv {nv!r}"
    want = memo_of(k, ver)
    if (note or None) != want:
        return f"key {k} version {ver}: memo {str(note)[:40]!r}"
    return None


class Log:
    def __init__(self, path):
        self.out = open(path, "w")

    def __call__(self, *words):
        self.out.write(" ".join(str(w) for w in words) + "\n")
        self.out.flush()

    def error(self, where, e):
        message = str(e).replace("\n", " ")
        if IN_USE not in message:
            self("err", where, message[:300])


# The writer ------------------------------------------------------------------------------------

def writer(folder, fmt, number, writers, seed, seconds, log_path):
    import travo

    rng = random.Random(seed)
    log = Log(log_path)
    auto = connect(folder, fmt, Autocommit=True)
    tx = connect(folder, fmt, Autocommit=False)
    cur, tcur = auto.cursor(), tx.cursor()
    mine = [k for k in range(KEYS) if k % writers == number]
    ver = {k: 0 for k in mine}  # the last version tried; versions never repeat
    seq = (number + 1) * SPAN
    appended = []
    update = "UPDATE m SET ver = ?, nv = ?, note = ? WHERE k = ?"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        roll = rng.random()
        if roll < 0.35:
            k = rng.choice(mine)
            ver[k] += 1
            try:
                cur.execute(update, (ver[k], nv_of(ver[k]), memo_of(k, ver[k]), k))
                log("ack m", k, ver[k])
            except travo.Error as e:
                log.error("update", e)
                log("no m", k, ver[k])
        elif roll < 0.55:
            ks = rng.sample(mine, min(2, len(mine)))
            seq += 1
            for k in ks:
                ver[k] += 1
            commit = rng.random() < 0.6
            try:
                for k in ks:
                    tcur.execute(update, (ver[k], nv_of(ver[k]), memo_of(k, ver[k]), k))
                tcur.execute("INSERT INTO ap (id, w, pad) VALUES (?, ?, ?)", (seq, number, "t"))
            except travo.Error as e:
                log.error("transaction", e)
                commit = False
            try:
                tx.commit() if commit else tx.rollback()
            except travo.Error as e:
                log.error("commit" if commit else "rollback", e)
                for k in ks:
                    log("maybe m", k, ver[k])
                log("maybe ap", seq)
                continue
            word = "ack" if commit else "no"
            for k in ks:
                log(word, "m", k, ver[k])
            log(word, "ap", seq)
            if commit:
                appended.append(seq)
        elif roll < 0.7:
            seq += 1
            try:
                cur.execute("INSERT INTO ap (id, w, pad) VALUES (?, ?, ?)", (seq, number, "a"))
                log("ack ap", seq)
                appended.append(seq)
            except travo.Error as e:
                log.error("insert", e)
                log("no ap", seq)
        elif roll < 0.82:
            ids = list(range(seq + 1, seq + 1 + rng.randint(2, 6)))
            seq = ids[-1]
            try:
                cur.executemany("INSERT INTO ap (id, w, pad) VALUES (?, ?, ?)",
                                [(i, number, "b") for i in ids])
                for i in ids:
                    log("ack ap", i)
                appended.extend(ids)
            except travo.Error as e:
                log.error("executemany", e)
                for i in ids:  # the rows before the failing one stay
                    log("maybe ap", i)
        elif roll < 0.95 and appended:
            i = appended.pop(rng.randrange(len(appended)))
            try:
                cur.execute("DELETE FROM ap WHERE id = ?", (i,))
                log("gone ap", i)
            except travo.Error as e:
                log.error("delete", e)
                appended.append(i)
        else:
            table = rng.choice(["m", "ap"])
            try:
                cur.execute(f"PACK {table}")
                log("ack pack")
            except travo.Error as e:
                log.error("pack", e)
    auto.close()
    tx.close()
    log("end")


# The reader ------------------------------------------------------------------------------------

def check_rows(rows, log, where, seen):
    """Logs rows that disagree or miss, and a key read at a version below one read before:
    "back K NEWER OLDER" (only a fault where NEWER was committed: a transaction's changes read
    so before it ends and as before again once it rolled back)."""
    keys = sorted(-1 if r[0] is None else int(r[0]) for r in rows)
    if keys != list(range(KEYS)):
        log("torn", where, f"keys {keys[:30]}")
    for r in rows:
        problem = row_problem(r)
        if problem:
            log("torn", where, problem)
            continue
        k, ver = int(r[0]), int(r[1])
        if ver < seen.get(k, 0):
            log("back", k, seen[k], ver, where)
        seen[k] = ver


def reader(folder, fmt, seed, seconds, log_path):
    import travo

    rng = random.Random(seed)
    log = Log(log_path)
    seen = {}
    reads = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reading = rng.choice(["Native", "Local"])
        try:
            conn = connect(folder, fmt, IndexOnReading=reading)
        except travo.Error as e:
            log.error("connect", e)
            continue
        cur = conn.cursor()
        for _ in range(10):
            kind = rng.choice(["whole", "join", "held", "point"])
            where = f"{kind} ({reading})"
            try:
                if kind == "whole":
                    rows = cur.execute("SELECT k, ver, nv, note FROM m").fetchall()
                elif kind == "join":
                    rows = cur.execute("SELECT m.k, m.ver, m.nv, m.note FROM keys "
                                       "JOIN m ON m.k = keys.k").fetchall()
                elif kind == "held":
                    cur.execute("SELECT k, ver, nv, note FROM m")
                    rows = cur.fetchmany(rng.randint(1, 5))
                    time.sleep(rng.uniform(0.01, 0.15))
                    rows += cur.fetchall()
                else:
                    rows = []
                    for k in rng.sample(range(KEYS), 4):
                        rows += cur.execute("SELECT k, ver, nv, note FROM m WHERE k = ?",
                                            (k,)).fetchall()
                    got = sorted(int(r[0]) for r in rows)
                    if len(got) != 4 or len(set(got)) != 4:
                        log("torn", where, f"point reads give keys {got}")
                    for r in rows:
                        problem = row_problem(r)
                        if problem:
                            log("torn", where, problem)
                    reads += 1
                    continue
                check_rows(rows, log, where, seen)
                reads += 1
            except travo.Error as e:
                log.error(where, e)
        conn.close()
    log("reads", reads)
    log("end")


# The checks ------------------------------------------------------------------------------------

def make_folder(folder, fmt):
    conn = connect(folder, fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (k NUMERIC(6,0), ver NUMERIC(9,0), nv NUMERIC(9,0), note MEMO)")
    cur.executemany("INSERT INTO m (k, ver, nv, note) VALUES (?, 0, NULL, ?)",
                    [(k, memo_of(k, 0)) for k in range(KEYS)])
    cur.execute("CREATE TABLE keys (k NUMERIC(6,0))")
    cur.executemany("INSERT INTO keys (k) VALUES (?)", [(k,) for k in range(KEYS)])
    cur.execute("CREATE TABLE ap (id NUMERIC(10,0), w NUMERIC(3,0), pad CHAR(10))")
    if fmt != "dBaseIII":
        for sql in ("CREATE INDEX k ON m (k)", "CREATE INDEX k ON keys (k)",
                    "CREATE INDEX id ON ap (id)"):
            cur.execute(sql)
    conn.close()


def read_logs(paths, summary):
    """What the logs say: per key the acknowledged version and the versions that may be there,
    and the appended rows acknowledged, refused and maybe there."""
    ver, maybe_ver = {}, {}
    rows, absent, maybe_rows = set(), set(), set()
    acked, backs = set(), []
    reads = 0
    for path in paths:
        lines = path.read_text().splitlines()
        if not lines or lines[-1] != "end":
            summary.errors += 1
            summary.note(f"{path.name}: ended early")
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "ack" and rest.startswith("m "):
                _, k, v = rest.split()
                ver[int(k)] = max(ver.get(int(k), 0), int(v))
                acked.add((int(k), int(v)))
                summary.acknowledged += 1
            elif word == "ack" and rest.startswith("ap "):
                rows.add(int(rest.split()[1]))
                summary.acknowledged += 1
            elif word == "ack":
                summary.acknowledged += 1
            elif word == "no" and rest.startswith("ap "):
                absent.add(int(rest.split()[1]))
            elif word == "maybe" and rest.startswith("m "):
                _, k, v = rest.split()
                maybe_ver.setdefault(int(k), set()).add(int(v))
            elif word == "maybe":
                maybe_rows.add(int(rest.split()[1]))
            elif word == "gone":
                i = int(rest.split()[1])
                rows.discard(i)
                absent.add(i)
                summary.acknowledged += 1
            elif word == "back":
                backs.append((path.name, rest))
            elif word == "torn":
                setattr(summary, word, getattr(summary, word) + 1)
                summary.note(f"{path.name}: {line[:200]}")
            elif word == "err" and CHANGED in rest:
                summary.changed_reads += 1
            elif word == "err":
                summary.errors += 1
                summary.note(f"{path.name}: {rest[:200]}")
            elif word == "reads":
                reads += int(rest)
    for name, rest in backs:
        k, newer, older = (int(x) for x in rest.split()[:3])
        if (k, newer) in acked:
            summary.regressed += 1
            summary.note(f"{name}: key {k} read at version {older} after {newer}: {rest}")
    return ver, maybe_ver, rows, absent, maybe_rows, reads


def check_folder(folder, fmt, expected, summary):
    ver, maybe_ver, rows, absent, maybe_rows = expected
    conn = connect(folder, fmt)
    cur = conn.cursor()
    got = cur.execute("SELECT k, ver, nv, note FROM m ORDER BY k").fetchall()
    for r in got:
        problem = row_problem(r)
        if problem:
            summary.torn += 1
            summary.note(f"final: {problem}")
    for k in range(KEYS):
        there = [int(r[1]) for r in got if int(r[0]) == k]
        want = ver.get(k, 0)
        if len(there) != 1:
            summary.torn += 1
            summary.note(f"final: key {k} there {len(there)} times")
        elif there[0] != want and there[0] not in maybe_ver.get(k, ()):
            if there[0] < want:
                summary.lost += 1
            else:
                summary.kept += 1
            summary.note(f"final: key {k} at version {there[0]}, acknowledged {want}")
    ids = [int(r[0]) for r in cur.execute("SELECT id FROM ap").fetchall()]
    counts = {}
    for i in ids:
        counts[i] = counts.get(i, 0) + 1
    for i in rows - set(counts):
        summary.lost += 1
        summary.note(f"final: acknowledged row {i} missing")
    for i, n in counts.items():
        if n > 1 or (i in absent and i not in maybe_rows) or (
                i not in rows and i not in maybe_rows):
            summary.kept += 1
            summary.note(f"final: row {i} there {n} times, not acknowledged")
    if fmt != "dBaseIII":
        for i in sorted(counts)[:: max(1, len(counts) // 200)]:
            n = cur.execute("SELECT COUNT(*) FROM ap WHERE id = ?", (i,)).fetchone()[0]
            if n != counts[i]:
                summary.damaged += 1
                summary.note(f"final: the tag finds row {i} {n} times, a scan {counts[i]}")
    conn.close()
    independent_check(folder, sorted(ids), got, summary, memos=fmt != "dBaseIV")


def independent_check(folder, ids, got, summary, memos=True):
    """dbfread reads the rows as travo does (memos: also the memo values; its dBase IV memo
    reader takes every block to be 512 bytes long)."""
    try:
        import dbfread
    except ImportError:
        return
    try:
        def records(name):  # field names as the file spells them, in lower case
            return dbfread.DBF(os.path.join(folder, name), lowernames=True)

        theirs = sorted(int(r["id"]) for r in records("ap.dbf"))
        mrows = ({int(r["k"]): (int(r["ver"]), r["note"] or None) for r in records("m.dbf")}
                 if memos else {})
    except Exception as e:  # noqa: BLE001 - any failure of the other reader is a finding
        summary.damaged += 1
        summary.note(f"final: dbfread fails: {e}")
        return
    if theirs != ids:
        summary.damaged += 1
        summary.note(f"final: dbfread reads {len(theirs)} rows of ap, travo {len(ids)}")
    for r in got if memos else ():
        k = int(r[0])
        if mrows.get(k) != (int(r[1]), r[3] or None):
            summary.damaged += 1
            summary.note(f"final: dbfread reads key {k} as {str(mrows.get(k))[:60]}")


def run(args):
    base = pathlib.Path(tempfile.mkdtemp(prefix="sharememo-"))
    folder = base / "db"
    folder.mkdir()
    make_folder(str(folder), args.format)
    me = pathlib.Path(__file__).resolve()
    procs, paths = [], []
    for n in range(args.writers + args.readers):
        path = base / (f"writer{n}.log" if n < args.writers else f"reader{n}.log")
        call = (f"writer({str(folder)!r}, {args.format!r}, {n}, {args.writers}, "
                f"{args.seed * 100 + n}, {args.seconds}, {str(path)!r})" if n < args.writers else
                f"reader({str(folder)!r}, {args.format!r}, {args.seed * 100 + n}, "
                f"{args.seconds}, {str(path)!r})")
        code = f"import sys; sys.path.insert(0, {str(me.parent)!r}); from sharememo import *; {call}"
        procs.append(subprocess.Popen([sys.executable, "-c", code], env=child_env(),
                                      stdout=subprocess.DEVNULL, stderr=open(f"{path}.err", "w")))
        paths.append(path)
    for p in procs:
        p.wait(timeout=args.seconds + 120)
    summary = Summary()
    for p, path in zip(procs, paths):
        if p.returncode != 0:
            summary.errors += 1
            summary.note(f"{path.name}: exit {p.returncode}: "
                         f"{pathlib.Path(f'{path}.err').read_text()[-300:]}")
    ver, maybe_ver, rows, absent, maybe_rows, reads = read_logs(
        [p for p in paths if p.exists()], summary)
    check_folder(str(folder), args.format, (ver, maybe_ver, rows, absent, maybe_rows), summary)
    print(f"seed {args.seed}, {args.format}, {args.seconds} s: {summary.line()} (reads {reads}, "
          f"refused for a row changed under them {summary.changed_reads})")
    for note in summary.notes:
        print("  " + note)
    bad = any(getattr(summary, f) for f in Summary.FIELDS[1:])
    if not bad and not args.keep:
        import shutil
        shutil.rmtree(base)
    else:
        print(f"  folder kept: {base}")
    return 1 if bad else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--readers", type=int, default=2)
    parser.add_argument("--format", default="VisualFoxPro",
                        choices=["VisualFoxPro", "dBaseIV", "dBaseIII"])
    parser.add_argument("--keep", action="store_true", help="keep the folder even when clean")
    return run(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
