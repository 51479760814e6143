"""Pooled connections from many Python threads at once: each thread takes a connection, uses it
and gives it back; none is handed to two threads, each comes back clean, none leaks, and the run
ends within its time bound (a deadlock fails the test instead of hanging it). Each thread writes
a table of its own and all of them read a common one, in unsafe mode (no share restrictions) and
in the default shared mode, where a connection idle in the pool must hold no table."""

import os
import threading

import pytest

import travo
from test_module_leaks import assert_flat, growth_per_batch

pool = travo.connection_pool
THREADS = 12
ROUNDS = 40


@pytest.fixture
def folder(tmp_path):
    conn = travo.connect(Database=str(tmp_path), DBFFormat="VisualFoxPro", DisablePooling=True)
    cur = conn.cursor()
    cur.execute("CREATE TABLE common (worker INTEGER, name CHAR(10))")
    cur.executemany("INSERT INTO common VALUES (:1, :2)", [(w, f"w{w}") for w in range(THREADS)])
    for w in range(THREADS):
        cur.execute(f"CREATE TABLE counter{w} (n INTEGER, note MEMO)")
        cur.execute(f"INSERT INTO counter{w} VALUES (0, 'start')")
    conn.close()
    return str(tmp_path)


@pytest.fixture(autouse=True)
def pooling():
    pool.enabled = True
    settings = pool[9]
    settings.min_size, settings.max_size, settings.lifetime, settings.validate = 0, 4, 0, True
    yield settings
    settings.min_size, settings.max_size, settings.lifetime, settings.validate = 0, 100, 0, False
    pool.enabled = False


def worker(folder, index, rounds, failures, owners, owners_lock, reused, mode):
    try:
        for round_no in range(rounds):
            conn = travo.connect(Database=folder, PoolId=9, ConnectMode=mode)
            try:
                # The first connections are new ones (pooled False) that go to the pool on close.
                assert conn.pool_id == 9
                if conn.pooled:
                    with owners_lock:
                        reused.append(1)
                # A connection lent to two threads at once would show here.
                with owners_lock:
                    assert conn.id not in owners, "one connection lent twice"
                    owners.add(conn.id)
                # It comes back clean: autocommit on, no open transaction, no cast rules.
                assert conn.autocommit is True
                cur = conn.cursor()
                cur.execute(f"SELECT c.n, m.name FROM counter{index} c JOIN common m"
                            " ON m.worker = :w", {"w": index})
                row = cur.fetchone()
                if round_no == 0:
                    base = row[0]  # what earlier runs left
                assert row == (base + round_no, f"w{index}") and type(row[0]) is int, row
                if round_no % 5 == 4:
                    # Leave a transaction open and a cast rule set: closing must undo both.
                    conn.autocommit = False
                    cur.execute(f"UPDATE counter{index} SET n = -1, note = 'undone'")
                    conn.addtypecast(travo.NUMBER, str)
                    with owners_lock:
                        owners.discard(conn.id)
                    conn.close()
                    conn = travo.connect(Database=folder, PoolId=9, ConnectMode=mode)
                    with owners_lock:
                        assert conn.id not in owners, "one connection lent twice"
                        owners.add(conn.id)
                    cur = conn.cursor()
                    cur.execute(f"SELECT n, note FROM counter{index}")
                    assert cur.fetchone() == (base + round_no, "start"), "a rolled-back change stayed"
                cur.execute(f"UPDATE counter{index} SET n = n + 1")
            finally:
                with owners_lock:
                    owners.discard(conn.id)
                conn.close()
    except BaseException as exc:  # reported to the main thread
        failures.append(f"thread {index}: {exc!r}")


def run_workers(folder, rounds=ROUNDS, mode="Unsafe"):
    failures, owners, lock, reused = [], set(), threading.Lock(), []
    threads = [threading.Thread(target=worker,
                                args=(folder, i, rounds, failures, owners, lock, reused, mode),
                                daemon=True)
               for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "threads still running: a deadlock"
    assert failures == []
    # Most connects are served from the pool (at most 4 connections are ever made).
    assert len(reused) > THREADS * rounds // 2


@pytest.mark.parametrize("mode", ["Unsafe", "Shared"])
def test_many_threads_share_a_bounded_pool(folder, mode):
    run_workers(folder, mode=mode)
    conn = travo.connect(Database=folder, DisablePooling=True, ConnectMode="Unsafe")
    cur = conn.cursor()
    for w in range(THREADS):
        cur.execute(f"SELECT n, note FROM counter{w}")
        assert cur.fetchall() == [(ROUNDS, "start")]
    conn.close()


@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")), reason="the sanitizer's allocator keeps freed memory")
def test_memory_stays_flat_over_repetitions(folder):
    # Many short runs: the typical run is what counts. Which pooled connections a run leaves in
    # the pool, and so what they hold, differs from run to run, a few runs by tens of kilobytes
    # either way; the bound is half of what a 40-byte block left by every connect would add.
    rounds = 10
    connects = THREADS * (rounds + rounds // 5)  # each round's and every fifth round's second
    growth = growth_per_batch(lambda: run_workers(folder, rounds), batches=20, warmup=4)
    # Threads' stacks and the allocator's arenas of each thread move the RSS more.
    assert_flat(growth, connects, "connect from a thread", heap_bound=24, rss_bound_kib=8 * 1024)
