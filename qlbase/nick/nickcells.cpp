// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/nickcells.h"

#include <new>

namespace nick_detail {

NickCells& NickCells::Get() noexcept {
  static NickCells cells;
  return cells;
}

bool NickCells::TakePage(ULONG owner, ULONG* first) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  ULONG page = 0;
  if (!pool_.empty()) {
    page = pool_.back();
    pool_.pop_back();
  } else {
    if (owned_.size() >= kPageCount) return false;
    try {
      // Room in the pool for every page made, so ReturnPage cannot fail.
      pool_.reserve(owned_.size() + 1);
      owned_.reserve(owned_.size() + 1);
      owned_.push_back(std::make_unique<CellPage>());
    } catch (const std::bad_alloc&) {
      return false;
    }
    page = static_cast<ULONG>(owned_.size() - 1);
    pages_[page].store(owned_.back().get(), std::memory_order_release);
  }
  owned_[page]->ulOwner.store(owner, std::memory_order_release);
  *first = page << kPageBits;
  return true;
}

void NickCells::ReturnPage(ULONG first) noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  const ULONG page = first >> kPageBits;
  owned_[page]->ulOwner.store(0, std::memory_order_release);
  pool_.push_back(page);
}

}  // namespace nick_detail
