// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/mem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qlbase/object/avpstr.h"
#include "qlbase/platform/module.h"
#include "qlbase/core/memtest.h"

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

}  // namespace
