// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qlbase/object/startup.h"

namespace {

TEST(CodePage, CharsetNames) {
  struct Case {
    const char* charset;
    ULONG cp;
  };
  const Case cases[] = {{"UTF-8", 1208}, {"utf-8", 1208},         {"ISO-8859-1", 819},
                        {"ANSI_X3.4-1968", 819}, {"IBM850", 850}, {"CP437", 437},
                        {"KLINGON", 0},  {nullptr, 0}};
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
      {850, 1208, "caf\x82", "caf\xC3\xA9"},       // grows into UTF-8
      {1208, 850, "caf\xC3\xA9", "caf\x82"},
      {866, 915, "\x8F\xE0\xA8", "\xBF\xE0\xD8"},  // Cyrillic Pe, er, i
      {852, 912, "\xA5\x86", "\xB1\xE6"},          // Polish a ogonek, c acute
      {850, 1252, "a\xB3z", "a?z"},                // box drawing: not in 1252
      {1208, 819, "\xE2\x82\xAC!", "?!"},          // the euro sign is one character
      {1208, 819, "a\xFF" "b\xC3", "a?b?"},        // bytes UTF-8 does not allow
      {856, 1208, "\xA0", "?"},                    // undefined in 856
      {856, 916, "\xA0\x80" "A", "?\xE0" "A"},       // single-byte both: by a table
      {932, 1208, "\x82\xA0" "a", "\xE3\x81\x82" "a"},  // double-byte source
      {1208, 932, "\xE3\x81\x82", "\x82\xA0"},
      {932, 1208, "a\x82", "a?"},                  // a lead byte without its trail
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

}  // namespace
