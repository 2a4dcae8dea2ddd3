// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/mem.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
