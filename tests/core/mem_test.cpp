// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "qlbase/core/memtest.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/platform/module.h"

namespace {

TEST(Mem, StrDupCopiesAndNullStaysNull) {
  EXPECT_EQ(nullptr, MemStrDupMem(__FILE__, __LINE__, nullptr));
  MemPtr<char> copy(MemStrDupMem(__FILE__, __LINE__, "abc"));
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("abc", copy.get());
  MemFreeMem(__FILE__, __LINE__, nullptr);  // ignored
}

TEST(Mem, InjectedFailureHitsTheNthAllocation) {
  MemTestFailAfter(2);
  MemPtr<void> first(MemAllocMem(__FILE__, __LINE__, 8));
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, MemAllocMem(__FILE__, __LINE__, 8));
  EXPECT_EQ(nullptr, MemStrDupMem(__FILE__, __LINE__, "x"));
  MemTestFailAfter(0);
  MemPtr<void> again(MemAllocMem(__FILE__, __LINE__, 8));
  EXPECT_NE(nullptr, again);
}

TEST(Mem, CallocZeroFillsAndRefusesAnOverflowingProduct) {
  MemPtr<unsigned char> block(static_cast<unsigned char*>(MemCallocMem(__FILE__, __LINE__, 16, 4)));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(0, block.get()[i]) << i;
  EXPECT_EQ(nullptr, MemCallocMem(__FILE__, __LINE__, 0x10000, 0x10000));
  // Each calloc routine gets the block a malloc of the same size just freed
  // with its bytes set: fresh memory is zero anyway and would show nothing.
  using Calloc = void* (*)(ULONG, ULONG) noexcept;
  const struct {
    const char* name;
    Calloc routine;
  } routines[] = {
      {"MemMySOMCalloc", &MemMySOMCalloc},
      {"MemCSOMCalloc", &MemCSOMCalloc},
      {"MemCallocMem", [](ULONG c, ULONG n) noexcept { return MemCallocMem(__FILE__, __LINE__, c, n); }},
  };
  for (const auto& r : routines) {
    void* dirty = MemAllocMem(__FILE__, __LINE__, 96);
    ASSERT_NE(nullptr, dirty);
    std::memset(dirty, 0xA5, 96);
    MemFreeMem(__FILE__, __LINE__, dirty);
    MemPtr<unsigned char> zeroed(static_cast<unsigned char*>(r.routine(12, 8)));
    ASSERT_NE(nullptr, zeroed) << r.name;
    for (int i = 0; i < 96; ++i) ASSERT_EQ(0, zeroed.get()[i]) << r.name << " byte " << i;
  }
  EXPECT_EQ(0U, MemCompactMem(__FILE__, __LINE__));
  EXPECT_EQ(0U, MemTestMem(__FILE__, __LINE__));
}

// Every routine pair frees the other's blocks: all come from one heap. Under
// the sanitizers a block freed by the wrong allocator would be reported.
TEST(Mem, BlocksCrossEveryFamilyAndTheObjectModel) {
  int marker = 0;
  EXPECT_EQ(&marker, MemReplaceSOMMemMgt(&marker));
  EXPECT_EQ(&MemCSOMMalloc, SOMMalloc);
  EXPECT_EQ(&MemCSOMFree, SOMFree);
  SOMFree(MemStrDupMem(__FILE__, __LINE__, "text"));
  MemFreeMem(__FILE__, __LINE__, MemCSOMMalloc(10));
  MemMySOMFree(MemCSOMCalloc(2, 3));
  void* grown = MemMySOMRealloc(MemMySOMMalloc(4), 4000);
  ASSERT_NE(nullptr, grown);
  MemCSOMFree(grown);
  // Objects come through the installed routines too.
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, ObjNew<AVPSTR>());
  MemTestFailAfter(0);
  ObjPtr<AVPSTR> pair(ObjNew<AVPSTR>());
  EXPECT_NE(nullptr, pair);
}

TEST(Mem, TextsCrossTheBoundaryOfAModuleLoadedByName) {
  void* module = ModuleLoad("MEMTEXT");
  ASSERT_NE(nullptr, module) << "MEMTEXT.so not found on QLBASE_MODULE_PATH";
  using Dup = char* (*)(const char*) noexcept;
  using Free = void (*)(void*) noexcept;
  auto dup = reinterpret_cast<Dup>(ModuleQuerySymbol(module, "MemTextModuleDup"));
  auto release = reinterpret_cast<Free>(ModuleQuerySymbol(module, "MemTextModuleFree"));
  ASSERT_NE(nullptr, dup);
  ASSERT_NE(nullptr, release);
  char* fromModule = dup("made in the module");
  ASSERT_NE(nullptr, fromModule);
  EXPECT_STREQ("made in the module", fromModule);
  MemFreeMem(__FILE__, __LINE__, fromModule);
  release(MemStrDupMem(__FILE__, __LINE__, "made in the library"));
  release(MemCSOMMalloc(100));
}

// A large block freed by a thread serves its next large allocation with its
// pages already there; a block grown within its room stays where it is.
// The sanitizers see every block go, so there nothing is kept.
TEST(Mem, LargeBlocksAreKeptForTheThreadsNextLargeAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "large blocks are not kept under the sanitizers";
#else
  constexpr ULONG kMiB = 1024 * 1024;
  (void)MemCompactMem(__FILE__, __LINE__);
  void* big = MemAllocMem(__FILE__, __LINE__, 8 * kMiB);
  ASSERT_NE(nullptr, big);
  std::memset(big, 0x5A, 8 * kMiB);
  MemFreeMem(__FILE__, __LINE__, big);
  void* again = MemAllocMem(__FILE__, __LINE__, 4 * kMiB);
  EXPECT_EQ(big, again);
  // Grown within the room it has: the same block, its bytes kept.
  void* grown = MemReallocMem(__FILE__, __LINE__, again, 8 * kMiB);
  EXPECT_EQ(again, grown);
  EXPECT_EQ(0x5A, static_cast<unsigned char*>(grown)[8 * kMiB - 1]);
  // A kept block can still be freed with the run-time's own free.
  MemFreeMem(__FILE__, __LINE__, grown);
  void* third = MemAllocMem(__FILE__, __LINE__, 2 * kMiB);
  EXPECT_EQ(grown, third);
  std::free(third);
  // A small block is never kept, and a kept one that is too small is not
  // handed out.
  void* small = MemAllocMem(__FILE__, __LINE__, 64);
  MemFreeMem(__FILE__, __LINE__, small);
  void* medium = MemAllocMem(__FILE__, __LINE__, 2 * kMiB);
  MemFreeMem(__FILE__, __LINE__, medium);
  void* larger = MemAllocMem(__FILE__, __LINE__, 16 * kMiB);
  EXPECT_NE(medium, larger);
  MemFreeMem(__FILE__, __LINE__, larger);
  // Another thread does not get this thread's blocks.
  void* there = nullptr;
  std::thread other([&there] { there = MemAllocMem(__FILE__, __LINE__, 2 * kMiB); });
  other.join();
  EXPECT_NE(medium, there);
  EXPECT_NE(larger, there);
  MemFreeMem(__FILE__, __LINE__, there);
  EXPECT_EQ(0U, MemCompactMem(__FILE__, __LINE__));
#endif
}

}  // namespace
