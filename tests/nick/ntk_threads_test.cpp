// QLBASE - base library of the Quillon mail system.
//
// The store under threads. Built with -fsanitize=thread these tests find
// data races; in any build they check that the store comes out of a storm
// of mixed calls consistent, and that every call answered with one of its
// own codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ntkrecords.h"
#include "qlbase/core/log.h"
#include "qlbase/nick/ntk.h"
#include "testutil/testutil.h"

namespace {

using testutil::QuietLog;
using testutil::Tag;

constexpr int kThreads = 8;
constexpr int kNames = 3000;  // texts the threads fight over

std::string NameOf(unsigned i) { return "nick" + std::to_string(i % kNames); }

// One thread's share of the storm. Returns the number of answers that no
// race explains.
int Storm(HNF hnf, unsigned seed, int operations) {
  std::mt19937 rng(seed);
  int odd = 0;
  // A code is expected when it is 0 or what a race with another thread
  // explains: the handle went, the text was taken, the nickname is full.
  auto expect = [&](ULONG rc) {
    if (rc != 0 && rc != NTK_INVALID_HANDLE && rc != NTK_DUPLICATE_NICK &&
        rc != NTK_TOO_MANY_TAGS) {
      ++odd;
    }
  };
  for (int i = 0; i < operations; ++i) {
    const std::string text = NameOf(rng());
    const HNICK found = NtkSearchNick(hnf, text.c_str());
    switch (rng() % 10) {
      case 0:
      case 1: {
        const NTKTAG tags[] = {Tag("NICK", text), Tag("USERID", text), Tag("NODE", "host")};
        HNICK nick = 0;
        expect(NtkCreateNick(hnf, tags, 1 + rng() % 3, &nick));
        break;
      }
      case 2:
        if (found != 0) expect(NtkDestroyNick(found));
        break;
      case 3: {
        // Renaming races with creation of the same text.
        HTAG first = NtkGetFirstTag(found);
        const NTKTAG renamed = Tag("NICK", NameOf(rng()));
        if (first != 0) expect(NtkChangeTag(&first, &renamed));
        break;
      }
      case 4: {
        HTAG tag = 0;
        const NTKTAG list = Tag("LIST", NameOf(rng()) + " " + NameOf(rng()));
        if (found != 0) expect(NtkCreateTag(found, &tag, &list));
        const HTAG last = NtkGetLastTag(found);
        if (last != 0 && last != NtkGetFirstTag(found) && rng() % 2 == 0) {
          // Another thread may have cut the nickname down to its first
          // tag meanwhile.
          const ULONG rc = NtkDestroyTag(last);
          if (rc != NTK_FIRST_TAG) expect(rc);
        }
        break;
      }
      case 5: {
        const NTKTAG fresh[] = {Tag("USERID", text), Tag("NODE", "other")};
        if (found != 0) expect(NtkReplaceTags(found, fresh, rng() % 3));
        break;
      }
      case 6: {
        NTKSEARCHKEY keys[2];
        keys[0] = testutil::Key(NTK_MATCH_VALUE, "USERID", text);
        keys[1] = testutil::Key(NTK_MATCH_NAME, "NODE");
        const HNICK hit = NtkSearchNickWithTags(hnf, 0, keys, 2);
        NTKTAG first;
        if (hit != 0 && NtkQueryTagInfo(NtkGetFirstTag(hit), &first) == 0 &&
            NtkIsNickValid(hnf, hit) && std::strlen(first.szValue) == 0) {
          ++odd;  // a nickname always has its text
        }
        break;
      }
      case 7: {
        // A short walk in store order from a random start.
        HNICK n = found;
        for (int k = 0; k < 20 && n != 0; ++k) {
          NTKTAG records[NTK_TAGS_MAX];
          USHORT count = NTK_TAGS_MAX;
          const ULONG rc = NtkQueryNickInfo(n, records, &count);
          expect(rc);
          if (rc == 0 && (count == 0 || count > NTK_TAGS_MAX)) ++odd;
          n = NtkGetNextNick(n);
        }
        break;
      }
      case 8:
        if (found != 0) expect(NtkSetNickUserLong(found, seed));
        break;
      default:
        if (rng() % 50 == 0) {
          std::vector<NTKNICKCOPY> copy;
          expect(NtkCopyNames(hnf, &copy));
          std::set<std::string> texts;
          for (const auto& c : copy) {
            if (!texts.insert(c.tags.front().strValue).second) ++odd;  // texts are unique
          }
        } else {
          NTKNAMESINFO info;
          expect(NtkQueryNamesInfo(hnf, &info));
        }
        break;
    }
  }
  return odd;
}

TEST(NtkThreads, MixedCallsOnOneStoreLeaveItConsistent) {
  QuietLog quiet;
  HNF hnf = 0;
  ASSERT_RC(0, NtkCreateNames(&hnf, 1));
  for (unsigned i = 0; i < kNames; i += 3) {
    const NTKTAG t = Tag("NICK", NameOf(i));
    HNICK nick = 0;
    ASSERT_RC(0, NtkCreateNick(hnf, &t, 1, &nick));
  }
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { odd += Storm(hnf, 1000U + static_cast<unsigned>(t), 8000); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, odd.load());

  ASSERT_RC(0, NtkCheckNames(hnf));
  // Every nickname is found by its text, and the counts agree.
  NTKNAMESINFO info;
  ASSERT_RC(0, NtkQueryNamesInfo(hnf, &info));
  ULONG nicks = 0, tags = 0;
  for (HNICK n = NtkGetFirstNick(hnf); n != 0; n = NtkGetNextNick(n)) {
    ++nicks;
    NTKTAG first;
    ASSERT_RC(0, NtkQueryTagInfo(NtkGetFirstTag(n), &first));
    EXPECT_EQ(n, NtkSearchNick(hnf, first.szValue));
    USHORT count = 0;
    ASSERT_RC(0, NtkQueryNickInfo(n, nullptr, &count));
    tags += count;
  }
  EXPECT_EQ(info.ulNickCount, nicks);
  EXPECT_EQ(info.ulTagCount, tags);
  EXPECT_RC(0, NtkDestroyNames(hnf));
}

// A store destroyed under the feet of busy threads: they get codes and
// zeros, and nothing touches freed memory.
TEST(NtkThreads, DestroyingABusyStoreGivesCodesNotCrashes) {
  QuietLog quiet;
  for (int round = 0; round < 20; ++round) {
    HNF hnf = 0;
    ASSERT_RC(0, NtkCreateNames(&hnf, 1));
    std::vector<HNICK> nicks;
    for (int i = 0; i < 50; ++i) {
      const NTKTAG tags[] = {Tag("NICK", NameOf(i)), Tag("NAME", "x")};
      HNICK nick = 0;
      ASSERT_RC(0, NtkCreateNick(hnf, tags, 2, &nick));
      nicks.push_back(nick);
    }
    std::atomic<bool> go{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        std::mt19937 rng(static_cast<unsigned>(round * 10 + t));
        for (int i = 0; i < 500; ++i) {
          const HNICK n = nicks[rng() % nicks.size()];
          HTAG tag = 0;
          const NTKTAG node = Tag("NODE", "y");
          const ULONG rc = rng() % 2 == 0 ? NtkCreateTag(n, &tag, &node) : NtkDestroyNick(n);
          if (rc != 0 && rc != NTK_INVALID_HANDLE && rc != NTK_TOO_MANY_TAGS) ++odd;
          (void)NtkSearchNick(hnf, NameOf(rng()).c_str());
          (void)NtkGetNextNick(n);
        }
      });
    }
    go = true;
    EXPECT_RC(0, NtkDestroyNames(hnf));
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, odd.load());
    for (HNICK n : nicks) EXPECT_FALSE(NtkIsNickValid(hnf, n));
  }
}

}  // namespace
