#!/usr/bin/env python3
"""Runs writer and reader processes on one folder in the default Shared mode, kills writers, and
checks that nothing acknowledged was lost and nothing undone was kept.

The folder holds a Visual FoxPro table (CDX tags), a dBase IV one (MDX tags) and a dBase III one
(no index) of rows, a one-row counter table and two tables of balances. Writers (each in a
process of its own, with an autocommit and a transaction connection) pick at random among:

  - autocommit inserts of rows numbered from the writer's own sequence, and deletes of rows they
    inserted;
  - transactions of a few inserts and an update of the first of them, committed or rolled back:
    a committed one is there whole, a rolled-back one leaves nothing;
  - increments `UPDATE ctr SET v = v + 1`: the counter ends at the number acknowledged (plus, at
    most, the increments in flight when their writer was killed);
  - transfers between the two balance tables in a transaction: the sum never changes;
  - maintenance: PACK, ALTER TABLE ADD/DROP COLUMN, REINDEX, CREATE/DROP INDEX.

Every few tenths of a second a writer is killed with SIGKILL and another started. Readers loop
over range and point SELECTs through the tags and COUNT(*), each connection with
`IndexOnReading` Native or Local, and check that each row they get matches its search. A
statement refused with "The file is in use…" changed nothing: it is not counted (the writer moves
on). Each writer logs every change before it starts it and when it was acknowledged; after every
process ended, a final connect opens the folder and the log is checked against it. Printed:

  acknowledged: changes acknowledged (inserts, deletes, committed transactions, increments,
    transfers, maintenance statements);
  lost: acknowledged changes not there (rows, deletes, updates, increments, the balances' sum);
  rolled back kept: changes there that were rolled back, refused, never committed, or only
    partly there;
  failed rollbacks: rollbacks that raised;
  damaged indexes: a tag that finds other rows than a scan (at the end, or a reader's row that
    does not match its search), and statements or opens that report index damage;
  failed opens: connects or reads that fail otherwise;
  leftover files: anything beside the tables' own files once every process ended (rollback
    journals, `*-journal.new`, super-journals, maintenance work folders).

All of them but the first should be 0; the script exits with 1 when one is not.

    python scripts/sharetest.py --seconds 30 [--seed N] [--writers 3] [--readers 2]
        [--folder F [--snapshots]]

The module is taken from TRAVO_BUILD_DIR (default: build/ beside this folder) when it is there.
"""

import argparse
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stresslib import Counters, child_env

IN_USE = "The file is in use"
ROWS = {"vrows": "VisualFoxPro", "d4rows": "dBaseIV", "d3rows": "dBaseIII"}
INDEXED = ("vrows", "d4rows")
ROW_COLUMNS = "id NUMERIC(10,0), name CHAR(20), val NUMERIC(6,0), note MEMO"
ACCOUNTS = {"abal": "VisualFoxPro", "bbal": "dBaseIV"}
ACCOUNT_ROWS, OPENING = 8, 1000
MAINTAINED = tuple(ROWS) + ("ctr",) + tuple(ACCOUNTS)
TABLE_FILES = (".dbf", ".cdx", ".fpt", ".mdx", ".dbt")
SEQUENCE_SPAN = 1_000_000  # writer n numbers its rows from n * SEQUENCE_SPAN


class Summary(Counters):
    FIELDS = ("acknowledged", "lost", "rolled_back_kept", "failed_rollbacks", "damaged_indexes",
              "failed_opens", "leftover_files")
    INFO = ("kills", "refused", "reads", "other_errors")
    MAX_NOTES = 30

    def __init__(self):
        super().__init__()
        for f in self.INFO:
            setattr(self, f, 0)
        self.repeats = {}  # a note's text with its numbers left out -> its index in notes

    def note(self, text):
        """Notes that differ only in their numbers are one, with a count."""
        key = re.sub(r"\d+", "#", text)
        if key in self.repeats:
            at = self.repeats[key]
            first, count = self.notes[at]
            self.notes[at] = (first, count + 1)
        elif len(self.notes) < self.MAX_NOTES:
            self.repeats[key] = len(self.notes)
            self.notes.append((text, 1))

    def note_lines(self):
        return [text if count == 1 else f"{text} (and {count - 1} more like it)"
                for text, count in self.notes]

    def line(self):
        info = ", ".join(f"{f.replace('_', ' ')} {getattr(self, f)}" for f in self.INFO)
        return f"{super().line()} ({info})"

    def bad(self):
        return any(getattr(self, f) for f in self.FIELDS[1:])


def name_of(i):
    # Not in append order, so that inserts land all over the name tag.
    return f"n{(i * 7919) % 100003:06d}_{i}"


def is_index_damage(message):
    # A writer refused until a dead writer's leftovers are cleared names the index it rebuilds
    # then: no damage.
    if "The table cannot be changed: " in message:
        return False
    return "index" in message.lower() or ".cdx" in message.lower() or ".mdx" in message.lower()


def connect(folder, **keys):
    import travo

    return travo.connect(Database=folder, DisablePooling=True, **keys)


# The writer ------------------------------------------------------------------------------------
#
# Its log, one line each, flushed at once: an operation before it starts, then "ok" once it was
# acknowledged or "no" once it was refused or failed (with an "e" line saying why when that was
# not "in use"); "f": a rollback after a failure raised; "o": no connection. Operations: "a T ID"
# insert, "d T ID" delete, "i" increment, "x FROM K TO K AMOUNT" transfer, "m SQL" maintenance,
# "b T ID..." a transaction's inserts and update, ended by "k" (its commit starts) or "q" (its
# rollback starts), each followed by "ok" or "no". With --trace every line ends with a tab, "@"
# and the time, and an acknowledged autocommit insert with "rec N" (the record it took).

class Log:
    def __init__(self, out):
        self.out = out
        self.trace = os.environ.get("SHARETEST_TRACE") == "1"
        self.cur = None  # with tracing, the cursor whose lastrowid an "ok" shows

    def __call__(self, line):
        if self.trace:  # the wall-clock time, and the record an acknowledged insert took
            rowid = getattr(self.cur, "lastrowid", None) if line == "ok" else None
            line += f"\t@{time.time():.6f}" + (f" rec {rowid}" if rowid else "")
        self.out.write(line + "\n")
        self.out.flush()

    def failed(self, e):
        message = str(e).replace("\n", " ")
        if IN_USE not in message:
            self(f"e {type(e).__name__}: {message}")
        self("no")


def insert_row(cur, table, i):
    cur.execute(f"INSERT INTO {table} (id, name, val, note) VALUES (?, ?, 0, ?)",
                (i, name_of(i), f"row {i}"))


def run_batch(conn, log, rng, table, ids):
    import travo

    cur = conn.cursor()
    log(f"b {table} " + " ".join(map(str, ids)))
    try:
        for i in ids:
            insert_row(cur, table, i)
        cur.execute(f"UPDATE {table} SET val = 1 WHERE id = ?", (ids[0],))
        commit = rng.random() < 0.7
    except travo.Error as e:
        message = str(e).replace("\n", " ")
        if IN_USE not in message:
            log(f"e {type(e).__name__}: {message}")
        commit = False
    log("k" if commit else "q")
    try:
        conn.commit() if commit else conn.rollback()
    except travo.Error as e:
        log.failed(e)
        return False
    log("ok")
    return commit


def transfer(conn, log, rng):
    import travo

    cur = conn.cursor()
    amount = rng.randint(1, 50)
    source, target = ("abal", "bbal") if rng.random() < 0.5 else ("bbal", "abal")
    accounts = (rng.randrange(ACCOUNT_ROWS), rng.randrange(ACCOUNT_ROWS))
    log(f"x {source} {accounts[0]} {target} {accounts[1]} {amount}")  # (for tracing)
    try:
        cur.execute(f"UPDATE {source} SET bal = bal - ? WHERE k = ?", (amount, accounts[0]))
        cur.execute(f"UPDATE {target} SET bal = bal + ? WHERE k = ?", (amount, accounts[1]))
        conn.commit()
    except travo.Error as e:
        log.failed(e)
        try:
            conn.rollback()
        except travo.Error as e2:
            log(f"f {e2}".replace("\n", " "))
        return
    log("ok")


def maintenance(cur, log, rng):
    import travo

    table = rng.choice(MAINTAINED)
    kind = rng.choice(["pack", "column", "reindex", "tag"])
    if kind == "pack":
        statements = [f"PACK {table}"]
    elif kind == "column":  # added, or dropped when it is there already
        statements = [f"ALTER TABLE {table} ADD COLUMN extra NUMERIC(3,0)",
                      f"ALTER TABLE {table} DROP COLUMN extra"]
    elif kind == "reindex":
        statements = [f"REINDEX {rng.choice(INDEXED)}"]
    else:
        table = rng.choice(INDEXED)
        statements = [f"CREATE INDEX val ON {table} (val)", f"DROP INDEX val ON {table}"]
    # The second statement undoes the first where that was done before (its error is expected).
    for n, sql in enumerate(statements):
        log(f"m {sql}")
        try:
            cur.execute(sql)
        except travo.Error as e:
            if IN_USE in str(e) or n + 1 == len(statements):
                log.failed(e)
                return
            log("no")
            continue
        log("ok")
        return


def snapshot_refused_tag(folder, number, e):
    """Copies the table files a refusal for a short or long tag names to snapshot-N-TABLE/ beside
    the folder (once per writer and table), so that the index can be compared with a scan by an
    independent reader afterwards: a damaged index from counts that were stale."""
    match = re.search(r"index file (\S+)\.(cdx|mdx) cannot be kept current: it holds", str(e))
    if not match:
        return
    table = pathlib.Path(match.group(1))
    target = pathlib.Path(folder).parent / f"snapshot-{number}-{table.name}"
    if target.exists():
        return
    target.mkdir()
    for ext in TABLE_FILES:
        source = table.with_suffix(ext)
        if source.exists():
            shutil.copy(source, target / source.name)
    (target / "message.txt").write_text(str(e))


def writer(folder, number, seed, seconds, snapshots=False):
    import travo

    rng = random.Random(seed)
    log = Log(sys.stdout)
    try:
        auto = connect(folder, Autocommit=True)
        tx = connect(folder, Autocommit=False)
    except travo.Error as e:
        log(f"o {type(e).__name__}: {e}".replace("\n", " "))
        return
    cur = auto.cursor()
    log.cur = cur
    log("R")
    seq = number * SEQUENCE_SPAN
    mine = {t: [] for t in ROWS}  # rows this writer inserted and has not deleted
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        roll = rng.random()
        table = rng.choice(list(ROWS))
        try:
            if roll < 0.35:
                seq += 1
                log(f"a {table} {seq}")
                insert_row(cur, table, seq)
                log("ok")
                mine[table].append(seq)
            elif roll < 0.45 and mine[table]:
                i = mine[table].pop(rng.randrange(len(mine[table])))
                log(f"d {table} {i}")
                cur.execute(f"DELETE FROM {table} WHERE id = ?", (i,))
                log("ok")
            elif roll < 0.65:
                ids = list(range(seq + 1, seq + 1 + rng.randint(2, 5)))
                seq = ids[-1]
                if run_batch(tx, log, rng, table, ids):
                    mine[table].extend(ids)
            elif roll < 0.8:
                log("i")
                cur.execute("UPDATE ctr SET v = v + 1")
                log("ok")
            elif roll < 0.95:
                transfer(tx, log, rng)
            else:
                maintenance(cur, log, rng)
        except travo.Error as e:
            log.failed(e)
            if snapshots:
                snapshot_refused_tag(folder, number, e)
    auto.close()
    tx.close()


# The reader ------------------------------------------------------------------------------------
#
# Its log: "r N" reads done so far, "e KIND message" for a read that failed other than "in use"
# (KIND index, open or other) or found a row its search does not match.

def reader(folder, seed, seconds):
    import travo

    rng = random.Random(seed)
    log = Log(sys.stdout)
    log("R")
    reads = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reading = rng.choice(["Native", "Local"])
        try:
            conn = connect(folder, IndexOnReading=reading)
        except travo.Error as e:
            if IN_USE not in str(e):
                log(f"e open {e}".replace("\n", " "))
            continue
        cur = conn.cursor()
        for _ in range(20):
            table = rng.choice(INDEXED + ("d3rows",))
            top = rng.randrange(1, 120) * SEQUENCE_SPAN  # the ranges of the first writers
            low = top - SEQUENCE_SPAN + rng.randrange(0, 400)
            try:
                cur.execute(f"SELECT id FROM {table} WHERE id BETWEEN ? AND ? ORDER BY id",
                            (low, low + 50))
                ids = [int(r[0]) for r in cur.fetchall()]
                if any(not low <= i <= low + 50 for i in ids) or len(set(ids)) != len(ids):
                    log(f"e index {table} ({reading}): range {low}..{low + 50} gives {ids}")
                cur.execute(f"SELECT id, name FROM {table} WHERE id = ?", (low,))
                for r in cur.fetchall():
                    if int(r[0]) != low or r[1] != name_of(low):
                        log(f"e index {table} ({reading}): id {low} gives {tuple(r)}")
                cur.execute(f"SELECT id FROM {table} WHERE name = ?", (name_of(low),))
                if any(int(r[0]) != low for r in cur.fetchall()):
                    log(f"e index {table} ({reading}): the name of {low} finds other ids")
                cur.execute(f"SELECT COUNT(*) FROM {table}")
                cur.fetchall()
                reads += 4
            except travo.Error as e:
                message = str(e).replace("\n", " ")
                if IN_USE not in message:
                    kind = "index" if is_index_damage(message) else "other"
                    log(f"e {kind} {table} ({reading}): {type(e).__name__}: {message}")
        conn.close()
        log(f"r {reads}")


# The checks ------------------------------------------------------------------------------------

class Expected:
    """What the writers' logs say the folder must hold."""

    def __init__(self):
        self.present = {t: {} for t in ROWS}  # id -> val, acknowledged
        self.absent = {t: set() for t in ROWS}  # acknowledged deletes, refused or undone rows
        self.maybe = {t: [] for t in ROWS}  # id lists there whole or not at all
        self.deleted_maybe = {t: set() for t in ROWS}  # deletes in flight at a kill
        self.increments = 0
        self.increments_in_flight = 0


def read_log(path, expected, summary, killed):
    """Applies one writer's log to `expected`."""
    op, batch = None, None
    text = path.read_text(errors="replace")
    lines = text.splitlines()
    if killed and not text.endswith("\n"):
        lines = lines[:-1]  # cut short by the kill
    for line in lines:
        line = line.split("\t@")[0]  # a trace's time
        word, _, rest = line.partition(" ")
        if word == "e":
            summary.other_errors += 1
            if is_index_damage(rest):
                summary.damaged_indexes += 1
            summary.note(f"{path.stem}: {rest[:200]}")
        elif word == "f":
            summary.failed_rollbacks += 1
            summary.note(f"{path.stem}: a rollback failed: {rest[:200]}")
        elif word == "o":
            summary.failed_opens += 1
            summary.note(f"{path.stem}: does not connect: {rest[:200]}")
        elif word in ("a", "d", "i", "x", "m", "b"):
            op = (word, rest.split())
            if word == "b":
                batch = (op[1][0], [int(x) for x in op[1][1:]])
        elif word in ("k", "q"):
            op = (word, batch)
        elif word in ("ok", "no") and op is not None:
            settle(op, word == "ok", expected, summary)
            op = None
        elif word != "R":  # a traceback
            summary.other_errors += 1
            summary.note(f"{path.stem}: {line[:200]}")
    if op is not None and killed:
        in_flight(op, batch, expected)
    elif op is not None:
        summary.note(f"{path.stem}: the log ends inside {op}")


def settle(op, ok, expected, summary):
    word, args = op
    if not ok:
        summary.refused += 1
    if word == "a":
        table, i = args[0], int(args[1])
        if ok:
            expected.present[table][i] = 0
            summary.acknowledged += 1
        else:
            expected.absent[table].add(i)
    elif word == "d" and ok:
        table, i = args[0], int(args[1])
        expected.present[table].pop(i, None)
        expected.absent[table].add(i)
        summary.acknowledged += 1
    elif word == "i" and ok:
        expected.increments += 1
        summary.acknowledged += 1
    elif word in ("x", "m") and ok:
        summary.acknowledged += 1
    elif word == "k":
        table, ids = args
        if ok:
            for n, i in enumerate(ids):
                expected.present[table][i] = 1 if n == 0 else 0
            summary.acknowledged += 1
        else:
            expected.maybe[table].append(ids)
    elif word == "q":
        table, ids = args
        if ok:
            expected.absent[table].update(ids)
        else:
            summary.failed_rollbacks += 1
            summary.note(f"a rollback of {table} {ids} failed")
    # "b" settles through its "k" or "q".


def in_flight(op, batch, expected):
    word, args = op
    if word == "a":
        expected.maybe[args[0]].append([int(args[1])])
    elif word == "d":
        expected.deleted_maybe[args[0]].add(int(args[1]))
    elif word == "i":
        expected.increments_in_flight += 1
    elif word == "b":  # killed before its commit started: nothing of it may be there
        expected.absent[batch[0]].update(batch[1])
    elif word == "k":
        expected.maybe[args[0]].append(args[1])
    elif word == "q":
        expected.absent[args[0]].update(args[1])


def scan(cur, table):
    cur.execute(f"SELECT id, name, val FROM {table}")
    return [(int(r[0]), r[1], int(r[2])) for r in cur.fetchall()]


def check_rows(cur, table, expected, summary):
    rows = scan(cur, table)
    found = {}
    for i, name, val in rows:
        if i in found or name != name_of(i):
            summary.lost += 1
            summary.note(f"{table}: id {i} twice or with the name {name!r}")
        found[i] = val
    lost = [i for i, val in expected.present[table].items()
            if i not in expected.deleted_maybe[table] and found.get(i) != val]
    summary.lost += len(lost)
    if lost:
        summary.note(f"{table}: {len(lost)} acknowledged rows lost or changed: {sorted(lost)[:8]}")
    kept = sorted(i for i in expected.absent[table] if i in found)
    summary.rolled_back_kept += len(kept)
    if kept:
        summary.note(f"{table}: {len(kept)} undone or deleted rows there: {kept[:8]}")
    for ids in expected.maybe[table]:
        there = [i for i in ids if i in found]
        if there and (len(there) != len(ids) or found[ids[0]] != (1 if len(ids) > 1 else 0)):
            summary.rolled_back_kept += 1
            summary.note(f"{table}: a batch in flight is partly there: {there} of {ids}")
    return rows


def check_tags(cur, table, rows, summary):
    ids = sorted(r[0] for r in rows)
    cur.execute(f"SELECT id FROM {table} WHERE id >= -1 ORDER BY id")
    got = [int(r[0]) for r in cur.fetchall()]
    if got != ids:
        summary.damaged_indexes += 1
        summary.note(f"{table}: the id tag finds {len(got)} rows, a scan {len(ids)}")
    names = sorted(r[1] for r in rows)
    cur.execute(f"SELECT name FROM {table} WHERE name >= 'n' ORDER BY name")
    got = [r[0] for r in cur.fetchall()]
    if got != names:
        summary.damaged_indexes += 1
        summary.note(f"{table}: the name tag finds {len(got)} rows, a scan {len(names)}")
    present = set(ids)
    probes = ids[-6:] + [i + 1 for i in ids[-3:]] + ids[:: max(1, len(ids) // 20)]
    for i in probes:
        cur.execute(f"SELECT id FROM {table} WHERE id = ?", (i,))
        a = cur.fetchall()
        cur.execute(f"SELECT id FROM {table} WHERE name = ?", (name_of(i),))
        b = cur.fetchall()
        want = 1 if i in present else 0
        if len(a) != want or len(b) != want:
            summary.damaged_indexes += 1
            summary.note(f"{table}: id {i}: the tags find {len(a)} and {len(b)}, a scan {want}")


def check_folder(folder, expected, summary):
    import travo

    for reading in ("Native", "Local"):
        try:
            conn = connect(folder, IndexOnReading=reading)
        except travo.Error as e:
            summary.failed_opens += 1
            summary.note(f"the folder does not open: {e}")
            return
        try:
            cur = conn.cursor()
            for table in ROWS:
                rows = check_rows(cur, table, expected, summary) if reading == "Native" else \
                    scan(cur, table)
                if table in INDEXED:
                    check_tags(cur, table, rows, summary)
            if reading == "Native":
                check_counters(cur, expected, summary)
        except travo.Error as e:
            if is_index_damage(str(e)):
                summary.damaged_indexes += 1
            else:
                summary.failed_opens += 1
            summary.note(f"the final check fails ({reading}): {e}")
        finally:
            conn.close()
    leftovers = sorted(p.name for p in pathlib.Path(folder).iterdir()
                       if p.suffix.lower() not in TABLE_FILES or not p.is_file())
    summary.leftover_files += len(leftovers)
    if leftovers:
        summary.note(f"left over: {leftovers[:8]}")


def check_counters(cur, expected, summary):
    cur.execute("SELECT v FROM ctr")
    v = int(cur.fetchone()[0])
    if v < expected.increments:
        summary.lost += expected.increments - v
        summary.note(f"ctr: {expected.increments} increments acknowledged, the counter is {v}")
    elif v > expected.increments + expected.increments_in_flight:
        summary.rolled_back_kept += v - expected.increments - expected.increments_in_flight
        summary.note(f"ctr: {expected.increments} increments acknowledged, "
                     f"{expected.increments_in_flight} in flight, the counter is {v}")
    total = 0
    for table in ACCOUNTS:
        cur.execute(f"SELECT COUNT(*), SUM(bal) FROM {table}")
        count, part = cur.fetchone()
        total += int(part or 0)
        if count != ACCOUNT_ROWS:
            summary.lost += 1
            summary.note(f"{table}: {count} accounts of {ACCOUNT_ROWS}")
    if total != 2 * ACCOUNT_ROWS * OPENING:
        summary.lost += 1
        summary.note(f"the balances sum to {total}, not {2 * ACCOUNT_ROWS * OPENING}")


# The run ---------------------------------------------------------------------------------------

def make_folder(folder):
    """Each table made in a folder of its own in its format, then moved into `folder`: a
    connection naming a format opens every table of its folder in that format."""
    for table, fmt in {**ROWS, **ACCOUNTS, "ctr": "dBaseIII"}.items():
        own = folder.parent / f"make_{table}"
        own.mkdir()
        make_table(own, table, fmt)
        for path in own.iterdir():
            path.rename(folder / path.name)
        own.rmdir()


def make_table(folder, table, fmt):
    conn = connect(str(folder), DBFFormat=fmt)
    cur = conn.cursor()
    if table in ROWS:
        cur.execute(f"CREATE TABLE {table} ({ROW_COLUMNS})")
        if table in INDEXED:
            cur.execute(f"CREATE INDEX id ON {table} (id)")
            cur.execute(f"CREATE INDEX name ON {table} (name)")
    elif table in ACCOUNTS:
        cur.execute(f"CREATE TABLE {table} (k NUMERIC(3,0), bal NUMERIC(12,0))")
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)",
                        [(k, OPENING) for k in range(ACCOUNT_ROWS)])
        cur.execute(f"CREATE INDEX k ON {table} (k)")
    else:
        cur.execute("CREATE TABLE ctr (v NUMERIC(9,0))")
        cur.execute("INSERT INTO ctr VALUES (0)")
    conn.close()


class Child:
    def __init__(self, role, args, logs, name):
        self.log = logs / f"{name}.log"
        self.out = open(self.log, "w")
        self.proc = subprocess.Popen(
            [sys.executable, str(pathlib.Path(__file__).resolve()), f"--{role}", *map(str, args)],
            stdout=self.out, stderr=subprocess.STDOUT, env=child_env())
        self.killed = False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.killed = True

    def wait(self):
        self.proc.wait()
        self.out.close()


def run(seconds, seed, writers, readers, base=None):
    rng = random.Random(seed)
    summary = Summary()
    own_base = base is None
    base = pathlib.Path(tempfile.mkdtemp(prefix="sharetest_") if own_base else base)
    folder, logs = base / "tables", base / "logs"
    folder.mkdir(parents=True)
    logs.mkdir()
    try:
        make_folder(folder)
        started = 0
        live, ended = [], []
        for n in range(readers):
            ended.append(Child("reader", [folder, rng.randrange(1 << 30), seconds], logs,
                               f"reader{n}"))
        deadline = time.monotonic() + seconds
        while len(live) < writers:
            started += 1
            live.append(Child("writer", [folder, started, rng.randrange(1 << 30), seconds],
                              logs, f"writer{started}"))
        while time.monotonic() < deadline:
            time.sleep(rng.uniform(0.1, 0.6))
            victim = live.pop(rng.randrange(len(live)))
            victim.kill()
            victim.wait()
            summary.kills += 1
            ended.append(victim)
            started += 1
            live.append(Child("writer", [folder, started, rng.randrange(1 << 30),
                                         max(deadline - time.monotonic(), 0.0)], logs,
                              f"writer{started}"))
        for child in live + ended:
            child.wait()
        expected = Expected()
        for child in live + ended:
            if child.log.stem.startswith("writer"):
                read_log(child.log, expected, summary, child.killed)
            else:
                read_reader_log(child.log, summary)
        check_folder(str(folder), expected, summary)
    finally:
        if own_base:
            shutil.rmtree(base, ignore_errors=True)
    return summary


def read_reader_log(path, summary):
    reads = 0
    for line in path.read_text(errors="replace").splitlines():
        word, _, rest = line.split("\t@")[0].partition(" ")
        if word == "r":
            reads = int(rest)
        elif word == "e":
            kind = rest.split(" ", 1)[0]
            if kind == "index":
                summary.damaged_indexes += 1
            elif kind == "open":
                summary.failed_opens += 1
            else:
                summary.other_errors += 1
            summary.note(f"{path.stem}: {rest[:200]}")
        elif word not in ("R",):
            summary.other_errors += 1
            summary.note(f"{path.stem}: {line[:200]}")
    summary.reads += reads


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--readers", type=int, default=2)
    parser.add_argument("--folder", help="where the tables and logs go (default: a temporary "
                                         "folder, removed at the end)")
    parser.add_argument("--snapshots", action="store_true",
                        help="with --folder: a writer refused for a tag short or long of keys "
                             "copies the table's files beside the folder")
    parser.add_argument("--trace", action="store_true",
                        help="writers stamp each log line with the time (and an acknowledged "
                             "insert with its record); keep the logs with --folder")
    parser.add_argument("--writer", nargs=4, metavar=("FOLDER", "NUMBER", "SEED", "SECONDS"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--reader", nargs=3, metavar=("FOLDER", "SEED", "SECONDS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.writer:
        folder, number, seed, seconds = args.writer
        writer(folder, int(number), int(seed), float(seconds),
               snapshots=os.environ.get("SHARETEST_SNAPSHOTS") == "1")
        return 0
    if args.reader:
        folder, seed, seconds = args.reader
        reader(folder, int(seed), float(seconds))
        return 0
    if args.writers < 1:
        parser.error("--writers must be at least 1")
    if args.snapshots and not args.folder:
        parser.error("--snapshots needs --folder (a temporary folder is removed at the end)")
    if args.snapshots:
        os.environ["SHARETEST_SNAPSHOTS"] = "1"  # the writers inherit it
    if args.trace:
        os.environ["SHARETEST_TRACE"] = "1"
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    summary = run(args.seconds, seed, args.writers, args.readers, base=args.folder)
    print(summary.line())
    for text in summary.note_lines():
        print("  " + text)
    return 1 if summary.bad() else 0


if __name__ == "__main__":
    sys.exit(main())
