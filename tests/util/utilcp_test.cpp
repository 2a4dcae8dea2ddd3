// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/utilcp.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/object/startup.h"
#include "qlbase/platform/module.h"
#include "testutil/testutil.h"

namespace {

std::string Convert(ULONG from, ULONG to, const std::string& text) {
  MemPtr<char> out(UtilCodePageConvert(from, to, text.c_str()));
  return out ? std::string(out.get()) : std::string("(null)");
}

std::string AllBytes() {
  std::string s;
  for (int b = 1; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

unsigned char At(const std::string& s, int byte) {
  return static_cast<unsigned char>(s[static_cast<std::size_t>(byte - 1)]);
}

// What glibc makes of one byte of 850 in Latin-1; -1 where Latin-1 lacks it.
int IconvLatin1(unsigned char b) {
  iconv_t cd = iconv_open("ISO-8859-1", "IBM850");
  char in = static_cast<char>(b), out = 0;
  char* ip = &in;
  char* op = &out;
  std::size_t il = 1, ol = 1;
  const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  return ok ? static_cast<unsigned char>(out) : -1;
}

TEST(UtilCodePageTables, Latin1CharactersOf850GoToThemselves) {
  // The 32 characters Latin-1 lacks take its control codes 0x80 to 0x9F.
  const std::vector<unsigned char> leftovers = testutil::Hex(
      "9F 9F B0 9B B1 9C B2 9D B3 90 B4 97 B9 87 BA 80 BB 83 BC 85 BF 93 C0 94 C1 99 C2 98 C3 96 "
      "C4 91 C5 9A C8 84 C9 82 CA 89 CB 88 CC 86 CD 81 CE 8A D5 9E D9 95 DA 92 DB 8D DC 8C DF 8B "
      "F2 8F FE 8E");
  const std::string to819 = Convert(850, 819, AllBytes());
  ASSERT_EQ(255U, to819.size());
  int checked = 0;
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const int latin1 = IconvLatin1(static_cast<unsigned char>(b));
    if (latin1 >= 0) {
      EXPECT_EQ(latin1, At(to819, b));
      ++checked;
    }
  }
  EXPECT_EQ(223, checked);  // 224 with the terminator
  for (std::size_t i = 0; i < leftovers.size(); i += 2) {
    SCOPED_TRACE(leftovers[i]);
    EXPECT_EQ(-1, IconvLatin1(leftovers[i]));
    EXPECT_EQ(leftovers[i + 1], At(to819, leftovers[i]));
  }
  EXPECT_EQ(to819, Convert(850, 1004, AllBytes()));
}

TEST(UtilCodePageTables, RoundTrips) {
  const std::string all = AllBytes();
  EXPECT_EQ(all, Convert(819, 850, Convert(850, 819, all)));
  EXPECT_EQ(all, Convert(1004, 850, Convert(850, 1004, all)));
  // 437's pilcrow and section sign come back as the control codes that
  // show them; every other byte comes back.
  const std::string back = Convert(819, 437, Convert(437, 819, all));
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const int expected = b == 0xF4 ? 0x14 : b == 0xF5 ? 0x15 : b;
    EXPECT_EQ(expected, At(back, b));
  }
  const std::string mueller =
      "M\x81ller Stra\xE1"
      "e \x84\x94";  // Müller Straße äö in 850
  EXPECT_EQ(
      "M\xFCller Stra\xDF"
      "e \xE4\xF6",
      Convert(850, 819, mueller));
  EXPECT_EQ(mueller, Convert(819, 850, Convert(850, 819, mueller)));
}

// The tables, the built-in ones and those made from iconv (850 to 437),
// copy ASCII a block at a time and look the other bytes up: runs of either
// of every length, wherever they fall against a block or the end of the
// text, give the bytes of the table byte by byte.
TEST(UtilCodePageTables, RunsOfAsciiAndOtherBytesOfEveryLength) {
  const std::string all = AllBytes();
  for (const auto& [from, to] : {std::pair{850U, 819U}, {819U, 850U}, {850U, 437U}}) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    const std::string table = Convert(from, to, all);
    ASSERT_EQ(255U, table.size());
    for (std::size_t ascii = 0; ascii <= 34; ++ascii) {
      for (std::size_t other = 0; other <= 34; ++other) {
        SCOPED_TRACE(testing::Message() << ascii << " ASCII, " << other << " others");
        std::string text;
        for (std::size_t i = 0; i < ascii; ++i) text += static_cast<char>('!' + i);
        for (std::size_t i = 0; i < other; ++i) text += static_cast<char>(0x80 + (i * 37) % 128);
        text += "tail";
        std::string expected;
        for (char c : text) expected += static_cast<char>(At(table, static_cast<unsigned char>(c)));
        EXPECT_EQ(expected, Convert(from, to, text));
      }
    }
  }
}

TEST(UtilCodePageTables, WhereThe437TablesDiffer) {
  struct Case {
    ULONG from, to;
    unsigned char in, out;
  };
  const Case cases[] = {
      {437, 819, 0x9B, 0xA2}, {437, 819, 0x9D, 0xA5},  {437, 819, 0xBD, 0xF8},
      {437, 819, 0xBE, 0xD8}, {437, 819, 0xF4, 0x14},  {437, 819, 0xF5, 0x15},
      {819, 437, 0xA2, 0x9B}, {819, 437, 0xA5, 0x9D},  {819, 437, 0xA7, 0x15},
      {819, 437, 0xB6, 0x14}, {819, 437, 0xD8, 0xBE},  {819, 437, 0xF8, 0xBD},
      {850, 819, 0x9B, 0xF8}, {1004, 437, 0xA2, 0x9B}, {437, 1004, 0x81, 0xFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testutil::ToHex(&c.in, 1) + " from " + std::to_string(c.from));
    const std::string out = Convert(c.from, c.to, std::string(1, static_cast<char>(c.in)));
    ASSERT_EQ(1U, out.size());
    EXPECT_EQ(c.out, static_cast<unsigned char>(out[0]));
  }
}

TEST(UtilCodePageConvert, OtherPairsGoThroughIconv) {
  struct Case {
    ULONG from, to;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {850, 437, "5\xBD \xBE", "5\x9B \x9D"},  // cent and yen
      {850, 1208, "caf\x82", "caf\xC3\xA9"},   // longer than the source
      {1208, 850,
       "Stra\xC3\x9F"
       "e",
       "Stra\xE1"
       "e"},
      {866, 915, "\x8F\xE0\xA8", "\xBF\xE0\xD8"},
      {850, 1252, "\xB3x", "?x"},          // 1252 has no box drawing
      {850, 850, "\xB3\xFE", "\xB3\xFE"},  // the same page: a copy
      {850, 819, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    EXPECT_EQ(c.out, Convert(c.from, c.to, c.in));
  }
}

// 1004 is 819 by another number: iconv's IBM1004 would turn its control
// codes 0x80 to 0x9F into question marks or other characters.
TEST(UtilCodePageConvert, Latin1PageIsTakenAs819) {
  const std::string all = AllBytes();
  EXPECT_EQ(all, Convert(819, 1004, all));
  EXPECT_EQ(all, Convert(1004, 819, all));
  EXPECT_EQ(Convert(850, 819, all), Convert(850, 1004, all));
  EXPECT_EQ(Convert(819, 850, all), Convert(1004, 850, all));
  EXPECT_EQ(Convert(819, 437, all), Convert(1004, 437, all));
  EXPECT_EQ("\xC2\x80\xC3\xA9", Convert(1004, 1208, "\x80\xE9"));
  EXPECT_EQ("\x80\xE9", Convert(1208, 1004, "\xC2\x80\xC3\xA9"));
}

TEST(UtilCodePageConvert, FailuresGiveNullAndALogLine) {
  testutil::LogCapture log;
  EXPECT_EQ(nullptr, UtilCodePageConvert(850, 99999, "x"));
  EXPECT_TRUE(log.Contains(5, "UtilCodePageConvert: no conversion from code page 850 to 99999"));
  EXPECT_EQ(nullptr, UtilCodePageConvert(0, 850, "x"));
  EXPECT_EQ(nullptr, UtilCodePageConvert(850, 819, nullptr));
  EXPECT_TRUE(log.Contains(5, "UtilCodePageConvert: no text to convert"));
  log.Clear();
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, UtilCodePageConvert(850, 819, "x"));
  MemTestFailAfter(0);
  EXPECT_TRUE(log.Contains(5, "UtilCodePageConvert: out of memory")) << log.Last();
}

TEST(UtilCodePageConvert, ThreadsKeepTheirOwnConverters) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const ULONG target = t % 2 == 0 ? 1208 : 437;
      const std::string expected = t % 2 == 0 ? "\xC3\xA9\xC2\xA2" : "\x82\x9B";
      for (int i = 0; i < 500; ++i) {
        if (Convert(850, target, "\x82\xBD") != expected) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(4, 0), wrong);
}

// With NETXLAT on the module path and ulCpConv set, as the start-up leaves a
// process that found the module.
class WithNetXlat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("QLBASE_MODULE_PATH");
    oldPath_ = path != nullptr ? path : "";
    hadPath_ = path != nullptr;
    setenv("QLBASE_MODULE_PATH", QLBASE_NETXLAT_DIR, 1);
    oldConv_ = ulCpConv;
    ulCpConv = TRUE;
  }
  void TearDown() override {
    ulCpConv = oldConv_;
    if (hadPath_) {
      setenv("QLBASE_MODULE_PATH", oldPath_.c_str(), 1);
    } else {
      unsetenv("QLBASE_MODULE_PATH");
    }
  }

 private:
  std::string oldPath_;
  bool hadPath_ = false;
  ULONG oldConv_ = FALSE;
};

TEST_F(WithNetXlat, EntryPointAndSetFollowTheTarget) {
  struct Case {
    ULONG from, to;
    const char* call;  // the module's entry trace
  };
  const Case cases[] = {
      {850, 819, "wnlAscii2Net: set 1, 3 bytes"},  {437, 1004, "wnlAscii2Net: set 1, 3 bytes"},
      {852, 912, "wnlAscii2Net: set 2, 3 bytes"},  {855, 915, "wnlAscii2Net: set 15, 3 bytes"},
      {866, 915, "wnlAscii2Net: set 5, 3 bytes"},  {862, 916, "wnlAscii2Net: set 8, 3 bytes"},
      {864, 1089, "wnlAscii2Net: set 6, 3 bytes"}, {819, 850, "wnlNet2Ascii: set 1, 3 bytes"},
      {912, 852, "wnlNet2Ascii: set 2, 3 bytes"},  {915, 855, "wnlNet2Ascii: set 15, 3 bytes"},
      {915, 866, "wnlNet2Ascii: set 5, 3 bytes"},  {916, 856, "wnlNet2Ascii: set 8, 3 bytes"},
      {1089, 864, "wnlNet2Ascii: set 6, 3 bytes"}, {1252, 865, "wnlNet2Ascii: set 1, 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    testutil::LogCapture log;
    EXPECT_NE("(null)", Convert(c.from, c.to, "abc"));
    EXPECT_TRUE(log.Contains(1, c.call)) << log.Last();
  }
}

TEST_F(WithNetXlat, ConvertsFromTheProcessCodePageAndNotByTheTables) {
  ASSERT_EQ(850U, ulCp);
  // The module knows Latin-1 only as Latin-1: what it lacks becomes '?',
  // where the built-in table would have kept it on a control code.
  EXPECT_EQ("M\xFCller ?", Convert(850, 819, "M\x81ller \xB3"));
  EXPECT_EQ("M\x81ller", Convert(819, 850, "M\xFCller"));
}

TEST_F(WithNetXlat, SetZeroCopiesAndNoSetFails) {
  testutil::LogCapture log;
  EXPECT_EQ("\x80\x9F\xFF", Convert(1252, 819, "\x80\x9F\xFF"));
  EXPECT_FALSE(log.Contains(1, "wnlAscii2Net"));
  EXPECT_EQ("(null)", Convert(850, 1252, "abc"));
  EXPECT_EQ("(null)", Convert(850, 915, "abc"));
  EXPECT_EQ("(null)", Convert(869, 813, "abc"));
  EXPECT_TRUE(log.Contains(5, "UtilCodePageConvert: no conversion from code page 850 to 1252"));
  EXPECT_FALSE(log.Contains(1, "wnl"));
}

// The set number names only the network side: the module converts the
// conversion's own pair, whatever the process's code page. A UTF-8 process
// (the Linux default) gets 850 as 850, byte for byte.
TEST_F(WithNetXlat, TheModuleConvertsTheRealSourceAndTarget) {
  const ULONG old = ulCp;
  ulCp = 1208;
  EXPECT_EQ("a\xE9z", Convert(850, 819, "a\x82z"));
  EXPECT_EQ("a\x82z", Convert(819, 850, "a\xE9z"));
  EXPECT_EQ("\x9B", Convert(819, 437, "\xA2"));
  EXPECT_EQ("\xB9", Convert(852, 912, "\xE7"));
  ulCp = old;
  ULONG source = 1;
  ULONG target = 2;
  EXPECT_FALSE(UtilQueryConversion(&source, &target)) << "only while the module converts";
  EXPECT_EQ(1U, source);
  EXPECT_EQ(2U, target);
}

TEST_F(WithNetXlat, CalledDirectlyTheModuleUsesTheProcessCodePage) {
  void* module = ModuleLoad(NETXLAT_MODULE);
  ASSERT_NE(nullptr, module);
  auto* net2Ascii = reinterpret_cast<NETXLATFN>(ModuleQuerySymbol(module, NETXLAT_NET2ASCII));
  ASSERT_NE(nullptr, net2Ascii);
  char out[4] = {};
  ULONG written = 0;
  ASSERT_RC(0, net2Ascii("\xE9", 1, out, &written, 1));
  EXPECT_EQ("\x82", std::string(out, written));
  // 1208 is no single-byte page: the module has no room for UTF-8.
  const ULONG old = ulCp;
  ulCp = 1208;
  EXPECT_NE(0U, net2Ascii("\xE9", 1, out, &written, 1));
  ulCp = old;
}

TEST_F(WithNetXlat, AModuleThatCannotConvertGivesNull) {
  // A source that iconv does not know: the module refuses the pair.
  testutil::LogCapture log;
  EXPECT_EQ("(null)", Convert(99999, 850, "\xFC\xFC"));
  EXPECT_TRUE(log.Contains(5, "UtilCodePageConvert: wnlNet2Ascii with set 1 failed")) << log.Last();
}

TEST(UtilGetNetCharset, Table) {
  struct Case {
    ULONG cp;
    SHORT rc;
    ULONG net;
    const char* name;
  };
  const Case cases[] = {
      {437, 0, 819, "ISO-8859-1"}, {850, 0, 819, "ISO-8859-1"},  {1004, 0, 819, "ISO-8859-1"},
      {865, 0, 819, "ISO-8859-1"}, {869, 0, 813, "ISO-8859-7"},  {813, 0, 813, "ISO-8859-7"},
      {852, 0, 912, "ISO-8859-2"}, {866, 0, 915, "ISO-8859-5"},  {915, 0, 915, "ISO-8859-5"},
      {862, 0, 916, "ISO-8859-8"}, {864, 0, 1089, "ISO-8859-6"}, {1252, -1, 7, "untouched"},
      {819, -1, 7, "untouched"},   {912, -1, 7, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    ULONG net = 7;
    const char* name = "untouched";
    EXPECT_EQ(c.rc, UtilGetNetCharset(c.cp, &net, &name));
    EXPECT_EQ(c.net, net);
    EXPECT_STREQ(c.name, name);
  }
}

TEST(UtilGetNetCodepage, NamesInAnyCase) {
  struct Case {
    const char* name;
    SHORT rc;
    ULONG cp;
  };
  const Case cases[] = {
      {"ISO-8859-1", 0, 819},  {"iso-8859-2", 0, 912}, {"Iso-8859-5", 0, 915},
      {"ISO-8859-6", 0, 1089}, {"ISO-8859-7", 0, 813}, {"ISO-8859-8", 0, 916},
      {"ISO-8859-9", 1, 0},    {"ISO8859-1", 1, 0},    {"", 1, 0},
      {nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    ULONG cp = 7;
    EXPECT_EQ(c.rc, UtilGetNetCodepage(c.name, &cp));
    EXPECT_EQ(c.cp, cp);
  }
}

}  // namespace
