// QLBASE - base library of the Quillon mail system.
//
// Addresses tied to nicknames of a nickname database: lazy fields, lookups
// by nickname and by address, distribution lists, clean-up of lists, and
// the parser's nickname words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/nick/ntk.h"
#include "qlbase/notes/addrlist.h"
#include "qlbase/notes/addrparse.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

namespace {

using Tags = std::vector<std::pair<const char*, std::string>>;

// Each test gets a fresh fixture, and so a nickname database of its own: it may destroy nicknames
// or the whole database without touching another test. The addresses are never handed db_; a
// lookup finds the live database by itself.
class AddrNick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_);
    Add({{"NICK", "jb"},
         {"NAME", "Joe Bloggs"},
         {"USERID", "joe"},
         {"NODE", "example.com"},
         {"TYPE", "3"}});
    Add({{"NICK", "team"}, {"NAME", "The team"}, {"LIST", "jb   ann@host  \tbob"}});
    // "loop" names itself directly, while "a1" and "a2" name each other and "a2" also itself. The
    // expansion tests need these cycles to show that the walk ends.
    Add({{"NICK", "loop"}, {"LIST", "loop team"}});
    Add({{"NICK", "a1"}, {"LIST", "a2"}});
    Add({{"NICK", "a2"}, {"LIST", "a1 x@y"}, {"LIST", "a2 z@w"}});
    // This nickname carries both kinds of list tag. The word "never" must not turn up in any
    // expansion, since X-LIST decides what the nickname is.
    Add({{"NICK", "ext"}, {"X-LIST", "jb carl@z"}, {"LIST", "never"}});
  }

  // Builds zeroed records, one for each pair, in the order given; NICK goes first because the
  // first tag holds the nickname's text. strcpy checks no bounds, so names and values here must be
  // shorter than their fields.
  HNICK Add(const Tags& tags) {
    std::vector<NTKTAG> records(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      std::strcpy(records[i].szName, tags[i].first);
      std::strcpy(records[i].szValue, tags[i].second.c_str());
    }
    HNICK nick = 0;
    EXPECT_RC(0, NtkCreateNick(db_->NickDBQueryHNF(), records.data(),
                               static_cast<ULONG>(records.size()), &nick));
    return nick;
  }

  // The address holds just the nickname text until the test calls AddressFindFromNickName, which
  // ties it to a stored nickname. The caller owns the result.
  static ObjPtr<QLADDR> Nick(const char* nick) {
    ObjPtr<QLADDR> a(QLADDR::ClassObject()->AddressCreate(nick, nullptr, nullptr, nullptr));
    return a;
  }

  // The string is allocated for the caller, so MemPtr frees it. Building it also reads the fields
  // of a tied address, which matters where a test looks at fields not yet filled.
  static std::string Readable(QLADDR* a) {
    MemPtr<char> text(a->AddressGetUserReadableString());
    return text ? text.get() : "<NULL>";
  }

  static std::vector<std::string> ReadableAll(LIST* list) {
    std::vector<std::string> out;
    for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = i->_get_pliNext()) {
      out.push_back(Readable(static_cast<QLADDR*>(i)));
    }
    return out;
  }

  ObjPtr<NICKDB> db_{ObjNew<NICKDB>()};
};

}  // namespace

TEST_F(AddrNick, NicknameFillsTheFieldsOnceAndAVanishedOneLeavesThemEmpty) {
  ObjPtr<QLADDR> a = Nick("jb");
  ASSERT_TRUE(a->AddressFindFromNickName());
  EXPECT_EQ(db_.get(), a->AddressQueryNickDB());
  EXPECT_EQ(3, a->AddressQueryType());
  EXPECT_EQ(ADDR_SINGLE, a->AddressQueryListType());
  EXPECT_EQ("\"Joe Bloggs\" <joe@example.com>", Readable(a.get()));
  // Filled fields stay: the store is not asked again.
  const HNICK nick = a->AddressQueryNickHandle();
  // Only the user id of this address is read before its nickname is destroyed. That value was kept
  // and still reads "joe"; the node, first asked for afterwards, is null.
  ObjPtr<QLADDR> b = Nick("jb");
  ASSERT_TRUE(b->AddressFindFromNickName());
  EXPECT_STREQ("joe", b->AddressQueryUserID());
  EXPECT_RC(0, NtkDestroyNick(nick));
  EXPECT_STREQ("joe", b->AddressQueryUserID());
  EXPECT_EQ(nullptr, b->AddressQueryNode());
  EXPECT_EQ(ADDR_SINGLE, b->AddressQueryListType());
  // An unknown nickname is cleared, so the text can serve as an address.
  ObjPtr<QLADDR> c = Nick("nobody");
  EXPECT_FALSE(c->AddressFindFromNickName());
  EXPECT_EQ(nullptr, c->AddressQueryNickName());
  // A database that is gone is not followed.
  ObjPtr<QLADDR> d = Nick("team");
  ASSERT_TRUE(d->AddressFindFromNickName());
  // The address is tied but none of its fields has been read, so nothing is kept from the
  // database. Even the list type falls back to single, although "team" is a distribution list.
  db_.reset();
  EXPECT_EQ(nullptr, d->AddressQueryName());
  EXPECT_EQ(ADDR_SINGLE, d->AddressQueryListType());
}

TEST_F(AddrNick, FindFromAddressTiesToTheNicknameWithThatUserAndNode) {
  ObjPtr<QLADDR> a(QLADDR::ClassObject()->AddressCreate(nullptr, nullptr, "joe", "example.com"));
  ASSERT_TRUE(a->AddressFindFromAddress());
  EXPECT_STREQ("jb", a->AddressQueryNickName());
  EXPECT_STREQ("Joe Bloggs", a->AddressQueryName());
  // The user id alone matches "jb", but the node does not; both must match for a tie.
  ObjPtr<QLADDR> other(QLADDR::ClassObject()->AddressCreate(nullptr, nullptr, "joe", "else"));
  EXPECT_FALSE(other->AddressFindFromAddress());
  // Values no tag can hold find nothing and overflow nothing.
  const std::string longText(300, 'u');
  ObjPtr<QLADDR> big(
      QLADDR::ClassObject()->AddressCreate(nullptr, nullptr, longText.c_str(), longText.c_str()));
  EXPECT_FALSE(big->AddressFindFromAddress());
}

TEST_F(AddrNick, DistributionListExpandsIntoItsMembers) {
  ObjPtr<QLADDR> team = Nick("team");
  ASSERT_TRUE(team->AddressFindFromNickName());
  EXPECT_EQ(ADDR_DISTLIST, team->AddressQueryListType());
  // A list reads as its name alone.
  EXPECT_EQ("The team", Readable(team.get()));
  ObjPtr<LIST> target(ObjNew<LIST>());
  EXPECT_RC(0, team->AddressExpandDistList(target.get(), FALSE));
  // Blanks and tabs in any number separate the members, and their order is kept. "jb" is a
  // nickname and reads as its full address, "ann@host" is split at the "@", and "bob" is neither,
  // so it stays a user id without node.
  EXPECT_EQ((std::vector<std::string>{"\"Joe Bloggs\" <joe@example.com>", "ann@host", "bob"}),
            ReadableAll(target.get()));
  auto* bob = static_cast<QLADDR*>(target->ListQueryLastItem());
  EXPECT_EQ(nullptr, bob->AddressQueryNode());
  // A missing target gives 1 here, whereas AddressExpandList answers 2 for the same mistake.
  EXPECT_RC(1, team->AddressExpandDistList(nullptr, FALSE));
}

// A list met again inside its own expansion is skipped, and the words after it are still taken.
// For "a1": "a2" is opened, its "a1" is skipped and "x@y" added; then its second LIST tag skips
// "a2" and adds "z@w".
TEST_F(AddrNick, ListsThatHoldThemselvesExpandOnce) {
  struct Case {
    const char* nick;
    std::vector<std::string> expected;
  } cases[] = {
      {"loop", {"\"Joe Bloggs\" <joe@example.com>", "ann@host", "bob"}},
      // Through another list, and each of its LIST tags in turn.
      {"a1", {"x@y", "z@w"}},
      {"a2", {"x@y", "z@w"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ObjPtr<QLADDR> list = Nick(c.nick);
    ASSERT_TRUE(list->AddressFindFromNickName());
    ObjPtr<LIST> target(ObjNew<LIST>());
    EXPECT_RC(0, list->AddressExpandDistList(target.get(), FALSE));
    EXPECT_EQ(c.expected, ReadableAll(target.get())) << c.nick;
    EXPECT_FALSE(log.Contains(5, "")) << c.nick;
  }
}

TEST_F(AddrNick, NestingDeeperThanTheLimitIsLeftOut) {
  // l0 holds l1, ..., each list one more; the last holds an address.
  const int depth = static_cast<int>(ADDR_EXPAND_DEPTH_MAX) + 4;
  for (int i = 0; i < depth; ++i) {
    Add({{"NICK", "l" + std::to_string(i)},
         {"LIST", "l" + std::to_string(i + 1) + " m@" + std::to_string(i)}});
  }
  ObjPtr<QLADDR> top = Nick("l0");
  ASSERT_TRUE(top->AddressFindFromNickName());
  ObjPtr<LIST> target(ObjNew<LIST>());
  LogCapture log;
  EXPECT_RC(0, top->AddressExpandDistList(target.get(), FALSE));
  // With a limit of 16, the lists l0 to l15 are opened and each gives its own address, m@0 to
  // m@15, which makes 16 items. l16 is refused, but the lists above it still deliver the rest of
  // their members, and the call returns 0.
  EXPECT_EQ(ADDR_EXPAND_DEPTH_MAX, target->ListQueryItemCount());
  EXPECT_TRUE(log.Contains(4, "AddressExpandDistList: distribution list 'l16' nested deeper"))
      << log.Last();
}

TEST_F(AddrNick, ExtendedListsExpandOnlyWhenAskedFor) {
  ObjPtr<QLADDR> ext = Nick("ext");
  ASSERT_TRUE(ext->AddressFindFromNickName());
  EXPECT_EQ(ADDR_EXTLIST, ext->AddressQueryListType());
  ObjPtr<LIST> one(ObjNew<LIST>());
  // Without the flag the extended list is passed on as one entry tied to the same nickname, so a
  // caller can still expand it later.
  EXPECT_RC(0, ext->AddressExpandDistList(one.get(), FALSE));
  ASSERT_EQ(1U, one->ListQueryItemCount());
  EXPECT_EQ(ext->AddressQueryNickHandle(),
            static_cast<QLADDR*>(one->ListQueryFirstItem())->AddressQueryNickHandle());
  ObjPtr<LIST> all(ObjNew<LIST>());
  // With the flag the members come from X-LIST: "jb" is resolved through its nickname and "carl@z"
  // is taken as an address. The LIST tag is left out.
  EXPECT_RC(0, ext->AddressExpandDistList(all.get(), TRUE));
  EXPECT_EQ((std::vector<std::string>{"\"Joe Bloggs\" <joe@example.com>", "carl@z"}),
            ReadableAll(all.get()));
}

TEST_F(AddrNick, AddressListsExpandAndCleanTheirLists) {
  ObjPtr<ADDRLIST> list(ObjNew<ADDRLIST>());
  for (const char* nick : {"team", "jb", "team", "ext"}) {
    QLADDR* a = QLADDR::ClassObject()->AddressCreate(nick, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a->AddressFindFromNickName());
    ASSERT_RC(0, list->ListAppendItem(a));
  }
  ObjPtr<LIST> target(ObjNew<LIST>());
  EXPECT_RC(0, list->AddressExpandList(target.get(), FALSE));
  // team, jb, team again, and the extended list as one entry.
  EXPECT_EQ(8U, target->ListQueryItemCount());
  // Expansion left the source list with its four items. The second "team" goes as a duplicate,
  // leaving three; the next call removes "team" and "ext" as lists, leaving "jb".
  EXPECT_RC(0, list->AddressCleanList(ADDRCLEAN_DUPLICATES));
  EXPECT_EQ(3U, list->ListQueryItemCount());
  EXPECT_RC(0, list->AddressCleanList(ADDRCLEAN_LISTS));
  ASSERT_EQ(1U, list->ListQueryItemCount());
  EXPECT_STREQ("jb", static_cast<QLADDR*>(list->ListQueryFirstItem())->AddressQueryNickName());
}

TEST_F(AddrNick, ParserTiesKnownNicknameWords) {
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  // The note owns both addresses; the returned pointer is the last one filed, "stranger", and must
  // not be released here.
  QLADDR* a = AddressParseRFC822(note.get(), 2, "jb, stranger");
  ASSERT_EQ(2U, note->NpHeaderListQueryItemCount(2));
  auto* first = static_cast<QLADDR*>(note->NpHeaderListQueryFirstItem(2));
  EXPECT_NE(0U, first->AddressQueryNickHandle());
  // No name or user id of its own: the dump shows the fields as stored.
  const std::string dump = testutil::DumpOf(first);
  EXPECT_NE(std::string::npos, dump.find("Name:     (null)\n")) << dump;
  EXPECT_NE(std::string::npos, dump.find("UserID:   (null)\n")) << dump;
  EXPECT_EQ("\"Joe Bloggs\" <joe@example.com>", Readable(first));
  // No nickname matches this word, so it serves as both name and user id and the address stays
  // untied.
  EXPECT_STREQ("stranger", a->AddressQueryName());
  EXPECT_STREQ("stranger", a->AddressQueryUserID());
  EXPECT_EQ(0U, a->AddressQueryNickHandle());
}
