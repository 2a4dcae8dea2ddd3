// QLBASE - base library of the Quillon mail system.
//
// One nickname database under eight logged-on threads. Built with
// -fsanitize=thread this finds data races between the locked operations
// and the ones that rely on the store alone; in any build it checks that
// every answer is one a race explains, and that the store and the lock list
// come out consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nick/ntkrecords.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/platform/msgqueue.h"
#include "testutil/testutil.h"

namespace {

using testutil::QuietLog;
using testutil::Tag;

constexpr int kThreads = 8;
constexpr int kOperations = 100000;  // in all
constexpr int kNicknames = 10000;
constexpr int kHot = 64;  // nicknames most operations fight over

// One thread's share. Returns the number of answers no race explains.
int Storm(NICKDB* db, USHORT id, const std::vector<HNICK>& base, int operations) {
  std::mt19937 rng(id);
  int odd = 0;
  auto expect = [&](ULONG rc, std::initializer_list<ULONG> allowed) {
    if (rc == 0) return;
    for (ULONG a : allowed) {
      if (rc == a) return;
    }
    ++odd;
  };
  std::vector<HNICK> mine;  // nicknames this thread created
  const HNF hnf = db->NickDBQueryHNF();
  for (int i = 0; i < operations; ++i) {
    const HNICK nick =
        rng() % 4 != 0 ? base[rng() % kHot] : base[rng() % static_cast<unsigned>(base.size())];
    const std::string value = "v" + std::to_string(rng() % 1000);
    switch (rng() % 10) {
      case 0:
        expect(db->NickDBLockNick(id, nick), {NICKDB_LOCKED, NICKDB_ALREADY_LOCKED});
        break;
      case 1:
        expect(db->NickDBUnlockNick(id, nick), {NICKDB_LOCKED, NICKDB_NOT_LOCKED});
        break;
      case 2: {
        HTAG tag = NtkGetLastTag(nick);
        const NTKTAG rec = Tag("EMAIL", value);
        if (tag != NtkGetFirstTag(nick)) {
          expect(db->NickDBChangeTag(id, &tag, &rec), {NICKDB_LOCKED, NTK_INVALID_HANDLE});
        }
        break;
      }
      case 3: {
        char* dump = db->NickDBDumpNick(nick);
        if (dump != nullptr) {
          expect(db->NickDBChangeNick(id, nick, dump), {NICKDB_LOCKED, NTK_INVALID_HANDLE});
          MemFreeMem(__FILE__, __LINE__, dump);
        }
        break;
      }
      case 4: {
        const NTKTAG recs[] = {Tag("NICK", "t" + std::to_string(id) + "_" + std::to_string(i)),
                               Tag("EMAIL", value)};
        HNICK created = 0;
        expect(db->NickDBCreateNick(id, recs, 2, &created), {});
        if (created != 0) mine.push_back(created);
        break;
      }
      case 5:
        if (!mine.empty()) {
          expect(db->NickDBDestroyNick(id, mine.back()), {});
          mine.pop_back();
        } else {
          // Someone's base nickname: it may be locked or gone.
          expect(db->NickDBDestroyNick(id, nick), {NICKDB_LOCKED, NTK_INVALID_HANDLE});
        }
        break;
      case 6: {
        HTAG tag = 0;
        const NTKTAG rec = Tag("PHONE", value);
        const ULONG rc = db->NickDBCreateTag(id, nick, &tag, &rec);
        expect(rc, {NICKDB_LOCKED, NTK_INVALID_HANDLE, NTK_TOO_MANY_TAGS});
        if (rc == 0) {
          expect(db->NickDBDestroyTag(id, tag), {NICKDB_LOCKED, NTK_INVALID_HANDLE});
        }
        break;
      }
      case 7: {
        // A search by tags walks the store: few of them, or they are all
        // the test does.
        const NTKSEARCHKEY key = testutil::Key(NTK_MATCH_VALUE, "EMAIL", value);
        if (rng() % 16 == 0) {
          (void)NtkSearchNickWithTags(hnf, 0, &key, 1);
        } else {
          (void)NtkSearchTag(nick, 0, &key);
        }
        break;
      }
      case 8:
        (void)NtkSearchNick(hnf, ("n" + std::to_string(rng() % kNicknames)).c_str());
        (void)db->NickDBIsNickLocked(nick);
        break;
      default: {
        char* dump = db->NickDBDumpNick(nick);
        HNICK copy = 0;
        if (dump != nullptr && static_cast<unsigned char>(dump[0]) > 0) {
          // The copy's text is taken: the store refuses it.
          expect(db->NickDBCreateNickFromDump(id, dump, &copy), {NTK_DUPLICATE_NICK});
        }
        MemFreeMem(__FILE__, __LINE__, dump);
        break;
      }
    }
  }
  if (db->NickDBLogoff(id) != 0) ++odd;
  return odd;
}

TEST(NickDBThreads, EightLogonsMixingEveryOperationLeaveAConsistentStoreAndNoLock) {
  HMQ hmq = 0;
  ASSERT_RC(0, MsgQueueCreate(&hmq, nullptr, nullptr));
  ObjPtr<NICKDB> db(ObjNew<NICKDB>());
  ASSERT_TRUE(db);
  std::vector<HNICK> base;
  for (int i = 0; i < kNicknames; ++i) {
    const NTKTAG recs[] = {Tag("NICK", "n" + std::to_string(i)), Tag("EMAIL", "e")};
    HNICK nick = 0;
    ASSERT_RC(0, db->NickDBCreateNick(0, recs, 2, &nick));
    base.push_back(nick);
  }
  // A watcher of lock traffic, whose window fills while the storm runs.
  HWND hwnd = 0;
  ASSERT_RC(0, MsgWindowCreate(&hwnd));
  ASSERT_RC(0, db->NickDBLogon(100));
  ASSERT_RC(0, db->NickDBSetNotifyWindow(100, hwnd));
  ASSERT_RC(0, db->NickDBSetSubscribe(100, 0xFFFF, NICKDB_EVENT_LOCK | NICKDB_EVENT_UNLOCK));

  std::atomic<int> odd{0};
  {
    const QuietLog quiet;
    for (USHORT id = 1; id <= kThreads; ++id) ASSERT_RC(0, db->NickDBLogon(id));
    std::vector<std::thread> threads;
    for (USHORT id = 1; id <= kThreads; ++id) {
      threads.emplace_back([&, id] { odd += Storm(db.get(), id, base, kOperations / kThreads); });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ(nullptr, db->_get_pFirstLock());
  ASSERT_NE(nullptr, db->_get_pFirstSubscriber());
  EXPECT_EQ(nullptr, db->_get_pFirstSubscriber()->pNext);

  const HNF hnf = db->NickDBQueryHNF();
  EXPECT_RC(0, NtkCheckNames(hnf));
  ULONG walked = 0;
  for (HNICK n = NtkGetFirstNick(hnf); n != 0; n = NtkGetNextNick(n), ++walked) {
    NTKTAG first;
    ASSERT_RC(0, NtkQueryTagInfo(NtkGetFirstTag(n), &first));
    ASSERT_EQ(n, NtkSearchNick(hnf, first.szValue)) << first.szValue;
  }
  NTKNAMESINFO info{};
  ASSERT_RC(0, NtkQueryNamesInfo(hnf, &info));
  EXPECT_EQ(walked, info.ulNickCount);
  EXPECT_GT(MsgQueueQueryCount(hmq), 0U);
  db.reset();
  (void)MsgQueueDestroy(hmq);
}

}  // namespace
