// Counts every heap allocation of the process, so that a benchmark's figures show what its path
// allocates per record or row. It replaces the global operator new and delete: include it in
// exactly one source of a benchmark program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace travo::bench {

inline std::atomic<uint64_t> gAllocationCount{0};

// The allocations of the process so far.
inline uint64_t AllocationCount() { return gAllocationCount.load(std::memory_order_relaxed); }

}  // namespace travo::bench

// The replaced global operators pair malloc with free themselves; GCC's check of matching
// allocation functions cannot see that once they are inlined into callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  travo::bench::gAllocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
