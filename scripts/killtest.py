#!/usr/bin/env python3
"""Kills a writer at random moments and checks what it leaves behind.

A writer subprocess inserts rows into an indexed table with a memo (a tag on a number, a tag on a
text that is not in append order), printing every acknowledged insert (autocommit mode) or every
committed batch (transaction mode: a few inserts and the update of a memo of a row committed
before) on stdout. It is killed with SIGKILL at a random moment; the
folder is then opened again and checked:

  - every acknowledged row is there, with its values;
  - no row is there that was never written whole: in autocommit mode no id past the one in
    flight, in transaction mode no row of a batch whose commit had not started, and the batch
    whose commit was under way is there whole or not at all, and so is its update ("uncommitted
    kept": rows, or updated memos, of a batch that was not committed);
  - each tag finds what a scan finds: a range search over the tag and point searches for the
    last ids and the ids just past them;
  - dbfread, an independent reader, reads the same rows;
  - the folder opens at all.

The tables alternate between a Visual FoxPro table (CDX) and a dBase IV one (MDX).

    python scripts/killtest.py --seconds 120 [--mode autocommit|transaction|both] [--seed N]

The module is taken from TRAVO_BUILD_DIR (default: build/ beside this folder) when it is there.
"""

import argparse
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stresslib import Counters, child_env

FORMATS = {"VisualFoxPro": "cdx", "dBaseIV": "mdx"}
COLUMNS = "id NUMERIC(9,0), name CHAR(24), note MEMO"
TAGS = ("id", "name")
RESET_ROWS = 1500  # a folder this big starts afresh, so that each check stays quick


def name_of(i):
    # Not in append order: inserts land all over the name tag and split its pages there.
    return f"n{(i * 7919) % 100003:06d}_{i}"


def note_of(i):
    return f"memo {i} " * (1 + i % 60)


def touched_note(batch):
    return f"updated by the batch from {batch} " * (1 + batch % 7)


# The writer ------------------------------------------------------------------------------------

def writer(folder, fmt, mode, first, seed):
    import travo

    rng = random.Random(seed)
    out = sys.stdout
    conn = travo.connect(Database=folder, DBFFormat=fmt, Autocommit=(mode == "autocommit"))
    cur = conn.cursor()
    sql = "INSERT INTO t (id, name, note) VALUES (?, ?, ?)"
    print("R", flush=True)
    i = first
    committed = []  # ids this writer committed: the updates pick among them
    while True:
        if mode == "autocommit":
            cur.execute(sql, (i, name_of(i), note_of(i)))
            out.write(f"A {i}\n")
            out.flush()
            i += 1
            continue
        ids = list(range(i, i + rng.randint(1, 6)))
        i = ids[-1] + 1
        touch = rng.choice(committed) if committed else None
        out.write("B " + " ".join(map(str, ids)) + (f" T {touch}" if touch is not None else "") +
                  "\n")
        out.flush()
        for k in ids:
            cur.execute(sql, (k, name_of(k), note_of(k)))
        if touch is not None:
            cur.execute("UPDATE t SET note = ? WHERE id = ?", (touched_note(ids[0]), touch))
        out.write("K\n")  # the commit starts: from here the batch may be there whole
        out.flush()
        conn.commit()
        out.write("C\n")
        out.flush()
        committed.extend(ids)


# The checks ------------------------------------------------------------------------------------

class Totals(Counters):
    FIELDS = ("kills", "acknowledged", "found", "lost", "wrong_values", "unwritten_kept",
              "index_disagreements", "dbfread_disagreements", "failed_opens", "uncommitted_kept")


def make_folder(base, fmt, n):
    import travo

    folder = base / f"{fmt}_{n}"
    folder.mkdir()
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE t ({COLUMNS})")
    for tag in TAGS:
        cur.execute(f"CREATE INDEX {tag} ON t ({tag})")
    conn.close()
    return folder


def dbfread_ids(folder):
    import dbfread

    table = dbfread.DBF(str(folder / "t.dbf"), load=False, lowernames=True,
                        ignore_missing_memofile=True, char_decode_errors="replace")
    ids = []
    for rec in table:
        ids.append(None if rec["id"] is None else int(rec["id"]))
    return ids


def check_folder(folder, fmt, totals, acked, maybe, never, uncommitted, notes, touches):
    """acked: ids acknowledged since the folder was made; maybe: ids that may be there or not
    but only all together (a list of groups); never: ids that must not be there, never written;
    uncommitted: ids written in a transaction that was not committed; notes: the
    memos committed updates gave; touches: the in-flight updates, (id, memo, batch, committing),
    whose memo must be there exactly when the batch is."""
    import travo

    try:
        conn = travo.connect(Database=str(folder), DBFFormat=fmt, IndexOnReading="Native")
        try:
            cur = conn.cursor()
            cur.execute("SELECT id, name, note FROM t")
            rows = cur.fetchall()
        finally:
            conn.close()
    except travo.Error as e:
        totals.failed_opens += 1
        totals.note(f"{folder.name}: does not open: {e}")
        return False
    ids = [int(r[0]) for r in rows]
    found = set(ids)
    totals.found += len(ids)
    lost = acked - found
    totals.lost += len(lost)
    if lost:
        totals.note(f"{folder.name}: acknowledged ids lost: {sorted(lost)[:10]}")
    by_id = {int(r[0]): r for r in rows}
    for r in rows:
        i = int(r[0])
        if r[1] != name_of(i) or r[2] not in (notes.get(i, note_of(i)),
                                              *(t[1] for t in touches if t[0] == i)):
            totals.wrong_values += 1
            totals.note(f"{folder.name}: id {i} reads {r[1]!r}, note of {len(r[2] or '')} chars")
    for k, note, batch, committing in touches:
        updated = k in by_id and by_id[k][2] == note
        there = bool(found & set(batch))
        if updated and not committing:
            totals.uncommitted_kept += 1
            totals.note(f"{folder.name}: id {k} keeps an update that was never committed")
            notes[k] = note  # what it holds from now on
        elif committing and updated != there:
            totals.uncommitted_kept += 1
            totals.note(f"{folder.name}: batch {batch} {'there' if there else 'gone'}, "
                        f"its update of id {k} {'there' if updated else 'gone'}")
    if len(ids) != len(found):
        totals.wrong_values += len(ids) - len(found)
        totals.note(f"{folder.name}: ids twice in a scan")
    kept = found & never
    totals.unwritten_kept += len(kept)
    if kept:
        totals.note(f"{folder.name}: ids never acknowledged nor in flight: {sorted(kept)[:10]}")
    kept = found & uncommitted
    totals.uncommitted_kept += len(kept)
    if kept:
        totals.note(f"{folder.name}: rows of a transaction never committed: {sorted(kept)}")
    for group in maybe:
        there = found & set(group)
        if there and there != set(group):
            totals.uncommitted_kept += len(there)
            totals.note(f"{folder.name}: batch {group} only partly there: {sorted(there)}")

    # Each tag against the scan.
    try:
        conn = travo.connect(Database=str(folder), DBFFormat=fmt)
        try:
            cur = conn.cursor()
            expected = sorted(ids)
            cur.execute("SELECT id FROM t WHERE id >= -1 ORDER BY id")
            got = [int(r[0]) for r in cur.fetchall()]
            if got != expected:
                totals.index_disagreements += 1
                totals.note(f"{folder.name}: tag id range finds {len(got)} rows, scan {len(ids)}")
            names = sorted(name_of(i) for i in ids)
            cur.execute("SELECT name FROM t WHERE name >= 'n' ORDER BY name")
            got = [r[0] for r in cur.fetchall()]
            if got != names:
                totals.index_disagreements += 1
                totals.note(f"{folder.name}: tag name range finds {len(got)} rows, scan {len(ids)}")
            top = max(ids, default=0)
            for i in range(max(top - 8, 0), top + 4):
                want = 1 if i in found else 0
                cur.execute("SELECT id, name FROM t WHERE id = ?", (i,))
                a = cur.fetchall()
                cur.execute("SELECT id, name FROM t WHERE name = ?", (name_of(i),))
                b = cur.fetchall()
                if len(a) != want or len(b) != want or any(r[1] != name_of(i) for r in a + b):
                    totals.index_disagreements += 1
                    totals.note(f"{folder.name}: id {i}: tag id finds {a}, tag name {b}, "
                                f"scan {'finds it' if want else 'none'}")
        finally:
            conn.close()
    except travo.Error as e:
        totals.index_disagreements += 1
        totals.note(f"{folder.name}: index search fails: {e}")

    try:
        other = dbfread_ids(folder)
    except Exception as e:  # noqa: BLE001 - any failure of the other reader is a finding
        totals.dbfread_disagreements += 1
        totals.note(f"{folder.name}: dbfread fails: {type(e).__name__}: {e}")
    else:
        if sorted(x for x in other if x is not None) != sorted(ids) or None in other:
            totals.dbfread_disagreements += 1
            totals.note(f"{folder.name}: dbfread reads {len(other)} rows, travo {len(ids)}")
    return True


def run(seconds, mode, seed, kills=None, base=None, verbose=False, longest=0.25):
    """Kills writers for `seconds` (or `kills` times), each at most `longest` seconds after it
    started writing, and returns the Totals."""
    rng = random.Random(seed)
    totals = Totals()
    own_base = base is None
    base = pathlib.Path(tempfile.mkdtemp(prefix="killtest_")) if own_base else pathlib.Path(base)
    env = child_env()
    modes = ["autocommit", "transaction"] if mode == "both" else [mode]
    state = {}  # (fmt, mode) -> [folder, next id, acked set, memos of committed updates]
    made = 0
    deadline = time.monotonic() + seconds
    try:
        n = 0
        while (kills is None and time.monotonic() < deadline) or (kills is not None and n < kills):
            fmt = list(FORMATS)[n % len(FORMATS)]
            m = modes[(n // len(FORMATS)) % len(modes)]
            n += 1
            key = (fmt, m)
            if key not in state or len(state[key][2]) >= RESET_ROWS:
                made += 1
                state[key] = [make_folder(base, fmt, made), 1, set(), {}]
            folder, first, acked, notes = state[key]
            proc = subprocess.Popen(
                [sys.executable, str(pathlib.Path(__file__).resolve()), "--writer", str(folder),
                 fmt, m, str(first), str(rng.randrange(1 << 30))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            ready = proc.stdout.readline()
            if ready.strip() != b"R":
                err = proc.stderr.read().decode("utf-8", "replace").strip().splitlines()
                proc.wait()
                totals.failed_opens += 1
                totals.note(f"{folder.name}: the writer does not start: {err[-1:] or ready}")
                state.pop(key)
                continue
            time.sleep(rng.uniform(0.0, longest))
            proc.send_signal(signal.SIGKILL)
            out = proc.stdout.read().decode()
            proc.stderr.read()
            proc.wait()
            totals.kills += 1
            top = first
            maybe, never, uncommitted, touches = [], set(), set(), []
            batch, committing, touch = None, False, None
            for line in out.splitlines():
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "A":
                    acked.add(int(parts[1]))
                    totals.acknowledged += 1
                    top = int(parts[1]) + 1
                elif parts[0] == "B":
                    words = parts[1:]
                    touch = int(words[-1]) if "T" in words else None
                    batch = [int(x) for x in words[:words.index("T")]] if "T" in words else \
                        [int(x) for x in words]
                    committing = False
                    top = batch[-1] + 1
                elif parts[0] == "K":
                    committing = True
                elif parts[0] == "C" and batch:
                    acked.update(batch)
                    totals.acknowledged += len(batch)
                    if touch is not None:
                        notes[touch] = touched_note(batch[0])
                    batch, touch = None, None
            if m == "autocommit":
                never = set(range(top + 1, top + 200))  # `top` itself was in flight
                nxt = top + 1
            else:
                if batch and committing:
                    maybe.append(batch)
                elif batch:
                    uncommitted.update(batch)
                if batch and touch is not None:
                    touches.append((touch, touched_note(batch[0]), batch, committing))
                never.update(range(top, top + 200))
                nxt = top
            if not check_folder(folder, fmt, totals, acked, maybe, never, uncommitted, notes,
                                touches):
                state.pop(key)  # a folder that does not open is not written again
                continue
            # What is there now is what the next writer continues from.
            state[key][1] = nxt + 200
            if m == "autocommit" and top in acked_now(folder, fmt, top):
                acked.add(top)
            for group in maybe:
                if acked_now(folder, fmt, group[0]):
                    acked.update(group)
                    for k, note, batch, _ in touches:
                        if batch is group:
                            notes[k] = note
            if verbose:
                print(f"kill {totals.kills}: {totals.line()}", flush=True)
    finally:
        if own_base:
            shutil.rmtree(base, ignore_errors=True)
    return totals


def acked_now(folder, fmt, i):
    """The row of id i is in the table now (it was in flight at the kill): the ids it holds."""
    import travo

    conn = travo.connect(Database=str(folder), DBFFormat=fmt, IndexOnReading="Native")
    try:
        cur = conn.cursor()
        cur.execute("SELECT id FROM t WHERE id + 0 = ?", (i,))
        return {int(r[0]) for r in cur.fetchall()}
    finally:
        conn.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--mode", choices=["autocommit", "transaction", "both"], default="both")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--folder", help="where the tables go (default: a temporary folder)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--writer", nargs=5, metavar=("FOLDER", "FORMAT", "MODE", "FIRST", "SEED"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.writer:
        folder, fmt, mode, first, seed = args.writer
        writer(folder, fmt, mode, int(first), int(seed))
        return 0
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    totals = run(args.seconds, args.mode, seed, base=args.folder, verbose=args.verbose)
    print(totals.line())
    for text in totals.notes:
        print("  " + text)
    bad = (totals.lost or totals.wrong_values or totals.unwritten_kept or
           totals.index_disagreements or totals.dbfread_disagreements or totals.failed_opens)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
