// QLBASE - base library of the Quillon mail system.
//
// Yielding once per tick of the coarse clock: a burst of calls yields once,
// a burst that lasts several ticks yields in each of them, and each thread
// keeps its own stamp.
#include "qlbase/platform/task.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

namespace {

timespec CoarseNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return t;
}

bool SameTick(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Waits for the start of a fresh tick, so that a short burst fits in one.
timespec NextTick() {
  const timespec start = CoarseNow();
  timespec t = start;
  while (SameTick(t, start)) t = CoarseNow();
  return t;
}

TEST(ThreadYieldOncePerTick, ABurstWithinOneTickYieldsOnce) {
  // Retried: the thread may be preempted across a tick boundary.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const timespec tick = NextTick();
    int yields = 0;
    for (int i = 0; i < 100; ++i) yields += ThreadYieldOncePerTick() ? 1 : 0;
    if (!SameTick(tick, CoarseNow())) continue;
    EXPECT_EQ(1, yields);
    return;
  }
  GTEST_SKIP() << "no burst of 100 calls fitted in one clock tick";
}

TEST(ThreadYieldOncePerTick, ALongBurstYieldsInEveryTickItSpans) {
  int yields = 0;
  int ticks = 0;
  timespec last{-1, 0};
  const timespec start = NextTick();
  for (timespec now = start; ticks < 5;) {
    yields += ThreadYieldOncePerTick() ? 1 : 0;
    now = CoarseNow();
    if (!SameTick(now, last)) {
      ++ticks;
      last = now;
    }
  }
  // Never more than one per tick seen, and at least one in most of them.
  EXPECT_LE(yields, ticks + 1);
  EXPECT_GE(yields, 3);
}

TEST(ThreadYieldOncePerTick, EachThreadKeepsItsOwnStamp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const timespec tick = NextTick();
    const BOOL here = ThreadYieldOncePerTick();
    BOOL there = FALSE;
    std::thread other([&there] { there = ThreadYieldOncePerTick(); });
    other.join();
    if (!SameTick(tick, CoarseNow())) continue;
    EXPECT_TRUE(here);
    EXPECT_TRUE(there);
    EXPECT_FALSE(ThreadYieldOncePerTick());
    return;
  }
  GTEST_SKIP() << "no attempt fitted in one clock tick";
}

}  // namespace
