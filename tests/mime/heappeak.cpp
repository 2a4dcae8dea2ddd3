// QLBASE - base library of the Quillon mail system.
#include "heappeak.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With this set the replacements at the end are left out and Counting() is false, so both counters
// stay at 0.
#define QLBASE_HEAPPEAK_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QLBASE_HEAPPEAK_OFF 1
#endif
#endif

namespace mimetest {
namespace {

// Atomic because blocks are taken and given back on different threads. The constant start value is
// in place before any constructor runs, and constructors may already allocate.
std::atomic<std::size_t> g_inUse{0};
std::atomic<std::size_t> g_peak{0};

[[maybe_unused]] void Took(void* p) noexcept {
  if (p == nullptr) return;
  // fetch_add returns the total from before the addition, so the block's size is added once more
  // to get the new one.
  const std::size_t now = g_inUse.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                          malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak and tries again. With now at 120 and a peak of 100,
  // another thread storing 130 ends the loop, as 120 no longer exceeds it.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Has to run before the block is freed, since the size is read from the block itself.
[[maybe_unused]] void Gave(void* p) noexcept {
  if (p != nullptr) g_inUse.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

#ifdef QLBASE_HEAPPEAK_OFF
bool Counting() { return false; }
#else
bool Counting() { return true; }
#endif
std::size_t HeapInUse() { return g_inUse.load(std::memory_order_relaxed); }
std::size_t HeapPeak() { return g_peak.load(std::memory_order_relaxed); }
void ResetHeapPeak() { g_peak.store(g_inUse.load(std::memory_order_relaxed)); }

}  // namespace mimetest

#ifndef QLBASE_HEAPPEAK_OFF
extern "C" {
// glibc's own entry points. Calling malloc from the replacement below would call the replacement
// again.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  void* p = __libc_malloc(size);
  mimetest::Took(p);
  return p;
}
void* calloc(std::size_t count, std::size_t size) {
  void* p = __libc_calloc(count, size);
  mimetest::Took(p);
  return p;
}
void* realloc(void* old, std::size_t size) {
  // Taken now, because after a successful realloc the old block may be gone.
  const std::size_t before = old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, size);
  if (p == nullptr) {
    // A size of 0 frees the block; any other failure leaves it standing.
    if (size == 0) mimetest::g_inUse.fetch_sub(before, std::memory_order_relaxed);
    return nullptr;
  }
  // Subtracting first keeps old and new from counting together: growing from 100 to 150 bytes
  // peaks at 150, not 250.
  mimetest::g_inUse.fetch_sub(before, std::memory_order_relaxed);
  mimetest::Took(p);
  return p;
}
void free(void* p) {
  mimetest::Gave(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  mimetest::Took(p);
  return p;
}
// Goes through memalign above, which does the counting. Calling Took here too would count the
// block twice.
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  // The error is the return value, and the caller's pointer is left as it was.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return memalign(4096, size); }
}
#endif
