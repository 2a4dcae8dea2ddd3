// QLBASE - base library of the Quillon mail system.
//
// The slots behind nickname and tag handles, shared by all stores of the
// process. A handle is (generation << 22) | slot index, and generations run
// from 1, so no handle is below 0x00400000: a small number passed by
// mistake is never taken for a handle. Slots come in pages of 256, and each page
// belongs to one store at a time, which hands its slots out and takes them
// back under its own lock. A page's owner is readable without any lock, so a
// handle leads to its store before that store's lock is taken; the slots
// themselves are read and written only under the owning store's lock.
//
// Pages are never freed while the process runs: a store that goes away
// gives its pages back to a pool, with their generations, so that no handle
// of the store can come to name a slot given out again.
#ifndef QLBASE_NICK_NICKCELLS_H_
#define QLBASE_NICK_NICKCELLS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qlbase/core/qltypes.h"

namespace nick_detail {

inline constexpr ULONG kSlotBits = 22;
inline constexpr ULONG kSlotMask = (1U << kSlotBits) - 1;
inline constexpr ULONG kGenerationMask = (1U << (32 - kSlotBits)) - 1;
inline constexpr ULONG kPageBits = 8;
inline constexpr ULONG kPageSize = 1U << kPageBits;
inline constexpr ULONG kPageCount = 1U << (kSlotBits - kPageBits);

enum class CellKind : std::uint8_t { kFree, kNick, kTag };

struct Cell {
  void* pObject = nullptr;         // the store's node; not owned
  std::uint16_t usGeneration = 1;  // 1..1023, bumped whenever the slot is freed
  CellKind kind = CellKind::kFree;
};

struct CellPage {
  std::atomic<ULONG> ulOwner{0};  // slot of the owning store; 0 while in the pool
  Cell cells[kPageSize];          // under the owner's lock
};

inline ULONG MakeHandle(ULONG slot, ULONG generation) noexcept {
  return ((generation & kGenerationMask) << kSlotBits) | slot;
}
inline ULONG SlotOf(ULONG handle) noexcept { return handle & kSlotMask; }
inline ULONG GenerationOf(ULONG handle) noexcept { return handle >> kSlotBits; }
inline std::uint16_t NextGeneration(std::uint16_t generation) noexcept {
  return static_cast<std::uint16_t>(generation % kGenerationMask + 1);
}

class NickCells {
 public:
  static NickCells& Get() noexcept;

  // The page of a slot, or NULL if no page holds it yet. No lock.
  CellPage* PageOf(ULONG slot) const noexcept {
    return pages_[(slot >> kPageBits) & (kPageCount - 1)].load(std::memory_order_acquire);
  }
  Cell& CellOf(ULONG slot) const noexcept { return PageOf(slot)->cells[slot & (kPageSize - 1)]; }

  // A page for the store owner (taken from the pool, else made); its first
  // slot in *first. False when every page is in use or memory ran out.
  bool TakePage(ULONG owner, ULONG* first) noexcept;
  // Gives the page that starts at slot first back to the pool; its cells
  // must all be free. Never fails: the pool has room for every page.
  void ReturnPage(ULONG first) noexcept;

 private:
  NickCells() = default;

  std::mutex mutex_;
  std::atomic<CellPage*> pages_[kPageCount] = {};
  std::vector<std::unique_ptr<CellPage>> owned_;  // under mutex_; index = page number
  std::vector<ULONG> pool_;                       // under mutex_; page numbers
};

}  // namespace nick_detail

#endif  // QLBASE_NICK_NICKCELLS_H_
