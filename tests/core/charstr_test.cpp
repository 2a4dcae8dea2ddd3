// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/charstr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qlbase/core/dbcs.h"
#include "qlbase/core/mem.h"
#include "qlbase/core/memtest.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/platform/codepage.h"

namespace {

// Exercises the counted string records, each tagged with a code page, from allocation and bounded
// copying to searching, tokenising, conversion and dumping. Heap records sit in a smart pointer
// that gives them back to free_cs_string, so a test that stops at a failed assertion still
// releases them. Tests on the fixture replace the translation routine with FakeTranslate, which
// makes conversion failures and output sizes predictable. The fake and the fixture share g_sizes,
// which is emptied before each fixture test so that the recorded sizes belong to that test alone.
struct CsFree {
  void operator()(CSSTRING* r) const noexcept { free_cs_string(r); }
};
using CsPtr = std::unique_ptr<CSSTRING, CsFree>;

// Capacity 0 means just large enough for the text, so a test passes a capacity only when it wants
// spare room or a cut.
CsPtr Make(const char* text, ULONG cp, ULONG capacity = 0) {
  CsPtr r(new_cs_string(capacity != 0 ? capacity : static_cast<ULONG>(std::strlen(text)), cp));
  EXPECT_NE(nullptr, r);
  psz_to_cs(r.get(), text);
  return r;
}

// Takes the length from the record and not from a terminator, so a wrong ulLength shows even where
// the bytes are right.
std::string Text(const CSSTRING* r) { return std::string(r->szText, r->ulLength); }

// A translation from code page 1 to 2 that doubles every other byte, one
// from 1 to 4 that needs three bytes for each (more than any enlargement
// gives), and one from 1 to 3 that always fails; it records the output sizes
// it was given.
std::vector<std::size_t> g_sizes;
ULONG FakeTranslate(ULONG from, ULONG to, const char* in, std::size_t inLength, char* out,
                    std::size_t outSize, std::size_t* outLength) noexcept {
  g_sizes.push_back(outSize);
  // Overflow is reported whatever outSize is, so enlarging the target can never help.
  if (from == 1 && to == 4) return ERROR_BUFFER_OVERFLOW;
  if (from != 1 || to != 2) return ERROR_INVALID_PARAMETER;
  if (inLength + inLength / 2 > outSize) return ERROR_BUFFER_OVERFLOW;
  std::size_t n = 0;
  // Bytes at even offsets are doubled: 100 input bytes give 150 output bytes.
  for (std::size_t i = 0; i < inLength; ++i) {
    out[n++] = in[i];
    if (i % 2 == 0) out[n++] = in[i];
  }
  *outLength = n;
  return 0;
}

class CharStrFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sizes.clear();
    CsSetTranslateRoutine(&FakeTranslate);
  }
  // The routine stays installed after a test ends, so the real one must go back for the tests that
  // convert between real code pages.
  void TearDown() override { CsSetTranslateRoutine(&CodePageTranslate); }
};

TEST(CharStr, RecordsAreOneBlock) {
  // A value other than 0 beforehand shows that a successful allocation clears errno.
  errno = 5;
  CsPtr r(new_cs_string(10, 850));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, errno);
  EXPECT_EQ(0U, r->ulLength);
  EXPECT_EQ(10U, r->ulCapacity);
  EXPECT_EQ(850U, r->ulCodePage);
  psz_to_cs(r.get(), "abcdefghijklmn");
  EXPECT_EQ("abcdefghij", Text(r.get()));
  // On success the old pointer is no longer ours, so it is released without being freed before the
  // new one is stored; keeping both would free a record twice.
  CSSTRING* smaller = realloc_cs_string(r.get(), 4);
  ASSERT_NE(nullptr, smaller);
  (void)r.release();
  r.reset(smaller);
  EXPECT_EQ("abcd", std::string(r->szText));
  EXPECT_EQ(4U, r->ulPosition);
  // A record can also live in the caller's storage: the block needs the overhead on top of the 8
  // text bytes, and the alignment of the record. It is not put in a CsPtr, because it did not come
  // from the heap.
  alignas(CSSTRING) char block[8 + CSSTRING_OVERHEAD];
  CSSTRING* own = use_cs_string(block, 8, 437);
  EXPECT_EQ(static_cast<void*>(block), own);
  EXPECT_EQ(8U, own->ulCapacity);
  EXPECT_STREQ("", own->szText);
}

TEST(CharStr, OutOfMemoryIsErrorThirteen) {
  // With 1 the next allocation fails; 0 turns the failure off again, which has to happen before
  // Make needs a record.
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, new_cs_string(10, 850));
  EXPECT_EQ(CS_ERR_NO_MEMORY, errno);
  MemTestFailAfter(0);
  CsPtr r = Make("abc", 850);
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, realloc_cs_string(r.get(), 100));
  MemTestFailAfter(0);
  EXPECT_EQ(CS_ERR_NO_MEMORY, errno);
  EXPECT_EQ("abc", Text(r.get()));  // the old record stays valid
  // Adding the record overhead to this capacity would leave the 32-bit range; the request must
  // fail and not yield a small block.
  EXPECT_EQ(nullptr, new_cs_string(0xFFFFFFF0U, 850));
}

TEST(CharStr, CopyAndAppendCutToCapacity) {
  CsPtr src = Make("abcdef", 437);
  CsPtr dst = Make("", 437, 4);
  // The smallest of three limits wins: count 10, source length 6 and capacity 4 copy 4 bytes.
  cs_strncpy(dst.get(), src.get(), 10);
  EXPECT_EQ("abcd", Text(dst.get()));
  EXPECT_EQ(0U, dst->ulPosition);
  CsPtr big = Make("xy", 437, 5);
  // Two of the 5 bytes are taken, so 3 of the source's 6 are appended.
  cs_strncat(big.get(), src.get(), 10);
  EXPECT_EQ("xyabc", Text(big.get()));
  CsPtr dup(cs_strdup(src.get()));
  ASSERT_NE(nullptr, dup);
  EXPECT_EQ("abcdef", Text(dup.get()));
  EXPECT_EQ(6U, dup->ulCapacity);
  EXPECT_EQ(437U, dup->ulCodePage);
  EXPECT_EQ(nullptr, cs_strdup(nullptr));
}

TEST(CharStr, DoubleByteAppendNeverEndsWithALeadByte) {
  const ULONG saved = DbcsQueryCodePage();
  ASSERT_TRUE(DbcsSetCodePage(932));
  CsPtr dst = Make("ab", 932, 3);
  CsPtr src = Make("\x81\x41z", 932);
  // One byte is free, but the source starts with a two-byte character. Nothing is appended, not
  // even the z behind it that would fit.
  cs_strncat(dst.get(), src.get(), 10);
  EXPECT_EQ("ab", Text(dst.get()));
  CsPtr wide = Make("", 932, 3);
  cs_strncpy(wide.get(), src.get(), 10);
  EXPECT_EQ("\x81\x41z", Text(wide.get()));
  // Results are byte offsets, not character counts: the two-byte character fills offsets 0 and 1.
  EXPECT_EQ(2, cs_strchr(wide.get(), 'z'));
  EXPECT_EQ(-1, cs_strchr(wide.get(), 'A'));  // only a trail byte
  EXPECT_EQ(0, cs_strchr(wide.get(), 0x8141));
  (void)DbcsSetCodePage(saved);
}

TEST(CharStr, SearchesAndComparisons) {
  CsPtr abc = Make("abc", 850);
  CsPtr bcd = Make("bcd", 850);
  CsPtr abcd = Make("abcd", 850);
  EXPECT_EQ(-1, cs_strstr(abc.get(), bcd.get()));
  EXPECT_EQ(1, cs_strstr(abcd.get(), bcd.get()));
  EXPECT_LT(cs_strncmp(abc.get(), bcd.get(), 3), 0);
  EXPECT_EQ(0, cs_strncmp(abc.get(), abcd.get(), 3));
  CsPtr upper = Make("ABC", 437);
  CsPtr lower = Make("abc", 437);
  EXPECT_EQ(0, cs_strnicmp(upper.get(), lower.get(), 3));
  EXPECT_EQ(0, cs_strnicmp(Make("ABC", 850).get(), abc.get(), 3));
  // Both a and b are in the set whatever their order there, and c ends the run at offset 2.
  EXPECT_EQ(2, cs_strspn(abcd.get(), Make("ba", 850).get()));
  CsPtr twice = Make("abca", 437);
  EXPECT_EQ(0, cs_strchr(twice.get(), 'a'));
  EXPECT_EQ(3, cs_strrchr(twice.get(), 'a'));
  EXPECT_EQ(-1, cs_strchr(twice.get(), 'z'));
}

TEST(CharStr, TokensMoveThePosition) {
  CsPtr text = Make("a,b", 850);
  CsPtr comma = Make(",", 850);
  EXPECT_STREQ("a", cs_strtok(text.get(), comma.get()));
  // The position is left behind the delimiter: the comma is at offset 1, so the next token starts
  // at 2.
  EXPECT_EQ(2U, text->ulPosition);
  EXPECT_STREQ("b", cs_strtok(text.get(), comma.get()));
  EXPECT_EQ(3U, text->ulPosition);
  // With the position at the end there is no token left; the call also sets the position back to
  // 0, so a further call would start over.
  EXPECT_EQ(nullptr, cs_strtok(text.get(), comma.get()));
  EXPECT_EQ(0U, text->ulPosition);
}

TEST(CharStr, ConvertsBetweenCodePages) {
  // 0x81 is u-umlaut in 850 and in 437; 0x9B is o-slash in 850, cent in 437.
  CsPtr in850 = Make("\x81", 850);
  CsPtr in437 = Make("\x81", 437);
  // The byte stands for the same character in both code pages, so the comparison finds the records
  // equal.
  EXPECT_EQ(0, cs_strncmp(in437.get(), in850.get(), 1));
  CsPtr converted(new_cs_string_iconv(1208, in850.get()));
  ASSERT_NE(nullptr, converted);
  EXPECT_EQ(0, errno);
  EXPECT_EQ("\xC3\xBC", Text(converted.get()));  // enlarged once for UTF-8
  EXPECT_EQ(1208U, converted->ulCodePage);
  CsPtr target = Make("", 437, 8);
  // The copy converts by itself when the code pages differ: two UTF-8 bytes become one byte in
  // 437.
  cs_strncpy(target.get(), converted.get(), 8);
  EXPECT_EQ("\x81", Text(target.get()));
}

TEST_F(CharStrFake, ConversionEnlargesTheTargetTwiceAtMost) {
  CsPtr src = Make(std::string(100, 'x').c_str(), 1);
  CsPtr out(new_cs_string_iconv(2, src.get()));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0, errno);
  EXPECT_EQ(213U, out->ulCapacity);  // 100 / 8 + 2 x 100 + 1
  EXPECT_EQ(150U, out->ulLength);
  // The first try uses the source length, 100, which is too small for 150 bytes; the second, with
  // 213, is enough.
  EXPECT_EQ((std::vector<std::size_t>{100, 213}), g_sizes);
  EXPECT_EQ(0U, src->ulPosition);
}

// Two enlargements of the same size and no more; the record that still
// does not hold the text comes back with errno 7, and an operation given a
// record that converts only that far does nothing.
TEST_F(CharStrFake, AConversionThatNeverFitsIsIncomplete) {
  CsPtr src = Make(std::string(100, 'x').c_str(), 1);
  errno = 0;
  CsPtr out(new_cs_string_iconv(4, src.get()));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(CS_ERR_TOO_SMALL, errno);
  EXPECT_EQ(213U, out->ulCapacity);
  EXPECT_EQ("", Text(out.get()));
  EXPECT_EQ((std::vector<std::size_t>{100, 213, 213}), g_sizes);
  CsPtr target = Make("keep", 4);
  cs_strncpy(target.get(), src.get(), 100);
  cs_strncat(target.get(), src.get(), 100);
  EXPECT_EQ("keep", Text(target.get()));
  // Here 0 does not mean equal: it is also the answer when the other record cannot be converted in
  // full.
  EXPECT_EQ(0, cs_strncmp(target.get(), src.get(), 4));
  EXPECT_EQ(-1, cs_strstr(target.get(), src.get()));
}

TEST_F(CharStrFake, AnUnconvertibleRecordChangesNothing) {
  CsPtr target = Make("keep", 1);
  CsPtr other = Make("other", 3);
  errno = 0;
  // The fake knows no translation from 3 to 1, so there is no record at all, unlike the overflow
  // case, which returns an incomplete one.
  EXPECT_EQ(nullptr, new_cs_string_iconv(1, other.get()));
  EXPECT_EQ(CS_ERR_NO_CONVERSION, errno);
  cs_strncpy(target.get(), other.get(), 5);
  cs_strncat(target.get(), other.get(), 5);
  EXPECT_EQ("keep", Text(target.get()));
  EXPECT_EQ(0, cs_strncmp(target.get(), other.get(), 4));
  EXPECT_EQ(0, cs_strnicmp(target.get(), other.get(), 4));
  EXPECT_EQ(-1, cs_strstr(target.get(), other.get()));
  EXPECT_EQ(-1, cs_strspn(target.get(), other.get()));
  EXPECT_EQ(nullptr, cs_strtok(target.get(), other.get()));
}

TEST_F(CharStrFake, ATargetWithoutRoomReportsSeven) {
  CsPtr src = Make("abcd", 1);
  CsPtr tiny = Make("", 2, 2);
  errno = 0;
  // The four bytes need six after doubling. The target belongs to the caller and keeps its
  // capacity of 2, so the call fails and leaves it empty.
  EXPECT_EQ(-1, cs_iconv(tiny.get(), src.get()));
  EXPECT_EQ(CS_ERR_TOO_SMALL, errno);
  EXPECT_EQ("", Text(tiny.get()));
  // In the same code page the copy goes on where it stopped.
  CsPtr half = Make("", 1, 3);
  errno = 0;
  EXPECT_EQ(0, cs_iconv(half.get(), src.get()));
  EXPECT_EQ("abc", Text(half.get()));
  // The source position marks the first byte not yet copied, here the d.
  EXPECT_EQ(3U, src->ulPosition);
}

TEST(CharStr, Dump) {
  std::string out;
  // A lambda converts to a plain function pointer only if it captures nothing, so the string is
  // reached through a static pointer.
  static std::string* sink = nullptr;
  sink = &out;
  const ObjOutCharRoutine old = ObjModelSetOutCharRoutine([](char c) {
    sink->push_back(c);
    return 1;
  });
  CsPtr r = Make("hi", 850, 4);
  cs_dump(r.get(), 1, &ObjModelDumpLine);
  (void)ObjModelSetOutCharRoutine(old);
  char head[64];
  // The address differs from run to run, so the first line is built from the record itself.
  std::snprintf(head, sizeof head, "  { CSSTRING: %p\n", static_cast<void*>(r.get()));
  EXPECT_EQ(std::string(head) +
                "    ulLength    = 2\n"
                "    ulCapacity  = 4\n"
                "    ulPosition  = 0\n"
                "    ulCodePage  = 850\n"
                "    szText      = 'hi'\n"
                "  }\n",
            out);
}

}  // namespace
