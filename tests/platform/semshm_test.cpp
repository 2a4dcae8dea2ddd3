// QLBASE - base library of the Quillon mail system.
//
// The platform's semaphores across processes: shared objects, their names,
// their clean-up, and processes that die holding them.
#include "qlbase/platform/semshm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "qlbase/platform/thread.h"
#include "testutil/testutil.h"

namespace {

// A full name of this test process: ctest runs tests side by side.
std::string Name(const char* what) {
  return "\\SEM32\\QLTEST\\" + std::to_string(getpid()) + "\\" + what;
}

bool SharedObjectExists(const std::string& fullName) {
  char shm[64];
  SemQuerySharedObjectName(fullName.c_str(), shm, sizeof shm);
  struct stat st {};
  return stat((std::string("/dev/shm/") + shm).c_str(), &st) == 0;
}

TEST(PlatformSem, NamesNeverPickAPath) {
  const char* names[] = {"\\SEM32\\QUILLON\\TIMER", "\\SEM32\\../../etc/passwd", "\\SEM32\\a/b",
                         "\\SEM32\\\xFF\xFE spaces and % signs"};
  const std::regex shape("qlbase\\.[0-9]+\\.[0-9a-f]{32}");
  for (const char* n : names) {
    SCOPED_TRACE(n);
    char shm[64];
    SemQuerySharedObjectName(n, shm, sizeof shm);
    EXPECT_TRUE(std::regex_match(shm, shape)) << shm;
  }
  // Such a name still works as a name.
  const std::string odd = Name("../x/y");
  HEV ev = 0;
  ASSERT_RC(0, EventSemCreate(odd.c_str(), &ev, 0, FALSE));
  EXPECT_TRUE(SharedObjectExists(odd));
  EXPECT_RC(0, EventSemClose(ev));
}

TEST(PlatformSem, BadNamesAndFlags) {
  HEV ev = 0;
  EXPECT_RC(ERROR_INVALID_NAME, EventSemCreate("QUILLON\\TIMER", &ev, 0, FALSE));
  EXPECT_RC(ERROR_INVALID_NAME, EventSemCreate("\\SEM32\\", &ev, 0, FALSE));
  EXPECT_RC(ERROR_FILENAME_EXCED_RANGE,
            EventSemCreate(("\\SEM32\\" + std::string(253, 'x')).c_str(), &ev, 0, FALSE));
  EXPECT_RC(0, EventSemCreate(("\\SEM32\\" + std::string(252, 'x')).c_str(), &ev, 0, FALSE));
  EXPECT_RC(0, EventSemClose(ev));
  EXPECT_RC(ERROR_INVALID_PARAMETER, EventSemCreate(nullptr, &ev, 2, FALSE));
  EXPECT_RC(ERROR_SEM_NOT_FOUND, EventSemOpen(Name("absent").c_str(), &ev));
}

TEST(PlatformSem, LastCloseRemovesTheSharedObject) {
  const std::string name = Name("lifetime");
  HMTX a = 0, b = 0;
  ASSERT_RC(0, MutexSemCreate(name.c_str(), &a, 0, FALSE));
  ASSERT_RC(0, MutexSemOpen(name.c_str(), &b));
  EXPECT_EQ(a, b);  // opened again in the same process: the same handle, counted
  EXPECT_RC(0, MutexSemClose(a));
  EXPECT_TRUE(SharedObjectExists(name));
  EXPECT_RC(0, MutexSemClose(b));
  EXPECT_FALSE(SharedObjectExists(name));
  EXPECT_RC(ERROR_INVALID_HANDLE, MutexSemClose(a));
  EXPECT_RC(ERROR_SEM_NOT_FOUND, MutexSemOpen(name.c_str(), &b));
}

TEST(PlatformSem, OneNameSpaceForBothKinds) {
  const std::string name = Name("kinds");
  HEV ev = 0;
  HMTX mtx = 0;
  ASSERT_RC(0, EventSemCreate(name.c_str(), &ev, 0, FALSE));
  EXPECT_RC(ERROR_DUPLICATE_NAME, MutexSemCreate(name.c_str(), &mtx, 0, FALSE));
  EXPECT_RC(ERROR_SEM_NOT_FOUND, MutexSemOpen(name.c_str(), &mtx));
  EXPECT_RC(ERROR_INVALID_HANDLE, MutexSemRequest(ev, 0));
  EXPECT_RC(0, EventSemClose(ev));
}

TEST(PlatformSem, NamedEventWakesAWaiterInAnotherProcess) {
  const std::string name = Name("event");
  HEV ev = 0;
  ASSERT_RC(0, EventSemCreate(name.c_str(), &ev, 0, FALSE));
  const int child = testutil::RunInChild([&] {
    HEV mine = 0;
    CHILD_CHECK(1, EventSemOpen(name.c_str(), &mine) == 0);
    CHILD_CHECK(2, EventSemPost(mine) == 0);
    CHILD_CHECK(3, EventSemPost(mine) == ERROR_ALREADY_POSTED);
    CHILD_CHECK(4, EventSemClose(mine) == 0);
    return 0;
  });
  EXPECT_EQ(0, child);
  EXPECT_RC(0, EventSemWait(ev, 5000));
  ULONG count = 0;
  EXPECT_RC(0, EventSemReset(ev, &count));
  EXPECT_EQ(2U, count);
  // The child's close did not take the object from us.
  EXPECT_TRUE(SharedObjectExists(name));
  EXPECT_RC(0, EventSemClose(ev));
}

TEST(PlatformSem, SharedUnnamedEventIsOpenedByHandle) {
  HEV ev = 0;
  ASSERT_RC(0, EventSemCreate(nullptr, &ev, DC_SEM_SHARED, FALSE));
  const int child = testutil::RunInChild([ev] {
    // What a process that got the handle through a pipe does.
    HEV mine = ev;
    CHILD_CHECK(1, EventSemOpen(nullptr, &mine) == 0);
    CHILD_CHECK(2, mine == ev);
    CHILD_CHECK(3, EventSemPost(mine) == 0);
    CHILD_CHECK(4, EventSemClose(mine) == 0);
    HEV bogus = 0x80000000U | 0x1234567U;
    CHILD_CHECK(5, EventSemOpen(nullptr, &bogus) == ERROR_INVALID_HANDLE);
    return 0;
  });
  EXPECT_EQ(0, child);
  EXPECT_RC(0, EventSemWait(ev, 0));
  EXPECT_RC(0, EventSemClose(ev));

  HEV priv = 0;
  ASSERT_RC(0, EventSemCreate(nullptr, &priv, 0, FALSE));
  EXPECT_EQ(0, testutil::RunInChild([priv] {
              // A private handle means nothing to a process that did not inherit it.
              HEV other = priv + 0x100;
              CHILD_CHECK(1, EventSemOpen(nullptr, &other) == ERROR_INVALID_HANDLE);
              return 0;
            }));
  EXPECT_RC(0, EventSemClose(priv));
}

TEST(PlatformSem, MutexOwnedInAnotherProcess) {
  const std::string name = Name("mutex");
  HMTX m = 0;
  ASSERT_RC(0, MutexSemCreate(name.c_str(), &m, 0, TRUE));
  const ULONG parent = ProcessQueryId();
  EXPECT_EQ(0, testutil::RunInChild([&] {
              HMTX mine = 0;
              CHILD_CHECK(1, MutexSemOpen(name.c_str(), &mine) == 0);
              ULONG pid = 0, tid = 0, count = 0;
              CHILD_CHECK(2, MutexSemQuery(mine, &pid, &tid, &count) == 0);
              CHILD_CHECK(3, pid == parent && count == 1);
              CHILD_CHECK(4, MutexSemRequest(mine, 50) == ERROR_TIMEOUT);
              CHILD_CHECK(5, MutexSemRelease(mine) == ERROR_NOT_OWNER);
              // The owner is in another process: this one may still close its handle.
              CHILD_CHECK(6, MutexSemClose(mine) == 0);
              return 0;
            }));
  EXPECT_RC(0, MutexSemRelease(m));
  EXPECT_RC(0, MutexSemClose(m));
}

TEST(PlatformSem, OwnerThatDiesPassesTheMutexOn) {
  const std::string name = Name("orphan");
  HMTX m = 0;
  ASSERT_RC(0, MutexSemCreate(name.c_str(), &m, 0, FALSE));
  EXPECT_EQ(0, testutil::RunInChild([&] {
              HMTX mine = 0;
              CHILD_CHECK(1, MutexSemOpen(name.c_str(), &mine) == 0);
              CHILD_CHECK(2, MutexSemRequest(mine, 0) == 0);
              return 0;  // dies owning it
            }));
  EXPECT_RC(ERROR_SEM_OWNER_DIED, MutexSemRequest(m, 5000));
  ULONG pid = 0, tid = 0, count = 0;
  ASSERT_RC(0, MutexSemQuery(m, &pid, &tid, &count));
  EXPECT_EQ(ProcessQueryId(), pid);
  EXPECT_EQ(ThreadQueryOrdinal(), tid);
  EXPECT_EQ(1U, count);
  EXPECT_RC(0, MutexSemRelease(m));
  EXPECT_RC(0, MutexSemClose(m));
}

TEST(PlatformSem, LeftoversOfDeadProcessesDoNotHoldTheName) {
  const std::string name = Name("leftover");
  EXPECT_EQ(0, testutil::RunInChild([&] {
              HEV ev = 0;
              CHILD_CHECK(1, EventSemCreate(name.c_str(), &ev, 0, TRUE) == 0);
              return 0;  // dies without closing
            }));
  EXPECT_TRUE(SharedObjectExists(name));
  HEV ev = 0;
  // A create replaces the leftover.
  ASSERT_RC(0, EventSemCreate(name.c_str(), &ev, 0, FALSE));
  ULONG count = 7;
  EXPECT_RC(0, EventSemQuery(ev, &count));
  EXPECT_EQ(0U, count);
  EXPECT_RC(0, EventSemClose(ev));
  EXPECT_FALSE(SharedObjectExists(name));
}

TEST(PlatformSem, ChildOpensWhatItInherited) {
  const std::string name = Name("inherited");
  HEV ev = 0;
  ASSERT_RC(0, EventSemCreate(name.c_str(), &ev, 0, FALSE));
  EXPECT_EQ(0, testutil::RunInChild([&] {
              HEV mine = 0;
              CHILD_CHECK(1, EventSemOpen(name.c_str(), &mine) == 0);
              CHILD_CHECK(2, EventSemPost(mine) == 0);
              CHILD_CHECK(3, EventSemClose(mine) == 0);
              // The inherited handle is the parent's to count; closing it here must
              // not end the semaphore for the parent.
              (void)EventSemClose(ev);
              return 0;
            }));
  EXPECT_TRUE(SharedObjectExists(name));
  EXPECT_RC(0, EventSemWait(ev, 0));
  EXPECT_RC(0, EventSemClose(ev));
  EXPECT_FALSE(SharedObjectExists(name));
}

// A timer started while the timer thread waits for a later one must neither
// fire at once nor cut the later one short (the waiting thread once held a
// reference into the timer list that the start could move).
TEST(PlatformSemTimer, TimerStartedWhileAnotherWaitsIsNotEarly) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  HEV late = 0, early = 0;
  ASSERT_RC(0, EventSemCreate(nullptr, &late, 0, FALSE));
  ASSERT_RC(0, EventSemCreate(nullptr, &early, 0, FALSE));
  HTIMER t1 = 0, t2 = 0;
  const auto first = Clock::now();
  ASSERT_RC(0, EventSemStartTimer(150, late, &t1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto second = Clock::now();
  ASSERT_RC(0, EventSemStartTimer(50, early, &t2));
  ASSERT_RC(0, EventSemWait(early, 5000));
  EXPECT_GE(ms(second), 50);
  EXPECT_RC(ERROR_TIMEOUT, EventSemWait(late, 0));  // not dragged along
  ASSERT_RC(0, EventSemWait(late, 5000));
  EXPECT_GE(ms(first), 150);
  EXPECT_RC(0, EventSemClose(late));
  EXPECT_RC(0, EventSemClose(early));
}

}  // namespace
