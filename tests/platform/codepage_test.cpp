// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "qlbase/object/startup.h"
#include "testutil/glibcconvert.h"

namespace {

TEST(CodePage, CharsetNames) {
  struct Case {
    const char* charset;
    ULONG cp;
  };
  const Case cases[] = {{"UTF-8", 1208},         {"utf-8", 1208}, {"ISO-8859-1", 819},
                        {"ANSI_X3.4-1968", 819}, {"IBM850", 850}, {"CP437", 437},
                        {"KLINGON", 0},          {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset ? c.charset : "(null)");
    EXPECT_EQ(c.cp, CodePageFromCharset(c.charset));
  }
}

TEST(CodePage, EnvironmentOverridesTheLocale) {
  // The test runner sets QLBASE_CODEPAGE=850; the library read it at load.
  EXPECT_EQ(850U, ulCp);
  setenv("QLBASE_CODEPAGE", "437", 1);
  EXPECT_EQ(437U, CodePageQueryProcess());
  setenv("QLBASE_CODEPAGE", "junk", 1);
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "C", 1);
  EXPECT_EQ(819U, CodePageQueryProcess());
  setenv("QLBASE_CODEPAGE", "850", 1);
}

}  // namespace

namespace {

std::string Translate(ULONG from, ULONG to, const std::string& in, ULONG* rc,
                      std::size_t room = 64) {
  std::string out(room, '\0');
  std::size_t n = 0;
  *rc = CodePageTranslate(from, to, in.data(), in.size(), out.data(), out.size(), &n);
  out.resize(n);
  return out;
}

TEST(CodePageTranslate, ConvertsThroughIconv) {
  struct Case {
    ULONG from, to;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {850, 1208, "caf\x82", "caf\xC3\xA9"},  // grows into UTF-8
      {1208, 850, "caf\xC3\xA9", "caf\x82"},
      {866, 915, "\x8F\xE0\xA8", "\xBF\xE0\xD8"},  // Cyrillic Pe, er, i
      {852, 912, "\xA5\x86", "\xB1\xE6"},          // Polish a ogonek, c acute
      {850, 1252, "a\xB3z", "a?z"},                // box drawing: not in 1252
      {1208, 819, "\xE2\x82\xAC!", "?!"},          // the euro sign is one character
      {1208, 819,
       "a\xFF"
       "b\xC3",
       "a?b?"},                  // bytes UTF-8 does not allow
      {856, 1208, "\xA0", "?"},  // undefined in 856
      {856, 916,
       "\xA0\x80"
       "A",
       "?\xE0"
       "A"},  // single-byte both: by a table
      {932, 1208,
       "\x82\xA0"
       "a",
       "\xE3\x81\x82"
       "a"},  // double-byte source
      {1208, 932, "\xE3\x81\x82", "\x82\xA0"},
      {932, 1208, "a\x82", "a?"},  // a lead byte without its trail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    ULONG rc = 1;
    EXPECT_EQ(c.out, Translate(c.from, c.to, c.in, &rc));
    EXPECT_EQ(0U, rc);
  }
}

// More pairs than the process keeps tables for: the rest still convert.
TEST(CodePageTranslate, ManyPairs) {
  const ULONG pages[] = {437, 850, 852, 855, 857, 860, 861, 862, 863, 865, 866, 869, 819, 912};
  for (ULONG from : pages) {
    for (ULONG to : pages) {
      ULONG rc = 1;
      EXPECT_EQ("Quillon 1.0", Translate(from, to, "Quillon 1.0", &rc)) << from << " " << to;
      EXPECT_EQ(0U, rc);
    }
  }
  ULONG rc = 1;
  // Past the limit (the last row): converted through iconv each time.
  EXPECT_EQ("\xA5\x86\xFA", Translate(912, 852, "\xB1\xE6\xFF", &rc));  // dot above
  EXPECT_EQ("\xB1\xE6", Translate(852, 912, "\xA5\x86", &rc));
}

TEST(CodePageTranslate, UnknownPagesAndShortBuffers) {
  ULONG rc = 0;
  Translate(850, 99999, "x", &rc);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, rc);
  Translate(0, 850, "x", &rc);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, rc);
  Translate(850, 437, "abc", &rc, 2);
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, rc);
  Translate(850, 1208, "\x82\x82", &rc, 3);  // needs 4
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, rc);
  EXPECT_EQ("\xC3\xA9\xC3\xA9", Translate(850, 1208, "\x82\x82", &rc, 4));
  EXPECT_EQ(0U, rc);
  char name[32];
  EXPECT_EQ(TRUE, CodePageCharsetName(819, name, sizeof name));
  EXPECT_STREQ("ISO-8859-1", name);
  EXPECT_EQ(TRUE, CodePageCharsetName(437, name, sizeof name));
  EXPECT_STREQ("IBM437", name);
  EXPECT_EQ(FALSE, CodePageCharsetName(0, name, sizeof name));
}

// Converts with room for the whole result, as UtilCodePageConvert does.
std::string TranslateAll(ULONG from, ULONG to, const std::string& in, ULONG* rc) {
  return Translate(from, to, in, rc, CodePageTranslateRoom(from, to, in.data(), in.size()));
}

std::string Glibc(ULONG from, ULONG to, const std::string& in) {
  return testutil::GlibcConvert(from, to, in);
}

std::string EveryByte() {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

// The single-byte pages of the numbering that glibc knows, EBCDIC included
// (its letters are not ASCII's).
constexpr ULONG kSingleBytePages[] = {1047, 437, 500, 813, 819,  850,  852,  855,  856, 857,
                                      860,  861, 862, 863, 864,  865,  866,  869,  878, 912,
                                      915,  916, 920, 923, 1004, 1089, 1250, 1251, 1252};

TEST(CodePageTranslate, EveryByteOfEverySingleBytePageAsGlibcHasIt) {
  const std::string all = EveryByte();
  for (ULONG page : kSingleBytePages) {
    SCOPED_TRACE(page);
    ULONG rc = 1;
    const std::string utf8 = Glibc(page, 1208, all);
    EXPECT_EQ(utf8, TranslateAll(page, 1208, all, &rc));
    EXPECT_EQ(0U, rc);
    EXPECT_EQ(Glibc(1208, page, utf8), TranslateAll(1208, page, utf8, &rc));
    EXPECT_EQ(0U, rc);
    // Into multi-byte pages other than UTF-8, and between single-byte pages.
    for (ULONG other : {932U, 954U, 1386U, 850U, 1047U}) {
      SCOPED_TRACE(other);
      EXPECT_EQ(Glibc(page, other, all), TranslateAll(page, other, all, &rc));
      EXPECT_EQ(0U, rc);
    }
  }
}

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Where two long texts part, so that a failure shows the place, not the texts.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "equal";
  return "differ at " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size());
}

// Every character of the basic plane and some beyond, with byte sequences
// that are not UTF-8 among them, into single-byte pages: the characters a
// page has, those it lacks and the invalid bytes all come out as glibc has
// them.
TEST(CodePageTranslate, EveryCharacterOfThePlaneIntoASingleBytePage) {
  std::string text;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) text += Utf8(c);
    if (c % 4099 == 0) text += "\xC3(\xE2\x82\xFF";
  }
  for (char32_t c = 0x10000; c < 0x110000; c += 0x1001) text += Utf8(c);
  for (ULONG page : {437U, 850U, 856U, 864U, 866U, 1047U, 1252U}) {
    SCOPED_TRACE(page);
    ULONG rc = 1;
    EXPECT_EQ("equal",
              FirstDifference(Glibc(1208, page, text), TranslateAll(1208, page, text, &rc)));
    EXPECT_EQ(0U, rc);
  }
}

TEST(CodePageTranslate, Utf8ThatIsNotValid) {
  struct Case {
    const char* in;
    const char* out;  // into 850
  };
  const Case cases[] = {
      {"\xC3\xA9", "\x82"},          // valid: e acute
      {"\xC0\x80", "??"},            // the long form of a zero byte
      {"\xE0\x80\xAF", "???"},       // the long form of a slash
      {"\xED\xA0\x80", "???"},       // a surrogate
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", "?????"},
      {"a\xE2\x82", "a??"},  // cut off at the end
      {"\xE2\x82"
       "b",
       "??b"},                    // cut off inside
      {"\x80\xBF", "??"},         // continuation bytes alone
      {"\xF0\x9F\x98\x80", "?"},  // valid, outside the plane, not in 850
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ULONG rc = 1;
    EXPECT_EQ(c.out, TranslateAll(1208, 850, c.in, &rc));
    EXPECT_EQ(Glibc(1208, 850, c.in), TranslateAll(1208, 850, c.in, &rc));
    EXPECT_EQ(0U, rc);
  }
}

// The decoder gets the text in pieces; a character across two pieces is one
// character, not two unknown ones.
TEST(CodePageTranslate, CharactersAcrossThePiecesOfALongText) {
  std::string sjis = "a";
  std::string utf8 = "a";
  for (int i = 0; i < 600; ++i) {
    sjis += "\x82\xA0";  // hiragana a
    utf8 += "\xE3\x81\x82";
  }
  ULONG rc = 1;
  EXPECT_EQ(utf8, TranslateAll(932, 1208, sjis, &rc));
  EXPECT_EQ(0U, rc);
  EXPECT_EQ(sjis, TranslateAll(1208, 932, utf8, &rc));
  EXPECT_EQ(0U, rc);
  EXPECT_EQ(utf8 + "?", TranslateAll(932, 1208, sjis + "\x82", &rc));
}

}  // namespace

namespace {

// Converts from and into blocks of exactly the text's and the room's size,
// so that the sanitizers see a byte read or written past either end.
std::string TranslateExact(ULONG from, ULONG to, const std::string& in, std::size_t room,
                           ULONG* rc) {
  std::unique_ptr<char[]> text(new char[in.size()]);
  std::unique_ptr<char[]> out(new char[room]);
  std::memcpy(text.get(), in.data(), in.size());
  std::size_t n = 0;
  *rc = CodePageTranslate(from, to, text.get(), in.size(), out.get(), room, &n);
  return std::string(out.get(), *rc == 0 ? n : 0);
}

// UTF-8 into a single-byte page goes through ASCII a block at a time and
// reads a few bytes ahead. Wherever a run, a letter, a sign the page lacks
// or a broken sequence falls against the end of the text or of the room,
// the bytes are glibc's, and a room a byte short is refused.
TEST(CodePageTranslate, Utf8AgainstTheEndOfTheTextAndOfTheRoom) {
  const std::string pieces[] = {
      "\xC3\xA9",          // e acute, two bytes
      "\xE2\x96\x88",      // full block, three
      "\xE2\x82\xAC",      // the euro sign, which 850 lacks
      "\xC3",              // cut off
      "\xF0\x9F\x98\x80",  // beyond the plane
      "\xC3\xA9\xE2\x96\x88\xC3\xA9",
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 36; ++before) {
      for (std::size_t after : {0U, 1U, 2U, 3U, 4U, 5U, 15U, 16U, 17U, 33U}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        SCOPED_TRACE(testing::Message() << before << " + " << piece.size() << " + " << after);
        const std::string expected = Glibc(1208, 850, text);
        ULONG rc = 1;
        const std::size_t room = CodePageTranslateRoom(1208, 850, text.data(), text.size());
        EXPECT_EQ(expected, TranslateExact(1208, 850, text, room, &rc));
        EXPECT_EQ(0U, rc);
        EXPECT_EQ(expected, TranslateExact(1208, 850, text, expected.size(), &rc));
        EXPECT_EQ(0U, rc);
        if (!expected.empty()) {
          TranslateExact(1208, 850, text, expected.size() - 1, &rc);
          EXPECT_EQ(ERROR_BUFFER_OVERFLOW, rc);
        }
      }
    }
  }
}

}  // namespace
