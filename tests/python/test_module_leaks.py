"""Objects of the module are freed: creating and dropping many keeps memory flat. The helpers
here measure that for the other leak tests too."""

import array
import collections
import ctypes
import gc
import os
import resource
import statistics
import sys

import travo

# What a round of work may add to the heap once warmed up, in bytes: half the least a leaked
# allocation costs (a glibc block is 32 bytes at least), so one block left behind by every round
# fails, whatever its size.
HEAP_BOUND = 16
# What it may add to the interpreter's small objects: less than one block in twenty rounds.
BLOCK_BOUND = 1 / 20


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


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


# glibc's thread cache: freed blocks of up to 1032 bytes, at most 7 of each size class (16 bytes
# apart) a thread, held for reuse and counted as in use.
THREAD_CACHE_SIZES = range(24, 1033, 16)
THREAD_CACHE_COUNT = 7


def fill_thread_cache():
    """Fills the calling thread's cache of freed blocks. mallinfo2 counts the blocks held there as
    in use, so that a cache that fills as a run meets sizes it had not freed before looks like a
    leak of a few bytes a round for thousands of rounds; filled before every reading, it counts
    the same each time, and a leaked block still counts (its cache slot is filled again)."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = array.array("Q", bytes(8 * THREAD_CACHE_COUNT))
    for size in THREAD_CACHE_SIZES:
        for i in range(THREAD_CACHE_COUNT):
            blocks[i] = libc.malloc(size) or 0
        for i in range(THREAD_CACHE_COUNT):
            libc.free(blocks[i] or None)


def heap_bytes():
    """Bytes in live blocks of the C and C++ heap: the sanitizer's count under it, else glibc's
    over the arenas of every thread and the blocks it maps on their own. Unlike the RSS this
    moves by the byte and not with the pages the allocator keeps or gives back."""
    sanitizer = sanitizer_heap_bytes()
    if sanitizer is not None:
        return sanitizer
    fill_thread_cache()
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def typical_growth(readings):
    """Growth per step of a series of readings: the median of the steps. A cache that grows once,
    or memory that one step holds and the next gives back, moves a few steps; a leak moves every
    one."""
    return statistics.median(b - a for a, b in zip(readings, readings[1:]))


Growth = collections.namedtuple("Growth", "heap blocks rss_kib")


def growth_per_batch(batch, batches=7, warmup=2):
    """What each call of batch() leaves behind once warmed up: heap bytes and the interpreter's
    small-object blocks as the typical growth of a batch, and the RSS growth over all of them (KiB:
    memory mapped outside the heap shows only there)."""
    for _ in range(warmup):
        batch()
    # Readings stored without objects of their own, which would count as blocks.
    heap = array.array("q", bytes(8 * (batches + 1)))
    blocks = array.array("q", bytes(8 * (batches + 1)))
    start_rss = rss_kib()
    for i in range(batches + 1):
        if i:
            batch()
        gc.collect()
        heap[i] = heap_bytes()
        blocks[i] = sys.getallocatedblocks()
    return Growth(typical_growth(heap), typical_growth(blocks), rss_kib() - start_rss)


def assert_flat(growth, rounds, what, heap_bound=HEAP_BOUND, rss_bound_kib=4 * 1024):
    """growth was measured over batches of `rounds` rounds of `what`."""
    heap, blocks = growth.heap / rounds, growth.blocks / rounds
    assert heap < heap_bound, f"the heap grows by {heap:.1f} bytes a {what}"
    assert blocks < BLOCK_BOUND, f"Python objects grow by {blocks:.3f} blocks a {what}"
    # The address sanitizer holds freed memory back (its quarantine), so the process grows
    # whatever the module does; there its count of live heap bytes is the measure.
    if sanitizer_heap_bytes() is None:
        assert growth.rss_kib < rss_bound_kib, f"RSS grew by {growth.rss_kib} KiB"


def churn(count):
    for i in range(count):
        b = travo.Binary(b"x" * (i % 300))
        b.value = "text %d" % i
        _ = bytes(b), memoryview(b).tobytes(), b == b"x", repr(b)
        _ = 501 in travo.STRING, travo.STRING == 5001, travo.NUMBER[1], list(travo.DATETIME)
        _ = travo.Timestamp(2024, 1, 1, 1, 2, 3.5), travo.TimestampFromTicks(i * 1000.5)
        _ = travo.DateFromTicks(i), travo.TimeFromTicks(i), travo.Time(1, 2, 3.25)
        for args, kwargs, error in (((), {}, travo.ProgrammingError),
                                    (("Database=/x",), {"Autocommit": False},
                                     travo.OperationalError)):
            try:
                travo.connect(*args, **kwargs)
            except error:
                pass
            else:
                raise AssertionError("connected")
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
        for value, error in ((-1, travo.OperationalError), (1.5, travo.ProgrammingError)):
            try:
                pool.lifetime = value
            except error:
                pass
            else:
                raise AssertionError(f"lifetime {value} taken")


def test_memory_stays_flat():
    assert_flat(growth_per_batch(lambda: churn(500)), 500, "round of the module's objects")
