// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/semshm.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/platform/thread.h"

namespace {

constexpr uint32_t kReady = 0x514C5301;  // "QLS" + layout version of SemBlock
constexpr uint32_t kMutex = 1;
constexpr uint32_t kEvent = 2;
constexpr ULONG kMaxCount = 0xFFFF;        // post and request counts are 16-bit on the wire of old
constexpr int kMaxProcs = 32;              // processes that may have one shared semaphore open
constexpr ULONG kSharedBit = 0x80000000U;  // handles of shared unnamed semaphores
constexpr ULONG kFirstLocal = 0x00010000U;
// A shared object still being set up by its creator: how long an opener
// waits for it before it takes the creator for dead.
constexpr int kSetupPolls = 100;
constexpr useconds_t kSetupPollUs = 5000;
// Waiting for a mutex owned in another process, look this often whether
// that process still lives.
constexpr long kOwnerCheckNs = 100L * 1000 * 1000;

struct ProcSlot {
  int32_t pid;       // 0: free
  uint32_t waiters;  // threads of that process in a request or wait
};

// The state of one semaphore: on the heap for a private one, in a shared
// memory object for a shared one. Plain data only, the same in every process.
struct SemBlock {
  std::atomic<uint32_t> ulReady;  // kReady once the creator has set it up
  uint32_t ulKind;                // kMutex or kEvent
  uint32_t bShared;               // in shared memory
  uint32_t bGone;                 // closed for good: no new user may take it
  pthread_mutex_t lock;           // robust and process-shared when bShared
  pthread_cond_t cond;            // on CLOCK_MONOTONIC
  uint32_t ulOwnerPid;            // mutex: owner, valid while ulRequests != 0
  uint32_t ulOwnerTid;
  uint32_t ulRequests;  // mutex: request count of the owner
  uint32_t bPosted;     // event
  uint32_t ulPostCount;
  uint32_t ulGeneration;         // event: bumped by every post
  ProcSlot procs[kMaxProcs];     // private: only procs[0] is used
  char szKey[SEM_NAME_MAX + 2];  // shared: the full name, or "#" + handle in hex
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the ready flag lives in shared memory");

// One process's hold on a semaphore. Handles, in-flight calls and timers
// keep it alive through shared_ptr; the last one lets go of the memory.
class SemObj {
 public:
  SemObj(SemBlock* block, const char* shmName) noexcept : pBlock(block), pidAttached(getpid()) {
    if (shmName != nullptr) std::snprintf(szShmName, sizeof szShmName, "%s", shmName);
  }
  SemObj(const SemObj&) = delete;
  SemObj& operator=(const SemObj&) = delete;
  ~SemObj();

  SemBlock* const pBlock;   // owned: heap block or mapping
  const pid_t pidAttached;  // the process that counted itself in procs[]
  char szShmName[64] = {};
};

bool ProcessAlive(int32_t pid) noexcept { return kill(pid, 0) == 0 || errno == EPERM; }

// Locks a block; a lock left behind by a dead process is taken over (its
// holder changed only a few counters, which stay usable).
bool LockBlock(SemBlock* b) noexcept {
  int rc = pthread_mutex_lock(&b->lock);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&b->lock);
  return rc == 0;
}
void UnlockBlock(SemBlock* b) noexcept { pthread_mutex_unlock(&b->lock); }

// The clock of time-outs: the monotonic clock, or a test's own.
std::atomic<std::uint64_t (*)()> g_testClock{nullptr};

timespec RealNow() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec Now() noexcept {
  if (std::uint64_t(*clock)() = g_testClock.load(std::memory_order_acquire); clock != nullptr) {
    const std::uint64_t ms = clock();
    timespec t{};
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return t;
  }
  return RealNow();
}
timespec AddNs(timespec t, long long ns) noexcept {
  t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec += static_cast<long>(ns % 1000000000LL);
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
bool Before(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits on the block's condition until deadline (NULL: for ever). True
// unless the deadline passed.
bool WaitBlock(SemBlock* b, const timespec* deadline) noexcept {
  // Under a test clock a deadline means nothing to the condition variable:
  // wait a real millisecond at most, and let the caller read the clock.
  timespec slice{};
  if (deadline != nullptr && g_testClock.load(std::memory_order_acquire) != nullptr) {
    slice = AddNs(RealNow(), 1000000LL);
    deadline = &slice;
  }
  int rc = deadline != nullptr ? pthread_cond_timedwait(&b->cond, &b->lock, deadline)
                               : pthread_cond_wait(&b->cond, &b->lock);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&b->lock);
  return rc != ETIMEDOUT;
}

bool InitBlock(SemBlock* b, uint32_t kind, bool shared) noexcept {
  b->ulKind = kind;
  b->bShared = shared ? 1 : 0;
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  if (pthread_mutexattr_init(&ma) != 0) return false;
  if (pthread_condattr_init(&ca) != 0) {
    pthread_mutexattr_destroy(&ma);
    return false;
  }
  bool ok = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0;
  if (shared) {
    ok = ok && pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
         pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0;
  }
  bool madeMutex = false;
  if (ok) ok = madeMutex = pthread_mutex_init(&b->lock, &ma) == 0;
  if (ok) ok = pthread_cond_init(&b->cond, &ca) == 0;
  if (!ok && madeMutex) pthread_mutex_destroy(&b->lock);
  pthread_condattr_destroy(&ca);
  pthread_mutexattr_destroy(&ma);
  return ok;
}

void SetInitialState(SemBlock* b, BOOL initial) noexcept {
  if (initial == 0) return;
  if (b->ulKind == kMutex) {
    b->ulOwnerPid = static_cast<uint32_t>(getpid());
    b->ulOwnerTid = ThreadQueryOrdinal();
    b->ulRequests = 1;
  } else {
    b->bPosted = 1;
    b->ulPostCount = 1;
  }
}

// The waiter slot of the calling process, or NULL if it has none (a child
// that inherited the semaphore through fork without opening it).
ProcSlot* OwnSlot(SemBlock* b) noexcept {
  if (!b->bShared) return &b->procs[0];
  const int32_t pid = getpid();
  for (ProcSlot& s : b->procs) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

void PruneDead(SemBlock* b) noexcept {
  for (ProcSlot& s : b->procs) {
    if (s.pid != 0 && !ProcessAlive(s.pid)) s = ProcSlot{};
  }
}

bool AnyProcs(const SemBlock* b) noexcept {
  return std::any_of(std::begin(b->procs), std::end(b->procs),
                     [](const ProcSlot& s) { return s.pid != 0; });
}

SemObj::~SemObj() {
  SemBlock* b = pBlock;
  if (!b->bShared) {
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->lock);
    delete b;
    return;
  }
  if (pidAttached == getpid() && LockBlock(b)) {
    if (ProcSlot* s = OwnSlot(b); s != nullptr) *s = ProcSlot{};
    PruneDead(b);
    if (!AnyProcs(b) && !b->bGone) {
      // Whoever sets bGone removes the name, under the lock: so a name is
      // removed once, and never after it was given to a newer object.
      b->bGone = 1;
      shm_unlink(szShmName);
    }
    UnlockBlock(b);
  }
  munmap(b, sizeof(SemBlock));
}

// --- Names of shared objects -------------------------------------------------

uint64_t Fnv1a(const char* s, uint64_t h) noexcept {
  for (; *s != '\0'; ++s) {
    h ^= static_cast<unsigned char>(*s);
    h *= 0x100000001B3ULL;
  }
  return h;
}

void ShmName(const std::string& key, char (&out)[64]) noexcept {
  const uint64_t h1 = Fnv1a(key.c_str(), 0xCBF29CE484222325ULL);
  const uint64_t h2 = Fnv1a(key.c_str(), h1 ^ 0x9E3779B97F4A7C15ULL);
  std::snprintf(out, sizeof out, "/qlbase.%u.%016llx%016llx", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(h1), static_cast<unsigned long long>(h2));
}

ULONG CodeFromErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
      return ERROR_SEM_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Maps an existing object and waits until its creator has set it up. NULL
// with *rc set if there is none or it never became ready.
SemBlock* MapExisting(const char* shmName, ULONG* rc) noexcept {
  const int fd = shm_open(shmName, O_RDWR, 0);
  if (fd < 0) {
    *rc = CodeFromErrno(errno);
    return nullptr;
  }
  struct stat st {};
  for (int i = 0; i < kSetupPolls; ++i) {
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(SemBlock))) break;
    usleep(kSetupPollUs);
  }
  void* map = MAP_FAILED;
  if (st.st_size >= static_cast<off_t>(sizeof(SemBlock))) {
    map = mmap(nullptr, sizeof(SemBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) {
    *rc = ERROR_SEM_NOT_FOUND;
    return nullptr;
  }
  auto* b = static_cast<SemBlock*>(map);
  for (int i = 0; i < kSetupPolls && b->ulReady.load(std::memory_order_acquire) != kReady; ++i) {
    usleep(kSetupPollUs);
  }
  if (b->ulReady.load(std::memory_order_acquire) != kReady) {
    munmap(b, sizeof(SemBlock));
    *rc = ERROR_SEM_NOT_FOUND;
    return nullptr;
  }
  return b;
}

// Opens the shared semaphore of key and counts this process in.
ULONG OpenShared(const std::string& key, uint32_t kind, std::shared_ptr<SemObj>* out) {
  char shmName[64];
  ShmName(key, shmName);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG rc = 0;
    SemBlock* b = MapExisting(shmName, &rc);
    if (b == nullptr) return rc;
    if (!LockBlock(b)) {
      munmap(b, sizeof(SemBlock));
      return ERROR_SEM_NOT_FOUND;
    }
    if (b->bGone) {  // closed by its last user after we found it: look again
      UnlockBlock(b);
      munmap(b, sizeof(SemBlock));
      continue;
    }
    if (b->ulKind != kind || key != b->szKey) {
      UnlockBlock(b);
      munmap(b, sizeof(SemBlock));
      return ERROR_SEM_NOT_FOUND;
    }
    PruneDead(b);
    ProcSlot* slot = std::find_if(std::begin(b->procs), std::end(b->procs),
                                  [](const ProcSlot& s) { return s.pid == 0; });
    if (slot == std::end(b->procs)) {
      UnlockBlock(b);
      munmap(b, sizeof(SemBlock));
      return ERROR_TOO_MANY_OPENS;
    }
    slot->pid = getpid();
    slot->waiters = 0;
    UnlockBlock(b);
    *out = std::make_shared<SemObj>(b, shmName);
    return 0;
  }
  return ERROR_SEM_NOT_FOUND;
}

// An object of that name exists: true if it is a leftover (of processes
// that all died, or of a creator that died setting it up) and was removed.
bool RemoveIfStale(const char* shmName) noexcept {
  ULONG rc = 0;
  SemBlock* b = MapExisting(shmName, &rc);
  if (b == nullptr) {
    if (rc == ERROR_SEM_NOT_FOUND) shm_unlink(shmName);
    return rc == ERROR_SEM_NOT_FOUND;
  }
  bool stale = false;
  if (LockBlock(b)) {
    if (b->bGone) {
      stale = true;
    } else {
      PruneDead(b);
      if (!AnyProcs(b)) {
        b->bGone = 1;
        shm_unlink(shmName);
        stale = true;
      }
    }
    UnlockBlock(b);
  }
  munmap(b, sizeof(SemBlock));
  return stale;
}

// Creates the shared semaphore of key, counted as open by this process.
ULONG CreateShared(const std::string& key, uint32_t kind, BOOL initial,
                   std::shared_ptr<SemObj>* out) {
  char shmName[64];
  ShmName(key, shmName);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = shm_open(shmName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return CodeFromErrno(errno);
      if (RemoveIfStale(shmName)) continue;
      return ERROR_DUPLICATE_NAME;
    }
    void* map = MAP_FAILED;
    if (ftruncate(fd, sizeof(SemBlock)) == 0) {
      map = mmap(nullptr, sizeof(SemBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) {
      shm_unlink(shmName);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    auto* b = ::new (map) SemBlock();
    if (!InitBlock(b, kind, true)) {
      munmap(b, sizeof(SemBlock));
      shm_unlink(shmName);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::snprintf(b->szKey, sizeof b->szKey, "%s", key.c_str());
    SetInitialState(b, initial);
    b->procs[0].pid = getpid();
    try {
      *out = std::make_shared<SemObj>(b, shmName);
    } catch (...) {
      munmap(b, sizeof(SemBlock));
      shm_unlink(shmName);
      throw;
    }
    b->ulReady.store(kReady, std::memory_order_release);
    return 0;
  }
  return ERROR_DUPLICATE_NAME;
}

// --- The process's handle table ----------------------------------------------

struct Entry {
  std::shared_ptr<SemObj> obj;
  uint32_t kind;
  ULONG opens;      // opens (the create included) not yet closed
  std::string key;  // shared only
};

struct Table {
  std::mutex mu;
  std::unordered_map<ULONG, Entry> byHandle;
  std::unordered_map<std::string, ULONG> byKey;
  ULONG next = kFirstLocal;
};

Table& Tab() noexcept {
  // Never destroyed: timers and detached threads may use semaphores while
  // the process exits.
  static Table* t = [] {
    auto* table = new Table;
    pthread_atfork([] { Tab().mu.lock(); }, [] { Tab().mu.unlock(); }, [] { Tab().mu.unlock(); });
    return table;
  }();
  return *t;
}

ULONG NewLocalHandle(Table& t) noexcept {
  for (;;) {
    const ULONG h = t.next;
    t.next = t.next + 1 >= kSharedBit ? kFirstLocal : t.next + 1;
    if (t.byHandle.find(h) == t.byHandle.end()) return h;
  }
}

ULONG RandomSharedHandle() noexcept {
  ULONG r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<ULONG> fallback{0};
    r = static_cast<ULONG>(getpid()) * 2654435761U + fallback.fetch_add(1) * 40503U +
        static_cast<ULONG>(Now().tv_nsec);
  }
  return (r & ~kSharedBit) == 0 ? kSharedBit | 1 : r | kSharedBit;
}

std::string HandleKey(ULONG h) {
  char key[16];
  std::snprintf(key, sizeof key, "#%08X", h);
  return key;
}

// An entry this process may use as its own: not one inherited through fork,
// which its parent counted, not this process.
bool Usable(const Entry& e) noexcept {
  return !e.obj->pBlock->bShared || e.obj->pidAttached == getpid();
}

// Forgets an inherited entry of this key, so that it is opened afresh.
void DropInherited(Table& t, const std::string& key) {
  auto k = t.byKey.find(key);
  if (k == t.byKey.end()) return;
  auto e = t.byHandle.find(k->second);
  if (e != t.byHandle.end() && !Usable(e->second)) {
    t.byHandle.erase(e);
    t.byKey.erase(k);
  }
}

ULONG CheckName(const char* fullName) noexcept {
  const std::size_t len = std::strlen(fullName);
  if (len > SEM_NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
  if (len <= SEM_PREFIX_LENGTH || std::memcmp(fullName, "\\SEM32\\", SEM_PREFIX_LENGTH) != 0) {
    return ERROR_INVALID_NAME;
  }
  return 0;
}

ULONG Create(uint32_t kind, const char* fullName, ULONG* handle, ULONG flags, BOOL initial) {
  if (handle == nullptr || (flags & ~DC_SEM_SHARED) != 0) return ERROR_INVALID_PARAMETER;
  if (fullName != nullptr) {
    if (ULONG rc = CheckName(fullName); rc != 0) return rc;
  }
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.mu);
  if (fullName == nullptr && flags == 0) {
    auto* b = new (std::nothrow) SemBlock();
    if (b == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!InitBlock(b, kind, false)) {
      delete b;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    SetInitialState(b, initial);
    b->procs[0].pid = getpid();
    std::shared_ptr<SemObj> obj;
    try {
      obj = std::make_shared<SemObj>(b, nullptr);
    } catch (...) {
      pthread_cond_destroy(&b->cond);
      pthread_mutex_destroy(&b->lock);
      delete b;
      throw;
    }
    const ULONG h = NewLocalHandle(t);
    t.byHandle.emplace(h, Entry{std::move(obj), kind, 1, std::string()});
    *handle = h;
    return 0;
  }
  std::shared_ptr<SemObj> obj;
  if (fullName != nullptr) {
    std::string key(fullName);
    DropInherited(t, key);
    if (t.byKey.count(key) != 0) return ERROR_DUPLICATE_NAME;
    if (ULONG rc = CreateShared(key, kind, initial, &obj); rc != 0) return rc;
    const ULONG h = NewLocalHandle(t);
    t.byHandle.emplace(h, Entry{std::move(obj), kind, 1, key});
    t.byKey.emplace(std::move(key), h);
    *handle = h;
    return 0;
  }
  // Shared unnamed: the handle itself names the object, so it must be
  // unique on the system; the exclusive create makes it so.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const ULONG h = RandomSharedHandle();
    std::string key = HandleKey(h);
    if (t.byHandle.count(h) != 0) continue;
    const ULONG rc = CreateShared(key, kind, initial, &obj);
    if (rc == ERROR_DUPLICATE_NAME) continue;
    if (rc != 0) return rc;
    t.byHandle.emplace(h, Entry{std::move(obj), kind, 1, key});
    t.byKey.emplace(std::move(key), h);
    *handle = h;
    return 0;
  }
  return ERROR_DUPLICATE_NAME;
}

ULONG Open(uint32_t kind, const char* fullName, ULONG* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  Table& t = Tab();
  if (fullName != nullptr) {
    if (ULONG rc = CheckName(fullName); rc != 0) return rc;
    std::string key(fullName);
    std::lock_guard<std::mutex> guard(t.mu);
    DropInherited(t, key);
    if (auto k = t.byKey.find(key); k != t.byKey.end()) {
      Entry& e = t.byHandle.at(k->second);
      if (e.kind != kind) return ERROR_SEM_NOT_FOUND;
      if (e.opens == kMaxCount) return ERROR_TOO_MANY_OPENS;
      ++e.opens;
      *handle = k->second;
      return 0;
    }
    std::shared_ptr<SemObj> obj;
    if (ULONG rc = OpenShared(key, kind, &obj); rc != 0) return rc;
    const ULONG h = NewLocalHandle(t);
    t.byHandle.emplace(h, Entry{std::move(obj), kind, 1, key});
    t.byKey.emplace(std::move(key), h);
    *handle = h;
    return 0;
  }
  const ULONG h = *handle;
  std::lock_guard<std::mutex> guard(t.mu);
  if (auto it = t.byHandle.find(h); it != t.byHandle.end()) {
    if (Usable(it->second)) {
      if (it->second.kind != kind) return ERROR_INVALID_HANDLE;
      if (it->second.opens == kMaxCount) return ERROR_TOO_MANY_OPENS;
      ++it->second.opens;
      return 0;
    }
    t.byKey.erase(it->second.key);
    t.byHandle.erase(it);
  }
  if ((h & kSharedBit) == 0) return ERROR_INVALID_HANDLE;
  std::string key = HandleKey(h);
  std::shared_ptr<SemObj> obj;
  const ULONG rc = OpenShared(key, kind, &obj);
  if (rc == ERROR_SEM_NOT_FOUND) return ERROR_INVALID_HANDLE;
  if (rc != 0) return rc;
  t.byHandle.emplace(h, Entry{std::move(obj), kind, 1, key});
  t.byKey.emplace(std::move(key), h);
  return 0;
}

ULONG Lookup(ULONG h, uint32_t kind, std::shared_ptr<SemObj>* out) noexcept {
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.byHandle.find(h);
  if (it == t.byHandle.end() || it->second.kind != kind) return ERROR_INVALID_HANDLE;
  *out = it->second.obj;
  return 0;
}

// Locks the block of a looked-up semaphore; false if it was closed for good
// in the meantime.
bool LockLive(SemBlock* b) noexcept {
  if (!LockBlock(b)) return false;
  if (b->bGone) {
    UnlockBlock(b);
    return false;
  }
  return true;
}

ULONG Close(uint32_t kind, ULONG h) {
  Table& t = Tab();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.byHandle.find(h);
  if (it == t.byHandle.end() || it->second.kind != kind) return ERROR_INVALID_HANDLE;
  Entry& e = it->second;
  if (!Usable(e)) {  // inherited through fork: the parent's to count, not ours
    if (!e.key.empty()) t.byKey.erase(e.key);
    t.byHandle.erase(it);
    return 0;
  }
  SemBlock* b = e.obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  const ProcSlot* slot = OwnSlot(b);
  bool busy = slot != nullptr && slot->waiters != 0;
  if (kind == kMutex && b->ulRequests != 0 &&
      (!b->bShared || b->ulOwnerPid == static_cast<uint32_t>(getpid()))) {
    busy = true;
  }
  if (busy) {
    UnlockBlock(b);
    return ERROR_SEM_BUSY;
  }
  if (--e.opens != 0) {
    UnlockBlock(b);
    return 0;
  }
  // A private semaphore ends with its last handle: callers that looked it
  // up just before see it gone. A shared one ends with its last user.
  if (!b->bShared) b->bGone = 1;
  UnlockBlock(b);
  if (!e.key.empty()) t.byKey.erase(e.key);
  t.byHandle.erase(it);
  return 0;
}

// Runs f; an exception becomes a result code.
template <class F>
ULONG Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    // Out of memory, or no thread could be started for the timers.
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

ULONG PostBlock(SemBlock* b) noexcept {
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  if (b->ulPostCount == kMaxCount) {
    UnlockBlock(b);
    return ERROR_TOO_MANY_POSTS;
  }
  const bool was = b->bPosted != 0;
  b->bPosted = 1;
  ++b->ulPostCount;
  ++b->ulGeneration;
  pthread_cond_broadcast(&b->cond);
  UnlockBlock(b);
  return was ? ERROR_ALREADY_POSTED : 0;
}

// --- Timers ------------------------------------------------------------------

struct Timer {
  std::chrono::steady_clock::time_point due;
  std::shared_ptr<SemObj> event;
  HTIMER id;
};

struct TimerService {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Timer> pending;  // a heap on due, earliest first
  bool running = false;
  HTIMER next = 1;
};

bool LaterDue(const Timer& a, const Timer& b) { return a.due > b.due; }

TimerService*& Service() noexcept {
  static TimerService* s = [] {
    auto* service = new TimerService;
    pthread_atfork([] { Service()->mu.lock(); }, [] { Service()->mu.unlock(); },
                   [] {
                     // The timer thread stayed with the parent, and so do its
                     // timers: the child starts with a service of its own. The
                     // old one may be in any state, so it is left as it is.
                     static std::vector<TimerService*> abandoned;
                     abandoned.push_back(Service());
                     Service() = new TimerService;
                   });
    return service;
  }();
  return s;
}

void RunTimers(TimerService* s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->pending.empty()) {
      s->cv.wait(lock);
      continue;
    }
    // The deadline is copied: a timer started during the wait may grow the
    // vector under a reference. Whatever woke the thread, only a timer that
    // is due fires; an earlier one started meanwhile is simply waited for.
    const auto due = s->pending.front().due;
    s->cv.wait_until(lock, due);
    if (std::chrono::steady_clock::now() < s->pending.front().due) continue;
    std::pop_heap(s->pending.begin(), s->pending.end(), LaterDue);
    Timer fired = std::move(s->pending.back());
    s->pending.pop_back();
    lock.unlock();
    const ULONG rc = PostBlock(fired.event->pBlock);
    if (rc != 0 && rc != ERROR_ALREADY_POSTED) {
      QL_LOG(4, "Timer %#X: the event semaphore could not be posted; rc=%d", fired.id,
             static_cast<int>(rc));
    }
    fired.event.reset();
    lock.lock();
  }
}

}  // namespace

ULONG MutexSemCreate(const char* fullName, HMTX* handle, ULONG flags, BOOL initial) noexcept {
  return Guarded([&] { return Create(kMutex, fullName, handle, flags, initial); });
}

ULONG MutexSemOpen(const char* fullName, HMTX* handle) noexcept {
  return Guarded([&] { return Open(kMutex, fullName, handle); });
}

ULONG MutexSemClose(HMTX handle) noexcept {
  return Guarded([&] { return Close(kMutex, handle); });
}

ULONG MutexSemQuery(HMTX handle, ULONG* pid, ULONG* tid, ULONG* count) noexcept {
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kMutex, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  const bool owned = b->ulRequests != 0;
  if (pid != nullptr) *pid = owned ? b->ulOwnerPid : 0;
  if (tid != nullptr) *tid = owned ? b->ulOwnerTid : 0;
  if (count != nullptr) *count = b->ulRequests;
  UnlockBlock(b);
  return 0;
}

ULONG MutexSemRequest(HMTX handle, ULONG timeout) noexcept {
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kMutex, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t tid = ThreadQueryOrdinal();
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  if (b->ulRequests != 0 && b->ulOwnerPid == pid && b->ulOwnerTid == tid) {
    const ULONG rc = b->ulRequests == kMaxCount ? ERROR_TOO_MANY_SEM_REQUESTS : 0;
    if (rc == 0) ++b->ulRequests;
    UnlockBlock(b);
    return rc;
  }
  const bool forever = timeout == SEM_INDEFINITE_WAIT;
  const timespec deadline = AddNs(Now(), static_cast<long long>(timeout) * 1000000LL);
  ProcSlot* slot = OwnSlot(b);
  if (slot != nullptr) ++slot->waiters;
  ULONG rc = 0;
  while (b->ulRequests != 0) {
    const bool foreignOwner = b->bShared && b->ulOwnerPid != pid;
    if (foreignOwner && !ProcessAlive(static_cast<int32_t>(b->ulOwnerPid))) {
      rc = ERROR_SEM_OWNER_DIED;
      break;
    }
    if (timeout == SEM_IMMEDIATE_RETURN) {
      rc = ERROR_TIMEOUT;
      break;
    }
    // An owner in another process may die without a word: look again now
    // and then.
    timespec until = deadline;
    if (foreignOwner) {
      const timespec check = AddNs(Now(), kOwnerCheckNs);
      if (forever || Before(check, deadline)) until = check;
    }
    const bool timed = foreignOwner || !forever;
    if (!WaitBlock(b, timed ? &until : nullptr) && !forever && !Before(Now(), deadline) &&
        b->ulRequests != 0) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (b->bGone) {
      rc = ERROR_INVALID_HANDLE;
      break;
    }
  }
  if (rc == 0 || rc == ERROR_SEM_OWNER_DIED) {
    b->ulOwnerPid = pid;
    b->ulOwnerTid = tid;
    b->ulRequests = 1;
  }
  if (slot != nullptr) --slot->waiters;
  UnlockBlock(b);
  return rc;
}

ULONG MutexSemRelease(HMTX handle) noexcept {
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kMutex, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  if (b->ulRequests == 0 || b->ulOwnerPid != static_cast<uint32_t>(getpid()) ||
      b->ulOwnerTid != ThreadQueryOrdinal()) {
    UnlockBlock(b);
    return ERROR_NOT_OWNER;
  }
  if (--b->ulRequests == 0) {
    b->ulOwnerPid = 0;
    b->ulOwnerTid = 0;
    pthread_cond_broadcast(&b->cond);
  }
  UnlockBlock(b);
  return 0;
}

ULONG EventSemCreate(const char* fullName, HEV* handle, ULONG flags, BOOL initial) noexcept {
  return Guarded([&] { return Create(kEvent, fullName, handle, flags, initial); });
}

ULONG EventSemOpen(const char* fullName, HEV* handle) noexcept {
  return Guarded([&] { return Open(kEvent, fullName, handle); });
}

ULONG EventSemClose(HEV handle) noexcept {
  return Guarded([&] { return Close(kEvent, handle); });
}

ULONG EventSemQuery(HEV handle, ULONG* count) noexcept {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kEvent, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  *count = b->ulPostCount;
  UnlockBlock(b);
  return 0;
}

ULONG EventSemPost(HEV handle) noexcept {
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kEvent, &obj); rc != 0) return rc;
  return PostBlock(obj->pBlock);
}

ULONG EventSemReset(HEV handle, ULONG* count) noexcept {
  if (count == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kEvent, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  *count = b->ulPostCount;
  const ULONG rc = b->bPosted != 0 ? 0 : ERROR_ALREADY_RESET;
  b->bPosted = 0;
  b->ulPostCount = 0;
  UnlockBlock(b);
  return rc;
}

ULONG EventSemWait(HEV handle, ULONG timeout) noexcept {
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(handle, kEvent, &obj); rc != 0) return rc;
  SemBlock* b = obj->pBlock;
  if (!LockLive(b)) return ERROR_INVALID_HANDLE;
  if (b->bPosted != 0) {
    UnlockBlock(b);
    return 0;
  }
  if (timeout == SEM_IMMEDIATE_RETURN) {
    UnlockBlock(b);
    return ERROR_TIMEOUT;
  }
  const bool forever = timeout == SEM_INDEFINITE_WAIT;
  const timespec deadline = AddNs(Now(), static_cast<long long>(timeout) * 1000000LL);
  const uint32_t generation = b->ulGeneration;
  ProcSlot* slot = OwnSlot(b);
  if (slot != nullptr) ++slot->waiters;
  ULONG rc = 0;
  while (b->bPosted == 0 && b->ulGeneration == generation) {
    if (!WaitBlock(b, forever ? nullptr : &deadline) && !Before(Now(), deadline) &&
        b->bPosted == 0 && b->ulGeneration == generation) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (b->bGone) {
      rc = ERROR_INVALID_HANDLE;
      break;
    }
  }
  if (slot != nullptr) --slot->waiters;
  UnlockBlock(b);
  return rc;
}

ULONG EventSemStartTimer(ULONG milliseconds, HEV event, HTIMER* timer) noexcept {
  if (timer == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<SemObj> obj;
  if (ULONG rc = Lookup(event, kEvent, &obj); rc != 0) return rc;
  return Guarded([&]() -> ULONG {
    TimerService* s = Service();
    std::lock_guard<std::mutex> guard(s->mu);
    if (!s->running) {
      std::thread(RunTimers, s).detach();
      s->running = true;
    }
    const HTIMER id = s->next;
    s->next = s->next == 0xFFFFFFFFU ? 1 : s->next + 1;
    s->pending.push_back(
        Timer{std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
              std::move(obj), id});
    std::push_heap(s->pending.begin(), s->pending.end(), LaterDue);
    s->cv.notify_one();
    *timer = id;
    return 0;
  });
}

ULONG SemQuerySharedObjectName(const char* fullName, char* buffer, ULONG size) noexcept {
  if (fullName == nullptr || buffer == nullptr || size == 0) return 0;
  char name[64];
  try {
    ShmName(std::string(fullName), name);
  } catch (...) {
    buffer[0] = '\0';
    return 0;
  }
  const int n = std::snprintf(buffer, size, "%s", name + 1);
  return n < 0 ? 0 : static_cast<ULONG>(std::min<int>(n, static_cast<int>(size) - 1));
}

#if QLBASE_TEST_HOOKS
void SemTestSetClock(std::uint64_t (*nowMs)()) noexcept {
  g_testClock.store(nowMs, std::memory_order_release);
}
#endif
