// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/dbcs.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/log.h"
#include "testutil/testutil.h"

namespace {

// In code page 932: 0x81 is a lead byte, 0x41 ('A') may be its trail.
constexpr char L = '\x81';
constexpr char T = 'A';

// Runs a test in code page 932 and restores the process's table after it.
class Dbcs : public ::testing::Test {
 protected:
  // The old code page is read before the change, so that TearDown has the right value even if the
  // assertion fails.
  void SetUp() override {
    saved_ = DbcsQueryCodePage();
    ASSERT_TRUE(DbcsSetCodePage(932));
  }
  void TearDown() override { (void)DbcsSetCodePage(saved_); }
  ULONG saved_ = 0;
};

// Builds a string byte by byte. In a literal, a hex escape would swallow a following letter such
// as A as another digit, and a zero byte would end the text; here both can be listed.
std::string S(std::initializer_list<char> bytes) { return std::string(bytes); }

// ---- Tables -------------------------------------------------------------------

// glibc's name for each double-byte code page, and the lead bytes that the
// static table has beyond what glibc's converter accepts (user rows).
struct GlibcCase {
  ULONG cp;
  const char* charset;
  std::vector<std::pair<int, int>> extra;  // ranges we mark and glibc does not
};

// A single byte on which iconv reports EINVAL (incomplete input) starts a
// two-byte character.
bool GlibcLead(iconv_t cd, unsigned char b) {
  char in[1] = {static_cast<char>(b)};
  // Large enough for the UTF-8 form of one character, so a lack of output room cannot be mistaken
  // for another result.
  char out[16];
  char* ip = in;
  char* op = out;
  std::size_t il = 1;
  std::size_t ol = sizeof out;
  (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // The call with null pointers just before puts the converter back in its initial state, so the
  // byte tried last has no influence on this one.
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  // errno counts only if the call failed, hence the order of the two tests. An invalid byte also
  // fails, but with a different errno, and is not a lead byte.
  return r == static_cast<std::size_t>(-1) && errno == EINVAL;
}

// Compares all 256 bytes of each table with what the system's converter accepts, so an error in a
// range shows as the exact byte.
TEST(DbcsTables, LeadBytesAgreeWithGlibc) {
  const GlibcCase cases[] = {
      {932, "CP932", {}},
      {936, "GBK", {}},
      {949, "CP949", {{0xC9, 0xC9}, {0xFE, 0xFE}}},
      {950, "BIG5", {{0x81, 0xA0}, {0xFA, 0xFE}}},
  };
  const ULONG saved = DbcsQueryCodePage();
  for (const GlibcCase& c : cases) {
    SCOPED_TRACE(c.charset);
    iconv_t cd = iconv_open("UTF-8", c.charset);
    // iconv_open reports failure with -1 and not with a null pointer.
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
    ASSERT_TRUE(DbcsSetCodePage(c.cp));
    const BYTE* table = DbcsQueryLeadTable();
    for (int b = 0; b < 256; ++b) {
      bool extra = false;
      for (auto [lo, hi] : c.extra) extra = extra || (b >= lo && b <= hi);
      const bool glibc = GlibcLead(cd, static_cast<unsigned char>(b));
      EXPECT_EQ(glibc || extra, table[b] != 0) << "byte " << b;
      // The extra ranges must hold only bytes that glibc rejects. Should glibc start to accept
      // one, this fails and the range has to be taken out of the case above.
      EXPECT_FALSE(glibc && extra) << "byte " << b << " is no longer a user row";
      if (b >= 128) {
        // The second table covers only the upper half, so byte 0x81 is found at index 1.
        EXPECT_EQ(table[b], DbcsQueryLeadTableHigh()[b - 128]);
      }
    }
    iconv_close(cd);
  }
  (void)DbcsSetCodePage(saved);
}

TEST(DbcsTables, SingleByteCodePagesHaveNoRanges) {
  const ULONG saved = DbcsQueryCodePage();
  for (ULONG cp : {437U, 850U, 819U, 1208U, 0U}) {
    // FALSE means that the code page has no lead bytes, not that the call was refused. UTF-8
    // (1208) is among them, since its longer sequences are not double-byte characters.
    EXPECT_FALSE(DbcsSetCodePage(cp)) << cp;
    EXPECT_FALSE(DbcsQueryHasLeadBytes());
    // A first entry of 0 stands for an empty list of ranges.
    EXPECT_EQ(0, DbcsQueryLeadRanges(cp)[0]);
  }
  EXPECT_TRUE(DbcsSetCodePage(943));  // an IBM name of the same table
  EXPECT_TRUE(DbcsQueryHasLeadBytes());
  (void)DbcsSetCodePage(saved);
}

TEST(DbcsTables, InitPicksTheProcessCodePage) {
  const ULONG saved = DbcsQueryCodePage();
  // Replaces the query for the process code page, so the result does not depend on the machine
  // that runs the test.
  DbcsSetCodePageQuery([]() noexcept -> ULONG { return 936; });
  // The result tells whether the chosen code page has lead bytes: TRUE for 936, FALSE for 850
  // below.
  EXPECT_TRUE(initdbcs());
  EXPECT_EQ(936U, DbcsQueryCodePage());
  DbcsSetCodePageQuery([]() noexcept -> ULONG { return 850; });
  EXPECT_FALSE(initdbcs());
  (void)DbcsSetCodePage(saved);
}

// ---- Characters ------------------------------------------------------------------

TEST_F(Dbcs, RolesOfBytes) {
  // Holds a two-byte character at 0 and 1, a plain b at 2 and a lead byte without its trail at 3.
  const std::string t = S({L, T, 'b', L});
  EXPECT_EQ(1, getctype(t.c_str(), 0));
  EXPECT_EQ(2, getctype(t.c_str(), 1));
  EXPECT_EQ(0, getctype(t.c_str(), 2));
  EXPECT_EQ(1, getctype(t.c_str(), 3));  // a lead byte without its trail is still one
  EXPECT_EQ(0, getctype(t.c_str(), 4));  // the terminator
  // Given the address of a trail byte, the function steps back to its lead byte.
  EXPECT_EQ(t.c_str() + 0, FirstByte(t.c_str(), t.c_str() + 1));
  EXPECT_EQ(t.c_str() + 2, NextChar(t.c_str()));
  // Stepping stops at the terminator, and PrevChar likewise stops at the start, so a loop cannot
  // leave the string.
  EXPECT_EQ(t.c_str() + 4, NextChar(t.c_str() + 4));
  EXPECT_EQ(t.c_str() + 0, PrevChar(t.c_str(), t.c_str() + 2));
  EXPECT_EQ(t.c_str(), PrevChar(t.c_str(), t.c_str()));
  EXPECT_FALSE(IsSbcsStr(t.c_str()));
  EXPECT_TRUE(IsSbcsStr("plain"));
  // Counts characters: the pair, the b and the lone lead byte, which counts as one.
  EXPECT_EQ(3U, mc_strlen(t.c_str()));
}

TEST_F(Dbcs, DbcsvldFindsAndCutsALoneLeadByte) {
  char text[] = {'a', L, '\0'};
  ULONG pos = 0;
  // With FALSE the text is only checked: the result 0 reports the cut character and the string
  // keeps both bytes. With TRUE the lone lead byte is removed.
  EXPECT_EQ(0, dbcsvld(text, &pos, FALSE));
  EXPECT_EQ(2U, pos);
  EXPECT_EQ(2U, std::strlen(text));
  EXPECT_EQ(0, dbcsvld(text, &pos, TRUE));
  EXPECT_STREQ("a", text);
  char whole[] = {'a', L, T, '\0'};
  EXPECT_EQ(1, dbcsvld(whole, &pos, TRUE));
}

TEST_F(Dbcs, StrlenSoSiCountsRuns) {
  // Each run of two-byte characters costs two more bytes, one shift on either side: 6 bytes and
  // one run give 8. The next case has 5 bytes and two runs, which give 9.
  EXPECT_EQ(8U, StrlenSoSi(S({'a', L, T, L, T, 'b'}).c_str()));
  EXPECT_EQ(9U, StrlenSoSi(S({L, T, 'a', L, T}).c_str()));
  EXPECT_EQ(3U, StrlenSoSi("abc"));
}

TEST_F(Dbcs, SplitLineNeverCutsACharacter) {
  const std::string src = S({'a', 'b', L, T, 'c'});
  char out[8];
  // A limit of 3 would separate L from T, so the line ends after two bytes and the rest starts at
  // L.
  const char* rest = SplitLine(src.c_str(), out, 3);
  EXPECT_EQ("ab", std::string(out));
  EXPECT_EQ(src.c_str() + 2, rest);
  // Null says that the whole text fitted and no rest is left.
  EXPECT_EQ(nullptr, SplitLine(src.c_str(), out, 5));
  EXPECT_EQ(src, std::string(out));
}

// ---- Searching -------------------------------------------------------------------

TEST_F(Dbcs, StrchrMatchesOnlyAtCharacterStarts) {
  const std::string t = S({L, T, T});
  EXPECT_EQ(t.c_str() + 2, mc_strchr(t.c_str(), T));  // not the trail at 1
  EXPECT_EQ(nullptr, mc_strchr(S({L, T}).c_str(), T));
  // A two-byte character is passed as one number with the lead byte in the high half.
  EXPECT_EQ(t.c_str(), mc_strchr(t.c_str(), static_cast<USHORT>(0x8141)));
  EXPECT_EQ(t.c_str() + 3, mc_strchr(t.c_str(), 0));
  // Offsets 0 and 3 hold single letters, 1 and 4 start two-byte characters; the last T, at 5, is a
  // trail byte and must not be found.
  const std::string u = S({T, L, T, T, L, T});
  EXPECT_EQ(u.c_str() + 3, mc_strrchr(u.c_str(), T));
  EXPECT_EQ(u.c_str() + 4, mc_strrchr(u.c_str(), static_cast<USHORT>(0x8141)));
  const char two[] = {L, T, '\0'};
  EXPECT_EQ(u.c_str() + 1, ms_strchr(u.c_str(), two));
  EXPECT_EQ(u.c_str() + 4, ms_strrchr(u.c_str(), two));
}

TEST_F(Dbcs, MemchrStopsAtACharacterCutByTheLimit) {
  const char buf[] = {'x', L, T, 'A'};
  EXPECT_EQ(nullptr, mc_memchr(buf, 'A', 2));  // L at the last byte ends the search
  EXPECT_EQ(buf + 3, mc_memchr(buf, 'A', 4));
  // The whole pair has to lie within the limit: it fills offsets 1 and 2, so 3 bytes are enough
  // and 2 are not.
  EXPECT_EQ(buf + 1, mc_memchr(buf, 0x8141, 3));
  EXPECT_EQ(nullptr, mc_memchr(buf, 0x8141, 2));
}

TEST_F(Dbcs, StrstrAndSets) {
  const std::string t = S({L, 'a', 'b', 'a', 'b'});
  EXPECT_EQ(t.c_str() + 3, mc_strstr(t.c_str(), "ab"));  // not the one starting at the trail
  EXPECT_EQ(t.c_str(), mc_strstr(t.c_str(), ""));
  EXPECT_EQ(nullptr, mc_strstr("abc", "abd"));
  const std::string set = S({',', L, 'b'});  // ',' and the character L b
  const std::string text = S({'x', L, 'a', ',', L, 'b'});
  EXPECT_EQ(3U, mc_strcspn(text.c_str(), set.c_str()));  // L a is not L b
  EXPECT_EQ(0U, mc_strspn(text.c_str(), set.c_str()));
  // The set contains b only as a trail byte, so the run ends after the two commas.
  EXPECT_EQ(2U, mc_strspn(S({',', ',', 'b'}).c_str(), set.c_str()));  // a lone b is not L b
  EXPECT_EQ(text.c_str() + 3, mc_strpbrk(text.c_str(), set.c_str()));
  EXPECT_EQ(nullptr, mc_strpbrk("xyz", set.c_str()));
}

// A two-byte character whose lead byte is that of one character of the set
// and whose trail byte is that of another is in no set.
TEST_F(Dbcs, SetsMatchWholeTwoByteCharactersOnly) {
  constexpr char L2 = '\x82';
  const std::string set = S({L, 'A', L2, 'B'});
  // Offsets 1 and 3 hold the mixed pairs; the first real member of the set starts at 5. A search
  // that checked lead and trail bytes separately would stop at 1.
  const std::string text = S({'x', L, 'B', L2, 'A', L, 'A'});
  EXPECT_EQ(5U, mc_strcspn(text.c_str(), set.c_str()));
  EXPECT_EQ(0U, mc_strspn(text.c_str() + 1, set.c_str()));
  EXPECT_EQ(2U, mc_strspn(S({L2, 'B', L2, 'A'}).c_str(), set.c_str()));
  EXPECT_EQ(text.c_str() + 5, mc_strpbrk(text.c_str(), set.c_str()));
  EXPECT_EQ(nullptr, mc_strpbrk(S({L, 'B', L2, 'A'}).c_str(), set.c_str()));
  // Works on a copy because the tokeniser writes into the text it splits.
  std::string tokens = text;
  EXPECT_EQ(S({'x', L, 'B', L2, 'A'}), std::string(mc_strtok(tokens.data(), set.c_str())));
  // The delimiter was the last character, and no empty token is returned after it.
  EXPECT_EQ(nullptr, mc_strtok(nullptr, set.c_str()));
}

// ---- Case ----------------------------------------------------------------------

TEST_F(Dbcs, CaseFoldingSkipsBothBytesOfACharacter) {
  char text[] = {'a', L, 'a', 'b', '\0'};
  EXPECT_EQ(S({'A', L, 'a', 'B'}), std::string(mc_strupr(text)));
  EXPECT_EQ(S({'a', L, 'a', 'b'}), std::string(mc_strlwr(text)));
  EXPECT_EQ(0, mc_stricmp("AbC", "aBc"));
  // The trail bytes look like one letter in two cases, but they belong to two different
  // characters.
  EXPECT_NE(0, mc_stricmp(S({L, 'a'}).c_str(), S({L, 'A'}).c_str()));
  EXPECT_LT(mc_stricmp("abc", "abd"), 0);
  EXPECT_EQ(0, mc_strnicmp("abcX", "ABCy", 3));
  EXPECT_EQ(0, mc_strnicmp("x", "y", 0));
  // The length decides, not a zero byte: the x after the zero is compared as well.
  EXPECT_EQ(0, mc_memicmp("ABC\0x", "abc\0x", 5));
  EXPECT_EQ(1, mc_memicmp(S({L, 'a'}).data(), S({L, 'A'}).data(), 2));
}

// ---- Copying ---------------------------------------------------------------------

struct NcpyCase {
  const char* name;
  std::string src;
  std::string dst;  // the old text; more bytes follow as guard
  std::size_t n;
  // TRUE lets a two-byte character that starts on the last byte of the limit go one byte beyond
  // it.
  BOOL over;
  std::string want;  // the first dst.size() + 1 bytes afterwards
  ULONG outcome;
};

// Checks that a bounded copy leaves neither half a character at its end nor an orphaned trail byte
// in the old text behind it. Each case runs through both functions, because they have to produce
// the same bytes.
TEST_F(Dbcs, StrncpyKeepsBothTextsWhole) {
  const NcpyCase cases[] = {
      // The two-byte character does not fit; the old one-byte character stays.
      {"no fit", S({'a', L, T}), "xyz", 2, FALSE, S({'a', 'y', 'z', 0}), 24},
      // The old character lost its lead byte, so its trail is blanked.
      {"orphan trail", "ab", S({L, T, 'c'}), 1, FALSE, S({'a', ' ', 'c', 0}), 20},
      {"over past old end", S({'a', L, T}), "", 2, TRUE, S({'a', L, T}), 34},
      {"blank after end", S({'a', L, T}), "", 2, FALSE, S({'a', ' '}), 33},
      {"two at two", S({L, T}), S({'x', L, T}), 2, FALSE, S({L, T, ' ', 0}), 20},
      {"two at two, nothing to mend", S({L, T}), "xyz", 2, FALSE, S({L, T, 'z', 0}), 16},
      {"trail at the limit", S({'a', L, T}), S({L, T, 'z'}), 2, FALSE, S({'a', ' ', 'z', 0}), 17},
      {"over in old", S({'a', L, T}), "wxyz", 2, TRUE, S({'a', L, T, 'z', 0}), 18},
      {"over mends", S({'a', L, T}), S({'w', 'x', L, T}), 2, TRUE, S({'a', L, T, ' ', 0}), 22},
      {"source ends", "ab", "wxyz", 4, FALSE, S({'a', 'b', 0, 0, 0}), 64},
      {"limit after old", "abcd", "x", 3, FALSE, "abc", 32},
      {"n 0", "ab", "xy", 0, FALSE, S({'x', 'y', 0}), 64},
  };
  for (const NcpyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int form = 0; form < 2; ++form) {
      // The plain form has no parameter for going over the limit, so those cases run only through
      // ms_strncpy.
      if (form == 0 && c.over) continue;
      char buf[16];
      std::memset(buf, '#', sizeof buf);
      // Copies the terminator too; the # bytes behind it are the guard that is checked at the end.
      std::memcpy(buf, c.dst.c_str(), c.dst.size() + 1);
      ULONG outcome = 0;
      if (form == 0) {
        EXPECT_EQ(buf, mc_strncpy(buf, c.src.c_str(), c.n));
      } else {
        // A null fill pointer selects the blank, which is why both forms share one expected text.
        EXPECT_EQ(buf, ms_strncpy(buf, c.src.c_str(), c.n, nullptr, &outcome, c.over));
        EXPECT_EQ(c.outcome, outcome);
      }
      // Compared as hex because the expected bytes can include zeros, which would end a string
      // comparison early.
      EXPECT_EQ(testutil::ToHex(c.want.data(), c.want.size()), testutil::ToHex(buf, c.want.size()));
      // Nothing beyond the limit and the old text (or one byte with over).
      const std::size_t reach = std::max(c.n + (c.over ? 1 : 0), c.dst.size() + 1);
      // The copy may touch bytes up to the limit, and mending may touch the old text. With n 2,
      // over set and an empty old text, for example, the guard starts at offset 3.
      for (std::size_t i = reach; i < sizeof buf; ++i) EXPECT_EQ('#', buf[i]) << i;
    }
  }
}

TEST_F(Dbcs, StrncpyFillByteIsTheCallers) {
  char buf[8] = {L, T, 'c', 0};
  ULONG outcome = 0;
  // Writing a over the lead byte orphans the trail at offset 1, and the caller's character
  // replaces it.
  ms_strncpy(buf, "ab", 1, "*", &outcome, FALSE);
  EXPECT_EQ(S({'a', '*', 'c'}), std::string(buf));
  EXPECT_EQ(20U, outcome);
}

TEST_F(Dbcs, StrncatLeavesOutAStraddlingCharacter) {
  char buf[16] = "xy";
  // The limit of 2 admits a and half of the pair. The half is dropped and the text simply ends one
  // byte shorter.
  EXPECT_EQ(S({'x', 'y', 'a'}), std::string(mc_strncat(buf, S({'a', L, T}).c_str(), 2)));
  BOOL filled = FALSE;
  char b2[16] = "xy";
  ms_strncat(b2, S({'a', L, T}).c_str(), 2, "*", &filled, FALSE);
  EXPECT_EQ(S({'x', 'y', 'a', '*'}), std::string(b2));
  EXPECT_TRUE(filled);
  char b3[16] = "xy";
  // Going over the limit keeps the pair whole, and the flag is still set: it tells that the limit
  // fell inside a character, however that was solved.
  ms_strncat(b3, S({'a', L, T}).c_str(), 2, nullptr, &filled, TRUE);
  EXPECT_EQ(S({'x', 'y', 'a', L, T}), std::string(b3));
  EXPECT_TRUE(filled);
  char b4[16] = "";
  ms_strncat(b4, "abc", 2, nullptr, &filled, FALSE);
  EXPECT_STREQ("ab", b4);
  // The limit falls between two characters here, so the flag left from the call before is reset.
  EXPECT_FALSE(filled);
}

TEST_F(Dbcs, MemcpyAndMemmoveBlankACutCharacter) {
  const char src[] = {'a', L, T, 'b'};
  char dst[4] = {'#', '#', '#', '#'};
  // The second byte would be a lead byte without its trail, so a blank is stored; the two bytes
  // behind the limit stay as they were.
  mc_memcpy(dst, src, 2);
  EXPECT_EQ("61 20 23 23", testutil::ToHex(dst, 4));
  BOOL filled = FALSE;
  ms_memcpy(dst, src, 3, "*", &filled);
  EXPECT_EQ("61 81 41 23", testutil::ToHex(dst, 4));
  EXPECT_FALSE(filled);
  ms_memcpy(dst, src, 2, "*", &filled);
  EXPECT_EQ('*', dst[1]);
  EXPECT_TRUE(filled);
  // Overlapping: the cut is judged on the source before it is overwritten.
  char over[] = {'a', L, T, 'b', 'c'};
  mc_memmove(over + 1, over, 2);
  EXPECT_EQ("61 61 20 62 63", testutil::ToHex(over, 5));
}

TEST_F(Dbcs, MemccpyStopsAfterTheCharacter) {
  const char src[] = {L, 'A', 'A', 'b'};
  char dst[4] = {};
  // The result points behind the copied match: the A at offset 2 matches, so it is offset 3.
  EXPECT_EQ(dst + 3, mc_memccpy(dst, src, 'A', 4));  // the trail A is not a match
  EXPECT_EQ(dst + 2, mc_memccpy(dst, src, 0x8141, 4));
  std::memset(dst, '#', 4);
  // One byte holds only half of the first character: it becomes a blank, and null says that
  // nothing matched.
  EXPECT_EQ(nullptr, mc_memccpy(dst, src, 'z', 1));
  EXPECT_EQ(' ', dst[0]);
  BOOL filled = FALSE;
  EXPECT_EQ(nullptr, ms_memccpy(dst, src, "z", 1, "*", &filled));
  EXPECT_EQ('*', dst[0]);
  EXPECT_TRUE(filled);
}

TEST_F(Dbcs, SettingCharacters) {
  char buf[5];
  // An odd length leaves one byte after two whole characters, and it is blanked.
  mc_memset(buf, 0x8141, 5);
  EXPECT_EQ("81 41 81 41 20", testutil::ToHex(buf, 5));
  const char two[] = {L, T, '\0'};
  // Only the first three bytes are set. The old trail byte at offset 3 stays, because this
  // function treats the target as plain memory and mends nothing behind the limit.
  ms_memset(buf, two, 3, "*");
  EXPECT_EQ("81 41 2A 41 20", testutil::ToHex(buf, 5));
  // The old character at 1..2 loses its lead byte: its trail is blanked.
  char text[] = {'a', L, T, 'b', '\0'};
  mc_strnset(text, 'x', 2);
  EXPECT_EQ("xx b", std::string(text));
  char text2[] = {'a', 'b', '\0'};
  mc_strnset(text2, 'x', 10);  // never past the end
  EXPECT_STREQ("xx", text2);
  BOOL filled = FALSE;
  char text3[] = {'a', 'b', 'c', '\0'};
  // Three bytes hold one pair and one byte more, which takes the fill character and sets the flag.
  ms_strset(text3, two, "*", &filled);
  EXPECT_EQ(S({L, T, '*'}), std::string(text3));
  EXPECT_TRUE(filled);
}

TEST_F(Dbcs, StrrevKeepsTwoByteCharacters) {
  char text[] = {'a', L, T, 'b', '\0'};
  EXPECT_EQ(S({'b', L, T, 'a'}), std::string(mc_strrev(text)));
}

// ---- Tokeniser -------------------------------------------------------------------

TEST_F(Dbcs, StrtokWithTwoByteDelimiters) {
  std::string text = S({'a', L, ',', 'b', ',', ',', 'c', L, T, 'd'});
  const std::string delims = S({',', L, T});
  std::vector<std::string> tokens;
  // Only the first call passes the text; null continues from the position that was kept.
  for (char* t = mc_strtok(text.data(), delims.c_str()); t != nullptr;
       t = mc_strtok(nullptr, delims.c_str())) {
    tokens.emplace_back(t);
  }
  // The comma after L is its trail byte, not a delimiter.
  EXPECT_EQ((std::vector<std::string>{S({'a', L, ','}) + "b", "c", "d"}), tokens);
  EXPECT_EQ(nullptr, mc_strtok(nullptr, delims.c_str()));
}

TEST_F(Dbcs, StrtokPositionsArePerThread) {
  char a[] = "1 2";
  // Starts a scan that must survive a complete one in another thread. Joining that thread first
  // fixes the order, so the last check always runs after it.
  ASSERT_STREQ("1", mc_strtok(a, " "));
  std::thread([] {
    char b[] = "x y";
    EXPECT_STREQ("x", mc_strtok(b, " "));
    EXPECT_STREQ("y", mc_strtok(nullptr, " "));
  }).join();
  EXPECT_STREQ("2", mc_strtok(nullptr, " "));
}

TEST_F(Dbcs, StrtokEntriesEndWithTheirThreads) {
  char a[] = "x";
  (void)mc_strtok(a, " ");
  // This thread has already used the tokeniser, so its own entry is in both counts.
  const ULONG before = DbcsQueryTokenEntries();
  // Eighty threads in all tokenise and leave one token unread; entries that stayed behind would
  // make the final count grow.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] {
        char b[] = "p q";
        (void)mc_strtok(b, " ");
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(before, DbcsQueryTokenEntries());
}

TEST_F(Dbcs, StrtokWithAFailingLockReturnsNullAndLogs) {
  testutil::LogCapture log;
  DbcsTestFailLock(TRUE);
  // Starts as a pointer that is not null and is never followed, so that null afterwards can only
  // come from mc_strtok.
  char* token = reinterpret_cast<char*>(1);
  std::thread([&] {
    char b[] = "p q";
    token = mc_strtok(b, " ");
  }).join();
  // The failure is switched off before the checks, so that it does not reach later tests.
  DbcsTestFailLock(FALSE);
  EXPECT_EQ(nullptr, token);
  EXPECT_TRUE(log.Contains(5, "unexpected multithread lock error"));
}

// ---- Without lead bytes ------------------------------------------------------------

TEST(DbcsSingleByte, BehavesAsTheStandardFunctions) {
  const ULONG saved = DbcsQueryCodePage();
  ASSERT_FALSE(DbcsSetCodePage(850));
  // In 850 the byte 0x81 is an ordinary character, so the A behind it has to be found at offset 1.
  const char* text = "\x81\x41zz,\x81y";
  EXPECT_EQ(std::strchr(text, 'A'), mc_strchr(text, 'A'));
  EXPECT_EQ(std::strrchr(text, '\x81'), mc_strrchr(text, 0x81));
  EXPECT_EQ(std::strstr(text, "\x41z"), mc_strstr(text, "\x41z"));
  EXPECT_EQ(std::strcspn(text, ","), mc_strcspn(text, ","));
  EXPECT_EQ(std::strlen(text), mc_strlen(text));
  char a[16];
  char b[16];
  std::memset(a, '#', sizeof a);
  std::memset(b, '#', sizeof b);
  std::strncpy(a, text, 12);
  // An empty string gives mc_strncpy an old text with an end; the # bytes alone have no
  // terminator.
  b[0] = '\0';
  mc_strncpy(b, text, 12);
  // The text has 7 bytes, so both copies pad with zeros up to 12. Comparing all 16 also shows that
  // the last four were left alone.
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  (void)DbcsSetCodePage(saved);
}

}  // namespace
