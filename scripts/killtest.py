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

With --shared, three writers share one folder in the default Shared mode and are killed
together, 0.3 to 2.8 seconds after they started, round after round. Each moves among three
indexed tables, inserting rows of its own, updating the indexed name of a range of them and
deleting some (keeping the files of the tables it leaves open, idle); the first also runs PACK,
REINDEX, ALTER TABLE ADD/DROP COLUMN and CREATE/DROP INDEX. After every round the folder must
open (the writers' journals rolled back), hold every acknowledged change (an insert, update or
delete in flight may be there or not, whole), and every tag must find over a range exactly what
a scan finds. The rounds alternate between a dBase VII folder and a dBase IV one (--formats).

    python scripts/killtest.py --shared --kills 600 [--formats dBaseVII,dBaseIV] [--seed N]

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


def make_folder(base, fmt, n, columns=COLUMNS, prefix="", tables=("t",)):
    import travo

    folder = base / f"{prefix}{fmt}_{n}"
    folder.mkdir()
    conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    for table in tables:
        cur.execute(f"CREATE TABLE {table} ({columns})")
        for tag in TAGS:
            cur.execute(f"CREATE INDEX {tag} ON {table} ({tag})")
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


# Shared writers killed together -----------------------------------------------------------------

SHARED_WRITERS = 3
SHARED_SPAN = 10_000_000  # each writer's ids: number * SHARED_SPAN upwards
SHARED_COLUMNS = "id NUMERIC(9,0), name CHAR(24), v NUMERIC(6,0), note MEMO"
# Each writer moves among the tables: a connection keeps the files of those it is not writing
# open, idle, while the others change them.
SHARED_TABLES = ("t", "u", "w")
IN_USE = "The file is in use"


def shared_name(prefix, i):
    return f"{prefix}{i}"[:24]


def shared_writer(folder, fmt, number, seed):
    """A writer of the shared rounds. Its log: "O <json>" before each change, "A" once it was
    acknowledged, "F" when it was refused (it changed nothing)."""
    import json

    import travo

    rng = random.Random(seed)
    out = sys.stdout
    conn = travo.connect(Database=folder, DBFFormat=fmt, Autocommit=True)
    cur = conn.cursor()
    lo = number * SHARED_SPAN
    mine = {}
    for table in SHARED_TABLES:
        cur.execute(f"SELECT id FROM {table} WHERE id + 0 >= ? AND id + 0 < ?",
                    (lo, lo + SHARED_SPAN))
        mine[table] = sorted(int(r[0]) for r in cur.fetchall())
    top = max((max(ids, default=lo) for ids in mine.values()), default=lo)
    print("R", flush=True)
    op = 0
    while True:
        op += 1
        roll = rng.random()
        table = rng.choice(SHARED_TABLES)
        rows = mine[table]
        if number == 0 and roll < 0.08:
            change = {"k": "m", "sql": rng.choice([
                "PACK {t}", "REINDEX {t}", "ALTER TABLE {t} ADD COLUMN extra NUMERIC(3,0)",
                "ALTER TABLE {t} DROP COLUMN extra", "CREATE INDEX v ON {t} (v)",
                "DROP INDEX v ON {t}"]).format(t=table)}
        elif roll < 0.45 or len(rows) < 5:
            ids = list(range(top + 1, top + 1 + rng.choice([1, 1, 1, 4, 20])))
            top = ids[-1]
            prefix = f"n{rng.randrange(100000):05d}g{op}_"
            change = {"k": "ins", "ids": ids, "p": prefix}
        elif roll < 0.85 or fmt == "Codebase":
            # A Codebase record has no deletion byte: its tables take no DELETE.
            a = rng.randrange(len(rows))
            b = min(len(rows), a + rng.choice([1, 3, 12, 60]))
            change = {"k": "upd", "lo": rows[a], "hi": rows[b - 1],
                      "p": f"u{rng.randrange(100000):05d}g{op}_"}
        else:
            a = rng.randrange(len(rows))
            b = min(len(rows), a + rng.choice([1, 1, 5]))
            change = {"k": "del", "lo": rows[a], "hi": rows[b - 1]}
        change["t"] = table
        out.write("O " + json.dumps(change) + "\n")
        out.flush()
        try:
            if change["k"] == "m":
                cur.execute(change["sql"])
            elif change["k"] == "ins":
                cur.executemany(f"INSERT INTO {table} (id, name, v, note) VALUES (?, ?, ?, ?)",
                                [(i, shared_name(change["p"], i), i % 1000, note_of(i % 500))
                                 for i in change["ids"]])
                rows.extend(change["ids"])
            elif change["k"] == "upd":
                cur.execute(f"UPDATE {table} SET name = substr(? || CAST(id AS INTEGER), 1, 24) "
                            "WHERE id BETWEEN ? AND ?", (change["p"], change["lo"], change["hi"]))
            else:
                cur.execute(f"DELETE FROM {table} WHERE id BETWEEN ? AND ?",
                            (change["lo"], change["hi"]))
                mine[table] = [i for i in rows if not change["lo"] <= i <= change["hi"]]
        except travo.Error as e:
            text = str(e).replace("\n", " ")
            out.write(("F " if IN_USE in text or change["k"] == "m" else "E ") + text + "\n")
            out.flush()
            continue
        out.write("A\n")
        out.flush()


class SharedTotals(Counters):
    FIELDS = ("rounds", "kills", "acknowledged", "lost", "wrong", "failed_opens",
              "tag_scan_disagreements", "writer_errors")


def shared_apply(expected, change, done):
    """What the ids may hold after the change: expected maps a table to a map of an id to the
    set of what it may hold (a name, or None for no row); `done` False: in flight, it may have
    happened or not."""
    expected = expected[change["t"]]
    if change["k"] == "ins":
        for i in change["ids"]:
            after = {shared_name(change["p"], i)}
            expected[i] = after if done else after | expected.get(i, {None})
    elif change["k"] in ("upd", "del"):
        for i in [i for i in expected if change["lo"] <= i <= change["hi"]]:
            if change["k"] == "upd":
                after = {shared_name(change["p"], i) if n is not None else None
                         for n in expected[i]}
            else:
                after = {None}
            expected[i] = after if done else after | expected[i]


def shared_check(folder, fmt, expected, totals):
    """Opens the folder and checks each table against what is expected; narrows `expected` to
    what is there. False when it does not open."""
    import travo

    try:
        conn = travo.connect(Database=str(folder), DBFFormat=fmt)
    except travo.Error as e:
        totals.failed_opens += 1
        totals.note(f"{folder.name}: does not open: {e}")
        return False
    try:
        for table in SHARED_TABLES:
            shared_check_table(conn.cursor(), f"{folder.name} {table}", table, expected[table],
                               totals)
    except travo.Error as e:
        totals.tag_scan_disagreements += 1
        totals.note(f"{folder.name}: the check fails: {e}")
    finally:
        conn.close()
    return True


def shared_check_table(cur, where, table, expected, totals):
    """One table's rows against `expected` (narrowed to them) and its tags against a scan."""
    cur.execute(f"SELECT id, name, v FROM {table} WHERE id + 0 >= 0")
    rows = [(int(i), n, None if v is None else int(v)) for i, n, v in cur.fetchall()]
    found = {i: n for i, n, _ in rows}
    for i, allowed in expected.items():
        have = found.get(i)
        if have not in allowed:
            if have is None:
                totals.lost += 1
            else:
                totals.wrong += 1
            totals.note(f"{where}: id {i} holds {have!r}, expected one of {allowed}")
        expected[i] = {have}
    for i in found:
        if i not in expected:
            totals.wrong += 1
            totals.note(f"{where}: id {i} was never written")
            expected[i] = {found[i]}
    # Each tag over a range, in order, against the scan.
    queries = [("id", f"SELECT id FROM {table} WHERE id >= -1 ORDER BY id",
                sorted(found), int),
               ("name", f"SELECT name FROM {table} WHERE name >= '' ORDER BY name",
                sorted(found.values()), str),
               ("v", f"SELECT v FROM {table} WHERE v >= -1 ORDER BY v",
                sorted(v for _, _, v in rows if v is not None), int)]
    for tag, sql, want, kind in queries:
        cur.execute(sql)
        got = [kind(r[0]) for r in cur.fetchall()]
        if got != want:
            totals.tag_scan_disagreements += 1
            totals.note(f"{where}: tag {tag} finds {len(got)} rows, scan {len(want)}")
    for i in list(found)[:: max(1, len(found) // 20)]:
        cur.execute(f"SELECT id FROM {table} WHERE id = ?", (i,))
        a = [int(r[0]) for r in cur.fetchall()]
        cur.execute(f"SELECT COUNT(*) FROM {table} WHERE name = ?", (found[i],))
        b = cur.fetchone()[0]
        if a != [i] or b != list(found.values()).count(found[i]):
            totals.tag_scan_disagreements += 1
            totals.note(f"{where}: id {i}: tag id finds {a}, tag name {b} rows")


def run_shared(kills, formats, seed, base=None, verbose=False, keep=None):
    """Rounds of SHARED_WRITERS writers killed together until `kills` writers were killed in
    each format; the Totals of each format."""
    import json

    rng = random.Random(seed)
    totals = {fmt: SharedTotals() for fmt in formats}
    own_base = base is None
    base = pathlib.Path(tempfile.mkdtemp(prefix="killtest_")) if own_base else pathlib.Path(base)
    env = child_env()
    state = {}  # fmt -> [folder, expected]
    made = 0
    try:
        while any(totals[f].kills < kills for f in formats):
            fmt = min(formats, key=lambda f: totals[f].kills)
            t = totals[fmt]
            if fmt not in state or sum(map(len, state[fmt][1].values())) > 6000:
                made += 1
                folder = make_folder(base, fmt, made, SHARED_COLUMNS, "shared_", SHARED_TABLES)
                state[fmt] = [folder, {table: {} for table in SHARED_TABLES}]
            folder, expected = state[fmt]
            procs = [subprocess.Popen(
                [sys.executable, str(pathlib.Path(__file__).resolve()), "--shared-writer",
                 str(folder), fmt, str(w), str(rng.randrange(1 << 30))],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                for w in range(SHARED_WRITERS)]
            started = [p.stdout.readline().strip() == b"R" for p in procs]
            time.sleep(rng.uniform(0.3, 2.8))
            for p in procs:
                p.send_signal(signal.SIGKILL)
            t.rounds += 1
            for w, p in enumerate(procs):
                out = p.stdout.read().decode("utf-8", "replace")
                err = p.stderr.read().decode("utf-8", "replace").strip()
                p.wait()
                t.kills += 1
                if not started[w]:
                    t.writer_errors += 1
                    t.note(f"{folder.name}: writer {w} does not start: {err.splitlines()[-1:]}")
                    continue
                change = None
                for line in out.splitlines():
                    if line.startswith("O "):
                        change = json.loads(line[2:])
                    elif line == "A" and change is not None:
                        t.acknowledged += 1
                        shared_apply(expected, change, True)
                        change = None
                    elif line.startswith(("F ", "E ")):
                        if line.startswith("E "):
                            t.writer_errors += 1
                            t.note(f"{folder.name}: writer {w}: {line[2:][:300]}")
                        change = None
                if change is not None:
                    shared_apply(expected, change, False)
            if not shared_check(folder, fmt, expected, t):
                if keep:
                    shutil.copytree(folder, pathlib.Path(keep) / f"{folder.name}_r{t.rounds}")
                state.pop(fmt)
            if verbose:
                print(f"{fmt} round {t.rounds}: {t.line()}", flush=True)
    finally:
        if own_base:
            shutil.rmtree(base, ignore_errors=True)
    return totals


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--mode", choices=["autocommit", "transaction", "both"], default="both")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--folder", help="where the tables go (default: a temporary folder)")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--writer", nargs=5, metavar=("FOLDER", "FORMAT", "MODE", "FIRST", "SEED"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--shared", action="store_true",
                        help="three shared writers (one with maintenance) killed together")
    parser.add_argument("--kills", type=int, default=600,
                        help="with --shared: writers killed in each format")
    parser.add_argument("--formats", default="dBaseVII,dBaseIV", help="with --shared")
    parser.add_argument("--keep", help="with --shared: where to copy folders that do not open")
    parser.add_argument("--shared-writer", nargs=4, metavar=("FOLDER", "FORMAT", "N", "SEED"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.shared_writer:
        folder, fmt, number, seed = args.shared_writer
        shared_writer(folder, fmt, int(number), int(seed))
        return 0
    if args.writer:
        folder, fmt, mode, first, seed = args.writer
        writer(folder, fmt, mode, int(first), int(seed))
        return 0
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    if args.shared:
        results = run_shared(args.kills, args.formats.split(","), seed, base=args.folder,
                             verbose=args.verbose, keep=args.keep)
        bad = False
        for fmt, totals in results.items():
            print(f"{fmt}: {totals.line()}")
            for text in totals.notes:
                print("  " + text)
            bad = bad or bool(totals.lost or totals.wrong or totals.failed_opens or
                              totals.tag_scan_disagreements or totals.writer_errors)
        return 1 if bad else 0
    totals = run(args.seconds, args.mode, seed, base=args.folder, verbose=args.verbose)
    print(totals.line())
    for text in totals.notes:
        print("  " + text)
    bad = (totals.lost or totals.wrong_values or totals.unwritten_kept or
           totals.index_disagreements or totals.dbfread_disagreements or totals.failed_opens)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
