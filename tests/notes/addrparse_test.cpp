// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/addrparse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qlbase/mail/index.h"
#include "qlbase/notes/note.h"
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

// Every address filed in the note: "list: name | user | node".
std::vector<std::string> Filed(NOTE* note) {
  std::vector<std::string> out;
  for (ULONG list = 1; list <= NOTE_ADDRESS_LISTS; ++list) {
    for (LISTITEM* i = note->NpHeaderListQueryFirstItem(list); i != nullptr;
         i = note->NpHeaderListQueryNextItem(list, i)) {
      auto* a = static_cast<QLADDR*>(i);
      out.push_back(std::to_string(list) + ": " + Or(a->AddressQueryName()) + " | " +
                    Or(a->AddressQueryUserID()) + " | " + Or(a->AddressQueryNode()));
    }
  }
  return out;
}

std::vector<std::string> ParseInto(ULONG list, const char* text) {
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  QLADDR* last = AddressParseRFC822(note.get(), list, text);
  std::vector<std::string> filed = Filed(note.get());
  // The result is the last address filed, still the note's.
  LISTITEM* found = nullptr;
  for (ULONG l = 1; l <= NOTE_ADDRESS_LISTS; ++l) {
    if (note->NpHeaderListQueryLastItem(l) == last) found = last;
  }
  EXPECT_TRUE(last != nullptr && found == last) << text;
  return filed;
}

}  // namespace

TEST(AddrParse, HeadersFileEachAddressInItsList) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"Joe Bloggs <joe at example.com>, \"Last, First\" <lf@host> (comment)",
       V{"1: Joe Bloggs | joe | example.com", "1: Last, First | lf | host"}},
      {"a@b, c@d ,e", V{"1: (null) | a | b", "1: (null) | c | d", "1: e | e | (null)"}},
      // Prefixes send what follows to lists 2, 3 and 4, whatever list was asked for.
      {"To: ann@x, Cc: bob@y, Bcc: cy@z",
       V{"2: (null) | ann | x", "3: (null) | bob | y", "4: (null) | cy | z"}},
      {"To:ann@x", V{"2: (null) | ann | x"}},
      {"x@y, cc:ann@x", V{"1: (null) | x | y", "3: (null) | ann | x"}},
      // A prefix is seen inside a word too, and its letters stay in the word.
      {"Abcc:x@y", V{"4: (null) | Abcc:x | y"}},
      // A word after a quoted name starts a name of its own, which the address takes.
      {"\"Joe\" x@y", V{"1: (null) | x | y"}},
      // A prefix is seen inside a quoted name too.
      {"\"to: me\" <u@h>", V{"2: to: me | u | h"}},
      {"a@b,,c@d", V{"1: (null) | a | b", "1: (null) | c | d"}},
      // After a group label nothing is collected: the whole text is kept.
      {"group: a@b, c@d;", V{"1: (null) | group: a@b, c@d; | (null)"}},
      {"<a@b> Fred", V{"1: Fred | a | b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ParseInto(1, c.text)) << c.text;
  }
  LogCapture log;
  EXPECT_EQ((V{"5: (null) | a | b", "5: (null) | c | d"}), ParseInto(5, "a@b,,c@d"));
  int empty = 0;
  for (const auto& line : log.lines()) {
    empty +=
        line.severity == 5 && LogCapture::Message(line.text) ==
                                  "AddressParseRFC822: invalid address no name or user id found";
  }
  EXPECT_EQ(1, empty);
}

// The scan passes over runs of ordinary characters at once; what ends a run
// is only what the character-by-character reading would act on: a separator
// outside quotes (none inside), a prefix whose colon lies at the text's end,
// " at " close to the end, a prefix letter that begins no prefix.
TEST(AddrParse, PrefixesRepairsAndQuotesAtTheEdgesOfARun) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V expected;
  } cases[] = {
      {"\"x@y <z>, w:\" <u@h>", V{"1: x@y <z>, w: | u | h"}},
      {"Bob Cc <b@h>, ato <c@d>, Tom at home <t@x>",
       V{"1: Bob Cc | b | h", "1: ato | c | d", "1: Tom@home | t | x"}},
      {"u@h, xto:", V{"1: (null) | u | h", "2: xto: | xto: | (null)"}},
      {"u@h, Bcc:", V{"1: (null) | u | h"}},
      {"u@h,bcc", V{"1: (null) | u | h", "1: bcc | bcc | (null)"}},
      {"t@x.to, c@y.cc, b@z.bcc:",
       V{"1: (null) | t | x.to", "1: (null) | c | y.cc", "4: (null) | b | z.bcc:"}},
      {"  \"q\"  Tcc:u@h  ", V{"3: (null) | Tcc:u | h"}},
      {"a at", V{"1: a at | a at | (null)"}},
      {"a  at  b", V{"1: (null) | a | b"}},
      {"\"a(b)\"(c)<d@e>", V{"1: a(b) | d | e"}},
      {"x\t<y@z>\t,\tq@r", V{"1: x | y | z", "1: (null) | q | r"}},
  };
  LogCapture quiet;
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ParseInto(1, c.text)) << c.text;
  }
}

// The same at every place of a long run, where the scan passes over many
// characters at once. (A prefix that opens the text is no part of a word.)
TEST(AddrParse, SeparatorsRepairsAndPrefixesAtEveryPlaceInALongRun) {
  using V = std::vector<std::string>;
  LogCapture quiet;
  for (std::size_t k = 0; k <= 40; ++k) {
    const std::string run(k, 'o');
    EXPECT_EQ((V{"1: (null) | J" + run + " | example.com"}),
              ParseInto(1, ("J" + run + " at example.com").c_str()))
        << k;
    EXPECT_EQ((V{"1: " + run + ", x@y <z> | u | h" + run}),
              ParseInto(1, ("\"" + run + ", x@y <z>\" <u@h" + run + ">").c_str()))
        << k;
    EXPECT_EQ((V{"2: (null) | c | d", "3: (null) | w" + run + "cc:a | b" + run}),
              ParseInto(1, ("w" + run + "cc:a@b" + run + ", To:c@d").c_str()))
        << k;
    EXPECT_EQ((V{"4: (null) | " + (k == 0 ? "a" : run + "Bcc:a") + " | b"}),
              ParseInto(1, (run + "Bcc:a@b").c_str()))
        << k;
    EXPECT_EQ((V{"1: Ann" + run + " | a" + run + " | b"}),
              ParseInto(1, ("Ann" + run + " (note " + run + ") <a" + run + "@b>").c_str()))
        << k;
  }
}

TEST(AddrParse, FallbackIsFiledWithTheCallersList) {
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  QLADDR* a = AddressParseRFC822(note.get(), 6, "(open");
  EXPECT_EQ(std::vector<std::string>{"6: (null) | (open | (null)"}, Filed(note.get()));
  EXPECT_EQ(note->NpHeaderListQueryFirstItem(6), a);
  // A list the note does not have files nothing and returns nothing.
  LogCapture log;
  EXPECT_EQ(nullptr, AddressParseRFC822(note.get(), 9, "a@b"));
  EXPECT_EQ(nullptr, AddressParseRFC822(note.get(), 9, "(open"));
  EXPECT_EQ(1u, Filed(note.get()).size());
}

// The index entry takes the correspondent from the first address: the
// recipient (pointer 1) of a note, the sender (pointer 0) of a message
// whose flags say it was received.
TEST(AddrParse, IndexEntryTakesTheCorrespondentApart) {
  ObjPtr<INDEX> entry(ObjNew<INDEX>());
  ASSERT_RC(0, entry->IndexSetType(1));
  auto str = [](const char* s) { return std::string(s != nullptr ? s : "(null)"); };
  EXPECT_RC(0, entry->IndexSetPtr(1, "\"Ann Other\" <ann@example.org>, bob@x"));
  EXPECT_EQ("Ann Other", str(entry->IndexQueryPtr(5)));
  // The entry keeps the node up to its first dot.
  EXPECT_EQ("example", str(entry->IndexQueryPtr(6)));
  // Pointer 0 is not the correspondent while the flags are 0.
  EXPECT_RC(0, entry->IndexSetPtr(0, "carl@y"));
  EXPECT_EQ("Ann Other", str(entry->IndexQueryPtr(5)));
  EXPECT_RC(0, entry->IndexSetNoteFlags(0x10));
  EXPECT_RC(0, entry->IndexSetPtr(0, "carl@y"));
  EXPECT_EQ("carl", str(entry->IndexQueryPtr(5)));
  EXPECT_EQ("y", str(entry->IndexQueryPtr(6)));
  // Without a node the old node stays.
  EXPECT_RC(0, entry->IndexSetPtr(0, "dora"));
  EXPECT_EQ("dora", str(entry->IndexQueryPtr(5)));
  EXPECT_EQ("y", str(entry->IndexQueryPtr(6)));
  // Through the note: the first address appended to list 2 names the entry's
  // correspondent.
  QLOBJ* child = ObjNew<NOTE>();
  ObjPtr<INDEX> noteEntry(ObjNew<INDEX>());
  ASSERT_RC(0, noteEntry->IndexSetType(1));
  ASSERT_RC(0, noteEntry->ObjAppendChild(1, &child));
  (void)AddressParseRFC822(static_cast<NOTE*>(child), 2, "Joe Bloggs <joe@example.com>");
  EXPECT_EQ("\"Joe Bloggs\" <joe@example.com>", str(noteEntry->IndexQueryPtr(1)));
  EXPECT_EQ("Joe Bloggs", str(noteEntry->IndexQueryPtr(5)));
  EXPECT_EQ("example", str(noteEntry->IndexQueryPtr(6)));
}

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
      // " at" is a repair only as a word of its own.
      {"Fred atlas <fa@host>", {"Fred atlas", "fa", "host"}},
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
    int lines;  // severity-4 lines in all
  } cases[] = {
      {"joe at example.com",
       {"(null)", "joe", "example.com"},
       "AddressParseRFC822: Bad e-Mail Address, contains ' at ' instead of '@': 'joe at "
       "example.com'",
       1},
      {"Joe <joe AT example.com>", {"Joe", "joe", "example.com"}, "contains ' at ' instead", 1},
      {"joe@relay@example.com",
       {"(null)", "joe@relay", "example.com"},
       "AddressParseRFC822: Bad e-Mail Address, more than one @ sign 'joe@relay@example.com'",
       1},
      {"joe at relay@example.com", {"(null)", "joe@relay", "example.com"}, "more than one @", 2},
      // Blanks before the first "@" stay in the user id.
      {"a @b@c",
       {"(null)", "a @b", "c"},
       "AddressParseRFC822: Bad e-Mail Address, more than one @ sign 'a@b@c'",
       1},
      {"  x \t@y @z@w", {"(null)", "x \t@y @z", "w"}, "more than one @ sign 'x@y @z@w'", 2},
      // The node in the line runs on to the end of the text.
      {"Joe <a@b@c>",
       {"Joe", "a@b", "c"},
       "AddressParseRFC822: Bad e-Mail Address, more than one @ sign 'a@b@c>'",
       1},
      // No user id before the first "@": nothing is parsed and the text is kept.
      {"@b@c",
       {"(null)", "@b@c", "(null)"},
       "AddressParseRFC822: Bad e-Mail Address, more than one @ sign '(null)@b@c'",
       1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Parsed p = Last(c.text);
    EXPECT_EQ(c.expected.name, p.name) << c.text;
    EXPECT_EQ(c.expected.user, p.user) << c.text;
    EXPECT_EQ(c.expected.node, p.node) << c.text;
    EXPECT_TRUE(log.Contains(4, c.line)) << c.text << "\n" << log.Last();
    int lines = 0;
    for (const auto& line : log.lines()) lines += line.severity == 4;
    EXPECT_EQ(c.lines, lines) << c.text;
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
// parses in time linear in its length. A scan that went back would take
// hours on a megabyte; the bound leaves room for sanitizer builds and a
// loaded machine.
// The sanitizers slow the parse of each address down by two orders of
// magnitude (ThreadSanitizer most), and their builds check the same paths for
// memory faults on an eighth of the text.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLongText = 1 << 17;
#else
constexpr std::size_t kLongText = 1 << 20;
#endif

TEST(AddrParse, MegabyteTextsParseInLinearTime) {
  constexpr std::size_t kSize = kLongText;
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
    EXPECT_LT(seconds, 30.0) << text.substr(0, 16);
  }
}
