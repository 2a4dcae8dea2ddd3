// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/nickdb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nick/ntkrecords.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/platform/msgqueue.h"
#include "qlbase/session/mengine.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/utilcp.h"
#include "testutil/testutil.h"

namespace {

using testutil::Tag;
using Tags = std::vector<std::pair<std::string, std::string>>;

// The tags of a nickname as the store holds them.
Tags TagsOf(HNICK nick) {
  // count goes in as the room in records and comes back as the number of tags filled in. If the
  // store refuses the query, the result is an empty list, so a comparison with the expected tags
  // fails instead of reading unset records.
  NTKTAG records[NTK_TAGS_MAX];
  USHORT count = NTK_TAGS_MAX;
  Tags tags;
  if (NtkQueryNickInfo(nick, records, &count) != 0) return tags;
  for (USHORT i = 0; i < count; ++i) tags.emplace_back(records[i].szName, records[i].szValue);
  return tags;
}

// Every nickname of a store, in store order.
std::vector<Tags> StoreOf(HNF hnf) {
  // Handle 0 ends the walk, so an empty store gives an empty vector.
  std::vector<Tags> all;
  for (HNICK n = NtkGetFirstNick(hnf); n != 0; n = NtkGetNextNick(n)) all.push_back(TagsOf(n));
  return all;
}

// One notification taken apart. The event is in the low 16 bits of mp1, the logon in the high 16
// and the nickname in mp2, so event 4 caused by logon 1 arrives with mp1 = 0x00010004. The window
// is not kept here, because Received has already chosen by it. The defaulted comparison lets whole
// vectors be compared in one EXPECT_EQ.
struct Message {
  ULONG msg;
  USHORT event;
  USHORT logonID;
  HNICK nick;
  bool operator==(const Message&) const = default;
};

// A database with a message queue on the test thread, windows to subscribe
// and the messages they got.
class NickDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue comes first, since the windows that the tests subscribe are created on this thread
    // and read through hmq_.
    ASSERT_RC(0, MsgQueueCreate(&hmq_, nullptr, nullptr));
    db_.reset(ObjNew<NICKDB>());
    ASSERT_TRUE(db_);
    ASSERT_NE(0U, db_->NickDBQueryHNF());
  }
  void TearDown() override {
    // The database goes before the queue: its destruction still posts event 32 to the subscribed
    // windows.
    db_.reset();
    (void)MsgQueueDestroy(hmq_);
  }

  HWND Window() {
    HWND hwnd = 0;
    // The helpers that return a value use EXPECT, because a googletest ASSERT returns without one
    // and so compiles only in a void function. On failure the caller gets 0.
    EXPECT_RC(0, MsgWindowCreate(&hwnd));
    return hwnd;
  }
  // Logs id on with a window that wants events.
  HWND Subscriber(USHORT id, USHORT events) {
    // The logon has to come first, since setting a window or events for an unknown id is refused
    // with 0xE000018E.
    EXPECT_RC(0, db_->NickDBLogon(id));
    const HWND hwnd = Window();
    EXPECT_RC(0, db_->NickDBSetNotifyWindow(id, hwnd));
    // The second argument is the mask of the event bits to replace and the third their new values.
    // 0xFFFF therefore sets the whole word, whatever it held before.
    EXPECT_RC(0, db_->NickDBSetSubscribe(id, 0xFFFF, events));
    return hwnd;
  }
  // The messages queued for hwnd, taking all of them out of the queue.
  std::vector<Message> Received(HWND hwnd) {
    std::vector<Message> got;
    QMSG m;
    // The queue serves every window of this thread and is read until it is empty. Messages for
    // other windows move to others_, so a later Received for one of those windows no longer finds
    // them. A test with two windows has to read with that in mind.
    while (MsgQueueGet(hmq_, &m, 0) == 0) {
      if (m.hwnd == hwnd) {
        got.push_back({m.msg, static_cast<USHORT>(m.mp1 & 0xFFFF), static_cast<USHORT>(m.mp1 >> 16),
                       static_cast<HNICK>(m.mp2)});
      } else {
        others_.push_back(m);
      }
    }
    return got;
  }
  HNICK Nick(const Tags& tags) {
    // The nickname is created under logon 0, which needs no NickDBLogon. A subscriber asking for
    // event 1 therefore sees it with logonID 0.
    std::vector<NTKTAG> records;
    for (const auto& [n, v] : tags) records.push_back(Tag(n, v));
    HNICK nick = 0;
    EXPECT_RC(0,
              db_->NickDBCreateNick(0, records.data(), static_cast<ULONG>(records.size()), &nick));
    return nick;
  }
  ULONG Locks() const {
    ULONG n = 0;
    // Counts the records by walking the list itself, so a test sees a lock left behind that
    // NickDBIsNickLocked on one nickname would not show.
    for (const NICKDBLOCK* l = db_->_get_pFirstLock(); l != nullptr; l = l->pNext) ++n;
    return n;
  }

  HMQ hmq_ = 0;
  ObjPtr<NICKDB> db_;
  std::vector<QMSG> others_;
};

// The order matters: tests reach EMAIL as the second tag, by NtkGetNextTag of the first or by
// index 1, and a change from a dump keeps the first tag, NICK.
const Tags kBob = {{"NICK", "bob"}, {"EMAIL", "bob@example.org"}, {"NAME", "Bob Bell"}};

// The case the database is for: two clients, one editing a nickname, and a
// third party watching.
TEST_F(NickDBTest, ALockedNicknameRefusesTheOtherLogonAndTheOwnersChangeNotifies) {
  // Logon 3 takes no part in the changes, so what its window receives is what an uninvolved client
  // would see.
  const HWND watcher = Subscriber(3, 0xFFFF);
  ASSERT_RC(0, db_->NickDBLogon(1));
  ASSERT_RC(0, db_->NickDBLogon(2));
  const HNICK bob = Nick(kBob);
  const HTAG email = NtkGetNextTag(NtkGetFirstTag(bob));
  ASSERT_RC(0, db_->NickDBLockNick(1, bob));
  EXPECT_EQ(1, db_->NickDBIsNickLocked(bob));
  (void)Received(watcher);

  const NTKTAG record = Tag("EMAIL", "robert@example.org");
  // A copy of the name list from before the refused calls, compared afterwards by size and first
  // handle to show that bob was neither removed nor made anew.
  const std::vector<NTKNICKCOPY> before = [&] {
    std::vector<NTKNICKCOPY> v;
    (void)NtkCopyNames(db_->NickDBQueryHNF(), &v);
    return v;
  }();
  // Each change is wrapped in a function so that it runs inside the loop, under logon 2, while
  // logon 1 holds the lock. The dump out of form is expected to give the lock's code and not
  // NICKDB_BAD_DUMP: the lock is checked before the dump is judged.
  struct Case {
    const char* what;
    std::function<ULONG()> change;
  } cases[] = {
      {"ChangeTag",
       [&] {
         // The call takes the address of the handle, so it gets a copy and email stays as it is
         // for the later cases and the owner's change.
         HTAG t = email;
         return db_->NickDBChangeTag(2, &t, &record);
       }},
      {"CreateTag",
       [&] {
         HTAG t = 0;
         return db_->NickDBCreateTag(2, bob, &t, &record);
       }},
      {"DestroyTag", [&] { return db_->NickDBDestroyTag(2, email); }},
      {"ChangeNick", [&] { return db_->NickDBChangeNick(2, bob, "\x01NICK.bob\n"); }},
      {"ChangeNick, dump out of form", [&] { return db_->NickDBChangeNick(2, bob, "\x02NICK"); }},
      {"DestroyNick", [&] { return db_->NickDBDestroyNick(2, bob); }},
  };
  for (const Case& c : cases) {
    // 0xE000018C is the refusal for a nickname locked by another logon. NickDBLockNick and
    // NickDBUnlockNick give the same code. The tags are compared after each case, so a change that
    // slipped through is reported under its own name.
    EXPECT_RC(0xE000018C, c.change()) << c.what;
    EXPECT_EQ(kBob, TagsOf(bob)) << c.what;
  }
  std::vector<NTKNICKCOPY> after;
  ASSERT_RC(0, NtkCopyNames(db_->NickDBQueryHNF(), &after));
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before[0].hNick, after[0].hNick);
  // The messages for creating and locking bob were taken out before the loop, so any message here
  // would come from a refused call.
  EXPECT_TRUE(Received(watcher).empty());

  HTAG t = email;
  ASSERT_RC(0, db_->NickDBChangeTag(1, &t, &record));
  EXPECT_EQ("robert@example.org", TagsOf(bob)[1].second);
  // The owner's change is one message, event 4 with logon 1, and it leaves the lock in place.
  EXPECT_EQ((std::vector<Message>{{NICKDB_WM_NOTIFY, 4, 1, bob}}), Received(watcher));
  EXPECT_EQ(1, db_->NickDBIsNickLocked(bob));
}

TEST_F(NickDBTest, EachChangeNotifiesItsEventWithTheNickname) {
  // The window must be subscribed before bob is created, or the first expected message would be
  // missing.
  const HWND hwnd = Subscriber(1, 0xFFFF);
  const HNICK bob = Nick(kBob);
  HTAG tag = 0;
  const NTKTAG phone = Tag("PHONE", "555");
  ASSERT_RC(0, db_->NickDBCreateTag(1, bob, &tag, &phone));
  ASSERT_RC(0, db_->NickDBChangeTag(1, &tag, &phone));
  ASSERT_RC(0, db_->NickDBDestroyTag(1, tag));
  ASSERT_RC(0, db_->NickDBLockNick(1, bob));
  // The leading byte is the number of entries, here 2. Replacing the tags in this way posts a
  // single event 4, not one event per tag.
  ASSERT_RC(0, db_->NickDBChangeNick(1, bob, "\x02NICK.bob\nX.y\n"));
  ASSERT_RC(0, db_->NickDBUnlockNick(1, bob));
  ASSERT_RC(0, db_->NickDBDestroyNick(1, bob));
  // The list follows the calls one to one: 1 is a creation, 2 a destruction and 4 a change, for a
  // tag as well as for a whole nickname, while 8 is a lock and 16 an unlock. Tag events carry the
  // handle of the nickname, not of the tag. The first entry has logon 0 because the Nick helper
  // creates under it.
  const std::vector<Message> expected = {
      {NICKDB_WM_NOTIFY, 1, 0, bob},  {NICKDB_WM_NOTIFY, 1, 1, bob}, {NICKDB_WM_NOTIFY, 4, 1, bob},
      {NICKDB_WM_NOTIFY, 2, 1, bob},  {NICKDB_WM_NOTIFY, 8, 1, bob}, {NICKDB_WM_NOTIFY, 4, 1, bob},
      {NICKDB_WM_NOTIFY, 16, 1, bob}, {NICKDB_WM_NOTIFY, 2, 1, bob},
  };
  EXPECT_EQ(expected, Received(hwnd));
  // A store refusal changes nothing and notifies nothing.
  HTAG gone = tag;
  // Both handles name things destroyed above. The test asks just for a nonzero code and leaves
  // open which one the store gives.
  EXPECT_NE(0U, db_->NickDBChangeTag(1, &gone, &phone));
  EXPECT_NE(0U, db_->NickDBDestroyNick(1, bob));
  EXPECT_TRUE(Received(hwnd).empty());
}

TEST_F(NickDBTest, LogonsAreUniqueAndUnknownIdsAreRefused) {
  ASSERT_RC(0, db_->NickDBLogon(7));
  EXPECT_RC(0xE000018B, db_->NickDBLogon(7));
  ULONG records = 0;
  // The refused second logon must not add a record. The one that is there starts with no events
  // and no window, so a client hears of changes after it has set both.
  for (const NICKDBSUBSCRIBER* s = db_->_get_pFirstSubscriber(); s != nullptr; s = s->pNext) {
    ++records;
    EXPECT_EQ(0, s->fsEvents);
    EXPECT_EQ(0U, s->hwndNotify);
  }
  EXPECT_EQ(1U, records);

  // A recognisable value, to show that a refused query leaves the caller's variable alone.
  USHORT events = 0xAAAA;
  EXPECT_RC(0xE000018E, db_->NickDBSetNotifyWindow(8, 1));
  EXPECT_RC(0xE000018E, db_->NickDBSetSubscribe(8, 0xFFFF, 1));
  EXPECT_RC(0xE000018E, db_->NickDBQuerySubscribe(8, &events));
  EXPECT_EQ(0xAAAA, events);
  // This query returns the window itself and has no room for an error code, so an unknown id gives
  // 0, the same as a logon without a window.
  EXPECT_EQ(0U, db_->NickDBQueryNotifyWindow(8));
  EXPECT_RC(0xE000018E, db_->NickDBLogoff(8));
  ASSERT_RC(0, db_->NickDBLogoff(7));
  // The last logoff leaves an empty list, and the id then counts as unknown again.
  EXPECT_EQ(nullptr, db_->_get_pFirstSubscriber());
  EXPECT_RC(0xE000018E, db_->NickDBLogoff(7));
}

TEST_F(NickDBTest, LockAndUnlockRefusals) {
  const HNICK bob = Nick(kBob);
  // Neither logon 1 nor logon 2 has logged on in this test: locking asks for an id, not for a
  // subscriber record.
  ASSERT_RC(0, db_->NickDBLockNick(1, bob));
  // Locks do not nest. A second lock by the owner is refused with 0xE000018F and adds no record,
  // so the single unlock below frees the nickname, and one more unlock gives 0xE000018D.
  EXPECT_RC(0xE000018F, db_->NickDBLockNick(1, bob));
  EXPECT_RC(0xE000018C, db_->NickDBLockNick(2, bob));
  EXPECT_RC(0xE000018C, db_->NickDBUnlockNick(2, bob));
  EXPECT_EQ(1U, Locks());
  ASSERT_RC(0, db_->NickDBUnlockNick(1, bob));
  EXPECT_RC(0xE000018D, db_->NickDBUnlockNick(1, bob));
  EXPECT_EQ(0, db_->NickDBIsNickLocked(bob));
  // The owner destroying its locked nickname takes the lock with it.
  ASSERT_RC(0, db_->NickDBLockNick(2, bob));
  ASSERT_RC(0, db_->NickDBDestroyNick(2, bob));
  EXPECT_EQ(0U, Locks());
}

TEST_F(NickDBTest, RecordsThatCannotBeAllocatedGiveE0000183AndChangeNothing) {
  const HNICK bob = Nick(kBob);
  ASSERT_RC(0, db_->NickDBLogon(1));
  testutil::LogCapture log;
  // The failure is armed anew before each call, so that each operation meets it at its own first
  // allocation.
  MemTestFailAfter(1);
  EXPECT_RC(0xE0000183, db_->NickDBLogon(2));
  MemTestFailAfter(1);
  EXPECT_RC(0xE0000183, db_->NickDBLockNick(1, bob));
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, db_->NickDBDumpNick(bob));
  // Turns the forced failure off, so that the checks and the teardown allocate normally.
  MemTestFailAfter(0);
  EXPECT_TRUE(log.Contains(5, "NickDBLogon: no memory"));
  // The record of logon 1 is still the last one: nothing for logon 2 was linked in before its
  // allocation failed.
  EXPECT_EQ(nullptr, db_->_get_pFirstSubscriber()->pNext);
  EXPECT_EQ(0U, Locks());
}

TEST_F(NickDBTest, LogoffReleasesEveryLockWithEvents16And32) {
  const HWND hwnd = Subscriber(1, 0xFFFF);
  const HNICK bob = Nick(kBob);
  const HNICK ann = Nick({{"NICK", "ann"}});
  const HNICK eve = Nick({{"NICK", "eve"}});
  ASSERT_RC(0, db_->NickDBLogon(2));
  ASSERT_RC(0, db_->NickDBLockNick(2, bob));
  // This lock of the other logon is taken between the two of logon 2, so the logoff has to remove
  // records on both sides of one that stays.
  ASSERT_RC(0, db_->NickDBLockNick(1, eve));
  ASSERT_RC(0, db_->NickDBLockNick(2, ann));
  (void)Received(hwnd);
  ASSERT_RC(0, db_->NickDBLogoff(2));
  // For each nickname the unlock, 16, comes before 32, and both carry the leaving logon and the
  // nickname. The pairs follow the order in which logon 2 took its locks. Event 32 from a database
  // being destroyed carries zeros instead.
  const std::vector<Message> expected = {{NICKDB_WM_NOTIFY, 16, 2, bob},
                                         {NICKDB_WM_NOTIFY, 32, 2, bob},
                                         {NICKDB_WM_NOTIFY, 16, 2, ann},
                                         {NICKDB_WM_NOTIFY, 32, 2, ann}};
  EXPECT_EQ(expected, Received(hwnd));
  EXPECT_EQ(1U, Locks());
  EXPECT_EQ(1, db_->NickDBIsNickLocked(eve));
}

TEST_F(NickDBTest, SubscribersGetOnlyTheEventsTheyAskFor) {
  // 0x0018 is 8 + 16, lock and unlock. The events 1 for the new nickname and the new tag are
  // therefore held back.
  const HWND hwnd = Subscriber(1, 0x0018);
  const HNICK bob = Nick(kBob);
  HTAG tag = 0;
  const NTKTAG phone = Tag("PHONE", "555");
  ASSERT_RC(0, db_->NickDBCreateTag(1, bob, &tag, &phone));
  ASSERT_RC(0, db_->NickDBLockNick(1, bob));
  ASSERT_RC(0, db_->NickDBUnlockNick(1, bob));
  EXPECT_EQ((std::vector<Message>{{NICKDB_WM_NOTIFY, 8, 1, bob}, {NICKDB_WM_NOTIFY, 16, 1, bob}}),
            Received(hwnd));
  // The mask names bit 8 alone and its new value is 0, so 0x0018 becomes 0x0010. Bit 16 is outside
  // the mask and stays, and so does the window.
  ASSERT_RC(0, db_->NickDBSetSubscribe(1, 0x0008, 0));
  USHORT events = 0;
  ASSERT_RC(0, db_->NickDBQuerySubscribe(1, &events));
  EXPECT_EQ(0x0010, events);
  EXPECT_EQ(hwnd, db_->NickDBQueryNotifyWindow(1));
}

TEST_F(NickDBTest, AWindowThatIsGoneIsSkipped) {
  const HWND gone = Subscriber(1, 0xFFFF);
  const HWND live = Subscriber(2, 0xFFFF);
  // The database is not told that the window is gone, so logon 1 still has its handle on record
  // when bob is created.
  ASSERT_RC(0, MsgWindowDestroy(gone));
  testutil::LogCapture log(4);
  const HNICK bob = Nick(kBob);
  EXPECT_EQ((std::vector<Message>{{NICKDB_WM_NOTIFY, 1, 0, bob}}), Received(live));
  // A window that no longer exists is an expected case: it neither stops the message to the next
  // subscriber nor leaves a line of the captured severities.
  EXPECT_TRUE(log.lines().empty()) << log.Last();
}

TEST_F(NickDBTest, DestructionPostsEvent32ToEveryWindow) {
  // Neither window asks for event 32: one wants nothing and the other just event 1. The farewell
  // goes out regardless of the subscription.
  const HWND a = Subscriber(1, 0);
  const HWND b = Subscriber(2, 0x0001);
  ASSERT_RC(0, db_->NickDBLogon(3));  // no window
  // A lock still held when the database goes must not add an unlock message to the two expected
  // below.
  ASSERT_RC(0, db_->NickDBLockNick(1, Nick(kBob)));
  (void)Received(b);
  db_.reset();
  QMSG m;
  std::vector<std::pair<HWND, Message>> got;
  // Read directly and not through Received, which keeps the messages of one window and would lose
  // the order between the two.
  while (MsgQueueGet(hmq_, &m, 0) == 0) {
    got.push_back({m.hwnd,
                   {m.msg, static_cast<USHORT>(m.mp1), static_cast<USHORT>(m.mp1 >> 16),
                    static_cast<HNICK>(m.mp2)}});
  }
  // Logon 0 and nickname 0 mark the end of the whole database, and the messages come in logon
  // order.
  const Message gone = {NICKDB_WM_NOTIFY, 32, 0, 0};
  EXPECT_EQ((std::vector<std::pair<HWND, Message>>{{a, gone}, {b, gone}}), got);
}

TEST_F(NickDBTest, TheClassListHoldsTheDatabasesInConstructionOrder) {
  ObjPtr<NICKDB> second(ObjNew<NICKDB>());
  M_NICKDB* cls = NICKDB::ClassObject();
  std::vector<NICKDB*> order;
  // The list belongs to the class and not to the fixture, so a database left alive by another test
  // would show up here. SetUp made db_ before second, hence the expected order.
  for (NICKDBPOS* p = cls->NickDBQueryFirstNickDB(); p != nullptr;
       p = cls->NickDBQueryNextNickDB(p)) {
    order.push_back(p->pNickDB);
  }
  EXPECT_EQ((std::vector<NICKDB*>{db_.get(), second.get()}), order);
  // A null position has no successor, so a caller may step on from the end.
  EXPECT_EQ(nullptr, cls->NickDBQueryNextNickDB(nullptr));
  // Kept just to be handed to NickDBRemoveNickDB after the object is gone. It must not be
  // dereferenced then.
  NICKDB* const first = db_.get();
  db_.reset();
  ASSERT_NE(nullptr, cls->NickDBQueryFirstNickDB());
  EXPECT_EQ(second.get(), cls->NickDBQueryFirstNickDB()->pNickDB);
  // The destructor has already taken the database off the list, so there is nothing left to remove
  // and the answer is false.
  EXPECT_FALSE(cls->NickDBRemoveNickDB(first));
  db_ = std::move(second);
}

// ---------------------------------------------------------------------------
// Dumps

std::string DumpText(NICKDB* db, HNICK nick) {
  char* dump = db->NickDBDumpNick(nick);
  if (dump == nullptr) return "(null)";
  // The search for the zero starts behind the count byte, and the 2 adds that byte and the zero
  // itself. For kBob the lines are 9 + 22 + 14 = 45 characters, which makes 47.
  const std::string text(dump, std::strlen(dump + 1) + 2);  // the count byte, lines, zero
  // The dump belongs to the caller, who frees it with MemFreeMem.
  MemFreeMem(__FILE__, __LINE__, dump);
  return text;
}

TEST_F(NickDBTest, DumpOfThreeTagsIsTheCountThenOneLinePerTag) {
  const HNICK bob = Nick(kBob);
  // The length is given because the expected text includes its closing zero, at which a plain
  // conversion from the literal would stop.
  EXPECT_EQ(std::string("\x03NICK.bob\nEMAIL.bob@example.org\nNAME.Bob Bell\n\0", 47),
            DumpText(db_.get(), bob));
  EXPECT_EQ("(null)", DumpText(db_.get(), 0x12345678));

  // The dump's first entry stands for the first tag, which stays whatever
  // the dump says.
  ASSERT_RC(0, db_->NickDBChangeNick(0, bob, "\x03NICK.robert\nLIST.ann\nX.a.b\n"));
  // An entry is split at its first '.', so X.a.b is the name X with the value a.b. EMAIL and NAME
  // are gone because the dump does not list them.
  EXPECT_EQ((Tags{{"NICK", "bob"}, {"LIST", "ann"}, {"X", "a.b"}}), TagsOf(bob));
  HNICK copy = 0;
  const std::string dump = DumpText(db_.get(), bob);
  // The original has to go first, as the store refuses a nickname that it already holds.
  ASSERT_RC(0, db_->NickDBDestroyNick(0, bob));
  ASSERT_RC(0, db_->NickDBCreateNickFromDump(0, dump.c_str(), &copy));
  EXPECT_EQ((Tags{{"NICK", "bob"}, {"LIST", "ann"}, {"X", "a.b"}}), TagsOf(copy));
}

TEST_F(NickDBTest, DumpsOutOfFormAreRefusedWholeWithASeverity5Line) {
  const HNICK bob = Nick(kBob);
  // One more than the longest name taken, 32. The value below is likewise one more than the
  // longest, 255.
  const std::string name33(33, 'n');
  const std::string value256(256, 'v');
  // The count byte 0x22 is 34 and agrees with the entries added below, so the dump is refused for
  // its number of tags and not for a wrong count.
  std::string tooMany(1, '\x22');  // 34 entries
  for (int i = 0; i < 34; ++i) tooMany += "T" + std::to_string(i) + ".v\n";
  // The two cases with a count too high differ in where the text ends: at the start of the missing
  // third entry, or in the middle of it.
  const struct {
    const char* what;
    std::string dump;
    ULONG rc;
  } cases[] = {
      {"no tags", std::string(), NICKDB_BAD_DUMP},
      {"34 tags", tooMany, NICKDB_TOO_MANY_TAGS},
      {"count past the entries", "\x03NICK.zed\nA.b\n", NICKDB_BAD_DUMP},
      {"count past the zero byte", "\x03NICK.zed\nA.b\nC", NICKDB_BAD_DUMP},
      {"entry without '.'", "\x02NICK.zed\nAb\n", NICKDB_BAD_DUMP},
      {"last line unended", "\x02NICK.zed\nA.b", NICKDB_BAD_DUMP},
      {"name of 33", "\x02NICK.zed\n" + name33 + ".v\n", NICKDB_BAD_DUMP},
      {"value of 256", "\x02NICK.zed\nA." + value256 + "\n", NICKDB_BAD_DUMP},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    // A block of exactly the text's size, so that a read past its zero byte
    // shows in a sanitizer build.
    const MemPtr<char> dump(MemStrDupMem(__FILE__, __LINE__, c.dump.c_str()));
    // Starts as nonzero, so that the 0 expected below proves that a refused creation clears the
    // handle.
    HNICK nick = 0x55;
    EXPECT_RC(c.rc, db_->NickDBCreateNickFromDump(0, dump.get(), &nick)) << c.what;
    EXPECT_EQ(0U, nick) << c.what;
    // The same text goes through the second reader, which must give the same code. That bob kept
    // his tags is checked once, after the loop.
    EXPECT_RC(c.rc, db_->NickDBChangeNick(0, bob, dump.get())) << c.what;
    EXPECT_TRUE(log.Contains(5, "NickDBCreateNickFromDump")) << c.what;
    EXPECT_TRUE(log.Contains(5, "NickDBChangeNick")) << c.what;
  }
  EXPECT_EQ(std::vector<Tags>{kBob}, StoreOf(db_->NickDBQueryHNF()));
  // Limits exactly reached are taken.
  HNICK nick = 0;
  // A name of 32 and a value of 255 characters pass, which fixes the limits from the other side.
  EXPECT_RC(
      0,
      db_->NickDBCreateNickFromDump(
          0, ("\x02NICK.zed\n" + std::string(32, 'n') + "." + std::string(255, 'v') + "\n").c_str(),
          &nick));
  EXPECT_NE(0U, nick);
}

// The readers take the entries that the count names and read nothing after
// the last one's line feed: not the zero byte, which a dump handed over in a
// block of its own size may lack (a sanitizer build shows a read past it),
// nor further lines.
TEST_F(NickDBTest, DumpReadersReadOnlyTheCountedEntries) {
  const HNICK bob = Nick(kBob);
  // The names after the count begin with a letter outside a-f on purpose. A hex escape swallows
  // every hex digit that follows, so "\x01bob" would be read as the one character 0x1b followed by
  // "ob".
  const struct {
    const char* what;
    std::string dump;
    Tags created;
  } cases[] = {
      {"no zero byte", "\x01zed.b\n", {{"zed", "b"}}},
      {"more lines than counted", "\x02zed.b\nA.c\nB.d\n", {{"zed", "b"}, {"A", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The block has the size of the text without the zero that std::string keeps behind it, so
    // nothing readable follows the last line feed.
    const auto block = std::make_unique<char[]>(c.dump.size());
    std::memcpy(block.get(), c.dump.data(), c.dump.size());
    HNICK nick = 0;
    ASSERT_RC(0, db_->NickDBCreateNickFromDump(0, block.get(), &nick));
    EXPECT_EQ(c.created, TagsOf(nick));
    // Removed again, so that the next case can create zed anew.
    ASSERT_RC(0, db_->NickDBDestroyNick(0, nick));
    ASSERT_RC(0, db_->NickDBChangeNick(0, bob, block.get()));
    Tags changed = c.created;
    // A change keeps bob's first tag and takes the rest from the dump. The second case thus gives
    // NICK.bob and A.c, and the first leaves NICK.bob alone.
    changed[0] = kBob[0];
    EXPECT_EQ(changed, TagsOf(bob));
  }
}

// ---------------------------------------------------------------------------
// Pipe form and copy

std::vector<unsigned char> Written(QLANY* obj, ULONG mode) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  EXPECT_RC(0, obj->ObjWriteToPipe(pipe.get(), mode));
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  // The block from the pipe is the caller's to free, so its bytes are copied out before that.
  std::vector<unsigned char> bytes(static_cast<unsigned char*>(block),
                                   static_cast<unsigned char*>(block) + size);
  MemFreeMem(__FILE__, __LINE__, block);
  return bytes;
}

// Returns the reader's code unchecked, since some tests expect a refusal.
ULONG ReadInto(NICKDB* db, const std::vector<unsigned char>& bytes, ULONG* mode) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  return db->ObjReadFromPipe(pipe.get(), mode);
}

ULONG UserOf(HNICK nick) {
  // Stays 0 if the store does not know the nickname, for instance when NtkSearchNick found none.
  ULONG value = 0;
  (void)NtkQueryNickUserLong(nick, &value);
  return value;
}

TEST_F(NickDBTest, APipeRoundTripGivesTheSameNicknamesWithTheWritersHandles) {
  const HNICK bob = Nick(kBob);
  const HNICK list = Nick({{"NICK", "team"}, {"LIST", "bob"}});
  // The field by field trace is written at severity 3, so the capture has to start that low.
  testutil::LogCapture log(3);
  const std::vector<unsigned char> bytes = Written(db_.get(), 0);
  for (const char* line :
       {"ObjWriteToPipe (NICKDB): Nbr of nicknames = 2", "ObjWriteToPipe (NICKDB): Nbr of tags = 3",
        "ObjWriteToPipe (NICKDB): name  = EMAIL",
        "ObjWriteToPipe (NICKDB): value = bob@example.org"}) {
    EXPECT_TRUE(log.Contains(3, line)) << line;
  }

  ObjPtr<NICKDB> copy(ObjNew<NICKDB>());
  // 7 is not a mode that was written, so the 0 below must have come from the stream.
  ULONG mode = 7;
  ASSERT_RC(0, ReadInto(copy.get(), bytes, &mode));
  EXPECT_EQ(0U, mode);
  EXPECT_EQ(StoreOf(db_->NickDBQueryHNF()), StoreOf(copy->NickDBQueryHNF()));
  const HNF hnf = copy->NickDBQueryHNF();
  // A nickname gets a new handle in the store it is read into. The writer's handle travels with it
  // and is kept as its user value.
  EXPECT_EQ(bob, UserOf(NtkSearchNick(hnf, "bob")));
  EXPECT_EQ(list, UserOf(NtkSearchNick(hnf, "team")));
  EXPECT_TRUE(log.Contains(3, "ObjReadFromPipe (NICKDB): Nbr of nicknames = 2"));
  EXPECT_TRUE(log.Contains(3, "ObjReadFromPipe (NICKDB): value = Bob Bell"));

  // Reading again adds to the store: the nicknames it holds are refused by
  // it, the others taken.
  (void)Nick({{"NICK", "zoe"}});
  // The stream now holds bob, team and zoe, and the copy has the first two. Their refusal does not
  // fail the read, and zoe makes three.
  ASSERT_RC(0, ReadInto(copy.get(), Written(db_.get(), 0), &mode));
  EXPECT_EQ(3U, StoreOf(hnf).size());
}

TEST_F(NickDBTest, WriteMode1CarriesNoStore) {
  (void)Nick(kBob);
  const std::vector<unsigned char> full = Written(db_.get(), 0);
  const std::vector<unsigned char> bare = Written(db_.get(), 1);
  EXPECT_LT(bare.size(), full.size());
  ObjPtr<NICKDB> copy(ObjNew<NICKDB>());
  ULONG mode = 0;
  ASSERT_RC(0, ReadInto(copy.get(), bare, &mode));
  // The mode travels in the stream: the reader reports it and does not look for a store part.
  EXPECT_EQ(1U, mode);
  EXPECT_TRUE(StoreOf(copy->NickDBQueryHNF()).empty());
}

// The store part of a stream, after the QLOBJ part of an empty database.
class StoreStream {
 public:
  // cp: the code page the texts are marked with.
  explicit StoreStream(USHORT nickCount, ULONG cp = 0x0352) : cp_(cp) {
    // The bytes before the store part are taken from a real write of an empty database, so this
    // class need not know their form. The final two bytes, the count of nicknames, are cut off and
    // replaced by nickCount, high byte first.
    ObjPtr<NICKDB> empty(ObjNew<NICKDB>());
    bytes_ = Written(empty.get(), 0);
    bytes_.resize(bytes_.size() - 2);  // its count of 0
    Put({static_cast<unsigned char>(nickCount >> 8), static_cast<unsigned char>(nickCount)});
  }
  StoreStream& Nick(ULONG handle, USHORT tagCount) {
    // The handle goes low byte first, unlike the counts and lengths: 0x00400123 is written as 23
    // 01 40 00, and a tag count of 2 as 00 02. The count is not compared with the tags that
    // follow, which lets a test write a stream that contradicts itself.
    Put({static_cast<unsigned char>(handle), static_cast<unsigned char>(handle >> 8),
         static_cast<unsigned char>(handle >> 16), static_cast<unsigned char>(handle >> 24),
         static_cast<unsigned char>(tagCount >> 8), static_cast<unsigned char>(tagCount)});
    return *this;
  }
  StoreStream& Text(const std::string& text) {
    // The length counts the closing zero. With the default code page, "ann" becomes 00 00 00 04,
    // 00 00 03 52, the three letters and a zero, 12 bytes in all.
    const auto n = static_cast<ULONG>(text.size() + 1);
    Put({static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
         static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n),
         static_cast<unsigned char>(cp_ >> 24), static_cast<unsigned char>(cp_ >> 16),
         static_cast<unsigned char>(cp_ >> 8), static_cast<unsigned char>(cp_)});
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back(0);
    return *this;
  }
  StoreStream& Tag(const std::string& name, const std::string& value) {
    return Text(name).Text(value);
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  void Put(std::initializer_list<unsigned char> b) { bytes_.insert(bytes_.end(), b); }
  ULONG cp_;
  std::vector<unsigned char> bytes_;
};

TEST_F(NickDBTest, AStreamWeWroteByHandReads) {
  StoreStream s(1);
  // The handle is made up and not one of this store. It must come back as the user value.
  s.Nick(0x00400123, 2).Tag("NICK", "ann").Tag("EMAIL", "ann@example.org");
  ULONG mode = 0;
  ASSERT_RC(0, ReadInto(db_.get(), s.bytes(), &mode));
  const HNICK ann = NtkSearchNick(db_->NickDBQueryHNF(), "ann");
  EXPECT_EQ((Tags{{"NICK", "ann"}, {"EMAIL", "ann@example.org"}}), TagsOf(ann));
  EXPECT_EQ(0x00400123U, UserOf(ann));
}

TEST_F(NickDBTest, StreamsOutOfFormAreRefusedAndNothingIsTaken) {
  // Each bad stream begins with one nickname in good form. The store must still be empty after the
  // refusal, so an early taking of "first" would show. The count includes the nickname that the
  // caller adds.
  auto goodFirst = [](USHORT count) {
    StoreStream s(count);
    s.Nick(1, 1).Tag("NICK", "first");
    return s;
  };
  StoreStream tooMany = goodFirst(2);
  tooMany.Nick(2, 34);
  for (int i = 0; i < 34; ++i) tooMany.Tag("T" + std::to_string(i), "v");
  StoreStream noTags = goodFirst(2);
  noTags.Nick(2, 0);
  StoreStream longName = goodFirst(2);
  longName.Nick(2, 1).Tag(std::string(33, 'n'), "v");
  StoreStream longValue = goodFirst(2);
  longValue.Nick(2, 1).Tag("NICK", std::string(256, 'v'));
  StoreStream dotName = goodFirst(2);
  dotName.Nick(2, 1).Tag("NI.CK", "v");
  StoreStream lineValue = goodFirst(2);
  lineValue.Nick(2, 1).Tag("NICK", "a\nb");
  // Three nicknames are announced, but the stream ends inside the second, which promises two tags
  // and brings one.
  StoreStream cutShort = goodFirst(3);
  cutShort.Nick(2, 2).Tag("NICK", "second");
  // Two nicknames are announced and one follows, so the data ends where the second handle should
  // begin.
  StoreStream noHandle = goodFirst(2);
  const struct {
    const char* what;
    // A reference, so the streams above have to outlive the table.
    const StoreStream& stream;
    ULONG rc;
    bool logged;
  } cases[] = {
      {"34 tags", tooMany, NICKDB_TOO_MANY_TAGS, true},
      {"no tags", noTags, NICKDB_BAD_DUMP, true},
      {"name of 33", longName, NICKDB_BAD_DUMP, true},
      {"value of 256", longValue, NICKDB_BAD_DUMP, true},
      {"name with '.'", dotName, NICKDB_BAD_DUMP, true},
      {"value with a line feed", lineValue, NICKDB_BAD_DUMP, true},
      {"tags past the end", cutShort, ERROR_HANDLE_EOF, true},
      {"nicknames past the end", noHandle, ERROR_HANDLE_EOF, true},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    ULONG mode = 0;
    EXPECT_RC(c.rc, ReadInto(db_.get(), c.stream.bytes(), &mode)) << c.what;
    EXPECT_TRUE(log.Contains(5, "ObjReadFromPipe (NICKDB)")) << c.what;
    // The database is shared by the cases, so anything taken from one stream would also fail the
    // cases after it.
    EXPECT_TRUE(StoreOf(db_->NickDBQueryHNF()).empty()) << c.what;
  }
}

// The writer's stream, field by field, is the one the reader takes.
TEST_F(NickDBTest, TheStorePartOfAWrittenStreamIsItsFieldsInStoreOrder) {
  const HNICK bob = Nick(kBob);
  const HNICK zoe = Nick({{"NICK", "zoe"}});
  StoreStream s(2, ulCp);  // the writer marks its texts with the process code page
  s.Nick(bob, 3).Tag("NICK", "bob").Tag("EMAIL", "bob@example.org").Tag("NAME", "Bob Bell");
  s.Nick(zoe, 1).Tag("NICK", "zoe");
  ObjPtr<NICKDB> empty(ObjNew<NICKDB>());
  // The size of everything before the count, found as in StoreStream: an empty database's stream
  // less its 2 count bytes.
  const std::size_t head = Written(empty.get(), 0).size() - 2;
  const std::vector<unsigned char> store(s.bytes().begin() + static_cast<std::ptrdiff_t>(head),
                                         s.bytes().end());
  const std::vector<unsigned char> bytes = Written(db_.get(), 0);
  ASSERT_GE(bytes.size(), store.size());
  // Just the tail is compared, which leaves the form of the QLOBJ part in front of it open.
  EXPECT_EQ(store, std::vector<unsigned char>(
                       bytes.end() - static_cast<std::ptrdiff_t>(store.size()), bytes.end()));
}

TEST_F(NickDBTest, ACopyHoldsTheSourcesNicknamesWithItsHandles) {
  const HNICK bob = Nick(kBob);
  ObjPtr<QLANY> copy(db_->ObjMemoryCopy(FALSE, nullptr));
  ASSERT_TRUE(copy);
  // The copy comes back as a plain QLANY, so its class is checked before the cast below relies on
  // it.
  ASSERT_TRUE(copy->somIsA(NICKDB::ClassObject()));
  auto* c = static_cast<NICKDB*>(copy.get());
  // The copy must have a store of its own. A shared one would pass the comparison of nicknames
  // below.
  EXPECT_NE(db_->NickDBQueryHNF(), c->NickDBQueryHNF());
  EXPECT_EQ(std::vector<Tags>{kBob}, StoreOf(c->NickDBQueryHNF()));
  EXPECT_EQ(bob, UserOf(NtkGetFirstNick(c->NickDBQueryHNF())));
  EXPECT_EQ(OBJTYPE_NICKDB, c->ObjQueryObjType());
}

// ---------------------------------------------------------------------------
// Mutex and creation

// Another thread owns the mutex while this lives.
class SemHoldFor {
 public:
  explicit SemHoldFor(HMTX mutex) {
    // Tells the constructor that the thread has the mutex. Without this wait the test could make
    // its request first and get the mutex itself.
    HEV taken = 0;
    EXPECT_RC(0, SemCreateEventSem(nullptr, &taken, 0, FALSE));
    EXPECT_RC(0, SemCreateEventSem(nullptr, &done_, 0, FALSE));
    // done_ is read through this, so it has to exist before the thread starts. taken and mutex are
    // copied, because they are gone when the constructor returns.
    thread_ = std::thread([=, this] {
      EXPECT_RC(0, SemRequestMutexSem(mutex, SEM_INDEFINITE_WAIT));
      (void)SemPostEventSem(taken);
      (void)SemWaitEventSem(done_, SEM_INDEFINITE_WAIT);
      (void)SemReleaseMutexSem(mutex);
    });
    (void)SemWaitEventSem(taken, SEM_INDEFINITE_WAIT);
    (void)SemCloseEventSem(taken);
  }
  ~SemHoldFor() {
    (void)SemPostEventSem(done_);
    // The thread must end before done_ is closed, since it waits on it, and a std::thread
    // destroyed without a join ends the program.
    thread_.join();
    (void)SemCloseEventSem(done_);
  }

 private:
  HEV done_ = 0;
  std::thread thread_;
};

TEST_F(NickDBTest, AMutexHeldElsewhereTimesOutWithTheOwnersLine) {
  // Lives until the end of the test body, so the mutex is free again before TearDown destroys the
  // database.
  SemHoldFor holder(db_->_get_hmtxObject());
  testutil::LogCapture log(4);
  EXPECT_RC(ERROR_TIMEOUT, db_->NickDBLogon(1));
  // The text of %p depends on the platform, so the expected handle is formatted in the same way
  // and not written out.
  char handle[32];
  (void)std::snprintf(handle, sizeof handle, "%p",
                      reinterpret_cast<void*>(std::uintptr_t{db_->_get_hmtxObject()}));
  EXPECT_TRUE(
      log.Contains(4, std::string("NickDBLogon: SemRequestMutexSem on ") + handle + " timed out."))
      << log.Last();
  // The name of the owner varies from run to run, so the fixed words around it are checked. The
  // count is 1 because the holder requested the mutex once.
  EXPECT_TRUE(log.Contains(4, "NickDBLogon: Mutex owned by "));
  EXPECT_TRUE(log.Contains(4, ", count=1"));
  EXPECT_EQ(nullptr, db_->_get_pFirstSubscriber());
}

// A request that fails for another reason than the time-out is one
// severity-5 line that starts with the operation's own name.
TEST_F(NickDBTest, AFailedMutexRequestIsLoggedWithTheOperationsName) {
  // The subscriber, the nickname and the tag are made while the mutex still works. Nothing can be
  // added once the handle is replaced.
  ASSERT_RC(0, db_->NickDBLogon(1));
  const HNICK bob = Nick(kBob);
  HTAG email = NtkGetNextTag(NtkGetFirstTag(bob));
  const NTKTAG record = Tag("EMAIL", "robert@example.org");
  USHORT events = 0;
  // op is the start of the expected line, with a colon where the operation writes one. The two
  // queries that return a window or a flag have no way to pass on the error, so they give 0 and
  // the log line is the one sign of it.
  const struct {
    const char* op;
    std::function<ULONG()> call;
    ULONG rc;
  } cases[] = {
      {"NickDBLogon:", [&] { return db_->NickDBLogon(2); }, ERROR_INVALID_HANDLE},
      {"NickDBLogoff:", [&] { return db_->NickDBLogoff(1); }, ERROR_INVALID_HANDLE},
      {"NickDBLockNick", [&] { return db_->NickDBLockNick(1, bob); }, ERROR_INVALID_HANDLE},
      {"NickDBUnlockNick", [&] { return db_->NickDBUnlockNick(1, bob); }, ERROR_INVALID_HANDLE},
      {"NickDBNotify", [&] { return db_->NickDBNotify(bob, 1, 1); }, ERROR_INVALID_HANDLE},
      {"NickDBSetNotifyWindow", [&] { return db_->NickDBSetNotifyWindow(1, 0); },
       ERROR_INVALID_HANDLE},
      {"NickDBQueryNotifyWindow", [&] { return ULONG{db_->NickDBQueryNotifyWindow(1)}; }, 0},
      {"NickDBSetSubscribe", [&] { return db_->NickDBSetSubscribe(1, 0xFFFF, 1); },
       ERROR_INVALID_HANDLE},
      {"NickDBQuerySubscribe", [&] { return db_->NickDBQuerySubscribe(1, &events); },
       ERROR_INVALID_HANDLE},
      {"NickDBIsNickLocked", [&] { return ULONG{db_->NickDBIsNickLocked(bob)}; }, 0},
      {"NickDBDestroyNick", [&] { return db_->NickDBDestroyNick(1, bob); }, ERROR_INVALID_HANDLE},
      {"NickDBChangeTag", [&] { return db_->NickDBChangeTag(1, &email, &record); },
       ERROR_INVALID_HANDLE},
      {"NickDBCreateTag",
       [&] {
         HTAG t = 0;
         return db_->NickDBCreateTag(1, bob, &t, &record);
       },
       ERROR_INVALID_HANDLE},
      {"NickDBDestroyTag", [&] { return db_->NickDBDestroyTag(1, email); }, ERROR_INVALID_HANDLE},
      {"NickDBChangeNick", [&] { return db_->NickDBChangeNick(1, bob, "\x01NICK.bob\n"); },
       ERROR_INVALID_HANDLE},
  };
  const HMTX mutex = db_->_get_hmtxObject();
  const HMTX bogus = 0x7FFF0001;
  // The real handle is kept in mutex and put back after the loop. Without that the teardown would
  // work on the bogus one.
  db_->_set_hmtxObject(bogus);
  char handle[32];
  (void)std::snprintf(handle, sizeof handle, "%p", reinterpret_cast<void*>(std::uintptr_t{bogus}));
  for (const auto& c : cases) {
    testutil::LogCapture log;
    EXPECT_RC(c.rc, c.call()) << c.op;
    const std::string line = std::string(c.op) + " SemRequestMutexSem on " + handle + " error " +
                             std::to_string(ERROR_INVALID_HANDLE) + ".";
    EXPECT_TRUE(log.Contains(5, line)) << line << " / " << log.Last();
  }
  db_->_set_hmtxObject(mutex);
  // Compared after the whole table has run: no refused operation may have changed a tag, added a
  // lock or touched the list of logons.
  EXPECT_EQ(kBob, TagsOf(bob));
  EXPECT_EQ(0U, Locks());
  ASSERT_NE(nullptr, db_->_get_pFirstSubscriber());
  EXPECT_EQ(nullptr, db_->_get_pFirstSubscriber()->pNext);
}

// An index entry's part as NickDBCreate drives it, on plain mail objects.
struct FakeIndex {
  // Remembers which class NickDBCreate took from the engine and makes a real object of it, so that
  // the entry can be placed in the tree.
  static QLOBJ* Create(SOMClass* cls) noexcept {
    created = cls;
    return static_cast<QLOBJ*>(cls->somNew());
  }
  static ULONG SetType(QLOBJ*, ULONG t) noexcept {
    type = t;
    return 0;
  }
  static ULONG SetDateTime(QLOBJ*, UCHAR selector, const DATETIME* dt) noexcept {
    selectors.push_back(selector);
    year = dt->year;
    return 0;
  }
  static LONG AdjustItemCount(QLOBJ* entry, LONG delta) noexcept {
    adjusted.emplace_back(entry, delta);
    return delta;
  }
  // The operations are plain function pointers with no place for a context, so what they saw is
  // kept in static members. Nothing resets them: the expected lists fit exactly one NickDBCreate
  // call.
  static inline SOMClass* created = nullptr;
  static inline ULONG type = 0;
  static inline USHORT year = 0;
  static inline std::vector<UCHAR> selectors;
  static inline std::vector<std::pair<QLOBJ*, LONG>> adjusted;
};
constexpr NICKDBINDEXOPS kFakeIndexOps = {&FakeIndex::Create, &FakeIndex::SetType,
                                          &FakeIndex::SetDateTime, &FakeIndex::AdjustItemCount};

TEST(NickDBCreate, BuildsTheIndexEntryAndTheDatabaseBelowIt) {
  ObjPtr<QLOBJ> root(ObjNew<QLOBJ>());
  // A plain pointer, because folder is appended below root and is not held by an owner of its own.
  QLOBJ* folder = ObjNew<QLOBJ>();
  ASSERT_RC(0, root->ObjAppendChild(1, &folder));
  M_NICKDB* cls = NICKDB::ClassObject();
  // No index class, or no index operations: nothing is made.
  EXPECT_EQ(nullptr, cls->NickDBCreate("Addresses", folder, nullptr, 0));
  EXPECT_EQ(0U, folder->ObjQueryChildCount());

  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  // QLOBJ stands in for the index class, so the entry is a plain mail object and the fake
  // operations supply what an index would do.
  ASSERT_RC(0, engine->MailEngineSetObjClass(OBJTYPE_INDEX, QLOBJ::ClassObject()));
  pClientMailEngine = engine.get();
  const NICKDBINDEXOPS* old = NickDBSetIndexOps(&kFakeIndexOps);
  testutil::LogCapture log;
  NICKDB* db = cls->NickDBCreate("Addresses", folder, nullptr, 5);
  // The operations and the engine pointer are global. They are put back before the first ASSERT
  // that could leave the test, and before engine is destroyed.
  NickDBSetIndexOps(old);
  pClientMailEngine = nullptr;

  ASSERT_NE(nullptr, db);
  QLOBJ* entry = folder->ObjQueryFirstChild();
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(QLOBJ::ClassObject(), FakeIndex::created);
  EXPECT_EQ(NICKDB_INDEX_TYPE, FakeIndex::type);
  // Two times are set on the entry, first with selector 2 and then with 8. The year check below
  // shows that a filled-in date was passed.
  EXPECT_EQ((std::vector<UCHAR>{2, 8}), FakeIndex::selectors);
  EXPECT_GE(FakeIndex::year, 2024);
  EXPECT_STREQ("Addresses", entry->ObjQueryName());
  EXPECT_EQ(db, entry->ObjQueryFirstChild());
  EXPECT_STREQ("Addresses", db->ObjQueryName());
  // The entry counts its new database, then the parent of the folder is raised by one. The folder
  // itself is not adjusted through these operations.
  EXPECT_EQ((std::vector<std::pair<QLOBJ*, LONG>>{{entry, 1}, {root.get(), 1}}),
            FakeIndex::adjusted);
  EXPECT_TRUE(log.Contains(6, "NickDBCreate: self="));
  EXPECT_TRUE(log.Contains(6, ", name=Addresses, pParent="));
  EXPECT_TRUE(log.Contains(6, ", Options=5"));
  EXPECT_TRUE(log.Contains(6, "NickDBCreate: pNickDB="));
}

// By default the entry is one of the library's own index entries.
TEST(NickDBCreate, MakesAnIndexEntryOfTheEnginesIndexClass) {
  ObjPtr<QLOBJ> root(ObjNew<QLOBJ>());
  QLOBJ* folder = ObjNew<QLOBJ>();
  ASSERT_RC(0, root->ObjAppendChild(1, &folder));
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  // Here the engine names the real INDEX class and the operations are left at their default, so
  // the library's own functions fill in the entry.
  ASSERT_RC(0, engine->MailEngineSetObjClass(OBJTYPE_INDEX, INDEX::ClassObject()));
  pClientMailEngine = engine.get();
  NICKDB* db = NICKDB::ClassObject()->NickDBCreate("Addresses", folder, nullptr, 0);
  pClientMailEngine = nullptr;
  ASSERT_NE(nullptr, db);
  QLOBJ* entry = folder->ObjQueryFirstChild();
  // Checked with ASSERT, because the cast in the next check is valid for an INDEX alone.
  ASSERT_TRUE(ObjIsA(entry, INDEX::ClassObject()));
  EXPECT_EQ(NICKDB_INDEX_TYPE, static_cast<INDEX*>(entry)->IndexQueryType());
  EXPECT_STREQ("Addresses", entry->ObjQueryName());
  EXPECT_EQ(db, entry->ObjQueryFirstChild());
}

}  // namespace
