"""Connections, cursors and the values they carry are freed: ten thousand rounds of connect,
execute with parameters, fetch and close keep the process's memory flat."""

import datetime
import gc
import tracemalloc

import pytest

import travo
from sqlfolder import standard_table
from test_module_leaks import rss_kib, sanitizer_heap_bytes


@pytest.fixture
def folder(tmp_path):
    standard_table(tmp_path, "vfp", "t")
    return tmp_path


def rounds(folder, count):
    for i in range(count):
        conn = travo.connect(Database=str(folder), Autocommit=i % 2 == 0)
        cur = conn.cursor()
        cur.addtypecast("QTY", str)
        cur.execute("SELECT * FROM t WHERE QTY > :q", {"q": -10})
        cur.fetchone()
        cur.fetchall()
        cur.scroll(0, "absolute")
        _ = cur.description, cur.rowcount, repr(cur), repr(conn)
        cur.execute("SELECT :a, :b, :c, :d", ("x" * (i % 50), b"y", datetime.date(2020, 1, 1),
                                             travo.Binary(b"z")))
        list(cur)
        cur.execute("UPDATE t SET NOTES = :m WHERE QTY = -7", ("memo %d" % i,))
        try:
            cur.execute("SELECT * FROM nosuch")
        except travo.OperationalError:
            pass
        try:
            cur.fetchone()
        except travo.ProgrammingError:
            pass
        if i % 3 == 0:
            conn.cursor()  # left for the connection to close
        if i % 5 == 0:
            cur.close()
        conn.close()


def test_connect_execute_fetch_close_keeps_memory_flat(folder):
    rounds(folder, 1000)
    gc.collect()
    tracemalloc.start()
    before_rss, before_heap = rss_kib(), sanitizer_heap_bytes()
    before = tracemalloc.take_snapshot()
    rounds(folder, 10000)
    gc.collect()
    after = tracemalloc.take_snapshot()
    after_rss, after_heap = rss_kib(), sanitizer_heap_bytes()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 64 * 1024, f"Python allocations grew by {grown} bytes"
    if before_heap is None:
        assert after_rss - before_rss < 4 * 1024, f"RSS grew by {after_rss - before_rss} KiB"
    else:
        assert after_heap - before_heap < 1024 * 1024, \
            f"the heap grew by {after_heap - before_heap} bytes"


def test_cursors_left_open_are_freed_with_their_connection(folder):
    conn = travo.connect(Database=str(folder))
    for _ in range(200):
        conn.cursor().execute("SELECT * FROM t").fetchall()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    for _ in range(2000):
        conn.cursor().execute("SELECT * FROM t").fetchall()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 64 * 1024, f"Python allocations grew by {grown} bytes"
    conn.close()
