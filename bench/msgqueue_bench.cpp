// QLBASE - base library of the Quillon mail system.
//
// The message queues against a plain queue of a mutex, a condition variable
// and a deque, measured in the same run: a post and a get on one thread (the
// uncontended post), and a round trip between two threads, where a message
// goes to an echo thread and its answer comes back.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qlbase/platform/msgqueue.h"
#include "ratio.h"

namespace {

constexpr ULONG kQuit = 0xFFFFFFFFU;

// The baseline: what a program would write without the library.
class PlainQueue {
 public:
  void Post(ULONG msg, MPARAM mp1, MPARAM mp2) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      messages_.push_back(QMSG{0, msg, mp1, mp2});
    }
    ready_.notify_one();
  }
  QMSG Get() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    const QMSG m = messages_.front();
    messages_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QMSG> messages_;
};

void BM_MsgQueuePostGet(benchmark::State& state) {
  HMQ hmq = 0;
  (void)MsgQueueCreate(&hmq, nullptr, nullptr);
  QMSG m{};
  for (auto _ : state) {
    (void)MsgQueuePost(hmq, 1, 2, 3);
    (void)MsgQueueGet(hmq, &m, 0);
    benchmark::DoNotOptimize(m);
  }
  (void)MsgQueueDestroy(hmq);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgQueuePostGet)->UseRealTime();

void BM_MsgQueuePost(benchmark::State& state) {
  HMQ hmq = 0;
  (void)MsgQueueCreate(&hmq, nullptr, nullptr);
  QMSG m{};
  ULONG n = 0;
  for (auto _ : state) {
    (void)MsgQueuePost(hmq, 1, 2, 3);
    // Keep the ring small, so that the post is measured, not the memory.
    if (++n == 1024) {
      state.PauseTiming();
      while (MsgQueueGet(hmq, &m, 0) == 0) {
      }
      n = 0;
      state.ResumeTiming();
    }
  }
  (void)MsgQueueDestroy(hmq);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgQueuePost)->UseRealTime();

void BM_PlainQueuePostGet(benchmark::State& state) {
  PlainQueue q;
  for (auto _ : state) {
    q.Post(1, 2, 3);
    QMSG m = q.Get();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainQueuePostGet)->UseRealTime();

void BM_MsgQueueRoundTrip(benchmark::State& state) {
  HMQ mine = 0;
  (void)MsgQueueCreate(&mine, nullptr, nullptr);
  HMQ echo = 0;
  std::mutex started;
  started.lock();
  std::thread thread([&] {
    HMQ hmq = 0;
    (void)MsgQueueCreate(&hmq, nullptr, nullptr);
    echo = hmq;
    started.unlock();
    QMSG m{};
    while (MsgQueueGet(hmq, &m, MSGQUEUE_WAIT_FOREVER) == 0 && m.msg != kQuit) {
      (void)MsgQueuePost(static_cast<HMQ>(m.mp1), m.msg, m.mp1, m.mp2);
    }
  });
  started.lock();
  QMSG m{};
  for (auto _ : state) {
    (void)MsgQueuePost(echo, 1, mine, 3);
    (void)MsgQueueGet(mine, &m, MSGQUEUE_WAIT_FOREVER);
    benchmark::DoNotOptimize(m);
  }
  (void)MsgQueuePost(echo, kQuit, 0, 0);
  thread.join();
  started.unlock();
  (void)MsgQueueDestroy(mine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgQueueRoundTrip)->UseRealTime();

void BM_PlainQueueRoundTrip(benchmark::State& state) {
  PlainQueue mine;
  PlainQueue echo;
  std::thread thread([&] {
    for (QMSG m = echo.Get(); m.msg != kQuit; m = echo.Get()) mine.Post(m.msg, m.mp1, m.mp2);
  });
  for (auto _ : state) {
    echo.Post(1, 2, 3);
    QMSG m = mine.Get();
    benchmark::DoNotOptimize(m);
  }
  echo.Post(kQuit, 0, 0);
  thread.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainQueueRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv,
      {{"round trip between two threads / plain queue (time)", "BM_MsgQueueRoundTrip/real_time",
        "BM_PlainQueueRoundTrip/real_time", "time", "<= 1.5"},
       {"post+get on one thread / plain queue (time)", "BM_MsgQueuePostGet/real_time",
        "BM_PlainQueuePostGet/real_time", "time", "<= 1.5"},
       {"post, uncontended, ns", "BM_MsgQueuePost/real_time", nullptr, "time", "<= 200 ns"}});
}
