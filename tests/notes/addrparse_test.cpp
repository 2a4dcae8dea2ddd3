// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/addrparse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qlbase/notes/qladdr.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

namespace {

struct Parsed {
  std::string name, user, node;
};

std::string Or(const char* s) { return s != nullptr ? s : "(null)"; }

// The last address a text gives, with no note to file it in.
Parsed Last(const char* text) {
  ObjPtr<QLADDR> a(AddressParseRFC822(nullptr, 1, text));
  EXPECT_TRUE(a) << text;
  if (!a) return {};
  return {Or(a->AddressQueryName()), Or(a->AddressQueryUserID()), Or(a->AddressQueryNode())};
}

}  // namespace

TEST(AddrParse, OneAddressOfEachForm) {
  struct Case {
    const char* text;
    Parsed expected;
  } cases[] = {
      {"  Joe  Bloggs   <joe@example.com>", {"Joe  Bloggs", "joe", "example.com"}},
      {"\"Last, First\" <lf@host>", {"Last, First", "lf", "host"}},
      {"joe@host (Joe Bloggs)", {"(null)", "joe", "host"}},
      {"joe @ host ", {"(null)", "joe", "host"}},
      {"< joe @ host >", {"(null)", "joe", "host"}},
      {"Joe<joe@host>", {"Joe", "joe", "host"}},
      // Backslashes are deleted from names, not taken as quoted pairs.
      {"\"a\\\\b\" <u@h>", {"ab", "u", "h"}},
      // An unknown word is both name and user id.
      {"postmaster", {"postmaster", "postmaster", "(null)"}},
      {"Fred Smith", {"Fred Smith", "Fred Smith", "(null)"}},
      {"joe@host(a (nested) comment)", {"(null)", "joe", "host"}},
      {"\"(not a comment)\" <u@h>", {"(not a comment)", "u", "h"}},
      // Characters outside the name set do not start a name.
      {".joe@host", {"(null)", "joe", "host"}},
  };
  for (const Case& c : cases) {
    const Parsed p = Last(c.text);
    EXPECT_EQ(c.expected.name, p.name) << c.text;
    EXPECT_EQ(c.expected.user, p.user) << c.text;
    EXPECT_EQ(c.expected.node, p.node) << c.text;
  }
}

TEST(AddrParse, RepairsAreLoggedOnce) {
  struct Case {
    const char* text;
    Parsed expected;
    const char* line;
  } cases[] = {
      {"joe at example.com",
       {"(null)", "joe", "example.com"},
       "AddressParseRFC822: Bad e-Mail Address, contains ' at ' instead of '@': 'joe at "
       "example.com'"},
      {"Joe <joe AT example.com>", {"Joe", "joe", "example.com"}, "contains ' at ' instead"},
      {"joe@relay@example.com",
       {"(null)", "joe@relay", "example.com"},
       "AddressParseRFC822: Bad e-Mail Address, more than one @ sign 'joe@relay@example.com'"},
      {"joe at relay@example.com", {"(null)", "joe@relay", "example.com"}, "more than one @"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Parsed p = Last(c.text);
    EXPECT_EQ(c.expected.name, p.name) << c.text;
    EXPECT_EQ(c.expected.user, p.user) << c.text;
    EXPECT_EQ(c.expected.node, p.node) << c.text;
    EXPECT_TRUE(log.Contains(4, c.line)) << c.text << "\n" << log.Last();
  }
}

TEST(AddrParse, FallbackKeepsTheWholeText) {
  struct Case {
    const char* text;
    const char* line;  // severity 5, or NULL for none
  } cases[] = {
      {"joe@host (unclosed", "AddressParseRFC822: invalid address: bad comment"},
      {"\"unclosed <joe@host>", "AddressParseRFC822: invalid address: bad comment"},
      {"joe@host) x", "AddressParseRFC822: invalid address: bad comment"},
      {"", nullptr},
      {"   ", nullptr},
      {",", "AddressParseRFC822: invalid address no name or user id found"},
      {"(only a comment)", nullptr},
      // A group label drops the name and the one after it is not collected.
      {"group: member", nullptr},
      // A backslash does not hide the quote after it.
      {"\"J\\\"B\" <jb@h>", "AddressParseRFC822: invalid address: bad comment"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ObjPtr<QLADDR> a(AddressParseRFC822(nullptr, 1, c.text));
    ASSERT_TRUE(a) << c.text;
    EXPECT_STREQ(c.text, a->AddressQueryUserID());
    EXPECT_EQ(nullptr, a->AddressQueryName()) << c.text;
    EXPECT_EQ(nullptr, a->AddressQueryNode()) << c.text;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(5, c.line)) << c.text;
    }
  }
  LogCapture log;
  ObjPtr<QLADDR> a(AddressParseRFC822(nullptr, 1, nullptr));
  ASSERT_TRUE(a);
  EXPECT_EQ(nullptr, a->AddressQueryUserID());
  EXPECT_TRUE(log.Contains(5, "AddressParseRFC822: no address or no note specified"));
}

// Every shape of text that makes a naive scan go back over what it has seen
// parses in time linear in its length.
TEST(AddrParse, MegabyteTextsParseInLinearTime) {
  constexpr std::size_t kSize = 1 << 20;
  const std::string texts[] = {
      std::string(kSize, '('),
      std::string(kSize, '"'),
      std::string(kSize, ','),
      std::string(kSize, '@'),
      "a" + std::string(kSize, '@'),
      std::string(kSize / 2, 'x') + std::string(kSize / 2, '@'),
      [] {
        std::string s = "u";
        while (s.size() < kSize) s += " at h";
        return s;
      }(),
      [] {
        std::string s;
        while (s.size() < kSize) s += "a <b@c>,";
        return s;
      }(),
      std::string(kSize, ' '),
      "<" + std::string(kSize, ' ') + "x@" + std::string(kSize, ' ') + ">",
  };
  LogCapture log(6);
  for (const std::string& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    ObjPtr<QLADDR> a(AddressParseRFC822(nullptr, 1, text.c_str()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(a);
    EXPECT_LT(seconds, 2.0) << text.substr(0, 16);
  }
}
