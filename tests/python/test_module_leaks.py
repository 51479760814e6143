"""Objects of the module are freed: creating and dropping many keeps memory flat."""

import ctypes
import gc
import os
import resource
import tracemalloc

import travo


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def sanitizer_heap_bytes():
    """Live heap bytes as the address sanitizer counts them (None without it): every C and C++
    allocation of the process, freed memory held in its quarantine not included."""
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        return None
    counter = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    counter.restype = ctypes.c_size_t
    return counter()


def churn(count):
    for i in range(count):
        b = travo.Binary(b"x" * (i % 300))
        b.value = "text %d" % i
        _ = bytes(b), memoryview(b).tobytes(), b == b"x", repr(b)
        _ = 501 in travo.STRING, travo.STRING == 5001, travo.NUMBER[1], list(travo.DATETIME)
        _ = travo.Timestamp(2024, 1, 1, 1, 2, 3.5), travo.TimestampFromTicks(i * 1000.5)
        _ = travo.DateFromTicks(i), travo.TimeFromTicks(i), travo.Time(1, 2, 3.25)
        for args, kwargs in (((), {}), (("Database=/x",), {"Autocommit": False})):
            try:
                travo.connect(*args, **kwargs)
            except travo.Error:
                pass
        try:
            travo.binary(5)
        except BufferError:
            pass
        try:
            1.5 in travo.STRING
        except travo.NotSupportedError:
            pass
        try:
            travo.DateFromTicks(float("nan"))
        except travo.ProgrammingError:
            pass
        _ = type(travo.STRING)(), type(travo.connection_pool)()
        pool = travo.connection_pool[i % 7]
        pool.max_size = 100
        _ = repr(pool), repr(travo.connection_pool), type(travo.connection_pool)()[i].lifetime
        for value in (-1, 1.5):
            try:
                pool.lifetime = value
            except travo.Error:
                pass


def test_memory_stays_flat():
    churn(2000)
    gc.collect()
    tracemalloc.start()
    before_rss, before_heap = rss_kib(), sanitizer_heap_bytes()
    before = tracemalloc.take_snapshot()
    churn(20000)
    gc.collect()
    after = tracemalloc.take_snapshot()
    after_rss, after_heap = rss_kib(), sanitizer_heap_bytes()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert grown < 64 * 1024, f"Python allocations grew by {grown} bytes"
    # The address sanitizer holds freed memory back (its quarantine), so the process grows
    # whatever the module does; there its own count of live heap bytes is the measure.
    if before_heap is None:
        assert after_rss - before_rss < 4 * 1024, f"RSS grew by {after_rss - before_rss} KiB"
    else:
        assert after_heap - before_heap < 1024 * 1024, \
            f"the heap grew by {after_heap - before_heap} bytes"
