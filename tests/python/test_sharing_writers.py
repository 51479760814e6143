"""Writers in several processes at once, for a few seconds, over every format with a production
index and over dBase III: a statement that writes a table holds it against other writers before
it reads it, so that counters incremented from two processes count every acknowledged increment
and transfers between two tables keep their sum; a transaction holds from its first change all
it must write to undo itself, so that a reader beside it never makes rollback() fail or keep a
row, and a second writer beside both loses no committed row and leaves an index that agrees
with a scan. A writer that meets a held table is refused at once with "The file is in use…" and
has changed nothing."""

import json
import os
import random
import subprocess
import sys
import time

import pytest

import travo

IN_USE = "The file is in use"
SECONDS = 2.0
ACCOUNTS = 3  # rows of each table the transfers move amounts between

# (format, the table's key column, whether the table has a production index)
FORMATS = [("dBaseIII", "NUMERIC(9,0)", False),
           ("dBaseIV", "NUMERIC(9,0)", True),
           ("dBaseVII", "NUMERIC(9,0)", True),
           ("FoxPro2", "NUMERIC(9,0)", True),
           ("VisualFoxPro", "INTEGER", True)]
IDS = [f[0] for f in FORMATS]


def connect(folder, fmt, **keys):
    return travo.connect(Database=str(folder), DBFFormat=fmt, DisablePooling=True, **keys)


def in_use(error):
    return IN_USE in str(error)


# The workers -----------------------------------------------------------------------------------

def repeat(conn, until, step, transaction):
    """Runs step(cursor) over and over until the time given, with autocommit or each step in a
    transaction of its own (rolled back where the step says False): the steps acknowledged
    (autocommit, or committed), and every error other than "in use"."""
    cur = conn.cursor()
    done, errors = 0, []
    while time.time() < until:
        try:
            keep = step(cur)
        except travo.Error as e:
            if not in_use(e):
                errors.append(str(e))
            if transaction:
                conn.rollback()
            continue
        if transaction and keep is False:
            conn.rollback()
            continue
        if transaction:
            conn.commit()
        done += 1
    conn.close()
    return {"done": done, "errors": errors}


def increment(folder, fmt, until, transaction):
    """UPDATE ctr SET v = v + 1."""
    conn = connect(folder, fmt, Autocommit=not transaction)
    return repeat(conn, until, lambda cur: cur.execute("UPDATE ctr SET v = v + 1 WHERE id = 1"),
                  transaction)


def transfer(folder, fmt, until, seed, transaction):
    """Moves amounts between accounts, the total kept: in transactions from acc1 to acc2, a
    quarter of them rolled back; else by single statements (autocommit) between two rows of one
    table, the tables taken in turn."""
    rng = random.Random(seed)
    turn = [0]

    def step(cur):
        amount, a, b = rng.randrange(1, 50), rng.randrange(ACCOUNTS), rng.randrange(ACCOUNTS)
        if transaction:
            cur.execute("UPDATE acc1 SET bal = bal - ? WHERE id = ?", (amount, a))
            cur.execute("UPDATE acc2 SET bal = bal + ? WHERE id = ?", (amount, b))
            return rng.random() >= 0.25
        turn[0] += 1
        b = (a + 1 + rng.randrange(ACCOUNTS - 1)) % ACCOUNTS  # another row
        cur.execute(f"UPDATE acc{turn[0] % 2 + 1} SET bal = bal + "
                    "CASE WHEN id = ? THEN -? ELSE ? END WHERE id IN (?, ?)",
                    (a, amount, amount, a, b))
        return True

    return repeat(connect(folder, fmt, Autocommit=not transaction), until, step, transaction)


def count_reader(folder, fmt, until, keys):
    """Counts a range of the tagged column over and over."""
    conn = connect(folder, fmt, **keys)
    cur = conn.cursor()
    done, errors = 0, []
    while time.time() < until:
        try:
            cur.execute("SELECT COUNT(*) FROM a WHERE id BETWEEN 50 AND 100000000")
            cur.fetchall()
            done += 1
        except travo.Error as e:
            errors.append(str(e))
    conn.close()
    return {"done": done, "errors": errors}


def insert(folder, fmt, until, first, roll_back):
    """INSERT a new key over and over, each rolled back (autocommit off) or acknowledged
    (autocommit): the keys whose rollback returned or that were acknowledged, and every failure
    of a rollback or error other than "in use"."""
    conn = connect(folder, fmt, Autocommit=not roll_back)
    cur = conn.cursor()
    keys, errors = [], []
    key = first
    while time.time() < until:
        key += 1
        try:
            cur.execute("INSERT INTO a VALUES (?)", (key,))
        except travo.Error as e:
            if not in_use(e):
                errors.append(str(e))
            if not roll_back:
                continue
        if roll_back:
            try:
                conn.rollback()
            except travo.Error as e:
                errors.append("rollback: " + str(e))
                continue
        keys.append(key)
    conn.close()
    return {"done": len(keys), "keys": keys, "errors": errors}


WORKERS = {f.__name__: f for f in (increment, transfer, count_reader, insert)}


def run_workers(calls):
    """Runs each (worker name, folder, format, arguments...) in a process of its own, all of
    them from the same moment for SECONDS (one that starts late for half a second at least),
    and gives their results in order."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + [p for p in sys.path if p])
    code = ("import json, sys, time\n"
            "from test_sharing_writers import WORKERS\n"
            "name, start, folder, fmt, args = json.loads(sys.argv[1])\n"
            "time.sleep(max(0.0, start - time.time()))\n"
            "until = max(start + %r, time.time() + 0.5)\n"
            "print(json.dumps(WORKERS[name](folder, fmt, until, *args)))\n" % SECONDS)
    start = time.time() + 1.0  # the interpreters have started and imported the module
    procs = [subprocess.Popen([sys.executable, "-c", code,
                               json.dumps([name, start, str(folder), fmt, list(args)])],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for name, folder, fmt, *args in calls]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        results.append(json.loads(out.strip().splitlines()[-1]))
    return results


# The tables ------------------------------------------------------------------------------------

def make_table(folder, fmt, sql_columns, name, rows, indexed, tag="id"):
    conn = connect(folder, fmt)
    cur = conn.cursor()
    cur.execute(f"CREATE TABLE {name} ({sql_columns})")
    if indexed:
        cur.execute(f"CREATE INDEX {tag} ON {name} ({tag})")
    if rows:
        marks = ", ".join("?" * len(rows[0]))
        cur.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
    conn.close()


def assert_table_sound(folder, fmt, indexed, name="a"):
    """The table opens; every key its tag finds is the one a scan finds; every table of the
    folder reads. Gives the keys of the live rows."""
    conn = connect(folder, fmt)
    cur = conn.cursor()
    cur.execute(f"SELECT id FROM {name}")
    scanned = sorted(int(r[0]) for r in cur.fetchall())
    if indexed:
        cur.execute(f"SELECT id FROM {name} WHERE id >= 0 ORDER BY id")
        assert [int(r[0]) for r in cur.fetchall()] == scanned, "the tag and the scan disagree"
        rng = random.Random(len(scanned))
        for key in rng.sample(scanned, min(40, len(scanned))):
            cur.execute(f"SELECT COUNT(*) FROM {name} WHERE id = ?", (key,))
            assert cur.fetchone()[0] == scanned.count(key), key
    for table in ("a", "ctr", "acc1", "acc2"):
        if (folder / f"{table}.dbf").exists():
            cur.execute(f"SELECT COUNT(*) FROM {table}")
            cur.fetchall()
    conn.close()
    return scanned


# The tests -------------------------------------------------------------------------------------

@pytest.mark.parametrize("fmt, key, indexed", FORMATS, ids=IDS)
def test_increments_from_two_processes_all_count(tmp_path, fmt, key, indexed):
    make_table(tmp_path, fmt, f"id {key}, v NUMERIC(10,0)", "ctr", [(1, 0), (2, 0)], indexed)
    # One writer with autocommit, one committing each increment.
    results = run_workers([("increment", tmp_path, fmt, False),
                           ("increment", tmp_path, fmt, True)])
    for r in results:
        assert r["errors"] == []
    acknowledged = sum(r["done"] for r in results)
    assert acknowledged > 0
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("SELECT id, v FROM ctr ORDER BY id")
    assert [(int(i), int(v)) for i, v in cur.fetchall()] == [(1, acknowledged), (2, 0)]
    conn.close()
    assert_table_sound(tmp_path, fmt, indexed, "ctr")


@pytest.mark.parametrize("fmt, key, indexed", FORMATS, ids=IDS)
def test_transfers_from_two_processes_keep_the_sum(tmp_path, fmt, key, indexed):
    for name in ("acc1", "acc2"):
        make_table(tmp_path, fmt, f"id {key}, bal NUMERIC(10,0)", name,
                   [(i, 2000) for i in range(ACCOUNTS)], indexed)
    # Transactions over both tables beside single statements within one of them.
    results = run_workers([("transfer", tmp_path, fmt, 1, True),
                           ("transfer", tmp_path, fmt, 2, False)])
    for r in results:
        assert r["errors"] == []
    assert sum(r["done"] for r in results) > 0
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("SELECT (SELECT SUM(bal) FROM acc1) + (SELECT SUM(bal) FROM acc2)")
    assert int(cur.fetchone()[0]) == 2 * 2000 * ACCOUNTS
    cur.execute("SELECT COUNT(*) FROM acc1")
    assert cur.fetchone()[0] == ACCOUNTS
    conn.close()
    for name in ("acc1", "acc2"):
        assert_table_sound(tmp_path, fmt, indexed, name)


@pytest.mark.parametrize("fmt, key, indexed", FORMATS, ids=IDS)
@pytest.mark.parametrize("second_writer", [False, True], ids=["reader", "reader and writer"])
def test_rollbacks_beside_a_reader_undo_everything(tmp_path, fmt, key, indexed, second_writer):
    committed = list(range(300))
    make_table(tmp_path, fmt, f"id {key}", "a", [(i,) for i in committed], indexed)
    calls = [("insert", tmp_path, fmt, 1_000_000, True),
             ("count_reader", tmp_path, fmt, {})]
    if second_writer:
        calls.append(("insert", tmp_path, fmt, 2_000_000, False))
    else:
        # A reader with in-memory indexes, besides one through the tag.
        calls.append(("count_reader", tmp_path, fmt, {"IndexOnReading": "Local"}))
    results = run_workers(calls)
    rolling, readers = results[0], results[1:]
    assert rolling["errors"] == []
    assert rolling["done"] > 0
    for r in readers:
        assert r["errors"] == []
    added = results[2]["keys"] if second_writer else []
    keys = assert_table_sound(tmp_path, fmt, indexed)
    left = sorted(set(rolling["keys"]) & set(keys))
    assert left == [], f"{len(left)} rows rolled back are still there"
    assert keys == sorted(committed + added)


@pytest.mark.parametrize("fmt, key, indexed", FORMATS, ids=IDS)
def test_a_statement_that_changes_no_row_holds_the_table_until_commit(tmp_path, fmt, key,
                                                                       indexed):
    make_table(tmp_path, fmt, f"id {key}, v NUMERIC(10,0)", "ctr", [(1, 0)], indexed)
    holder = connect(tmp_path, fmt, Autocommit=False)
    other = connect(tmp_path, fmt)
    held, refused = holder.cursor(), other.cursor()
    held.execute("UPDATE ctr SET v = v WHERE id = ?", (-1,))
    with pytest.raises(travo.Error, match=IN_USE):
        refused.execute("UPDATE ctr SET v = v + 1 WHERE id = 1")
    held.execute("SELECT v FROM ctr WHERE id = 1")
    held.execute("UPDATE ctr SET v = ? WHERE id = 1", (int(held.fetchone()[0]) + 10,))
    holder.commit()
    # Refused, the statement changed nothing: run again, it counts once.
    refused.execute("UPDATE ctr SET v = v + 1 WHERE id = 1")
    refused.execute("SELECT v FROM ctr")
    assert [int(r[0]) for r in refused.fetchall()] == [11]
    holder.close()
    other.close()


# A dead transaction's journal beside live writers --------------------------------------------

DEAD_WRITER = """
import os, signal, sys
import travo
conn = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2], DisablePooling=True,
                     Autocommit=False)
conn.cursor().execute("UPDATE t SET name = 'uncommitted' WHERE id = 1")
os.kill(os.getpid(), signal.SIGKILL)
"""

BUSY_READER = """
import sys, time
import travo
conn = travo.connect(Database=sys.argv[1], DBFFormat=sys.argv[2], DisablePooling=True)
cur = conn.cursor()
until = time.time() + float(sys.argv[3])
while time.time() < until:
    cur.execute("SELECT COUNT(*) FROM t WHERE +name <> 'x'").fetchall()
"""


@pytest.mark.parametrize("fmt", ["dBaseIII", "dBaseIV", "VisualFoxPro"])
def test_rows_written_beside_a_dead_transactions_journal_stay(tmp_path, fmt):
    # A writer killed inside its transaction leaves its journal; readers that never stop keep
    # the table busy. Rows acknowledged to other writers meanwhile must not be cut off when the
    # journal is rolled back: the journal is rolled back before anything is written over it.
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id NUMERIC(9,0), name CHAR(20))")
    if fmt != "dBaseIII":
        cur.execute("CREATE INDEX id ON t (id)")
    cur.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"row {i}") for i in range(1, 40001)])
    conn.close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    dead = subprocess.run([sys.executable, "-c", DEAD_WRITER, str(tmp_path), fmt], env=env,
                          capture_output=True, text=True, timeout=60)
    assert dead.returncode == -9, dead.stderr
    assert (tmp_path / "t.dbf-journal").exists()
    # Readers that take turns keep the table busy nearly all the time.
    readers = [subprocess.Popen([sys.executable, "-c", BUSY_READER, str(tmp_path), fmt, "3"],
                                env=env) for _ in range(3)]
    try:
        time.sleep(0.5)
        writer = connect(tmp_path, fmt)
        wcur = writer.cursor()
        acknowledged, errors = [], []
        # Until a while after the readers stopped: the journal is rolled back by then.
        next_id, until = 100000, time.time() + 60
        while time.time() < until:
            if until - time.time() > 1 and all(r.poll() is not None for r in readers):
                until = time.time() + 0.5
            try:
                wcur.execute("INSERT INTO t VALUES (?, 'new')", (next_id,))
                acknowledged.append(next_id)
            except travo.Error as e:
                if not in_use(e) and "rollback journal" not in str(e):
                    errors.append(str(e))
            next_id += 1
        writer.close()
    finally:
        for reader in readers:
            reader.wait(timeout=60)
    assert not errors, errors[:3]
    assert acknowledged
    conn = connect(tmp_path, fmt)
    cur = conn.cursor()
    cur.execute("SELECT id FROM t WHERE +id >= 100000")
    assert sorted(r[0] for r in cur.fetchall()) == acknowledged
    cur.execute("SELECT name FROM t WHERE id = 1")
    assert cur.fetchall() == [("row 1",)]
    conn.close()
    assert not (tmp_path / "t.dbf-journal").exists()
