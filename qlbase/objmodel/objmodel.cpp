// QLBASE - base library of the Quillon mail system.
#include "qlbase/objmodel/objmodel.h"

#include <sched.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#if QLBASE_TEST_HOOKS
#include "qlbase/objmodel/objtest.h"
#endif
#include "qlbase/platform/cpu.h"
#include "qlbase/platform/module.h"

namespace {

// ---------------------------------------------------------------------------
// Live-object table: a set of addresses in shards, each an open-addressing
// table. The shard is chosen by the 64 MiB region of the address: glibc
// gives each thread's arena regions of its own, so a thread creating and
// destroying objects keeps to shards that stay in its own cache and no other
// thread touches. Any address still lands in exactly one shard, whichever
// thread allocated it.
//
// Inserting and erasing take the shard's spin lock. Looking an address up
// takes no lock: a writer makes the shard's sequence count odd while it
// changes the slots, and a reader that saw the count change during its probe
// probes again, so every answer is the table's state at one moment and a
// freed or foreign address is never found. A slot array that a larger one
// replaces is kept (never written again) for readers still probing it; the
// arrays a shard ever had add up to less than its largest.

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          sched_yield();
          spins = 0;
        } else {
          CpuRelax();
        }
      }
    }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kTomb = 1;  // addresses of objects are never 0 or 1

// The 32-bit identities of a shard's objects. An identity carries the
// shard's index in its low bits, so it leads back to the shard of its
// object; the rest is a sequence number that wraps only after 2^26
// identities of the shard, skipping those still bound.
struct IdTable {
  std::unordered_map<std::uintptr_t, ULONG> byAddress;
  std::unordered_map<ULONG, std::uintptr_t> byId;
  ULONG ulNext = 1;  // sequence number of the next identity
};

// A slot array with its capacity (a power of 2), in one block, so that a
// reader always probes an array with the mask that belongs to it.
struct SlotArray {
  std::size_t capacity;
  SlotArray* retired;                 // the array this one replaced, kept for readers
  std::atomic<std::uintptr_t>* slot;  // the capacity slots, which follow in the block
};

SlotArray* NewSlotArray(std::size_t capacity) noexcept {
  void* raw = std::malloc(sizeof(SlotArray) + capacity * sizeof(std::atomic<std::uintptr_t>));
  if (raw == nullptr) return nullptr;
  auto* a = ::new (raw) SlotArray{capacity, nullptr, nullptr};
  auto* slots = reinterpret_cast<unsigned char*>(a + 1);
  a->slot = reinterpret_cast<std::atomic<std::uintptr_t>*>(slots);
  for (std::size_t i = 0; i < capacity; ++i) {
    ::new (slots + i * sizeof(std::atomic<std::uintptr_t>)) std::atomic<std::uintptr_t>(kEmpty);
  }
  return a;
}

struct alignas(64) Shard {
  SpinLock lock;
  std::atomic<std::uint64_t> seq{0};       // odd while a writer changes the slots
  std::atomic<SlotArray*> slots{nullptr};  // written under the lock
  std::size_t used = 0;                    // live entries
  std::size_t tombs = 0;                   // erased entries still occupying a slot
  IdTable* ids = nullptr;                  // owned; made at the first identity, never freed
  // Objects of the shard whose destruction has begun: still live to every
  // look-up (their destructors ask after each other), but no longer read
  // by ObjModelReadLive, which must not see one half torn down. Nested
  // destructions in one shard are few; past the room they go unmarked.
  static constexpr int kDyingRoom = 16;
  std::uintptr_t dying[kDyingRoom] = {};
  int nDying = 0;
};

// Brackets a writer's change of a shard's slots. Caller holds the lock.
class SlotChange {
 public:
  // The slots are stored with release order, so none of the changes can be
  // seen before the odd count; readers load them with acquire order, so
  // their second look at the count comes after all they read.
  explicit SlotChange(Shard& s) noexcept : s_(s) {
    s_.seq.store(s_.seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  ~SlotChange() {
    s_.seq.store(s_.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  SlotChange(const SlotChange&) = delete;
  SlotChange& operator=(const SlotChange&) = delete;

 private:
  Shard& s_;
};

constexpr unsigned kRegionBits = 26;  // 64 MiB, the size of a glibc thread heap

constexpr unsigned kShardBits = 6;
Shard g_shards[1U << kShardBits];
inline std::uint64_t HashAddress(std::uintptr_t a) noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(a >> 4) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 31);
}
inline std::size_t ShardIndexOf(std::uintptr_t a) noexcept {
  const std::uint64_t region = static_cast<std::uint64_t>(a >> kRegionBits) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(region >> (64 - kShardBits));
}
inline Shard& ShardOf(std::uintptr_t a) noexcept { return g_shards[ShardIndexOf(a)]; }

// Drops the identity of the address, if it has one. Caller holds the lock.
void IdErase(Shard& s, std::uintptr_t a) noexcept {
  if (s.ids == nullptr || s.ids->byAddress.empty()) return;
  auto it = s.ids->byAddress.find(a);
  if (it == s.ids->byAddress.end()) return;
  s.ids->byId.erase(it->second);
  s.ids->byAddress.erase(it);
}

// Index of the address in the array, or SIZE_MAX. Probes at most the whole
// array, so a reader racing a writer ends too.
std::size_t ProbeFor(const SlotArray* t, std::uintptr_t a, std::uint64_t h) noexcept {
  if (t == nullptr) return SIZE_MAX;
  const std::size_t mask = t->capacity - 1;
  std::size_t j = h & mask;
  for (std::size_t n = 0; n < t->capacity; ++n, j = (j + 1) & mask) {
    const std::uintptr_t v = t->slot[j].load(std::memory_order_acquire);
    if (v == a) return j;
    if (v == kEmpty) return SIZE_MAX;
  }
  return SIZE_MAX;
}

// Places the live entries of from into the empty array to.
void CopyLive(const SlotArray* from, SlotArray* to) noexcept {
  const std::size_t mask = to->capacity - 1;
  for (std::size_t i = 0; from != nullptr && i < from->capacity; ++i) {
    const std::uintptr_t a = from->slot[i].load(std::memory_order_relaxed);
    if (a == kEmpty || a == kTomb) continue;
    std::size_t j = HashAddress(a) & mask;
    while (to->slot[j].load(std::memory_order_relaxed) != kEmpty) j = (j + 1) & mask;
    to->slot[j].store(a, std::memory_order_relaxed);
  }
}

// Rebuilds the shard with at least the given capacity; drops the tombstones.
// A larger array replaces the old one; one of the same size is rebuilt in
// place, so that sweeping tombstones leaves no arrays behind. Caller holds
// the lock.
bool Rehash(Shard& s, std::size_t capacity) noexcept {
  SlotArray* old = s.slots.load(std::memory_order_relaxed);
  SlotArray* fresh = NewSlotArray(capacity);
  if (fresh == nullptr) return false;
  CopyLive(old, fresh);
  if (old != nullptr && old->capacity == capacity) {
    SlotChange change(s);
    for (std::size_t i = 0; i < capacity; ++i) {
      old->slot[i].store(fresh->slot[i].load(std::memory_order_relaxed), std::memory_order_release);
    }
    std::free(fresh);
  } else {
    fresh->retired = old;
    SlotChange change(s);
    s.slots.store(fresh, std::memory_order_release);
  }
  s.tombs = 0;
  return true;
}

bool LiveInsert(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t h = HashAddress(a);
  Shard& s = ShardOf(a);
  std::lock_guard<SpinLock> guard(s.lock);
  const SlotArray* t = s.slots.load(std::memory_order_relaxed);
  const std::size_t capacity = t != nullptr ? t->capacity : 0;
  if ((s.used + s.tombs + 1) * 4 > capacity * 3) {
    std::size_t cap = capacity == 0 ? 64 : capacity;
    if ((s.used + 1) * 2 > cap) cap *= 2;
    if (!Rehash(s, cap)) return false;
  }
  SlotArray* cur = s.slots.load(std::memory_order_relaxed);
  const std::size_t mask = cur->capacity - 1;
  std::size_t j = h & mask;
  for (;; j = (j + 1) & mask) {
    const std::uintptr_t v = cur->slot[j].load(std::memory_order_relaxed);
    if (v == kEmpty || v == kTomb) break;
  }
  if (cur->slot[j].load(std::memory_order_relaxed) == kTomb) --s.tombs;
  {
    SlotChange change(s);
    cur->slot[j].store(a, std::memory_order_release);
  }
  ++s.used;
  return true;
}

// Index of the address in its shard, or SIZE_MAX. Caller holds the lock.
std::size_t LiveFind(const Shard& s, std::uintptr_t a, std::uint64_t h) noexcept {
  return ProbeFor(s.slots.load(std::memory_order_relaxed), a, h);
}

// Without the lock: retried until no writer changed the shard during the
// probe.
bool LiveContains(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a == kEmpty || a == kTomb) return false;
  const std::uint64_t h = HashAddress(a);
  const Shard& s = ShardOf(a);
  for (;;) {
    const std::uint64_t before = s.seq.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      CpuRelax();
      continue;
    }
    const bool found = ProbeFor(s.slots.load(std::memory_order_acquire), a, h) != SIZE_MAX;
    if (s.seq.load(std::memory_order_acquire) == before) return found;
  }
}

bool IsDying(const Shard& s, std::uintptr_t a) noexcept {
  for (int i = 0; i < s.nDying; ++i) {
    if (s.dying[i] == a) return true;
  }
  return false;
}

void Unmark(Shard& s, std::uintptr_t a) noexcept {
  for (int i = 0; i < s.nDying; ++i) {
    if (s.dying[i] == a) {
      s.dying[i] = s.dying[--s.nDying];
      return;
    }
  }
}

// Marks a live object whose destruction begins. Caller does not hold the lock.
void MarkDying(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  Shard& s = ShardOf(a);
  std::lock_guard<SpinLock> guard(s.lock);
  if (s.nDying < Shard::kDyingRoom) s.dying[s.nDying++] = a;
}

bool LiveErase(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uint64_t h = HashAddress(a);
  Shard& s = ShardOf(a);
  std::lock_guard<SpinLock> guard(s.lock);
  Unmark(s, a);
  const std::size_t j = LiveFind(s, a, h);
  if (j == SIZE_MAX) return false;
  IdErase(s, a);
  {
    SlotChange change(s);
    s.slots.load(std::memory_order_relaxed)->slot[j].store(kTomb, std::memory_order_release);
  }
  --s.used;
  ++s.tombs;
  return true;
}

// ---------------------------------------------------------------------------
// Registry: name to class object, plus the order of registration.

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, SOMClass*> byName;  // GUARDED_BY(mutex)
  std::vector<SOMClass*> order;                       // GUARDED_BY(mutex)
};

Registry& TheRegistry() noexcept {
  static ObjNoDestructor<Registry> registry;
  return *registry.get();
}

// ---------------------------------------------------------------------------
// Dump sink.

int DefaultOutChar(char ch) {
  std::putchar(static_cast<unsigned char>(ch));
  return 1;
}

std::atomic<ObjOutCharRoutine> g_outChar{&DefaultOutChar};

}  // namespace

// ---------------------------------------------------------------------------
// SOMObject

SOMClass* SOMObject::ClassObject() noexcept {
  // The root is registered as version 1.4: the library requires at least it.
  static ObjNoDestructor<SOMClass> cls("SOMObject", "SOMClass", nullptr, 1, 4, sizeof(SOMObject),
                                       nullptr);
  return cls.get();
}

SOMObject::~SOMObject() = default;

const char* SOMObject::somGetClassName() const noexcept {
  return pClass_ != nullptr ? pClass_->somGetName() : "SOMObject";
}

BOOL SOMObject::somIsA(const SOMClass* cls) const noexcept {
  return pClass_ != nullptr && pClass_->somDescendedFrom(cls) ? TRUE : FALSE;
}

void SOMObject::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{An instance of class %s at address %p\n", somGetClassName(),
                   static_cast<const void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void SOMObject::somDumpSelfInt(LONG /*level*/) noexcept {}

void SOMObject::somUninit() noexcept {}

void SOMObject::somFree() noexcept { ObjModelFree(this); }

void ObjModelFree(void* p) noexcept {
  if (p == nullptr) return;
  if (!LiveContains(p)) {
    QL_LOG(5, "somFree: %p is not a live object", p);
    return;
  }
  MarkDying(p);
  static_cast<SOMObject*>(p)->somUninit();
  static_cast<SOMObject*>(p)->~SOMObject();
  // Leave the table before the storage can be handed out again.
  LiveErase(p);
  SOMFree(p);
}

// ---------------------------------------------------------------------------
// SOMClass

SOMClass::SOMClass(const char* name, const char* metaName, SOMClass* parent, ULONG major,
                   ULONG minor, std::size_t instanceSize, Factory factory) noexcept
    : pszName_(name),
      pszMetaName_(metaName),
      pParent_(parent),
      ulMajor_(major),
      ulMinor_(minor),
      cbInstance_(instanceSize),
      pfnFactory_(factory) {}

SOMClass::~SOMClass() = default;

BOOL SOMClass::somDescendedFrom(const SOMClass* ancestor) const noexcept {
  if (ancestor == nullptr) return FALSE;
  for (const SOMClass* c = this; c != nullptr; c = c->pParent_) {
    if (c == ancestor) return TRUE;
  }
  return FALSE;
}

BOOL SOMClass::somCheckVersion(ULONG major, ULONG minor) const noexcept {
  if (major != 0 && major != ulMajor_) return FALSE;
  return ulMinor_ >= minor ? TRUE : FALSE;
}

SOMObject* SOMClass::somNew() noexcept {
  if (pfnFactory_ == nullptr) return nullptr;
  void* storage = SOMCalloc(1, static_cast<ULONG>(cbInstance_));
  if (storage == nullptr) return nullptr;
  SOMObject* obj = pfnFactory_(storage);
  obj->pClass_ = this;
  if (!LiveInsert(obj)) {
    obj->~SOMObject();
    // The constructor may have bound an identity to the address.
    Shard& s = ShardOf(reinterpret_cast<std::uintptr_t>(obj));
    {
      std::lock_guard<SpinLock> guard(s.lock);
      IdErase(s, reinterpret_cast<std::uintptr_t>(obj));
    }
    SOMFree(storage);
    return nullptr;
  }
  return obj;
}

// ---------------------------------------------------------------------------
// Registry functions

SOMClass* ObjModelRegisterClass(SOMClass* cls, ULONG major, ULONG minor) noexcept {
  if (cls == nullptr) return nullptr;
  if (!cls->somCheckVersion(major, minor)) {
    QL_LOG(5, "ObjModelRegisterClass: class '%s' %u.%u does not satisfy version %u.%u",
           cls->somGetName(), cls->somGetMajorVersion(), cls->somGetMinorVersion(), major, minor);
    return nullptr;
  }
  if (SOMClass* parent = cls->somGetParent(); parent != nullptr) {
    if (ObjModelRegisterClass(parent, 0, 0) == nullptr) return nullptr;
  }
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  try {
    auto [it, inserted] = reg.byName.try_emplace(cls->somGetName(), cls);
    if (inserted) {
      reg.order.push_back(cls);
      return cls;
    }
    if (it->second == cls) return cls;
  } catch (...) {
    return nullptr;
  }
  QL_LOG(5, "ObjModelRegisterClass: another class is registered as '%s'", cls->somGetName());
  return nullptr;
}

SOMClass* ObjModelFindClass(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  try {
    auto it = reg.byName.find(name);
    return it != reg.byName.end() ? it->second : nullptr;
  } catch (...) {
    return nullptr;
  }
}

SOMClass* ObjModelLoadClass(const char* name, ULONG major, ULONG minor) noexcept {
  if (SOMClass* cls = ObjModelFindClass(name); cls != nullptr) {
    return cls->somCheckVersion(major, minor) ? cls : nullptr;
  }
  void* module = ModuleLoad(name);
  if (module == nullptr) return nullptr;
  char entry[80];
  std::snprintf(entry, sizeof entry, "%sNewClass", name);
  using NewClassFn = SOMClass* (*)(ULONG, ULONG) noexcept;
  auto fn = reinterpret_cast<NewClassFn>(ModuleQuerySymbol(module, entry));
  if (fn == nullptr) {
    QL_LOG(4, "ObjModelLoadClass: module '%s' has no entry point %s", name, entry);
    return nullptr;
  }
  SOMClass* cls = fn(major, minor);
  // The module must really have registered the class it is named after.
  return cls != nullptr && cls == ObjModelFindClass(name) ? cls : nullptr;
}

const char* ObjModelQueryModuleDirectory(ULONG index) noexcept {
  return ModuleQueryDirectory(index);
}

BOOL ObjModelQueryClassModule(const char* name) noexcept {
  void* module = ModuleLoad(name);
  if (module == nullptr) return FALSE;
  char entry[80];
  std::snprintf(entry, sizeof entry, "%sNewClass", name);
  return ModuleQuerySymbol(module, entry) != nullptr ? TRUE : FALSE;
}

ULONG ObjModelQueryClassCount() noexcept {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  return static_cast<ULONG>(reg.order.size());
}

const char* ObjModelQueryClassName(ULONG index) noexcept {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  return index < reg.order.size() ? reg.order[index]->somGetName() : nullptr;
}

BOOL ObjModelIsLive(const void* p) noexcept { return LiveContains(p) ? TRUE : FALSE; }

BOOL ObjModelReadLive(const void* p, void (*read)(const void* p, void* context),
                      void* context) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a == kEmpty || a == kTomb || read == nullptr) return FALSE;
  Shard& s = ShardOf(a);
  std::lock_guard<SpinLock> guard(s.lock);
  if (LiveFind(s, a, HashAddress(a)) == SIZE_MAX || IsDying(s, a)) return FALSE;
  // The storage is freed only after the object has left the table, which
  // waits for this lock; one whose destruction has begun is not read.
  read(p, context);
  return TRUE;
}

ULONG ObjModelBindIdentity(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a == kEmpty || a == kTomb) return 0;
  const std::size_t index = ShardIndexOf(a);
  Shard& s = g_shards[index];
  std::lock_guard<SpinLock> guard(s.lock);
  try {
    if (s.ids == nullptr) s.ids = new IdTable;
    IdTable& t = *s.ids;
    if (auto it = t.byAddress.find(a); it != t.byAddress.end()) return it->second;
    constexpr ULONG kSequenceLimit = 1U << (32 - kShardBits);
    // Every identity of the shard bound at once cannot happen before memory
    // runs out, so the search ends.
    for (;;) {
      const ULONG seq = t.ulNext;
      t.ulNext = seq + 1 < kSequenceLimit ? seq + 1 : 1;
      const ULONG id = (seq << kShardBits) | static_cast<ULONG>(index);
      if (t.byId.count(id) != 0) continue;
      t.byId.emplace(id, a);
      try {
        t.byAddress.emplace(a, id);
      } catch (...) {
        t.byId.erase(id);
        throw;
      }
      return id;
    }
  } catch (...) {
    return 0;
  }
}

SOMObject* ObjModelFindIdentity(ULONG id) noexcept {
  if (id == 0) return nullptr;
  Shard& s = g_shards[id & ((1U << kShardBits) - 1)];
  std::lock_guard<SpinLock> guard(s.lock);
  if (s.ids == nullptr) return nullptr;
  auto it = s.ids->byId.find(id);
  if (it == s.ids->byId.end()) return nullptr;
  const std::uintptr_t a = it->second;
  // Bound during construction: not an object until it is live.
  if (LiveFind(s, a, HashAddress(a)) == SIZE_MAX) return nullptr;
  return reinterpret_cast<SOMObject*>(a);
}

#if QLBASE_TEST_HOOKS
ULONG ObjModelQueryLiveCount() noexcept {
  std::size_t total = 0;
  for (Shard& s : g_shards) {
    std::lock_guard<SpinLock> guard(s.lock);
    total += s.used;
  }
  return static_cast<ULONG>(total);
}
#endif

// ---------------------------------------------------------------------------
// Dump sink

ObjOutCharRoutine ObjModelSetOutCharRoutine(ObjOutCharRoutine routine) noexcept {
  return g_outChar.exchange(routine != nullptr ? routine : &DefaultOutChar);
}

ObjOutCharRoutine ObjModelQueryOutCharRoutine() noexcept { return g_outChar.load(); }

namespace {
int VPrintToOutChar(const char* format, va_list args) noexcept {
  char local[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(local, sizeof local, format, args);
  const char* text = local;
  std::unique_ptr<char[]> big;
  if (n >= static_cast<int>(sizeof local)) {
    big.reset(new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    if (big) {
      std::vsnprintf(big.get(), static_cast<std::size_t>(n) + 1, format, again);
      text = big.get();
    }
  }
  va_end(again);
  if (n < 0) return n;
  const ObjOutCharRoutine out = g_outChar.load();
  for (const char* c = text; *c != '\0'; ++c) out(*c);
  return n;
}
}  // namespace

int ObjModelPrintf(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int n = VPrintToOutChar(format, args);
  va_end(args);
  return n;
}

int ObjModelDumpLine(LONG level, const char* format, ...) noexcept {
  ObjModelPrefixLevel(level);
  va_list args;
  va_start(args, format);
  const int n = VPrintToOutChar(format, args);
  va_end(args);
  return n;
}

void ObjModelPrefixLevel(LONG level) noexcept {
  const ObjOutCharRoutine out = g_outChar.load();
  for (LONG i = 0; i < level; ++i) {
    out(' ');
    out(' ');
  }
}
