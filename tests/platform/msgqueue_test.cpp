// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/msgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace {

// Creates the calling thread's queue for the test and destroys it after.
class OwnQueue {
 public:
  // A constructor can return no code, so the result is kept for the test to assert through rc().
  // The queue belongs to the constructing thread, which is therefore the one that must take its
  // messages.
  explicit OwnQueue(MSGDROPFN drop = nullptr, void* context = nullptr) {
    rc_ = MsgQueueCreate(&hmq_, drop, context);
  }
  ~OwnQueue() {
    // A create refused because the thread already has a queue still fills in that queue's handle,
    // so without this check the destructor would destroy a queue this object did not make.
    if (rc_ == 0) (void)MsgQueueDestroy(hmq_);
  }
  // A copy would destroy the same handle a second time.
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
  HMQ hmq() const { return hmq_; }
  ULONG rc() const { return rc_; }

 private:
  HMQ hmq_ = 0;
  ULONG rc_ = 0;
};

// A queue made on a thread of its own that ends (and so loses its queue).
HMQ QueueOfEndedThread() {
  HMQ hmq = 0;
  // Joined before the return, so the handle is already stale when the caller gets it and the write
  // to hmq is complete.
  std::thread([&] { (void)MsgQueueCreate(&hmq, nullptr, nullptr); }).join();
  return hmq;
}

TEST(MsgQueue, DeliversNumberAndParametersInPostOrder) {
  OwnQueue q;
  ASSERT_RC(0, q.rc());
  // 0 stands for no queue, as MsgQueueQueryCurrent returns it for a thread without one, so a real
  // handle must differ from it.
  ASSERT_NE(0U, q.hmq());
  EXPECT_EQ(q.hmq(), MsgQueueQueryCurrent());
  int object = 0;
  const MPARAM pointer = reinterpret_cast<MPARAM>(&object);
  // More than the first ring holds, so that growing keeps the order.
  for (ULONG i = 0; i < 200; ++i) {
    // The values fill the high bits too, so a narrowed field would show: for i = 199 the number is
    // 0xFFFF00C7 and mp2 is the largest MPARAM less 199.
    ASSERT_RC(0, MsgQueuePost(q.hmq(), 0xFFFF0000U | i, pointer, ~MPARAM{0} - i));
  }
  EXPECT_EQ(200U, MsgQueueQueryCount(q.hmq()));
  for (ULONG i = 0; i < 200; ++i) {
    QMSG m{};
    ASSERT_RC(0, MsgQueueGet(q.hmq(), &m, 0));
    EXPECT_EQ(0U, m.hwnd);
    EXPECT_EQ(0xFFFF0000U | i, m.msg);
    EXPECT_EQ(pointer, m.mp1);
    EXPECT_EQ(~MPARAM{0} - i, m.mp2);
  }
  EXPECT_EQ(0U, MsgQueueQueryCount(q.hmq()));
}

TEST(MsgQueue, OneQueueAThread) {
  OwnQueue q;
  HMQ again = 0;
  EXPECT_RC(ERROR_INVALID_FUNCTION, MsgQueueCreate(&again, nullptr, nullptr));
  // The refused create still reports the handle of the queue the thread already has.
  EXPECT_EQ(q.hmq(), again);
  EXPECT_RC(ERROR_INVALID_PARAMETER, MsgQueueCreate(nullptr, nullptr, nullptr));
}

TEST(MsgQueue, EmptyQueueTimesOutAndZeroesTheMessage) {
  OwnQueue q;
  // Starts with nonzero fields, so that the zeros checked below must have been written by the
  // failed get.
  QMSG m{1, 2, 3, 4};
  EXPECT_RC(ERROR_TIMEOUT, MsgQueueGet(q.hmq(), &m, 0));
  EXPECT_EQ(0U, m.msg);
  EXPECT_EQ(0U, m.mp1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_RC(ERROR_TIMEOUT, MsgQueueGet(q.hmq(), &m, 30));
  // Only the lower bound is checked: a busy machine may wake the thread late, but the wait must
  // not end early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(MsgQueue, BlockingGetWakesForAPostFromAnotherThread) {
  OwnQueue q;
  std::thread poster([hmq = q.hmq()] {
    // Gives the owner time to block in the get. If the post comes first the test still passes,
    // only without a wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)MsgQueuePost(hmq, 7, 8, 9);
  });
  QMSG m{};
  // An EXPECT, not an ASSERT: returning before the join would destroy a joinable std::thread,
  // which ends the process.
  EXPECT_RC(0, MsgQueueGet(q.hmq(), &m, MSGQUEUE_WAIT_FOREVER));
  EXPECT_EQ(7U, m.msg);
  poster.join();
}

TEST(MsgQueue, OnlyTheOwnerTakesMessages) {
  OwnQueue q;
  ASSERT_RC(0, MsgQueuePost(q.hmq(), 1, 0, 0));
  ULONG rc = 0;
  std::thread([&] {
    QMSG m{};
    rc = MsgQueueGet(q.hmq(), &m, 0);
  }).join();
  EXPECT_RC(ERROR_ACCESS_DENIED, rc);
  // The refused get leaves the message where it was.
  EXPECT_EQ(1U, MsgQueueQueryCount(q.hmq()));
}

// A post to a gone queue must be refused, never reach the queue that now
// uses the same slot.
TEST(MsgQueue, GoneQueuesRefusePostsAndAreNotConfusedWithNewOnes) {
  testutil::LogCapture log;
  HMQ old = 0;
  ASSERT_RC(0, MsgQueueCreate(&old, nullptr, nullptr));
  ASSERT_RC(0, MsgQueueDestroy(old));
  EXPECT_EQ(0U, MsgQueueQueryCurrent());
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueuePost(old, 1, 0, 0));
  EXPECT_TRUE(log.Contains(5, "MsgQueuePost: handle")) << log.Last();
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueueDestroy(old));
  OwnQueue fresh;
  EXPECT_NE(old, fresh.hmq());
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueuePost(old, 1, 0, 0));
  EXPECT_EQ(0U, MsgQueueQueryCount(fresh.hmq()));
  for (HMQ bogus : {0U, 0xFFFFFFFFU, 0x00010000U}) {
    EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueuePost(bogus, 1, 0, 0)) << bogus;
  }
}

TEST(MsgQueue, AThreadTakesItsQueueAlongWhenItEnds) {
  const HMQ hmq = QueueOfEndedThread();
  ASSERT_NE(0U, hmq);
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueuePost(hmq, 1, 0, 0));
}

struct Dropped {
  std::vector<QMSG> messages;
};

void Record(const QMSG* m, void* context) {
  // Stores a copy of the message, so the record does not depend on how long m stays valid. The
  // context must be a Dropped that outlives the queue.
  static_cast<Dropped*>(context)->messages.push_back(*m);
}

TEST(MsgQueue, MessagesLeftAtDestructionGoToTheDropRoutineInOrder) {
  Dropped dropped;
  HMQ hmq = 0;
  ASSERT_RC(0, MsgQueueCreate(&hmq, &Record, &dropped));
  // Posts 1, 2 and 3 with mp1 10, 20 and 30. The get below takes the first, so the drop routine
  // sees 2 and then 3, whose mp1 is 30.
  for (ULONG i = 1; i <= 3; ++i) ASSERT_RC(0, MsgQueuePost(hmq, i, i * 10, 0));
  QMSG m{};
  ASSERT_RC(0, MsgQueueGet(hmq, &m, 0));
  ASSERT_RC(0, MsgQueueDestroy(hmq));
  ASSERT_EQ(2U, dropped.messages.size());
  EXPECT_EQ(2U, dropped.messages[0].msg);
  EXPECT_EQ(30U, dropped.messages[1].mp1);
}

// A message's own drop routine stands in for a queue that has none, so a
// poster whose parameters own memory need not rely on the queue's creator.
std::vector<QMSG> g_ownDropped;
void RecordOwn(const QMSG* m, void* context) {
  // A message's own routine is not given the queue's context, which is why the record is a global
  // that each round must clear.
  EXPECT_EQ(nullptr, context);
  g_ownDropped.push_back(*m);
}

TEST(MsgQueue, AMessagesOwnDropRoutineTakesItWhenTheQueueHasNone) {
  for (const bool queueRoutine : {false, true}) {
    SCOPED_TRACE(queueRoutine ? "the queue has a routine" : "the queue has none");
    g_ownDropped.clear();
    Dropped dropped;
    HMQ hmq = 0;
    // The context is passed even when there is no queue routine, so the null check in RecordOwn
    // has something to catch.
    ASSERT_RC(0, MsgQueueCreate(&hmq, queueRoutine ? &Record : nullptr, &dropped));
    ASSERT_RC(0, MsgQueuePostWithDrop(hmq, 1, 10, 0, &RecordOwn));  // taken out: not dropped
    ASSERT_RC(0, MsgQueuePostWithDrop(hmq, 2, 20, 0, &RecordOwn));
    ASSERT_RC(0, MsgQueuePost(hmq, 3, 30, 0));
    ASSERT_RC(0, MsgQueuePostWithDrop(hmq, 4, 40, 0, &RecordOwn));
    // A null routine makes this the same as a plain post: with no queue routine, nothing takes the
    // message at destruction.
    ASSERT_RC(0, MsgQueuePostWithDrop(hmq, 5, 50, 0, nullptr));
    QMSG m{};
    ASSERT_RC(0, MsgQueueGet(hmq, &m, 0));
    EXPECT_EQ(10U, m.mp1);
    testutil::LogCapture log;
    ASSERT_RC(0, MsgQueueDestroy(hmq));
    std::vector<ULONG> own;
    for (const QMSG& d : g_ownDropped) own.push_back(d.msg);
    std::vector<ULONG> queue;
    for (const QMSG& d : dropped.messages) queue.push_back(d.msg);
    if (queueRoutine) {
      // The queue's routine takes every message, as it always has.
      EXPECT_EQ((std::vector<ULONG>{2, 3, 4, 5}), queue);
      EXPECT_TRUE(own.empty());
      EXPECT_FALSE(log.Contains(4, "were lost"));
    } else {
      // Message 1 was taken out, 2 and 4 go to their own routine, and 3 and 5 have none, which
      // gives the 2 lost messages in the log.
      EXPECT_EQ((std::vector<ULONG>{2, 4}), own);
      EXPECT_EQ(40U, g_ownDropped.back().mp1);
      EXPECT_TRUE(log.Contains(4, "MsgQueueDestroy: 2 messages of queue")) << log.Last();
    }
  }
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueuePostWithDrop(QueueOfEndedThread(), 1, 0, 0, &RecordOwn));
}

// A flood of one kind keeps its newest messages and hands the oldest to the
// drop routine as it comes; other messages wait, whatever their age, and the
// order of what stays is the order of posting.
TEST(MsgQueue, ABoundedNumberKeepsItsNewestAndNothingElseIsDropped) {
  Dropped dropped;
  // Declared after dropped and so destroyed before it: the destructor still hands the 103 messages
  // left at the end to Record.
  OwnQueue q(&Record, &dropped);
  constexpr ULONG kLine = 7;
  ASSERT_RC(0, MsgQueuePost(q.hmq(), kLine, 100, 0));  // waiting before the bound is set
  ASSERT_RC(0, MsgQueuePost(q.hmq(), 1, 0, 0));
  // The message already waiting counts towards the bound: 100, 101 and 102 fill it, and posting
  // 103 pushes out 100.
  ASSERT_RC(0, MsgQueueSetLimit(q.hmq(), kLine, 3));
  for (ULONG i = 101; i <= 200; ++i) ASSERT_RC(0, MsgQueuePost(q.hmq(), kLine, i, 0));
  ASSERT_RC(0, MsgQueuePost(q.hmq(), 2, 0, 0));
  EXPECT_EQ(5U, MsgQueueQueryCount(q.hmq()));
  // 101 messages of this kind were posted, 100 to 200, and 3 stay, so 98 were dropped, 100 to 197.
  // The count of 5 is those 3 plus messages 1 and 2.
  ASSERT_EQ(98U, dropped.messages.size());
  for (ULONG i = 0; i < 98; ++i) EXPECT_EQ(100U + i, dropped.messages[i].mp1);
  const std::vector<std::pair<ULONG, MPARAM>> expected = {
      {1, 0}, {kLine, 198}, {kLine, 199}, {kLine, 200}, {2, 0}};
  for (const auto& e : expected) {
    QMSG m{};
    ASSERT_RC(0, MsgQueueGet(q.hmq(), &m, 0));
    EXPECT_EQ(e.first, m.msg);
    EXPECT_EQ(e.second, m.mp1);
  }
  // Taking messages makes room again; bound 0 lifts it.
  for (ULONG i = 0; i < 3; ++i) ASSERT_RC(0, MsgQueuePost(q.hmq(), kLine, i, 0));
  // The loop above emptied the queue, so three more just fit the bound and nothing new is dropped.
  EXPECT_EQ(98U, dropped.messages.size());
  ASSERT_RC(0, MsgQueueSetLimit(q.hmq(), kLine, 0));
  for (ULONG i = 0; i < 100; ++i) ASSERT_RC(0, MsgQueuePost(q.hmq(), kLine, i, 0));
  EXPECT_EQ(103U, MsgQueueQueryCount(q.hmq()));
  EXPECT_EQ(98U, dropped.messages.size());
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgQueueSetLimit(QueueOfEndedThread(), kLine, 3));
}

TEST(MsgQueue, DestroyWakesTheWaitingOwner) {
  // Passes the handle from the owner thread to this one; 0 means the queue is not made yet.
  std::atomic<HMQ> hmq{0};
  ULONG rc = 0;
  std::thread owner([&] {
    HMQ h = 0;
    (void)MsgQueueCreate(&h, nullptr, nullptr);
    hmq = h;
    QMSG m{};
    rc = MsgQueueGet(h, &m, MSGQUEUE_WAIT_FOREVER);
  });
  while (hmq.load() == 0) std::this_thread::yield();
  // The handle is published before the owner calls the get, so this pause lets it reach the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_RC(0, MsgQueueDestroy(hmq.load()));
  // The owner waits without a time limit, so this join would hang if the destroy did not wake it.
  // It also completes the write to rc before the check.
  owner.join();
  EXPECT_RC(ERROR_INVALID_HANDLE, rc);
}

TEST(MsgWindow, PostsReachTheOwnersQueueWithTheWindow) {
  OwnQueue q;
  HWND a = 0;
  HWND b = 0;
  ASSERT_RC(0, MsgWindowCreate(&a));
  ASSERT_RC(0, MsgWindowCreate(&b));
  EXPECT_NE(a, b);
  EXPECT_EQ(q.hmq(), MsgWindowQueryQueue(a));
  // Starts nonzero, so that 0 can only come from the post.
  ULONG rc = 1;
  std::thread([&] { rc = MsgWindowPost(b, 0x1E10, 5, 6); }).join();
  EXPECT_RC(0, rc);
  QMSG m{};
  ASSERT_RC(0, MsgQueueGet(q.hmq(), &m, 0));
  // Both windows share one queue, and hwnd is what tells their messages apart; a message posted
  // straight to the queue carries 0 there.
  EXPECT_EQ(b, m.hwnd);
  EXPECT_EQ(0x1E10U, m.msg);
  EXPECT_EQ(5U, m.mp1);
  EXPECT_EQ(6U, m.mp2);
  EXPECT_RC(0, MsgWindowDestroy(a));
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgWindowPost(a, 1, 0, 0));
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgWindowDestroy(a));
  EXPECT_EQ(0U, MsgWindowQueryQueue(a));
  EXPECT_RC(0, MsgWindowDestroy(b));
}

TEST(MsgWindow, AWindowOfAGoneQueueRefusesPosts) {
  HWND hwnd = 0;
  std::thread([&] {
    HMQ hmq = 0;
    (void)MsgQueueCreate(&hmq, nullptr, nullptr);
    (void)MsgWindowCreate(&hwnd);
  }).join();
  ASSERT_NE(0U, hwnd);
  EXPECT_EQ(0U, MsgWindowQueryQueue(hwnd));
  EXPECT_RC(ERROR_INVALID_HANDLE, MsgWindowPost(hwnd, 1, 0, 0));
  // The window handle outlives its queue and must still be destroyed, which another thread may do.
  EXPECT_RC(0, MsgWindowDestroy(hwnd));
}

TEST(MsgWindow, NeedsAQueue) {
  ULONG rc = 0;
  // Starts nonzero to show that the failed create clears it. The new thread is used because it
  // surely has no queue.
  HWND hwnd = 1;
  std::thread([&] { rc = MsgWindowCreate(&hwnd); }).join();
  EXPECT_RC(ERROR_INVALID_HANDLE, rc);
  EXPECT_EQ(0U, hwnd);
}

// Eight posters, one receiver: nothing lost, each poster's order kept.
TEST(MsgQueueStress, EightPostersKeepTheirOrder) {
  constexpr ULONG kThreads = 8;
  constexpr ULONG kMessages = 100000;
  OwnQueue q;
  std::vector<std::thread> posters;
  for (ULONG t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, hmq = q.hmq()] {
      for (ULONG i = 0; i < kMessages; ++i) {
        // A refused post stops the run here, rather than leaving the receiver one message short
        // until its get times out.
        if (MsgQueuePost(hmq, t, i, 0) != 0) std::abort();
      }
    });
  }
  // The message number names the poster and mp1 is its running count, so next[t] is the count due
  // from poster t. Posters may interleave freely, but a lost, repeated or swapped message breaks
  // the match.
  std::vector<MPARAM> next(kThreads, 0);
  for (ULONG n = 0; n < kThreads * kMessages; ++n) {
    QMSG m{};
    ASSERT_RC(0, MsgQueueGet(q.hmq(), &m, 10000));
    // Must hold before msg is used as an index into next.
    ASSERT_LT(m.msg, kThreads);
    ASSERT_EQ(next[m.msg], m.mp1) << "poster " << m.msg;
    ++next[m.msg];
  }
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(0U, MsgQueueQueryCount(q.hmq()));
}

// Posts racing the destruction of their queue are either delivered (or
// dropped with the queue) or refused: none lost, none misdelivered.
TEST(MsgQueueStress, PostsRacingADestroyAreAccountedFor) {
  for (int round = 0; round < 20; ++round) {
    Dropped dropped;
    std::atomic<HMQ> hmq{0};
    std::atomic<bool> stop{false};
    // Four posters add to this at once, while received is written by the owner alone and read only
    // after its join.
    std::atomic<ULONG> accepted{0};
    ULONG received = 0;
    std::thread owner([&] {
      HMQ h = 0;
      (void)MsgQueueCreate(&h, &Record, &dropped);
      hmq = h;
      QMSG m{};
      while (MsgQueueGet(h, &m, MSGQUEUE_WAIT_FOREVER) == 0) ++received;
    });
    while (hmq.load() == 0) std::this_thread::yield();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        while (!stop.load()) {
          // Posting goes on after the destroy, when posts are refused; only those that returned 0
          // count as accepted.
          if (MsgQueuePost(hmq.load(), 1, 0, 0) == 0) ++accepted;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      testutil::LogCapture quiet(6);  // the refused posts' lines
      (void)MsgQueueDestroy(hmq.load());
      // Keeps the posters running a little longer against the destroyed queue, so that late posts
      // are tried as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop = true;
      for (std::thread& t : posters) t.join();
    }
    owner.join();
    // The totals are final only now that the posters and the owner have ended. If 500 posts were
    // accepted and the owner took 480, Record must have been given the other 20.
    EXPECT_EQ(accepted.load(), received + dropped.messages.size());
  }
}

}  // namespace
