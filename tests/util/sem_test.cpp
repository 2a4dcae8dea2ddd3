// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/sem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "qlbase/platform/semshm.h"
#include "qlbase/platform/thread.h"
#include "qlbase/util/utilsys.h"
#include "testutil/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// The count is cut down to whole milliseconds, so 89.9 ms reads as 89. Checks on a lower bound
// therefore ask for a little less than the nominal delay. The steady clock keeps changes of the
// system time out of the result.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A relative name of this test process: ctest runs tests side by side.
std::string Name(const char* what) { return "QLTEST\\" + std::to_string(getpid()) + "\\" + what; }

// The log text is compared letter by letter, so this has to match its form: 0xDEAD0 gives
// "0XDEAD0" with a capital X, while zero gives a plain "0" because %#X puts no prefix on it.
std::string Hex(ULONG h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#X", h);
  return buf;
}

// Matches the one severity exactly, not that level and above. The tests pass 5, the severity they
// expect on failure messages, to show that a call logged no failure.
bool AnyAtSeverity(const testutil::LogCapture& log, ULONG severity) {
  for (const auto& l : log.lines()) {
    if (l.severity == severity) return true;
  }
  return false;
}

// The library's one named semaphore: created by the program that waits for
// it, armed by any process, posted by the timer of the process that armed it.
TEST(SemEvent, TimerEventIsSharedUnderItsFullName) {
  testutil::LogCapture log;
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem("QUILLON\\TIMER", &ev, 0, FALSE));
  HEV byFullName = 0;
  EXPECT_RC(0, EventSemOpen("\\SEM32\\QUILLON\\TIMER", &byFullName));
  EXPECT_RC(0, EventSemClose(byFullName));

  HEV again = 0;
  EXPECT_RC(ERROR_DUPLICATE_NAME, SemCreateEventSem("QUILLON\\TIMER", &again, 0, FALSE));
  EXPECT_TRUE(log.Contains(
      5, "SemCreateEventSem (OS2): create of semaphore \\SEM32\\QUILLON\\TIMER failed; rc=285"))
      << log.Last();

  const auto start = Clock::now();
  EXPECT_EQ(0, testutil::RunInChild([] {
              HEV mine = 0;
              CHILD_CHECK(1, SemOpenEventSem("QUILLON\\TIMER", &mine) == 0);
              HTIMER timer = 0;
              CHILD_CHECK(2, UtilTimer(100, mine, &timer) == 0);
              CHILD_CHECK(3, timer != 0);
              // The arming process lets go of its handle at once; the timer holds on.
              CHILD_CHECK(4, SemCloseEventSem(mine) == 0);
              // The timer lives in this child, so the child must outlast its 100 ms. Returning
              // sooner would end the process before the post.
              CHILD_CHECK(5, UtilDelay(400) == 0);
              return 0;
            }));
  EXPECT_RC(0, SemWaitEventSem(ev, 5000));
  EXPECT_GE(MsSince(start), 90);
  ULONG count = 0;
  EXPECT_RC(0, SemQueryEventSem(ev, &count));
  // One post in the 400 ms the child stayed alive: the timer fires once. A repeating 100 ms timer
  // would have raised the count further.
  EXPECT_EQ(1U, count);
  EXPECT_RC(0, SemCloseEventSem(ev));
}

TEST(SemEvent, PostResetAndTheirQuietCodes) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &ev, 0, FALSE));
  testutil::LogCapture log;
  EXPECT_RC(0, SemPostEventSem(ev));
  // The code reports that the event was already posted, yet the post still counts, which is why
  // the query below finds 2.
  EXPECT_RC(ERROR_ALREADY_POSTED, SemPostEventSem(ev));
  ULONG count = 0;
  EXPECT_RC(0, SemQueryEventSem(ev, &count));
  EXPECT_EQ(2U, count);
  EXPECT_RC(0, SemWaitEventSem(ev, 0));  // stays posted: manual reset
  // This would hang if the wait before it had used up the post.
  EXPECT_RC(0, SemWaitEventSem(ev, SEM_INDEFINITE_WAIT));
  // Reset hands back the number of posts it clears, here 2. A second reset finds nothing to clear
  // and gives 0 with its own code.
  EXPECT_RC(0, SemResetEventSem(ev, &count));
  EXPECT_EQ(2U, count);
  EXPECT_RC(ERROR_ALREADY_RESET, SemResetEventSem(ev, &count));
  EXPECT_EQ(0U, count);
  EXPECT_FALSE(AnyAtSeverity(log, 5)) << log.Last();
  EXPECT_RC(0, SemCloseEventSem(ev));

  HEV posted = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &posted, 0, TRUE));
  EXPECT_RC(0, SemWaitEventSem(posted, 0));
  EXPECT_RC(0, SemCloseEventSem(posted));
}

TEST(SemEvent, WaitTimesOutAndSaysSo) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &ev, 0, FALSE));
  testutil::LogCapture log;
  // A time-out of 0 only polls: an event that is not posted fails at once with the same code as a
  // wait that ran out.
  EXPECT_RC(ERROR_TIMEOUT, SemWaitEventSem(ev, 0));
  const auto start = Clock::now();
  EXPECT_RC(ERROR_TIMEOUT, SemWaitEventSem(ev, 80));
  EXPECT_GE(MsSince(start), 75);
  EXPECT_TRUE(
      log.Contains(5, "SemWaitEventSem (OS2): wait for semaphore " + Hex(ev) + " failed; rc=640"))
      << log.Last();
  EXPECT_RC(0, SemCloseEventSem(ev));
}

TEST(SemEvent, PostWakesEveryWaiterEvenIfResetAtOnce) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &ev, 0, FALSE));
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::thread waiters[3];
  for (auto& t : waiters) {
    t = std::thread([&] {
      // Counted before the wait starts, so a total of 3 says only that the threads are about to
      // block. The delay after the spin loop gives them time to do so.
      ++waiting;
      // Only a wait that returns 0 counts, so a waiter that missed the post and timed out would
      // leave the total below 3.
      if (SemWaitEventSem(ev, 5000) == 0) ++woken;
    });
  }
  while (waiting.load() < 3) std::this_thread::yield();
  UtilDelay(100);  // let them block
  // Closing an event with waiters is refused.
  EXPECT_RC(ERROR_SEM_BUSY, SemCloseEventSem(ev));
  ULONG count = 0;
  EXPECT_RC(0, SemPostEventSem(ev));
  // The reset may come before a woken thread runs again. A wait that merely looked at the posted
  // state on waking would go back to sleep, so the post itself has to release those already
  // blocked.
  EXPECT_RC(0, SemResetEventSem(ev, &count));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, woken.load());
  EXPECT_RC(0, SemCloseEventSem(ev));
}

TEST(SemMutex, RecursiveOwnershipPerThread) {
  HMTX m = 0;
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, FALSE));
  EXPECT_RC(0, SemRequestMutexSem(m, SEM_INDEFINITE_WAIT));
  // The owner can ask again without blocking, so even a time-out of 0 succeeds. Each request adds
  // one to the count, giving 2 below.
  EXPECT_RC(0, SemRequestMutexSem(m, 0));
  ULONG pid = 0, tid = 0, count = 0;
  EXPECT_RC(0, MutexSemQuery(m, &pid, &tid, &count));
  EXPECT_EQ(ProcessQueryId(), pid);
  EXPECT_EQ(ThreadQueryOrdinal(), tid);
  EXPECT_EQ(2U, count);

  // Joined at once, so this thread holds the mutex through all the checks inside. Ownership goes
  // by thread: the same process gets no access from a second one.
  std::thread([m] {
    testutil::LogCapture log;
    EXPECT_RC(ERROR_TIMEOUT, SemRequestMutexSem(m, 30));
    EXPECT_TRUE(log.Contains(
        5, "SemRequestMutexSem (OS2): request of semaphore " + Hex(m) + " failed; rc=640"));
    EXPECT_RC(ERROR_NOT_OWNER, SemReleaseMutexSem(m));
    EXPECT_TRUE(log.Contains(
        5, "SemReleaseMutexSem (OS2): release of semaphore " + Hex(m) + " failed; rc=288"));
  }).join();

  // Two requests need two releases. Only after the second does the query show no owner.
  EXPECT_RC(0, SemReleaseMutexSem(m));
  EXPECT_RC(0, SemReleaseMutexSem(m));
  EXPECT_RC(0, MutexSemQuery(m, &pid, &tid, &count));
  EXPECT_EQ(0U, pid);
  EXPECT_EQ(0U, count);
  EXPECT_RC(ERROR_NOT_OWNER, SemReleaseMutexSem(m));
  // Unowned now: another thread gets it at once.
  std::thread([m] {
    EXPECT_RC(0, SemRequestMutexSem(m, 0));
    EXPECT_RC(0, SemReleaseMutexSem(m));
  }).join();
  EXPECT_RC(0, SemCloseMutexSem(m));
}

TEST(SemMutex, WaiterGetsItWhenTheOwnerReleases) {
  HMTX m = 0;
  // Created as owned by this thread, so the waiter cannot get in first however the threads are
  // scheduled.
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, TRUE));
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_RC(0, SemRequestMutexSem(m, 5000));
    got = true;
    EXPECT_RC(0, SemReleaseMutexSem(m));
  });
  UtilDelay(50);
  // A waiter that is slow to start passes here too. The check catches only one that got in too
  // early; the check after the join shows that it did get in.
  EXPECT_FALSE(got.load());
  EXPECT_RC(0, SemReleaseMutexSem(m));
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_RC(0, SemCloseMutexSem(m));
}

TEST(SemMutexClose, OwnedByTheCallerIsReleasedAndClosedSilently) {
  HMTX m = 0;
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, TRUE));
  // Creation already made this thread the owner, so this is the second level. The close has to
  // undo both, not just one.
  ASSERT_RC(0, SemRequestMutexSem(m, 0));
  ASSERT_RC(ERROR_SEM_BUSY, MutexSemClose(m));  // what the forced close starts from
  testutil::LogCapture log;
  EXPECT_RC(0, SemCloseMutexSem(m));
  EXPECT_FALSE(AnyAtSeverity(log, 5)) << log.Last();
  EXPECT_RC(ERROR_INVALID_HANDLE, MutexSemRequest(m, 0));
}

TEST(SemMutexClose, TakesOverFromAnOwnerThatLetsGo) {
  HMTX m = 0;
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, FALSE));
  HEV owned = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &owned, 0, FALSE));
  std::thread owner([&] {
    ASSERT_RC(0, SemRequestMutexSem(m, 0));
    // Posted only once the mutex is held, so the main thread cannot try its close before there is
    // an owner to wait for.
    SemPostEventSem(owned);
    UtilDelay(200);
    EXPECT_RC(0, SemReleaseMutexSem(m));
  });
  ASSERT_RC(0, SemWaitEventSem(owned, 5000));
  const auto start = Clock::now();
  EXPECT_RC(0, SemCloseMutexSem(m));
  // The owner's 200 ms begin around the time the main thread wakes, which may be a little later,
  // hence the lower limit of 150.
  EXPECT_GE(MsSince(start), 150);
  EXPECT_LT(MsSince(start), 5000);
  owner.join();
  EXPECT_RC(0, SemCloseEventSem(owned));
}

// A semaphore clock that runs 50 ms ahead on every reading, so a time-out
// of seconds passes in a few real milliseconds.
std::atomic<std::uint64_t> g_fastClockMs{0};
// fetch_add returns the old value, so adding 50 again makes the result equal the stored one: the
// first reading gives 50, the next 100. Five seconds pass in about 100 readings.
std::uint64_t FastClock() { return g_fastClockMs.fetch_add(50) + 50; }

TEST(SemMutexClose, GivesUpAfterFiveSecondsOnAnOwnerThatHoldsOn) {
  HMTX m = 0;
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, FALSE));
  HEV owned = 0, done = 0;
  ASSERT_RC(0, SemCreateEventSem(nullptr, &owned, 0, FALSE));
  ASSERT_RC(0, SemCreateEventSem(nullptr, &done, 0, FALSE));
  std::thread owner([&] {
    ASSERT_RC(0, SemRequestMutexSem(m, 0));
    SemPostEventSem(owned);
    // Waits without a limit, so the mutex stays held until the test posts this event, however fast
    // the semaphore clock runs.
    SemWaitEventSem(done, SEM_INDEFINITE_WAIT);
    SemReleaseMutexSem(m);
  });
  ASSERT_RC(0, SemWaitEventSem(owned, 5000));
  testutil::LogCapture log;
  // Switched only after the owner is known to hold the mutex, so the wait for that still ran on
  // the normal clock.
  SemTestSetClock(FastClock);
  const std::uint64_t start = g_fastClockMs.load();
  EXPECT_RC(ERROR_TIMEOUT, SemCloseMutexSem(m));
  // Loads the counter directly, since a call of FastClock would itself add 50 ms to the measured
  // time.
  const std::uint64_t waited = g_fastClockMs.load() - start;
  SemTestSetClock(nullptr);
  EXPECT_GE(waited, 5000U);
  // The margin of 1000 ms allows for some 20 extra readings of the clock.
  EXPECT_LT(waited, 6000U);
  EXPECT_TRUE(
      log.Contains(5, "SemCloseMutexSem (OS2): close of semaphore " + Hex(m) + " failed; rc=640"))
      << log.Last();
  SemPostEventSem(done);
  owner.join();
  // The handle survived the failed close.
  EXPECT_RC(0, SemCloseMutexSem(m));
  SemCloseEventSem(owned);
  SemCloseEventSem(done);
}

TEST(SemNames, PrefixLimitAndMessages) {
  testutil::LogCapture log;
  const std::string longest(SEM_RELATIVE_NAME_MAX, 'n');
  HMTX m = 0;
  ASSERT_RC(0, SemCreateMutexSem(longest.c_str(), &m, 0, FALSE));
  HMTX same = 0;
  EXPECT_RC(0, SemOpenMutexSem(longest.c_str(), &same));
  // A second open in the same process yields the same handle but counts as a use of its own, so
  // both closes below succeed.
  EXPECT_EQ(m, same);
  EXPECT_RC(0, SemCloseMutexSem(same));
  EXPECT_RC(0, SemCloseMutexSem(m));

  const std::string tooLong = longest + "n";
  EXPECT_RC(ERROR_FILENAME_EXCED_RANGE, SemCreateMutexSem(tooLong.c_str(), &m, 0, FALSE));
  EXPECT_TRUE(log.Contains(5, "SemCreateMutexSem (OS2): create of semaphore \\SEM32\\nnn"));
  HEV ev = 0;
  EXPECT_RC(ERROR_FILENAME_EXCED_RANGE, SemOpenEventSem(tooLong.c_str(), &ev));

  const std::string absent = Name("absent");
  EXPECT_RC(ERROR_SEM_NOT_FOUND, SemOpenEventSem(absent.c_str(), &ev));
  EXPECT_TRUE(log.Contains(
      5, "SemOpenEventSem (OS2): open of semaphore \\SEM32\\" + absent + " failed; rc=187"))
      << log.Last();
  // With no name the open goes by the handle passed in, so this has to be a value that belongs to
  // no semaphore.
  ev = 0x1234;
  EXPECT_RC(ERROR_INVALID_HANDLE, SemOpenEventSem(nullptr, &ev));
  EXPECT_TRUE(log.Contains(5, "SemOpenEventSem (OS2): open of semaphore (null) failed; rc=6"));
  EXPECT_RC(ERROR_INVALID_PARAMETER, SemCreateEventSem(nullptr, &ev, 0x10, FALSE));
}

TEST(SemHandles, BadHandlesAreLoggedInHex) {
  struct Case {
    ULONG (*call)(ULONG);
    // Start of the expected log text. The loop also searches it for "Mutex" to tell which kind of
    // handle the call takes.
    const char* message;
  };
  const Case cases[] = {
      {[](ULONG h) { return SemCloseMutexSem(h); }, "SemCloseMutexSem (OS2): close of semaphore"},
      {[](ULONG h) { return SemRequestMutexSem(h, 0); },
       "SemRequestMutexSem (OS2): request of semaphore"},
      {[](ULONG h) { return SemReleaseMutexSem(h); },
       "SemReleaseMutexSem (OS2): release of semaphore"},
      {[](ULONG h) { return SemCloseEventSem(h); }, "SemCloseEventSem (OS2): close of semaphore"},
      {[](ULONG h) {
         ULONG n = 0;
         return SemQueryEventSem(h, &n);
       },
       "SemQueryEventSem (OS2): query of semaphore"},
      {[](ULONG h) { return SemPostEventSem(h); }, "SemPostEventSem (OS2): post of semaphore"},
      {[](ULONG h) {
         ULONG n = 0;
         return SemResetEventSem(h, &n);
       },
       "SemResetEventSem (OS2): reset of semaphore"},
      {[](ULONG h) { return SemWaitEventSem(h, 0); }, "SemWaitEventSem (OS2): wait for semaphore"},
  };
  // A mutex handle is no event handle and the other way round.
  HMTX m = 0;
  HEV ev = 0;
  ASSERT_RC(0, SemCreateMutexSem(nullptr, &m, 0, FALSE));
  ASSERT_RC(0, SemCreateEventSem(nullptr, &ev, 0, FALSE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const bool mutexCall = std::string(c.message).find("Mutex") != std::string::npos;
    // A live handle of the other kind: a mutex call gets the event, an event call gets the mutex.
    // The lookup must check the kind as well as whether the handle exists.
    const ULONG wrongKind = mutexCall ? ev : m;
    for (ULONG h : {0x0U, 0xDEAD0U, wrongKind}) {
      // A new capture for each handle, so a message left by the previous one cannot satisfy the
      // check.
      testutil::LogCapture log;
      EXPECT_RC(ERROR_INVALID_HANDLE, c.call(h));
      EXPECT_TRUE(log.Contains(5, std::string(c.message) + " " + Hex(h) + " failed; rc=6"))
          << log.Last();
    }
  }
  // Both closes still succeed, so the calls with the wrong kind of handle, closes among them, did
  // no harm to the real semaphores.
  EXPECT_RC(0, SemCloseMutexSem(m));
  EXPECT_RC(0, SemCloseEventSem(ev));
}

}  // namespace
