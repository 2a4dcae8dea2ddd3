// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if QLBASE_TEST_HOOKS
#include "qlbase/core/memtest.h"
#endif

namespace {
#if QLBASE_TEST_HOOKS
// 0: no injected failures; otherwise allocations left before they fail.
std::atomic<ULONG> g_failAfter{0};
#endif

// A count of 3 lets two allocations pass (3 to 2, 2 to 1) and fails the third; it then stays at 1,
// so later ones fail too until it is set again.
bool InjectedFailure() noexcept {
#if !QLBASE_TEST_HOOKS
  return false;
#else
  ULONG n = g_failAfter.load(std::memory_order_relaxed);
  if (n == 0) return false;
  if (n == 1) return true;
  // A failed exchange means another thread changed the count, so the test starts over with a fresh
  // load.
  return g_failAfter.compare_exchange_strong(n, n - 1) ? false : InjectedFailure();
#endif
}
}  // namespace

void* MemAllocMem(const char* /*file*/, ULONG /*line*/, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
  // malloc(0) may return NULL, which would look like a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void* MemReallocMem(const char* /*file*/, ULONG /*line*/, void* block, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
  // Size 0 could make realloc free the block and return NULL.
  return std::realloc(block, size == 0 ? 1 : size);
}

char* MemStrDupMem(const char* file, ULONG line, const char* text) noexcept {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(MemAllocMem(file, line, static_cast<ULONG>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void MemFreeMem(const char* /*file*/, ULONG /*line*/, void* block) noexcept { std::free(block); }

#if QLBASE_TEST_HOOKS
void MemTestFailAfter(ULONG n) noexcept { g_failAfter.store(n); }
#endif
