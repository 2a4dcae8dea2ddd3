// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/memsmalltext.h"

#include "qlbase/core/mem.h"

// Keeps the text either as characters in achStore or as the address of an owned heap block there,
// with eKind as the one record of which applies. The methods that replace a text free the old heap
// block themselves, so a block has one owner at a time. The move constructor relies on eKind
// starting as kNull, because the assignment it calls resets the holder first.
MemSmallText::MemSmallText(MemSmallText&& other) noexcept {
  *this = static_cast<MemSmallText&&>(other);
}

MemSmallText& MemSmallText::operator=(MemSmallText&& other) noexcept {
  if (&other == this) return *this;
  Reset();
  if (other.eKind == Kind::kInside) {
    std::memcpy(achStore, other.achStore, std::strlen(other.achStore) + 1);
    eKind = Kind::kInside;
  } else if (other.eKind == Kind::kHeap) {
    SetHeap(other.Heap());
  }
  // Only the kind is dropped: a heap block now belongs to this holder, so calling Reset on the
  // source would free it here too.
  other.eKind = Kind::kNull;
  return *this;
}

void MemSmallText::FreeHeap() noexcept { MemFreeMem(__FILE__, __LINE__, Heap()); }

void MemSmallText::Reset() noexcept {
  if (eKind == Kind::kHeap) FreeHeap();
  eKind = Kind::kNull;
}

ULONG MemSmallText::Set(const char* text) noexcept {
  if (text == nullptr) {
    Reset();
    return 0;
  }
  const std::size_t size = std::strlen(text) + 1;
  if (size <= kInline) {
    // memmove: text may be this holder's own, or a tail of it. A heap text
    // is freed only once it has been copied out.
    char* old = eKind == Kind::kHeap ? Heap() : nullptr;
    std::memmove(achStore, text, size);
    eKind = Kind::kInside;
    MemFreeMem(__FILE__, __LINE__, old);
    return 0;
  }
  if (size > 0xFFFFFFFFU) return ERROR_NOT_ENOUGH_MEMORY;
  auto* copy = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(size)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(copy, text, size);
  // The old text goes only now, since text may point into it and a failed allocation must leave it
  // in place.
  Reset();
  SetHeap(copy);
  return 0;
}

char* MemSmallText::Reserve(std::size_t size) noexcept {
  if (size <= kInline) {
    Reset();
    eKind = Kind::kInside;
    return achStore;
  }
  if (eKind == Kind::kHeap && MemQueryUsableSize(Heap()) >= size) return Heap();
  Reset();
  if (size > 0xFFFFFFFFU) return nullptr;
  auto* block = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(size)));
  if (block != nullptr) SetHeap(block);
  return block;
}

void MemSmallText::Adopt(char* text) noexcept {
  // Without this test, adopting the block already held would free it and then keep its address.
  if (eKind == Kind::kHeap && Heap() == text) return;
  Reset();
  if (text != nullptr) SetHeap(text);
}

char* MemSmallText::ReleaseHeap() noexcept {
  char* block = eKind == Kind::kHeap ? Heap() : nullptr;
  eKind = Kind::kNull;
  return block;
}
