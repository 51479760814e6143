"""Memo values read beside another process's rolled-back transactions. A writer updates a row's
memo in a transaction and rolls it back (the memo file is cut back to its length before), then
updates another row in autocommit (its new value lands where the rolled-back one was), in a loop
for a bounded time, while readers read the whole table. A reader reads what an open transaction
wrote in place; a row it returns never carries the memo of another row, and a read may fail for
the row that changed under it, never with anything else."""

import pathlib
import time

import pytest

import travo
from test_sharing_connect_alter import run_beside
from test_sharing_maintenance import LIMIT, wait_for

SECONDS = 3.0
ROWS = 40
MODULE = "test_sharing_memo_rollback"  # the workers run this module's functions
CHANGED = "changed while it was read"


def memo_of(k, version):
    return f"{k}:{version};" * 30


def connect(folder, fmt, **keys):
    return travo.connect(Database=str(folder), DisablePooling=True, DBFFormat=fmt, **keys)


def make_table(folder, fmt):
    conn = connect(folder, fmt)
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (k NUMERIC(6,0), ver NUMERIC(9,0), note MEMO)")
    cur.executemany("INSERT INTO m (k, ver, note) VALUES (?, 0, ?)",
                    [(k, memo_of(k, 0)) for k in range(ROWS)])
    conn.close()


def writer_worker(folder, fmt, go, stop):
    """Until `stop` exists: a transaction's update rolled back, then an autocommit update of
    another row. Gives the rollbacks done."""
    tx = connect(folder, fmt, Autocommit=False)
    auto = connect(folder, fmt, Autocommit=True)
    update = "UPDATE m SET ver = ?, note = ? WHERE k = ?"
    wait_for(go)
    version, rollbacks = 0, 0
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline and not (rollbacks and pathlib.Path(stop).exists()):
        version += 1
        k = version % ROWS
        try:
            tx.cursor().execute(update, (version, memo_of(k, version) * 2, k))
            time.sleep(0.0005)
            tx.rollback()
            rollbacks += 1
            version += 1
            k = version * 7 % ROWS
            auto.cursor().execute(update, (version, memo_of(k, version), k))
        except travo.Error:
            tx.rollback()  # a reader may hold the table a moment
    tx.close()
    auto.close()
    return {"rollbacks": rollbacks}


def reader_worker(folder, fmt, go, seconds):
    """For `seconds`: reads the table whole. Gives the reads done, the rows whose memo is not
    theirs and the failures other than a row changed under the read."""
    wait_for(go)
    conn = connect(folder, fmt)
    cur = conn.cursor()
    reads, wrong, failures = 0, [], []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            rows = cur.execute("SELECT k, ver, note FROM m").fetchall()
        except travo.Error as e:
            if CHANGED not in str(e):
                failures.append(str(e))
            continue
        reads += 1
        for k, version, note in rows:
            # The committed value, or the one a transaction wrote before it rolled back.
            if note not in (memo_of(int(k), int(version)), memo_of(int(k), int(version)) * 2):
                wrong.append((int(k), int(version), note[:20]))
    conn.close()
    return {"reads": reads, "wrong": wrong[:5], "failures": failures[:5]}


@pytest.mark.parametrize("fmt", ["VisualFoxPro", "dBaseIII"])
def test_a_row_never_reads_another_rows_memo_beside_rollbacks(tmp_path, fmt):
    make_table(tmp_path, fmt)
    written, results = run_beside(tmp_path, fmt, MODULE, "writer_worker", "reader_worker", SECONDS)
    assert written["rollbacks"] > 0
    for r in results:
        assert r["reads"] > 0
        assert not r["wrong"], r["wrong"]
        assert not r["failures"], r["failures"]
