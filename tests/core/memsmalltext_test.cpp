// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/memsmalltext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "qlbase/core/mem.h"
#include "qlbase/core/memtest.h"

namespace {

constexpr std::size_t kInline = MemSmallText::kInline;

bool LiesInside(const MemSmallText& holder) {
  const auto* at = reinterpret_cast<const char*>(&holder);
  return holder.get() >= at && holder.get() < at + sizeof holder;
}

TEST(MemSmallText, NullAndTheEmptyTextStayApart) {
  MemSmallText text;
  EXPECT_EQ(nullptr, text.get());
  EXPECT_FALSE(text);
  ASSERT_EQ(0U, text.Set(""));
  ASSERT_NE(nullptr, text.get());
  EXPECT_STREQ("", text.get());
  EXPECT_TRUE(text);
  ASSERT_EQ(0U, text.Set(nullptr));
  EXPECT_EQ(nullptr, text.get());
}

// Texts up to kInline bytes with their zero lie inside; one byte more goes
// to the heap, and back inside when a short text replaces it.
TEST(MemSmallText, ShortTextsLieInsideAndLongOnesOnTheHeap) {
  struct Case {
    std::size_t length;
    bool inside;
  };
  const Case cases[] = {{0, true},           {1, true},           {kInline - 2, true},
                        {kInline - 1, true}, {kInline, false},    {kInline + 1, false},
                        {1000, false},       {kInline - 1, true}, {3, true}};
  MemSmallText text;  // one holder through every case: each one replaces the last
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, static_cast<char>('a' + c.length % 26));
    ASSERT_EQ(0U, text.Set(value.c_str()));
    EXPECT_EQ(value, text.get());
    EXPECT_EQ(c.inside, LiesInside(text));
  }
}

// A setter given the holder's own text, or a tail of it, copies before it
// drops the old one, inside and on the heap, and across the boundary.
TEST(MemSmallText, SetFromItsOwnText) {
  const std::string longText(3 * kInline, 'x');
  struct Case {
    std::string start;
    std::size_t offset;  // of the argument into the holder's text
  };
  const Case cases[] = {{"short text", 0},
                        {"short text", 6},
                        {longText + "tail", 0},
                        {longText + "tail", kInline},  // heap to heap
                        {longText + "tail", longText.size() - 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.size());
    SCOPED_TRACE(c.offset);
    MemSmallText text;
    ASSERT_EQ(0U, text.Set(c.start.c_str()));
    ASSERT_EQ(0U, text.Set(text.get() + c.offset));
    EXPECT_EQ(c.start.substr(c.offset), text.get());
  }
}

TEST(MemSmallText, AFailedCopyKeepsTheOldText) {
  MemSmallText text;
  ASSERT_EQ(0U, text.Set("old"));
  const std::string longText(2 * kInline, 'L');
  MemTestFailAfter(1);
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, text.Set(longText.c_str()));
  EXPECT_STREQ("old", text.get());
  // A short text needs no memory, so it is taken even now.
  EXPECT_EQ(0U, text.Set("new"));
  MemTestFailAfter(0);
  EXPECT_STREQ("new", text.get());
}

TEST(MemSmallText, MovingTakesTheTextAndLeavesNull) {
  for (const std::string& value : {std::string("inside"), std::string(200, 'h')}) {
    SCOPED_TRACE(value.size());
    MemSmallText from;
    ASSERT_EQ(0U, from.Set(value.c_str()));
    const char* heap = from.get();
    MemSmallText to(std::move(from));
    EXPECT_EQ(nullptr, from.get());  // NOLINT(bugprone-use-after-move): the state moved from
    EXPECT_EQ(value, to.get());
    if (value.size() >= kInline) {
      EXPECT_EQ(heap, to.get());  // a heap block changes hands, it is not copied
    } else {
      EXPECT_TRUE(LiesInside(to));
    }
    MemSmallText other;
    ASSERT_EQ(0U, other.Set(std::string(300, 'o').c_str()));
    other = std::move(to);  // frees other's own heap text
    EXPECT_EQ(value, other.get());
    EXPECT_EQ(nullptr, to.get());  // NOLINT(bugprone-use-after-move)
  }
}

// Reserve gives storage inside for a short text, keeps a heap block that is
// large enough and replaces one that is not.
TEST(MemSmallText, ReserveReusesAHeapBlockLargeEnough) {
  MemSmallText text;
  char* inside = text.Reserve(kInline);
  ASSERT_NE(nullptr, inside);
  inside[0] = '\0';
  EXPECT_TRUE(LiesInside(text));
  char* block = text.Reserve(500);
  ASSERT_NE(nullptr, block);
  EXPECT_FALSE(LiesInside(text));
  std::string(499, 'r').copy(block, 499);
  block[499] = '\0';
  EXPECT_EQ(block, text.Reserve(400));
  block[0] = '\0';
  char* bigger = text.Reserve(MemQueryUsableSize(block) + 1);
  ASSERT_NE(nullptr, bigger);
  bigger[0] = '\0';
  EXPECT_STREQ("", text.get());
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, text.Reserve(100000));
  MemTestFailAfter(0);
  EXPECT_EQ(nullptr, text.get());
}

TEST(MemSmallText, AdoptAndReleaseHandOverHeapBlocks) {
  MemSmallText text;
  char* block = MemStrDupMem(__FILE__, __LINE__, "a Mem text");
  text.Adopt(block);
  EXPECT_EQ(block, text.get());
  text.Adopt(block);  // its own block again: kept, not freed
  EXPECT_STREQ("a Mem text", text.get());
  EXPECT_EQ(block, text.ReleaseHeap());
  EXPECT_EQ(nullptr, text.get());
  MemFreeMem(__FILE__, __LINE__, block);
  ASSERT_EQ(0U, text.Set("inside"));
  EXPECT_EQ(nullptr, text.ReleaseHeap());  // nothing to hand over; the text is dropped
  EXPECT_EQ(nullptr, text.get());
  text.Adopt(nullptr);
  EXPECT_EQ(nullptr, text.get());
}

}  // namespace
