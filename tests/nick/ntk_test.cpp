// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/ntk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntkrecords.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

using testutil::Key;
using testutil::Tag;

// A store that goes away with the test.
class Store {
 public:
  // A constructor can't return early the way an ASSERT macro does, so a failed create is only
  // recorded and the test runs on with whatever hnf_ then holds.
  Store() { EXPECT_RC(0, NtkCreateNames(&hnf_, 1)); }
  // Every test that holds a Store gets a consistency check for free: the store is checked in its
  // final state, just before it is destroyed. A handle of 0 marks a store already destroyed by
  // hand, which must be neither checked nor destroyed again.
  ~Store() {
    if (hnf_ == 0) return;
    EXPECT_RC(0, NtkCheckNames(hnf_));
    EXPECT_RC(0, NtkDestroyNames(hnf_));
  }
  // The object owns the store behind the handle. A copy would destroy the same store a second
  // time.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  HNF hnf() const { return hnf_; }
  // Destroys the store now; the destructor then leaves it alone.
  void Destroy() {
    EXPECT_RC(0, NtkDestroyNames(hnf_));
    // Without this the destructor would pass a dead handle to NtkCheckNames and NtkDestroyNames,
    // and the test would fail on its way out.
    hnf_ = 0;
  }

  // The first record must be the one that carries the nickname, since the store indexes that tag's
  // value. Failures are recorded but do not stop the caller, so a test that goes on to use the
  // handle can report further errors that follow from the first.
  HNICK Add(const std::vector<NTKTAG>& tags) {
    HNICK nick = 0;
    EXPECT_RC(0, NtkCreateNick(hnf_, tags.data(), static_cast<ULONG>(tags.size()), &nick));
    EXPECT_NE(0U, nick);
    return nick;
  }
  // A nickname with its first tag and name, user id and node.
  HNICK Person(const std::string& nick, const std::string& user, const std::string& node) {
    // The NAME tag is derived from the nickname, so "joe" gets "joe Name". The nickname ends up
    // with four tags in this order, which the tests that compare the tag list and count rely on.
    return Add(
        {Tag("NICK", nick), Tag("NAME", nick + " Name"), Tag("USERID", user), Tag("NODE", node)});
  }

 private:
  HNF hnf_ = 0;
};

// A refused handle gives a marker text instead of a read from the uninitialised record, so a
// comparison fails with a readable message.
std::string ValueOf(HTAG tag) {
  NTKTAG record;
  if (NtkQueryTagInfo(tag, &record) != 0) return "<invalid>";
  return record.szValue;
}

// Every nickname's text in store order.
std::vector<std::string> Order(HNF hnf) {
  std::vector<std::string> texts;
  for (HNICK n = NtkGetFirstNick(hnf); n != 0; n = NtkGetNextNick(n)) {
    texts.push_back(ValueOf(NtkGetFirstTag(n)));
  }
  return texts;
}

// The tags of a nickname as "NAME=value" in order, walked both ways.
std::vector<std::string> TagsOf(HNICK nick) {
  // The two walks use different links, next and previous. Comparing them catches a tag that was
  // linked into or out of the chain in one direction only.
  std::vector<std::string> forward, backward;
  for (HTAG t = NtkGetFirstTag(nick); t != 0; t = NtkGetNextTag(t)) {
    NTKTAG r;
    EXPECT_RC(0, NtkQueryTagInfo(t, &r));
    // Each tag reached from a nickname must also lead back to that same nickname.
    EXPECT_EQ(nick, NtkGetNickFromTag(t));
    forward.push_back(std::string(r.szName) + "=" + r.szValue);
  }
  for (HTAG t = NtkGetLastTag(nick); t != 0; t = NtkGetPreviousTag(t)) {
    NTKTAG r;
    EXPECT_RC(0, NtkQueryTagInfo(t, &r));
    // Inserting at the front undoes the reversed walk: tags A, B, C are visited as C, B, A and the
    // vector still ends as A, B, C, ready to compare with the forward list.
    backward.insert(backward.begin(), std::string(r.szName) + "=" + r.szValue);
  }
  EXPECT_EQ(forward, backward);
  return forward;
}

using Texts = std::vector<std::string>;

TEST(NtkNick, KeepsItsTagsInOrderAndIsFoundByItsText) {
  Store s;
  const HNICK joe = s.Person("joe", "jsmith", "host.example");
  EXPECT_EQ(joe, NtkSearchNick(s.hnf(), "joe"));
  EXPECT_EQ(0U, NtkSearchNick(s.hnf(), "Joe"));     // byte for byte
  EXPECT_EQ(0U, NtkSearchNick(s.hnf(), "jsmith"));  // only the first tag names it
  EXPECT_EQ((Texts{"NICK=joe", "NAME=joe Name", "USERID=jsmith", "NODE=host.example"}),
            TagsOf(joe));

  HTAG added = 0;
  const NTKTAG list = Tag("LIST", "ann bob");
  ASSERT_RC(0, NtkCreateTag(joe, &added, &list));
  // A new tag goes to the end of the list, so the first tag, and with it the nickname, is not
  // disturbed.
  EXPECT_EQ(added, NtkGetLastTag(joe));

  USHORT count = 0;
  // With no buffer the call only reports how many tags there are: the four from Person plus the
  // LIST tag make 5.
  ASSERT_RC(0, NtkQueryNickInfo(joe, nullptr, &count));
  EXPECT_EQ(5, count);
  // Up to count records from the first: the lazy resolution of an address
  // reads the first tag alone.
  NTKTAG records[2];
  // The fill pattern makes every byte the call does not write recognisable, and it keeps the zero
  // checks below from passing by luck.
  std::memset(records, 0x55, sizeof records);
  // The count goes both ways: on entry it is the room in the buffer, on return the number of
  // records filled in. Here 1 of the 5 tags is asked for.
  count = 1;
  ASSERT_RC(0, NtkQueryNickInfo(joe, records, &count));
  EXPECT_EQ(1, count);
  EXPECT_STREQ("joe", records[0].szValue);
  // The second record still holds the fill pattern, so the call wrote nothing past the count it
  // was given.
  EXPECT_EQ(0x55, static_cast<unsigned char>(records[1].szName[0]));
  // The record comes back zero-padded, as it would be written to a file.
  EXPECT_EQ(0, records[0].szValue[255]);
  // "NICK" and its terminator use bytes 0 to 4. A plain string copy would leave 0x55 at index 32,
  // the place of the terminator after a name of full length.
  EXPECT_EQ(0, records[0].szName[32]);
}

TEST(NtkNick, StoreOrderIsCreationOrderAcrossDestruction) {
  Store s;
  s.Add({Tag("NICK", "a")});
  const HNICK b = s.Add({Tag("NICK", "b")});
  s.Add({Tag("NICK", "c")});
  // The nickname taken out sits in the middle, so its neighbours must be joined again. The next
  // one created must go to the end, not into the gap.
  ASSERT_RC(0, NtkDestroyNick(b));
  s.Add({Tag("NICK", "d")});
  EXPECT_EQ((Texts{"a", "c", "d"}), Order(s.hnf()));
  NTKNAMESINFO info;
  ASSERT_RC(0, NtkQueryNamesInfo(s.hnf(), &info));
  EXPECT_EQ(3, info.usNickCount);
  // Each nickname here has a single tag, so four created and one destroyed leave 3 in both counts.
  // The tags of a destroyed nickname must leave the total with it.
  EXPECT_EQ(3U, info.ulTagCount);

  // A nickname's text may be reused once it has gone.
  const HNICK b2 = s.Add({Tag("NICK", "b")});
  EXPECT_NE(b, b2);
  EXPECT_EQ(b2, NtkSearchNick(s.hnf(), "b"));
}

TEST(NtkNick, EmptyStoreAnswersZero) {
  Store s;
  EXPECT_EQ(0U, NtkGetFirstNick(s.hnf()));
  EXPECT_EQ(0U, NtkSearchNick(s.hnf(), ""));
  const NTKSEARCHKEY any = Key(NTK_MATCH_NAME, "NICK");
  EXPECT_EQ(0U, NtkSearchNickWithTags(s.hnf(), 0, &any, 1));
  NTKNAMESINFO info;
  ASSERT_RC(0, NtkQueryNamesInfo(s.hnf(), &info));
  EXPECT_EQ(0U, info.ulNickCount);
}

TEST(NtkNick, UserValueStaysWithTheNickname) {
  Store s;
  const HNICK a = s.Add({Tag("NICK", "a")});
  const HNICK b = s.Add({Tag("NICK", "b")});
  // Starts at a value other than 0, so the 0 expected below has to come from the call.
  ULONG value = 1;
  ASSERT_RC(0, NtkQueryNickUserLong(a, &value));
  EXPECT_EQ(0U, value);
  ASSERT_RC(0, NtkSetNickUserLong(a, 0xDEADBEEF));
  ASSERT_RC(0, NtkSetNickUserLong(b, 7));
  const NTKTAG renamed = Tag("NICK", "a2");
  HTAG first = NtkGetFirstTag(a);
  // Renaming changes the first tag's text in place. The nickname keeps its handle, and the user
  // value hangs on that handle, not on the text.
  ASSERT_RC(0, NtkChangeTag(&first, &renamed));
  ASSERT_RC(0, NtkQueryNickUserLong(a, &value));
  EXPECT_EQ(0xDEADBEEFU, value);

  std::vector<NTKNICKCOPY> copy;
  // The copy lists the nicknames in store order, each with its handle, user value and tags, and it
  // must show the new text "a2" together with the value set before the rename.
  ASSERT_RC(0, NtkCopyNames(s.hnf(), &copy));
  ASSERT_EQ(2U, copy.size());
  EXPECT_EQ(a, copy[0].hNick);
  EXPECT_EQ(0xDEADBEEFU, copy[0].ulUser);
  EXPECT_EQ("a2", copy[0].tags[0].strValue);
  EXPECT_EQ(7U, copy[1].ulUser);
}

// The two modes address lookups use: mode 3 for a tag by name, mode 1 for
// a nickname by user id and node.
TEST(NtkSearch, TagKeysByNameOrByNameAndValue) {
  Store s;
  const HNICK team = s.Add({Tag("NICK", "team"), Tag("LIST", "ann bob"), Tag("NAME", "The team"),
                            Tag("LIST", "carl"), Tag("X-LIST", "dora")});
  const NTKSEARCHKEY list = Key(NTK_MATCH_NAME, "LIST");
  const HTAG first = NtkSearchTag(team, 0, &list);
  EXPECT_EQ("ann bob", ValueOf(first));
  // The start tag itself is not examined: the search resumes behind it. A caller can therefore
  // visit every match by passing back the last hit until the answer is 0.
  const HTAG second = NtkSearchTag(team, first, &list);
  EXPECT_EQ("carl", ValueOf(second));
  EXPECT_EQ(0U, NtkSearchTag(team, second, &list));

  const NTKSEARCHKEY carl = Key(NTK_MATCH_VALUE, "LIST", "carl");
  // The first LIST tag, "ann bob", has the right name but the wrong value, so the search must pass
  // over it and go on to the second.
  EXPECT_EQ(second, NtkSearchTag(team, 0, &carl));
  // "car" is only the beginning of "carl", and values must match whole.
  const NTKSEARCHKEY nobody = Key(NTK_MATCH_VALUE, "LIST", "car");
  EXPECT_EQ(0U, NtkSearchTag(team, 0, &nobody));
  // Names match whole and by case: "LIS" and "list" are other tags.
  for (const char* name : {"LIS", "list", "X-LIS"}) {
    const NTKSEARCHKEY k = Key(NTK_MATCH_NAME, name);
    EXPECT_EQ(0U, NtkSearchTag(team, 0, &k)) << name;
  }
  // An unknown mode matches nothing rather than everything.
  for (USHORT mode : {0, 2, 4}) {
    // The key names a tag that exists with exactly this value, so a mode that fell through to
    // either comparison would find it and fail the test.
    const NTKSEARCHKEY k = Key(mode, "LIST", "carl");
    EXPECT_EQ(0U, NtkSearchTag(team, 0, &k)) << mode;
  }
}

TEST(NtkSearch, NicknameMatchingEveryKeyInStoreOrder) {
  Store s;
  // joe1 and joe3 share user id and node, while joe2 shares only the user id. One key therefore
  // matches three nicknames and both keys together match two.
  const HNICK joe1 = s.Person("joe1", "joe", "a.example");
  const HNICK joe2 = s.Person("joe2", "joe", "b.example");
  const HNICK joe3 = s.Person("joe3", "joe", "a.example");
  s.Add({Tag("NICK", "solo"), Tag("USERID", "solo")});

  const NTKSEARCHKEY keys[] = {Key(NTK_MATCH_VALUE, "USERID", "joe"),
                               Key(NTK_MATCH_VALUE, "NODE", "a.example")};
  EXPECT_EQ(joe1, NtkSearchNickWithTags(s.hnf(), 0, keys, 2));
  // joe2 lies between the two and satisfies the first key only, so it must be skipped. As with
  // tags, the start itself is not a candidate.
  EXPECT_EQ(joe3, NtkSearchNickWithTags(s.hnf(), joe1, keys, 2));
  EXPECT_EQ(0U, NtkSearchNickWithTags(s.hnf(), joe3, keys, 2));
  // Passing a count of 1 leaves the node key out, and joe2 becomes the next match after joe1.
  EXPECT_EQ(joe2, NtkSearchNickWithTags(s.hnf(), joe1, keys, 1));
  // An absent node searches for an empty value: nobody has one.
  const NTKSEARCHKEY noNode[] = {Key(NTK_MATCH_VALUE, "USERID", "solo"),
                                 Key(NTK_MATCH_VALUE, "NODE", "")};
  // "solo" meets the user id key but has no NODE tag at all. A missing tag must not count as a tag
  // with an empty value.
  EXPECT_EQ(0U, NtkSearchNickWithTags(s.hnf(), 0, noNode, 2));
  // No keys: the first nickname after the start.
  EXPECT_EQ(joe2, NtkSearchNickWithTags(s.hnf(), joe1, nullptr, 0));
}

TEST(NtkChange, RenamingThroughTheFirstTagMovesTheIndex) {
  Store s;
  const HNICK ann = s.Add({Tag("NICK", "ann"), Tag("NAME", "Ann")});
  s.Add({Tag("NICK", "bob")});
  HTAG first = NtkGetFirstTag(ann);
  const HTAG before = first;
  const NTKTAG annie = Tag("NICK", "annie");
  ASSERT_RC(0, NtkChangeTag(&first, &annie));
  // The handle is passed by address, yet a rename leaves it as it was, so handles kept elsewhere
  // stay good.
  EXPECT_EQ(before, first);
  // The old text must leave the index as the new one enters, or a lookup of "ann" would still
  // reach the renamed nickname.
  EXPECT_EQ(0U, NtkSearchNick(s.hnf(), "ann"));
  EXPECT_EQ(ann, NtkSearchNick(s.hnf(), "annie"));

  testutil::LogCapture log;
  const NTKTAG bob = Tag("NICK", "bob");
  EXPECT_RC(NTK_DUPLICATE_NICK, NtkChangeTag(&first, &bob));
  EXPECT_TRUE(log.Contains(5, "NtkChangeTag: the store holds that nickname rc=80")) << log.Last();
  // The refused rename must leave both index and tags alone: had "annie" been removed before the
  // check for duplicates, this lookup would fail.
  EXPECT_EQ(ann, NtkSearchNick(s.hnf(), "annie"));
  EXPECT_EQ((Texts{"NICK=annie", "NAME=Ann"}), TagsOf(ann));

  // Another tag may carry any text, also a nickname's.
  HTAG name = NtkGetNextTag(first);
  const NTKTAG full = Tag("FULLNAME", "bob");
  // Both the name and the value of a later tag can change. "bob" is a nickname in this store, but
  // texts have to be unique among first tags only.
  ASSERT_RC(0, NtkChangeTag(&name, &full));
  EXPECT_EQ((Texts{"NICK=annie", "FULLNAME=bob"}), TagsOf(ann));
}

TEST(NtkChange, ReplaceTagsSwapsAllButTheFirstInOneStep) {
  Store s;
  const HNICK ann = s.Add({Tag("NICK", "ann"), Tag("NAME", "Ann"), Tag("NODE", "x")});
  // The temporary vector lives until the end of the full expression, so the pointer to its key is
  // good for the length of the call and no longer.
  const HTAG oldName = NtkSearchTag(ann, 0, std::vector{Key(NTK_MATCH_NAME, "NAME")}.data());
  const HTAG first = NtkGetFirstTag(ann);
  const NTKTAG fresh[] = {Tag("USERID", "ann"), Tag("NODE", "y"), Tag("LIST", "bob")};
  ASSERT_RC(0, NtkReplaceTags(ann, fresh, 3));
  EXPECT_EQ((Texts{"NICK=ann", "USERID=ann", "NODE=y", "LIST=bob"}), TagsOf(ann));
  EXPECT_EQ(first, NtkGetFirstTag(ann));
  // The replaced tags are really gone: their old handles name nothing, even though the nickname
  // and its first tag keep theirs.
  EXPECT_EQ(0U, NtkGetNickFromTag(oldName));

  // One bad record and nothing changes.
  const NTKTAG bad[] = {Tag("NAME", "Ann"), Tag("NO.DE", "z")};
  // The first record is good and the second has a dot in its name. Every record has to be checked
  // before the old tags go, or the nickname would be left half replaced.
  EXPECT_RC(NTK_INVALID_RECORD, NtkReplaceTags(ann, bad, 2));
  EXPECT_EQ((Texts{"NICK=ann", "USERID=ann", "NODE=y", "LIST=bob"}), TagsOf(ann));
  // An empty list is valid input and strips the nickname down to its first tag.
  ASSERT_RC(0, NtkReplaceTags(ann, nullptr, 0));
  EXPECT_EQ((Texts{"NICK=ann"}), TagsOf(ann));
}

TEST(NtkChange, FirstTagCannotBeDestroyedOthersCan) {
  Store s;
  const HNICK ann = s.Add({Tag("NICK", "ann"), Tag("NAME", "Ann"), Tag("NODE", "x")});
  testutil::LogCapture log;
  EXPECT_RC(NTK_FIRST_TAG, NtkDestroyTag(NtkGetFirstTag(ann)));
  EXPECT_TRUE(log.Contains(5, "NtkDestroyTag: the first tag carries the nickname rc=5"))
      << log.Last();
  const HTAG name = NtkGetNextTag(NtkGetFirstTag(ann));
  ASSERT_RC(0, NtkDestroyTag(name));
  EXPECT_EQ((Texts{"NICK=ann", "NODE=x"}), TagsOf(ann));
  // Destroying the same tag twice is answered with a code, and the second call must not touch the
  // NODE tag that moved up behind it.
  EXPECT_RC(NTK_INVALID_HANDLE, NtkDestroyTag(name));
  NTKNAMESINFO info;
  ASSERT_RC(0, NtkQueryNamesInfo(s.hnf(), &info));
  EXPECT_EQ(2U, info.ulTagCount);
}

// Records that a nickname dump could not carry back, and counts beyond
// what a transfer holds, are refused whole, with a severity-5 line.
TEST(NtkBadInput, RefusedWithCodeAndLineAndNothingCreated) {
  // Both strings are one character beyond their limits of 32 and 255.
  const std::string name33(33, 'N');
  const std::string value256(256, 'v');
  struct Case {
    const char* what;
    std::vector<NTKTAG> tags;
    ULONG rc;
    const char* line;
  } cases[] = {
      {"name over 32",
       {Tag("NICK", "x"), Tag(name33, "v")},
       NTK_INVALID_RECORD,
       "NtkCreateNick: tag 2: name longer than 32 characters rc=13"},
      {"name with dot",
       {Tag("NI.CK", "x")},
       NTK_INVALID_RECORD,
       "NtkCreateNick: tag 1: name holds \".\" rc=13"},
      {"value over 255",
       {Tag("NICK", "x"), Tag("NAME", value256)},
       NTK_INVALID_RECORD,
       "NtkCreateNick: tag 2: value longer than 255 characters rc=13"},
      {"value with line feed",
       {Tag("NICK", "x"), Tag("NAME", "a\nb")},
       NTK_INVALID_RECORD,
       "NtkCreateNick: tag 2: value holds a line feed rc=13"},
      {"no tags", {}, NTK_INVALID_PARAMETER, "NtkCreateNick: 0 tags, at least 1 rc=87"},
      {"34 tags", std::vector<NTKTAG>(34, Tag("NAME", "v")), NTK_TOO_MANY_TAGS,
       "NtkCreateNick: 34 tags, at most 33 rc=111"},
  };
  Store s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::LogCapture log;
    // Starts as a value other than 0 to show that a refused create clears the caller's handle.
    HNICK nick = 0xFFFF;
    EXPECT_RC(c.rc,
              NtkCreateNick(s.hnf(), c.tags.data(), static_cast<ULONG>(c.tags.size()), &nick));
    EXPECT_EQ(0U, nick);
    EXPECT_TRUE(log.Contains(5, c.line)) << log.Last();
    // All cases share one store, so a nickname left behind by any refused call would show up here.
    EXPECT_EQ(0U, NtkGetFirstNick(s.hnf()));
  }
  // 32 and 255 characters are the limits, not beyond them; 33 tags fit.
  std::vector<NTKTAG> full(33, Tag(std::string(32, 'N'), std::string(255, 'v')));
  // Only the first tag needs a text of its own. The other 32 are copies of one record, which shows
  // that a nickname may hold tags with equal names and values.
  full[0] = Tag("NICK", "full");
  const HNICK nick = s.Add(full);
  EXPECT_EQ(33U, TagsOf(nick).size());
  EXPECT_EQ(std::string(255, 'v'), ValueOf(NtkGetLastTag(nick)));

  testutil::LogCapture log;
  HTAG tag = 0;
  EXPECT_RC(NTK_TOO_MANY_TAGS, NtkCreateTag(nick, &tag, &full[1]));
  EXPECT_TRUE(log.Contains(5, "NtkCreateTag: the nickname has 33 tags rc=111")) << log.Last();
  HTAG last = NtkGetLastTag(nick);
  const NTKTAG feed = Tag("NAME", "line\n");
  EXPECT_RC(NTK_INVALID_RECORD, NtkChangeTag(&last, &feed));
  // The number in the message is the record's place in the call, not the tag's place in the
  // nickname: the tag changed is the 33rd, the record passed is the first.
  EXPECT_TRUE(log.Contains(5, "NtkChangeTag: tag 1: value holds a line feed rc=13"));
  EXPECT_EQ(std::string(255, 'v'), ValueOf(last));
  const HNICK dup = 1;
  HNICK again = dup;
  // A count of 1 passes just the "full" record, so the duplicate text is the only thing wrong with
  // this call. The handle, preset to 1, must come back as 0.
  EXPECT_RC(NTK_DUPLICATE_NICK, NtkCreateNick(s.hnf(), full.data(), 1, &again));
  EXPECT_EQ(0U, again);
}

TEST(NtkHandles, DestroyedForeignAndWrongKindHandlesGiveCodes) {
  // Two stores at once, to show that a handle good in one is not accepted for the other.
  Store s, other;
  const HNICK ann = s.Add({Tag("NICK", "ann"), Tag("NAME", "Ann")});
  const HTAG name = NtkGetLastTag(ann);
  const HNICK bob = other.Add({Tag("NICK", "bob")});
  EXPECT_TRUE(NtkIsNickValid(s.hnf(), ann));
  EXPECT_FALSE(NtkIsNickValid(s.hnf(), bob));
  EXPECT_FALSE(NtkIsNickValid(s.hnf(), name));  // a tag is no nickname
  EXPECT_FALSE(NtkIsNickValid(s.hnf(), 0));
  EXPECT_FALSE(NtkIsNickValid(0, ann));

  testutil::LogCapture log;
  // A tag handle where a nickname is expected, and the other way round.
  EXPECT_RC(NTK_INVALID_HANDLE, NtkDestroyNick(name));
  // Handles are plain numbers to the caller, so the compiler does not catch a mix-up of kinds; the
  // library has to notice it at run time.
  EXPECT_RC(NTK_INVALID_HANDLE, NtkDestroyTag(ann));
  EXPECT_TRUE(log.Contains(5, testutil::Format("NtkDestroyNick: invalid nickname handle 0x%08X "
                                               "rc=6",
                                               name)))
      << log.Last();
  EXPECT_TRUE(NtkIsNickValid(s.hnf(), ann));
  // Handles never handed out.
  for (ULONG h : {0U, 1U, 0x003FFFFFU, 0xFFFFFFFFU}) {
    EXPECT_RC(NTK_INVALID_HANDLE, NtkSetNickUserLong(h, 1)) << h;
    // Functions that return a handle have no room for a code and answer an invalid handle with 0,
    // the same answer as at the end of a list.
    EXPECT_EQ(0U, NtkGetNextTag(h)) << h;
    EXPECT_RC(NTK_INVALID_HANDLE, NtkQueryNamesInfo(h, std::vector<NTKNAMESINFO>(1).data()));
  }

  ASSERT_RC(0, NtkDestroyNick(ann));
  EXPECT_FALSE(NtkIsNickValid(s.hnf(), ann));
  NTKTAG r;
  // The nickname takes its tags with it, so a tag handle obtained earlier is dead as well,
  // although nobody destroyed the tag directly.
  EXPECT_RC(NTK_INVALID_HANDLE, NtkQueryTagInfo(name, &r));
  USHORT count = 0;
  EXPECT_RC(NTK_INVALID_HANDLE, NtkQueryNickInfo(ann, nullptr, &count));
  EXPECT_EQ(0U, NtkGetNickFromTag(name));
  EXPECT_EQ(0U, NtkGetNextNick(ann));
  const NTKSEARCHKEY k = Key(NTK_MATCH_NAME, "NICK");
  EXPECT_EQ(0U, NtkSearchNickWithTags(s.hnf(), ann, &k, 1));
}

// A slot given out again gets a new handle: the old one must not come to
// name the newcomer, however often the slot turns over.
TEST(NtkHandles, ReusedSlotsNeverReviveOldHandles) {
  Store s;
  const HNICK first = s.Add({Tag("NICK", "n")});
  const HTAG firstTag = NtkGetFirstTag(first);
  ASSERT_RC(0, NtkDestroyNick(first));
  // One nickname lives at a time, so each round frees its places for the next. The comparison is
  // with the very first handles, which catches a scheme whose handles repeat within 1000 rounds,
  // not just on the next reuse.
  for (int i = 0; i < 1000; ++i) {
    const HNICK n = s.Add({Tag("NICK", "n")});
    ASSERT_NE(first, n);
    ASSERT_NE(firstTag, NtkGetFirstTag(n));
    ASSERT_RC(0, NtkDestroyNick(n));
  }
  EXPECT_FALSE(NtkIsNickValid(s.hnf(), first));
}

TEST(NtkHandles, DestroyedStoreInvalidatesItsHandlesAndIsNotRevived) {
  auto s = std::make_unique<Store>();
  const HNF old = s->hnf();
  const HNICK ann = s->Add({Tag("NICK", "ann")});
  const HTAG tag = NtkGetFirstTag(ann);
  // Nicknames still in the store need not be destroyed first; their handles and those of their
  // tags go with it.
  s->Destroy();
  // The next store may take the same place; the old handles stay dead.
  Store next;
  // The same text as in the old store, so that a lookup through the old handle would find
  // something if it wrongly reached the new store.
  const HNICK bob = next.Add({Tag("NICK", "ann")});
  EXPECT_NE(old, next.hnf());
  testutil::LogCapture log;
  EXPECT_RC(NTK_INVALID_HANDLE, NtkDestroyNames(old));
  EXPECT_TRUE(
      log.Contains(5, testutil::Format("NtkDestroyNames: invalid store handle 0x%08X rc=6", old)));
  EXPECT_EQ(0U, NtkSearchNick(old, "ann"));
  EXPECT_FALSE(NtkIsNickValid(next.hnf(), ann));
  EXPECT_EQ(0U, NtkGetNickFromTag(tag));
  HNICK nick = 0;
  const NTKTAG t = Tag("NICK", "x");
  EXPECT_RC(NTK_INVALID_HANDLE, NtkCreateNick(old, &t, 1, &nick));
  // The refused calls on the old handle must not have touched the store that came after it.
  EXPECT_TRUE(NtkIsNickValid(next.hnf(), bob));
}

TEST(NtkNamesInfo, CountOfManyNicknamesSaturatesInSixteenBits) {
  Store s;
  for (int i = 0; i < 70000; ++i) {
    const NTKTAG t = Tag("NICK", "n" + std::to_string(i));
    HNICK nick = 0;
    ASSERT_RC(0, NtkCreateNick(s.hnf(), &t, 1, &nick));
  }
  NTKNAMESINFO info;
  ASSERT_RC(0, NtkQueryNamesInfo(s.hnf(), &info));
  // 70000 does not fit in 16 bits. Cut off, it would read 70000 - 65536 = 4464, a believable but
  // false count, so the short field stays at its maximum and the long one carries the true number.
  EXPECT_EQ(0xFFFF, info.usNickCount);
  EXPECT_EQ(70000U, info.ulNickCount);
  EXPECT_NE(0U, NtkSearchNick(s.hnf(), "n69999"));
  // Emptying the store again leaves the index coherent for every probe.
  for (int i = 0; i < 70000; i += 2) {
    // Each nickname is looked up by text and destroyed by the handle found, so one that the index
    // has lost gives 0 here and stops the test at once.
    ASSERT_RC(0, NtkDestroyNick(NtkSearchNick(s.hnf(), ("n" + std::to_string(i)).c_str())));
  }
  for (int i = 1; i < 70000; i += 2) {
    // The 35000 odd-numbered nicknames are still there, and removing their neighbours must not
    // have cut any of them off from its lookup.
    ASSERT_NE(0U, NtkSearchNick(s.hnf(), ("n" + std::to_string(i)).c_str())) << i;
  }
}

}  // namespace
