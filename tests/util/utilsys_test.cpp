// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/utilsys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qlbase/platform/semshm.h"
#include "qlbase/platform/task.h"
#include "qlbase/platform/thread.h"
#include "qlbase/util/sem.h"
#include "testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(UtilSwap, ReversesBytes) {
  EXPECT_EQ(0x3412, UtilBswap(0x1234));
  EXPECT_EQ(0x00FF, UtilBswap(0xFF00));
  EXPECT_EQ(0x78563412U, UtilLswap(0x12345678U));
  EXPECT_EQ(0x000000FFU, UtilLswap(0xFF000000U));
  EXPECT_EQ(0x12345678U, UtilLswap(UtilLswap(0x12345678U)));
}

TEST(UtilCookie, IsTheHandle) {
  EXPECT_EQ(0xCAFEU, UtilGetCookieFromHandle(0xCAFE, 77));
  EXPECT_EQ(0xCAFEU, UtilGetHandleFromCookie(0xCAFE, 77));
  EXPECT_EQ(0U, UtilEatCookie(0xCAFE, 77));
}

TEST(UtilDelay, SleepsAtLeastTheTime) {
  auto start = Clock::now();
  EXPECT_RC(0, UtilDelay(60));
  EXPECT_GE(MsSince(start), 60);
  EXPECT_RC(0, UtilDelay(0));
}

TEST(UtilBeep, WaitsForTheToneAndChecksTheFrequency) {
  auto start = Clock::now();
  EXPECT_RC(0, UtilBeep(440, 40));
  EXPECT_GE(MsSince(start), 40);
  testutil::LogCapture log;
  EXPECT_RC(ERROR_INVALID_FREQUENCY, UtilBeep(36, 10));
  EXPECT_RC(ERROR_INVALID_FREQUENCY, UtilBeep(32768, 10));
  EXPECT_TRUE(log.Contains(5, "UtilBeep: beep of 32768 Hz for 10 ms failed; rc=395"));
  EXPECT_RC(0, UtilBeep(37, 0));
  EXPECT_RC(0, UtilBeep(32767, 0));
}

TEST(UtilTimer, PostsTheEventOnceAfterTheDelay) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &ev, 0, FALSE));
  const auto start = Clock::now();
  HTIMER late = 0, early = 0;
  ASSERT_RC(0, UtilTimer(150, ev, &late));
  ASSERT_RC(0, UtilTimer(50, ev, &early));
  EXPECT_NE(late, early);
  EXPECT_RC(0, SemWaitEventSem(ev, 5000));
  EXPECT_GE(MsSince(start), 45);
  EXPECT_LT(MsSince(start), 140);  // the earlier timer fired first
  ULONG count = 0;
  EXPECT_RC(0, SemResetEventSem(ev, &count));
  EXPECT_EQ(1U, count);
  EXPECT_RC(0, SemWaitEventSem(ev, 5000));
  EXPECT_GE(MsSince(start), 145);
  EXPECT_RC(0, SemResetEventSem(ev, &count));
  EXPECT_EQ(1U, count);  // one-shot: nothing more
  EXPECT_RC(ERROR_TIMEOUT, SemWaitEventSem(ev, 100));
  EXPECT_RC(0, SemCloseEventSem(ev));

  testutil::LogCapture log;
  HTIMER t = 0;
  EXPECT_RC(ERROR_INVALID_HANDLE, UtilTimer(10, 0xBAD0, &t));
  EXPECT_TRUE(log.Contains(5, "UtilTimer: timer of 10 ms for semaphore 0XBAD0 failed; rc=6"));
}

int Nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(UtilSetPriority, MovesOnlyTheCallingThread) {
  const int mainBefore = Nice();
  std::thread([] {
    const int before = Nice();
    EXPECT_RC(0, UtilSetPriority(7));  // no change
    EXPECT_EQ(before, Nice());
    EXPECT_RC(0, UtilSetPriority(1));
    EXPECT_EQ(19, Nice());
    // Raising may be refused to an unprivileged thread; it is no error.
    EXPECT_RC(0, UtilSetPriority(0));
    EXPECT_LE(Nice(), 19);
  }).join();
  EXPECT_EQ(mainBefore, Nice());
}

struct TaskRun {
  std::atomic<LONG> ordinal{0};
  std::size_t stack = 0;
  std::size_t left = 0;
  HEV done = 0;
};

void RecordTask(void* arg) {
  auto* run = static_cast<TaskRun*>(arg);
  ThreadQueryStack(&run->stack, &run->left);
  run->ordinal = static_cast<LONG>(ThreadQueryOrdinal());
  EventSemPost(run->done);
}

TEST(UtilStartTask, StackOfEachKind) {
  struct Case {
    ULONG kind;
    std::size_t stack;
  };
  // Small to large: glibc hands a new thread a cached stack of up to four
  // times the size asked for, which would blur the upper bound below.
  const Case cases[] = {{1, 0x2000}, {2, 0x8000}, {9, 0x8000}, {0, 0x200000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TaskRun run;
    ASSERT_RC(0, EventSemCreate(nullptr, &run.done, 0, FALSE));
    const LONG id = UtilStartTask(&RecordTask, &run, c.kind);
    ASSERT_GT(id, 0);
    ASSERT_RC(0, EventSemWait(run.done, 5000));
    EXPECT_EQ(id, run.ordinal.load());
    EXPECT_NE(static_cast<LONG>(ThreadQueryOrdinal()), id);
    // The task has the stack of its kind for itself, give or take the
    // frames that started it; thread-local storage comes on top of it. The
    // upper bound is loose: sanitizers bring thread-local storage of their
    // own, but a size ignored (8 MB) or a kind mistaken must show.
    EXPECT_GE(run.left + 2048, c.stack);
    EXPECT_LE(run.left, c.stack + 256 * 1024);
    EXPECT_GE(run.stack, run.left);
    EXPECT_RC(0, EventSemClose(run.done));
  }
  testutil::LogCapture log;
  EXPECT_EQ(-1, UtilStartTask(nullptr, nullptr, 0));
  EXPECT_TRUE(log.Contains(5, "UtilStartTask: thread with stack kind 0 could not be started"));
}

struct Guard {
  HEV ev;
  ~Guard() { EventSemPost(ev); }  // must run when the task ends early
};

std::atomic<bool> g_pastExit{false};

void ExitingTask(void* arg) {
  Guard guard{*static_cast<HEV*>(arg)};
  UtilExitTask();
  g_pastExit = true;
}

TEST(UtilExitTask, EndsTheTaskAndUnwindsItsStack) {
  HEV ev = 0;
  ASSERT_RC(0, EventSemCreate(nullptr, &ev, 0, FALSE));
  ASSERT_GT(UtilStartTask(&ExitingTask, &ev, UTIL_STACK_MEDIUM), 0);
  EXPECT_RC(0, EventSemWait(ev, 5000));
  UtilDelay(20);
  EXPECT_FALSE(g_pastExit.load());
  EXPECT_RC(0, EventSemClose(ev));
}

}  // namespace
