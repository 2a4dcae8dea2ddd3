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

// Large blocks freed by a thread are kept for its next large allocation.
// glibc maps every block above its mapping threshold afresh and unmaps it
// when it is freed, so a stream of many MiB written and read again would
// fault in every page on every round trip; a kept block has its pages.
// Each thread keeps at most two blocks and 256 MiB; MemCompactMem and the
// thread's end give them back. The blocks stay plain heap blocks, so one
// handed out may still be freed by any module's free. Not under the
// sanitizers, which must see every block's end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepLargeBlocks = false;
#else
constexpr bool kKeepLargeBlocks = true;
#endif
constexpr std::size_t kLargeBlock = 1024 * 1024;
constexpr std::size_t kKeptLimit = 256 * 1024 * 1024;

class KeptBlocks {
 public:
  KeptBlocks() noexcept = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  // Blocks freed after the thread's end (at the process's exit) are not
  // kept any more.
  ~KeptBlocks() {
    Release();
    ended_ = true;
  }

  // A kept block of at least size bytes (the smallest), or NULL.
  void* Take(std::size_t size) noexcept {
    int best = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (block_[i] != nullptr && size_[i] >= size && (best < 0 || size_[i] < size_[best])) {
        best = i;
      }
    }
    if (best < 0) return nullptr;
    void* b = block_[best];
    block_[best] = nullptr;
    size_[best] = 0;
    return b;
  }
  // Keeps the block if it is large and there is room; FALSE if the caller
  // must free it. A full store gives up its smallest block for a larger one.
  bool Keep(void* block, std::size_t size) noexcept {
    if (ended_ || size < kLargeBlock || size > kKeptLimit) return false;
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (block_[i] == nullptr) {
        slot = i;
        break;
      }
      if (size_[i] < size && (slot < 0 || size_[i] < size_[slot])) slot = i;
    }
    if (slot < 0) return false;
    std::size_t total = size;
    for (int i = 0; i < kSlots; ++i) {
      if (i != slot) total += size_[i];
    }
    if (total > kKeptLimit) return false;
    std::free(block_[slot]);
    block_[slot] = block;
    size_[slot] = size;
    return true;
  }
  void Release() noexcept {
    for (int i = 0; i < kSlots; ++i) {
      std::free(block_[i]);
      block_[i] = nullptr;
      size_[i] = 0;
    }
  }

 private:
  static constexpr int kSlots = 2;
  void* block_[kSlots] = {};
  std::size_t size_[kSlots] = {};
  bool ended_ = false;
};

thread_local KeptBlocks t_kept;

void* TakeKept(std::size_t size) noexcept {
  return kKeepLargeBlocks && size >= kLargeBlock ? t_kept.Take(size) : nullptr;
}

}  // namespace

SOMMallocRoutine SOMMalloc = &RuntimeMalloc;
SOMCallocRoutine SOMCalloc = &RuntimeCalloc;
SOMReallocRoutine SOMRealloc = &RuntimeRealloc;
SOMFreeRoutine SOMFree = &RuntimeFree;

void* MemAllocMem(const char* /*file*/, ULONG /*line*/, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
  if (void* kept = TakeKept(size); kept != nullptr) return kept;
  return std::malloc(size == 0 ? 1 : size);
}

void* MemCallocMem(const char* /*file*/, ULONG /*line*/, ULONG count, ULONG size) noexcept {
  if (size != 0 && count > 0xFFFFFFFFU / size) return nullptr;
  if (InjectedFailure()) return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void* MemReallocMem(const char* /*file*/, ULONG /*line*/, void* block, ULONG size) noexcept {
  if (InjectedFailure()) return nullptr;
  if (kKeepLargeBlocks && size >= kLargeBlock) {
    const std::size_t have = block != nullptr ? malloc_usable_size(block) : 0;
    if (have >= size) return block;
    if (void* kept = t_kept.Take(size); kept != nullptr) {
      if (have != 0) std::memcpy(kept, block, have);
      MemFreeMem(__FILE__, __LINE__, block);
      return kept;
    }
  }
  return std::realloc(block, size == 0 ? 1 : size);
}

char* MemStrDupMem(const char* file, ULONG line, const char* text) noexcept {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(MemAllocMem(file, line, static_cast<ULONG>(n)));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

void MemFreeMem(const char* /*file*/, ULONG /*line*/, void* block) noexcept {
  if (kKeepLargeBlocks && block != nullptr) {
    const std::size_t size = malloc_usable_size(block);
    if (size >= kLargeBlock && t_kept.Keep(block, size)) return;
  }
  std::free(block);
}

ULONG MemQueryUsableSize(const void* block) noexcept {
  if (block == nullptr) return 0;
  const std::size_t n = malloc_usable_size(const_cast<void*>(block));
  return n > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<ULONG>(n);
}

ULONG MemCompactMem(const char* /*file*/, ULONG /*line*/) noexcept {
  if (kKeepLargeBlocks) t_kept.Release();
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
