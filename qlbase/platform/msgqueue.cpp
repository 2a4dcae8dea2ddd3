// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/msgqueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qlbase/core/log.h"

namespace {

// A handle is the generation of its slot in the high 16 bits and the slot's
// index (1 to 65535) in the low 16 bits, so it is never 0. Slots live in
// chunks that are never freed: a stale handle always finds a slot to look
// at, and that slot's current handle tells whether it is still the one.
constexpr ULONG kIndexBits = 16;
constexpr ULONG kIndexMask = (1U << kIndexBits) - 1;
constexpr ULONG kChunkSize = 256;
constexpr ULONG kChunks = (kIndexMask + 1) / kChunkSize;

// Slots of a kind (queues, windows): allocation under one mutex, lookup
// without a lock.
template <class Slot>
class SlotTable {
 public:
  // A free slot with its new handle, or NULL when all are taken or memory
  // ran out. Freed slots are taken again oldest first, so that a handle's
  // generation comes round again as late as possible.
  Slot* Allocate(ULONG* handle) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    ULONG index = 0;
    if (!free_.empty()) {
      index = free_.front();
      free_.pop_front();
    } else {
      if (next_ > kIndexMask) return nullptr;
      const ULONG chunk = next_ / kChunkSize;
      if (chunks_[chunk].load(std::memory_order_relaxed) == nullptr) {
        Slot* fresh = new (std::nothrow) Slot[kChunkSize];
        if (fresh == nullptr) return nullptr;
        chunks_[chunk].store(fresh, std::memory_order_release);
      }
      index = next_++;
    }
    Slot* slot = Lookup(index);
    USHORT& generation = generations_[index];
    generation = static_cast<USHORT>(generation == 0xFFFF ? 1 : generation + 1);
    *handle = (static_cast<ULONG>(generation) << kIndexBits) | index;
    return slot;
  }

  void Release(ULONG handle) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      free_.push_back(handle & kIndexMask);
    } catch (...) {
      // The slot stays out of use; nothing else is lost.
    }
  }

  // The slot a handle points at, or NULL for a handle that never had one.
  Slot* Lookup(ULONG handle) const noexcept {
    const ULONG index = handle & kIndexMask;
    if (index == 0) return nullptr;
    Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    return chunk != nullptr ? &chunk[index % kChunkSize] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::atomic<Slot*> chunks_[kChunks] = {};  // never freed
  USHORT generations_[kIndexMask + 1] = {};  // under mutex_
  std::deque<ULONG> free_;                   // under mutex_
  ULONG next_ = 1;                           // index 0 is never used
};

// A queued message with the drop routine its poster gave, if any.
struct Entry {
  QMSG message;
  MSGDROPFN drop;  // NULL: the queue's alone
};

struct QueueSlot {
  std::mutex mutex;
  std::condition_variable ready;
  ULONG handle = 0;  // the live queue's handle; 0 while the slot is free
  std::thread::id owner;
  std::vector<Entry> ring;  // capacity a power of two
  std::size_t head = 0;     // oldest message
  std::size_t count = 0;
  bool waiting = false;  // the owner sleeps in MsgQueueGet
  MSGDROPFN drop = nullptr;
  void* context = nullptr;
  ULONG limitMsg = 0;          // the message number MsgQueueSetLimit bounds
  std::size_t limit = 0;       // 0: no bound
  std::size_t limitCount = 0;  // messages of limitMsg waiting, while bounded
};

// The hwnd in the high half, its queue in the low; 0 while the slot is free.
// One word, so that a post never pairs a window with another's queue.
struct WindowSlot {
  std::atomic<std::uint64_t> state{0};
};

SlotTable<QueueSlot>& Queues() {
  static auto* table = new SlotTable<QueueSlot>();  // outlives every thread
  return *table;
}

SlotTable<WindowSlot>& Windows() {
  static auto* table = new SlotTable<WindowSlot>();
  return *table;
}

ULONG DestroyQueue(HMQ hmq, bool quiet) noexcept;

// The calling thread's queue; destroyed with the thread.
struct ThreadQueue {
  HMQ hmq = 0;
  ~ThreadQueue() {
    if (hmq != 0) (void)DestroyQueue(hmq, true);
  }
};
thread_local ThreadQueue t_queue;

bool QueueAlive(HMQ hmq) noexcept {
  QueueSlot* slot = Queues().Lookup(hmq);
  if (slot == nullptr) return false;
  std::lock_guard<std::mutex> guard(slot->mutex);
  return slot->handle == hmq;
}

ULONG InvalidHandle(const char* function, ULONG handle) noexcept {
  QL_LOG(5, "%s: handle 0x%08X is not a live one, rc=%d", function, handle,
         static_cast<int>(ERROR_INVALID_HANDLE));
  return ERROR_INVALID_HANDLE;
}

ULONG PostTo(HMQ hmq, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2, MSGDROPFN drop,
             const char* function) noexcept {
  QueueSlot* slot = Queues().Lookup(hmq);
  if (slot == nullptr) return InvalidHandle(function, hwnd != 0 ? hwnd : hmq);
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (slot->handle != hmq) {
    lock.unlock();
    return InvalidHandle(function, hwnd != 0 ? hwnd : hmq);
  }
  // A bounded message number at its bound: the oldest of them makes room,
  // the messages before it moving up by one (they are few: the bound is
  // for the one kind that comes in floods).
  Entry dropped{};
  bool bDropped = false;
  if (slot->limit != 0 && msg == slot->limitMsg && slot->limitCount >= slot->limit) {
    const std::size_t mask = slot->ring.size() - 1;
    std::size_t k = 0;
    while (k < slot->count && slot->ring[(slot->head + k) & mask].message.msg != msg) ++k;
    if (k < slot->count) {
      dropped = slot->ring[(slot->head + k) & mask];
      for (; k > 0; --k) {
        slot->ring[(slot->head + k) & mask] = slot->ring[(slot->head + k - 1) & mask];
      }
      slot->head = (slot->head + 1) & mask;
      --slot->count;
      --slot->limitCount;
      bDropped = true;
    }
  }
  if (slot->count == slot->ring.size()) {
    // Grow by doubling, unrolling the ring into the new storage.
    try {
      std::vector<Entry> bigger(slot->ring.empty() ? 64 : slot->ring.size() * 2);
      for (std::size_t i = 0; i < slot->count; ++i) {
        bigger[i] = slot->ring[(slot->head + i) & (slot->ring.size() - 1)];
      }
      slot->ring.swap(bigger);
      slot->head = 0;
    } catch (...) {
      lock.unlock();
      QL_LOG(5, "%s: no memory for message 0x%X of queue 0x%08X, rc=%d", function, msg, hmq,
             static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  slot->ring[(slot->head + slot->count) & (slot->ring.size() - 1)] =
      Entry{QMSG{hwnd, msg, mp1, mp2}, drop};
  ++slot->count;
  if (slot->limit != 0 && msg == slot->limitMsg) ++slot->limitCount;
  const bool wake = slot->waiting;
  const MSGDROPFN queueDrop = slot->drop;
  void* const context = slot->context;
  lock.unlock();
  // The slot is never freed, so waking after unlocking is safe.
  if (wake) slot->ready.notify_one();
  if (bDropped) {
    // As for a queue that goes away: the queue's routine, else the message's own.
    if (queueDrop != nullptr) {
      queueDrop(&dropped.message, context);
    } else if (dropped.drop != nullptr) {
      dropped.drop(&dropped.message, nullptr);
    }
  }
  return NO_ERROR;
}

ULONG DestroyQueue(HMQ hmq, bool quiet) noexcept {
  QueueSlot* slot = Queues().Lookup(hmq);
  std::vector<Entry> left;
  std::size_t head = 0;
  std::size_t count = 0;
  MSGDROPFN drop = nullptr;
  void* context = nullptr;
  if (slot != nullptr) {
    std::lock_guard<std::mutex> guard(slot->mutex);
    if (slot->handle == hmq) {
      slot->handle = 0;
      left.swap(slot->ring);
      head = slot->head;
      count = slot->count;
      slot->head = 0;
      slot->count = 0;
      drop = slot->drop;
      context = slot->context;
      slot->limit = 0;
      slot->limitCount = 0;
      slot->ready.notify_all();
    } else {
      slot = nullptr;
    }
  }
  if (slot == nullptr) return quiet ? ERROR_INVALID_HANDLE : InvalidHandle("MsgQueueDestroy", hmq);
  if (t_queue.hmq == hmq) t_queue.hmq = 0;
  // The queue's own routine takes every message; without one, a message
  // posted with a routine of its own goes to that.
  std::size_t lost = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& entry = left[(head + i) & (left.size() - 1)];
    if (drop != nullptr) {
      drop(&entry.message, context);
    } else if (entry.drop != nullptr) {
      entry.drop(&entry.message, nullptr);
    } else {
      ++lost;
    }
  }
  if (lost != 0) {
    QL_LOG(4, "MsgQueueDestroy: %lu messages of queue 0x%08X were lost",
           static_cast<unsigned long>(lost), hmq);
  }
  Queues().Release(hmq);
  return NO_ERROR;
}

}  // namespace

ULONG MsgQueueCreate(HMQ* hmq, MSGDROPFN drop, void* context) noexcept {
  if (hmq == nullptr) {
    QL_LOG(5, "MsgQueueCreate: no handle output, rc=%d", static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  if (t_queue.hmq != 0 && QueueAlive(t_queue.hmq)) {
    *hmq = t_queue.hmq;
    QL_LOG(5, "MsgQueueCreate: the thread has queue 0x%08X already, rc=%d", t_queue.hmq,
           static_cast<int>(ERROR_INVALID_FUNCTION));
    return ERROR_INVALID_FUNCTION;
  }
  ULONG handle = 0;
  QueueSlot* slot = Queues().Allocate(&handle);
  if (slot == nullptr) {
    *hmq = 0;
    QL_LOG(5, "MsgQueueCreate: no queue left, rc=%d", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  {
    std::lock_guard<std::mutex> guard(slot->mutex);
    slot->owner = std::this_thread::get_id();
    slot->drop = drop;
    slot->context = context;
    slot->waiting = false;
    slot->limit = 0;
    slot->limitCount = 0;
    slot->handle = handle;
  }
  t_queue.hmq = handle;
  *hmq = handle;
  return NO_ERROR;
}

ULONG MsgQueueDestroy(HMQ hmq) noexcept { return DestroyQueue(hmq, false); }

HMQ MsgQueueQueryCurrent() noexcept {
  return t_queue.hmq != 0 && QueueAlive(t_queue.hmq) ? t_queue.hmq : 0;
}

ULONG MsgQueuePost(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept {
  return PostTo(hmq, 0, msg, mp1, mp2, nullptr, "MsgQueuePost");
}

ULONG MsgQueuePostWithDrop(HMQ hmq, ULONG msg, MPARAM mp1, MPARAM mp2, MSGDROPFN drop) noexcept {
  return PostTo(hmq, 0, msg, mp1, mp2, drop, "MsgQueuePost");
}

ULONG MsgQueueGet(HMQ hmq, QMSG* message, ULONG timeout) noexcept {
  if (message == nullptr) {
    QL_LOG(5, "MsgQueueGet: no message output, rc=%d", static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  *message = QMSG{};
  QueueSlot* slot = Queues().Lookup(hmq);
  if (slot == nullptr) return InvalidHandle("MsgQueueGet", hmq);
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (slot->handle != hmq) {
    lock.unlock();
    return InvalidHandle("MsgQueueGet", hmq);
  }
  if (slot->owner != std::this_thread::get_id()) {
    lock.unlock();
    QL_LOG(5, "MsgQueueGet: queue 0x%08X belongs to another thread, rc=%d", hmq,
           static_cast<int>(ERROR_ACCESS_DENIED));
    return ERROR_ACCESS_DENIED;
  }
  std::chrono::steady_clock::time_point deadline;
  if (slot->count == 0 && timeout != 0 && timeout != MSGQUEUE_WAIT_FOREVER) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  }
  while (slot->count == 0) {
    if (timeout == 0) return ERROR_TIMEOUT;
    slot->waiting = true;
    if (timeout == MSGQUEUE_WAIT_FOREVER) {
      slot->ready.wait(lock);
    } else if (slot->ready.wait_until(lock, deadline) == std::cv_status::timeout &&
               slot->count == 0 && slot->handle == hmq) {
      slot->waiting = false;
      return ERROR_TIMEOUT;
    }
    slot->waiting = false;
    if (slot->handle != hmq) {
      lock.unlock();
      return InvalidHandle("MsgQueueGet", hmq);
    }
  }
  *message = slot->ring[slot->head].message;
  slot->head = (slot->head + 1) & (slot->ring.size() - 1);
  --slot->count;
  if (slot->limit != 0 && message->msg == slot->limitMsg) --slot->limitCount;
  return NO_ERROR;
}

ULONG MsgQueueSetLimit(HMQ hmq, ULONG msg, ULONG limit) noexcept {
  QueueSlot* slot = Queues().Lookup(hmq);
  if (slot == nullptr) return InvalidHandle("MsgQueueSetLimit", hmq);
  std::unique_lock<std::mutex> lock(slot->mutex);
  if (slot->handle != hmq) {
    lock.unlock();
    return InvalidHandle("MsgQueueSetLimit", hmq);
  }
  slot->limitMsg = msg;
  slot->limit = limit;
  slot->limitCount = 0;
  for (std::size_t i = 0; i < slot->count && limit != 0; ++i) {
    if (slot->ring[(slot->head + i) & (slot->ring.size() - 1)].message.msg == msg) {
      ++slot->limitCount;
    }
  }
  return NO_ERROR;
}

ULONG MsgQueueQueryCount(HMQ hmq) noexcept {
  QueueSlot* slot = Queues().Lookup(hmq);
  if (slot == nullptr) return 0;
  std::lock_guard<std::mutex> guard(slot->mutex);
  return slot->handle == hmq ? static_cast<ULONG>(slot->count) : 0;
}

ULONG MsgWindowCreate(HWND* hwnd) noexcept {
  if (hwnd == nullptr) {
    QL_LOG(5, "MsgWindowCreate: no handle output, rc=%d",
           static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  *hwnd = 0;
  const HMQ hmq = MsgQueueQueryCurrent();
  if (hmq == 0) {
    QL_LOG(5, "MsgWindowCreate: the thread has no message queue, rc=%d",
           static_cast<int>(ERROR_INVALID_HANDLE));
    return ERROR_INVALID_HANDLE;
  }
  ULONG handle = 0;
  WindowSlot* slot = Windows().Allocate(&handle);
  if (slot == nullptr) {
    QL_LOG(5, "MsgWindowCreate: no window left, rc=%d", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  slot->state.store((static_cast<std::uint64_t>(handle) << 32) | hmq, std::memory_order_release);
  *hwnd = handle;
  return NO_ERROR;
}

ULONG MsgWindowDestroy(HWND hwnd) noexcept {
  WindowSlot* slot = Windows().Lookup(hwnd);
  std::uint64_t state = slot != nullptr ? slot->state.load(std::memory_order_acquire) : 0;
  if (slot == nullptr || (state >> 32) != hwnd ||
      !slot->state.compare_exchange_strong(state, 0, std::memory_order_acq_rel)) {
    return InvalidHandle("MsgWindowDestroy", hwnd);
  }
  Windows().Release(hwnd);
  return NO_ERROR;
}

HMQ MsgWindowQueryQueue(HWND hwnd) noexcept {
  WindowSlot* slot = Windows().Lookup(hwnd);
  if (slot == nullptr) return 0;
  const std::uint64_t state = slot->state.load(std::memory_order_acquire);
  if ((state >> 32) != hwnd) return 0;
  const HMQ hmq = static_cast<HMQ>(state & 0xFFFFFFFFU);
  return QueueAlive(hmq) ? hmq : 0;
}

ULONG MsgWindowPost(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept {
  WindowSlot* slot = Windows().Lookup(hwnd);
  const std::uint64_t state = slot != nullptr ? slot->state.load(std::memory_order_acquire) : 0;
  if ((state >> 32) != hwnd || hwnd == 0) return InvalidHandle("MsgWindowPost", hwnd);
  return PostTo(static_cast<HMQ>(state & 0xFFFFFFFFU), hwnd, msg, mp1, mp2, nullptr,
                "MsgWindowPost");
}
