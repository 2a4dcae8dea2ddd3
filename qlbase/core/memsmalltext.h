// QLBASE - base library of the Quillon mail system.
//
// MemSmallText is an owned text that the mail objects keep for their fields: a
// short one (up to kInline bytes with its zero) lies inside the holder, so
// an object and its texts are one block; a longer one is a Mem block of its
// own. A holder is NULL, or holds a text (the empty text included), so the
// objects keep telling an unset field from an empty one. The text returned
// stays where it is until the holder is changed, moved from or destroyed.
//
// One thread at a time, like the object that holds it.
#ifndef QLBASE_CORE_MEMSMALLTEXT_H_
#define QLBASE_CORE_MEMSMALLTEXT_H_

#include <cstddef>
#include <cstring>

#include "qlbase/core/qltypes.h"

class QLBASE_EXPORT MemSmallText {
 public:
  // Bytes a text may take inside the holder, its zero included: the header
  // values, address parts and part types of real mail almost always fit.
  static constexpr std::size_t kInline = 47;

  MemSmallText() noexcept = default;
  ~MemSmallText() {
    if (eKind == Kind::kHeap) FreeHeap();
  }
  // Moving takes the text over and leaves the source NULL; a text inside
  // the holder moves to the new holder's storage.
  MemSmallText(MemSmallText&& other) noexcept;
  MemSmallText& operator=(MemSmallText&& other) noexcept;
  MemSmallText(const MemSmallText&) = delete;
  MemSmallText& operator=(const MemSmallText&) = delete;

  // The text, or NULL.
  const char* get() const noexcept {
    if (eKind == Kind::kInside) return achStore;
    return eKind == Kind::kHeap ? Heap() : nullptr;
  }
  explicit operator bool() const noexcept { return eKind != Kind::kNull; }

  // Replaces the text with a copy of text (NULL clears). text may be the
  // holder's own text or lie inside it. 0, or ERROR_NOT_ENOUGH_MEMORY with
  // the old text kept; nothing is logged here, the caller knows the field.
  [[nodiscard]] ULONG Set(const char* text) noexcept;
  // Makes the holder NULL.
  void Reset() noexcept;
  // Storage for a text of size bytes, its zero included (size >= 1), that
  // the caller fills at once; the old text is gone. Inside the holder when
  // it fits, else the heap block already held when it is large enough,
  // else a new one. NULL, with the holder NULL, when memory ran out.
  char* Reserve(std::size_t size) noexcept;
  // Takes text, a Mem block or NULL, as the holder's own.
  void Adopt(char* text) noexcept;
  // Hands the holder's heap block to the caller, who frees it; NULL when
  // the text lies inside or there is none. The holder is NULL afterwards.
  char* ReleaseHeap() noexcept;

 private:
  enum class Kind : unsigned char { kNull, kInside, kHeap };

  char* Heap() const noexcept {
    char* block;
    std::memcpy(&block, achStore, sizeof block);
    return block;
  }
  void SetHeap(char* block) noexcept {
    std::memcpy(achStore, &block, sizeof block);
    eKind = Kind::kHeap;
  }
  void FreeHeap() noexcept;

  // The text itself, or the heap block's address in its first bytes.
  alignas(char*) char achStore[kInline];
  Kind eKind = Kind::kNull;
};

#endif  // QLBASE_CORE_MEMSMALLTEXT_H_
