// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/mem.h"

#include <malloc.h>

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

bool InjectedFailure() noexcept {
#if !QLBASE_TEST_HOOKS
  return false;
#else
  ULONG n = g_failAfter.load(std::memory_order_relaxed);
  if (n == 0) return false;
  if (n == 1) return true;
  return g_failAfter.compare_exchange_strong(n, n - 1) ? false : InjectedFailure();
#endif
}
void* RuntimeMalloc(ULONG size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* RuntimeCalloc(ULONG count, ULONG size) noexcept {
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}
void* RuntimeRealloc(void* block, ULONG size) noexcept {
  return std::realloc(block, size == 0 ? 1 : size);
}
void RuntimeFree(void* block) noexcept { std::free(block); }

}  // namespace

SOMMallocRoutine SOMMalloc = &RuntimeMalloc;
SOMCallocRoutine SOMCalloc = &RuntimeCalloc;
SOMReallocRoutine SOMRealloc = &RuntimeRealloc;
SOMFreeRoutine SOMFree = &RuntimeFree;

void* MemAllocMem(const char* /*file*/, ULONG /*line*/, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* MemCallocMem(const char* /*file*/, ULONG /*line*/, ULONG count, ULONG size) noexcept {
  if (size != 0 && count > 0xFFFFFFFFU / size) return nullptr;
  if (InjectedFailure()) return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* MemReallocMem(const char* /*file*/, ULONG /*line*/, void* block, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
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

ULONG MemQueryUsableSize(const void* block) noexcept {
  if (block == nullptr) return 0;
  const std::size_t n = malloc_usable_size(const_cast<void*>(block));
  return n > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<ULONG>(n);
}

ULONG MemCompactMem(const char* /*file*/, ULONG /*line*/) noexcept {
  (void)malloc_trim(0);
  return 0;
}

ULONG MemTestMem(const char* /*file*/, ULONG /*line*/) noexcept { return 0; }

void* MemReplaceSOMMemMgt(void* any) noexcept {
  SOMMalloc = &MemCSOMMalloc;
  SOMCalloc = &MemCSOMCalloc;
  SOMRealloc = &MemCSOMRealloc;
  SOMFree = &MemCSOMFree;
  return any;
}

void* MemCSOMMalloc(ULONG size) noexcept { return MemAllocMem(__FILE__, __LINE__, size); }
void* MemCSOMCalloc(ULONG count, ULONG size) noexcept {
  return MemCallocMem(__FILE__, __LINE__, count, size);
}
void* MemCSOMRealloc(void* block, ULONG size) noexcept {
  return MemReallocMem(__FILE__, __LINE__, block, size);
}
void MemCSOMFree(void* block) noexcept { MemFreeMem(__FILE__, __LINE__, block); }

void* MemMySOMMalloc(ULONG size) noexcept { return MemAllocMem("SOM", 0, size); }
void* MemMySOMCalloc(ULONG count, ULONG size) noexcept {
  return MemCallocMem("SOM", 0, count, size);
}
void* MemMySOMRealloc(void* block, ULONG size) noexcept {
  return MemReallocMem("SOM", 0, block, size);
}
void MemMySOMFree(void* block) noexcept { MemFreeMem("SOM", 0, block); }

#if QLBASE_TEST_HOOKS
void MemTestFailAfter(ULONG n) noexcept { g_failAfter.store(n); }
#endif
