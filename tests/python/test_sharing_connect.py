"""Connects and reads beside a maintenance statement of another process. One process loops PACK
and REINDEX on a table (its records, memo and tag rebuilt and renamed into place each time) while
others connect to the folder and read the table, each for a bounded time. Putting the new files
in place holds the table alone for a moment: a connect or a read that meets that moment waits it
out, and neither fails for it (the maintaining process is stopped now and then while it renames,
as a busy machine stops it, so that the moment is met). Every read sees the whole table, before
or after a rebuild, never the records of one with the memo or tag of the other."""

import os
import pathlib
import signal
import threading
import time

import dbf

import travo
from test_sharing_maintenance import IN_USE, LIMIT, connect, result_of, run_worker, wait_for

SECONDS = 3.0
ROWS = 300
READ_EVERY = 8
MODULE = "test_sharing_connect"  # the workers run this module's functions


def note_of(i):
    return f"note {i} " + "m" * (i % 40)


def expected():
    """COUNT(*), SUM(v), SUM(LENGTH(note)) and the count the tag finds for ids 100..199."""
    return [ROWS, sum(i % 97 for i in range(1, ROWS + 1)),
            sum(len(note_of(i)) for i in range(1, ROWS + 1)), 100]


READS = ["SELECT COUNT(*), SUM(v), SUM(LENGTH(note)) FROM t",
         "SELECT COUNT(*) FROM t WHERE id BETWEEN 100 AND 199"]


def make_table(folder):
    table = dbf.Table(str(folder / "t.dbf"), "id N(9,0); v N(6,0); note M", dbf_type="vfp")
    table.open(dbf.READ_WRITE)
    try:
        for i in range(1, ROWS + 1):
            table.append((i, i % 97, note_of(i)))
    finally:
        table.close()
    conn = connect(folder)
    conn.cursor().execute("CREATE INDEX id ON t (id)")
    conn.close()


def maintenance_worker(folder, go, stop):
    """Loops PACK (and now and then REINDEX) until `stop` exists (and one succeeded). Gives the
    count done and the errors."""
    conn = connect(folder)
    cur = conn.cursor()
    done, errors = 0, {}
    wait_for(go)
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline and not (done and os.path.exists(stop)):
        try:
            cur.execute("REINDEX t" if done % 4 == 3 else "PACK t")
            done += 1
        except travo.Error as e:
            errors[str(e)] = errors.get(str(e), 0) + 1
    conn.close()
    return {"done": done, "errors": errors}


def read_all(cur):
    row = list(cur.execute(READS[0]).fetchone())
    row.append(cur.execute(READS[1]).fetchone()[0])
    return [int(v) for v in row]


def reader_worker(folder, go, seconds):
    """For `seconds`: connects, and every few connects reads through that connection and through
    one kept open (each statement opens the table anew). Gives the connects and reads done, the
    failures and the wrong answers."""
    wait_for(go)
    kept = connect(folder)
    connects, reads, failures, wrong = 0, 0, [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            conn = connect(folder)
        except travo.Error as e:
            failures.append(f"connect: {e}")
            continue
        connects += 1
        # Reads keep the files open while they run, and a maintenance statement that finds them
        # open is refused: most connects only connect, so that rebuilds go through meanwhile.
        for c in ((conn, kept) if connects % READ_EVERY == 0 else ()):
            try:
                got = read_all(c.cursor())
            except travo.Error as e:
                failures.append(f"read: {e}")
                continue
            reads += 1
            if got != expected():
                wrong.append(got)
        conn.close()
    kept.close()
    return {"connects": connects, "reads": reads, "failures": failures[:10],
            "failed": len(failures), "wrong": wrong[:10]}


def plans_of(folder):
    """The plans of the maintenance statements putting their files in place now."""
    return [p / "~plan" for p in pathlib.Path(folder).glob(".t.*") if (p / "~plan").exists()]


def pause_while_placing(folder, proc, done):
    """Stops the process for a few milliseconds whenever it has a plan written, as a busy
    machine may: the moment it holds the table alone while it renames the new files into place
    then lasts long enough for the readers to meet it."""
    while not done.is_set() and proc.poll() is None:
        plans = plans_of(folder)
        if not plans:
            time.sleep(0.0002)
            continue
        # Stopped again every fraction of a millisecond it runs while a plan is there: one of
        # the stops falls while it renames.
        deadline = time.monotonic() + 0.2
        while any(p.exists() for p in plans) and time.monotonic() < deadline:
            try:
                os.kill(proc.pid, signal.SIGSTOP)
                time.sleep(0.01)
            finally:
                os.kill(proc.pid, signal.SIGCONT)
            time.sleep(0.0003)


def test_connects_and_reads_wait_out_a_rebuilt_table_put_in_place(tmp_path):
    make_table(tmp_path)
    go, stop = str(tmp_path / "go.flag"), str(tmp_path / "stop.flag")
    maintainer = run_worker("maintenance_worker", str(tmp_path), go, stop, module=MODULE)
    readers = [run_worker("reader_worker", str(tmp_path), go, SECONDS, module=MODULE)
               for _ in range(3)]
    done = threading.Event()
    pauser = threading.Thread(target=pause_while_placing, args=(tmp_path, maintainer, done))
    pathlib.Path(go).touch()
    pauser.start()
    try:
        results = [result_of(r) for r in readers]
    finally:
        done.set()
        pauser.join()
    pathlib.Path(stop).touch()
    maintenance = result_of(maintainer)
    assert maintenance["done"] > 0, maintenance["errors"]
    # The maintenance statement itself may be refused while a reader has the files open.
    assert all(IN_USE in e for e in maintenance["errors"]), maintenance["errors"]
    for r in results:
        assert r["connects"] > 0 and r["reads"] > 0
        assert r["failed"] == 0, r["failures"]
        assert not r["wrong"], f"expected {expected()}, read {r['wrong']}"
    conn = connect(tmp_path)
    assert read_all(conn.cursor()) == expected()
    conn.close()
