// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/task.h"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "qlbase/platform/thread.h"

namespace {

// What glibc puts at the top of a thread's stack besides the static TLS
// blocks: the thread descriptor and alignment.
constexpr std::size_t kDescriptorSlack = 4096;

std::size_t StaticTlsSize() noexcept {
  static const std::size_t size = [] {
    std::size_t total = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_TLS) continue;
            const std::size_t align = ph.p_align > 0 ? ph.p_align : 1;
            *static_cast<std::size_t*>(data) += (ph.p_memsz + align - 1) / align * align;
          }
          return 0;
        },
        &total);
    return total;
  }();
  return size;
}

std::size_t RoundToPage(std::size_t n) noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

struct StartRecord {
  TASKFN fn;
  void* arg;
  std::atomic<ULONG> ordinal{0};
};

extern "C" void* TaskStart(void* p) {
  // The starter waits for the ordinal; the record lives until both let go.
  std::shared_ptr<StartRecord> record(std::move(*static_cast<std::shared_ptr<StartRecord>*>(p)));
  delete static_cast<std::shared_ptr<StartRecord>*>(p);
  const TASKFN fn = record->fn;
  void* const arg = record->arg;
  record->ordinal.store(ThreadQueryOrdinal());
  record->ordinal.notify_all();
  record.reset();
  fn(arg);
  return nullptr;
}

}  // namespace

ULONG ThreadStart(TASKFN fn, void* arg, std::size_t stackSize, ULONG* ordinal,
                  std::size_t* granted) noexcept {
  if (fn == nullptr || ordinal == nullptr) return ERROR_INVALID_PARAMETER;
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
  std::size_t size = RoundToPage(
      std::max(stackSize + StaticTlsSize() + kDescriptorSlack, static_cast<std::size_t>(minimum)));
  std::shared_ptr<StartRecord> record;
  std::shared_ptr<StartRecord>* handOver = nullptr;
  try {
    record = std::make_shared<StartRecord>();
    handOver = new std::shared_ptr<StartRecord>(record);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  record->fn = fn;
  record->arg = arg;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete handOver;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = EINVAL;
  // A few doublings, should the system want more than we reckoned.
  for (int attempt = 0; attempt < 4 && rc == EINVAL; ++attempt, size *= 2) {
    if (pthread_attr_setstacksize(&attr, size) != 0) continue;
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &TaskStart, handOver);
    if (rc == 0) break;
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete handOver;
    return rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
  }
  record->ordinal.wait(0);
  *ordinal = record->ordinal.load();
  if (granted != nullptr) *granted = size;
  return 0;
}

void ThreadExit() { pthread_exit(nullptr); }

void ThreadQueryStack(std::size_t* size, std::size_t* left) noexcept {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t total = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &total);
    pthread_attr_destroy(&attr);
  }
  const char here = 0;
  if (size != nullptr) *size = total;
  if (left != nullptr) {
    *left = low != nullptr ? static_cast<std::size_t>(&here - static_cast<const char*>(low)) : 0;
  }
}

BOOL ThreadYieldOncePerTick() noexcept {
  // The coarse clock is read from the vDSO without a system call; its tick
  // (a few milliseconds) is far shorter than a time slice is long.
  // Every destruction of a mail object reads it: initial-exec spares each a
  // call to find the thread's storage.
  __attribute__((tls_model("initial-exec"))) thread_local timespec lastYield{-1, 0};
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
    sched_yield();
    return TRUE;
  }
  if (now.tv_sec == lastYield.tv_sec && now.tv_nsec == lastYield.tv_nsec) return FALSE;
  lastYield = now;
  sched_yield();
  return TRUE;
}

ULONG ThreadSleep(ULONG milliseconds) noexcept {
  if (milliseconds == 0) {
    sched_yield();
    return 0;
  }
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  due.tv_sec += static_cast<time_t>(milliseconds / 1000);
  due.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (due.tv_nsec >= 1000000000L) {
    due.tv_sec += 1;
    due.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
  return 0;
}

ULONG ThreadAdjustPriority(LONG delta) noexcept {
  const id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return ERROR_ACCESS_DENIED;
  // 31 levels of the old scale are the whole nice range the other way round.
  int target = std::clamp(current - static_cast<int>(delta) * 20 / 31, -20, 19);
  if (target == current) return 0;
  if (setpriority(PRIO_PROCESS, tid, target) == 0) return 0;
  if (target > current || (errno != EACCES && errno != EPERM)) return ERROR_ACCESS_DENIED;
  // Not allowed that high: go as high as RLIMIT_NICE lets us.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return 0;
  const int ceiling = limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<int>(limit.rlim_cur);
  target = std::max(target, ceiling);
  if (target >= current) return 0;
  return setpriority(PRIO_PROCESS, tid, target) == 0 ? 0 : ERROR_ACCESS_DENIED;
}

ULONG SpeakerBeep(ULONG frequency, ULONG milliseconds) noexcept {
  if (frequency < 37 || frequency > 32767) return ERROR_INVALID_FREQUENCY;
  if (isatty(STDERR_FILENO) == 1) {
    const ssize_t n = write(STDERR_FILENO, "\a", 1);
    (void)n;  // a bell that cannot ring is no failure of the caller's
  }
  return ThreadSleep(milliseconds);
}
