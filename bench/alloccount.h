// QLBASE - base library of the Quillon mail system.
//
// Counts the heap allocations of the benchmark binary, the library's
// included: malloc, calloc and realloc of a new block are replaced in the
// executable and passed on to glibc (realloc counts too), and operator new reaches them through
// libstdc++. Include it in exactly one source file of a benchmark program.
#ifndef QLBASE_BENCH_ALLOCCOUNT_H_
#define QLBASE_BENCH_ALLOCCOUNT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace bench {

inline std::atomic<std::uint64_t> g_allocations{0};

// Allocations made so far by every thread of the process.
inline std::uint64_t AllocationCount() noexcept {
  return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace bench

extern "C" {
void* malloc(std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Every realloc counts: one that grows a block may have to move it.
void* realloc(void* p, std::size_t size) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}

#endif  // QLBASE_BENCH_ALLOCCOUNT_H_
