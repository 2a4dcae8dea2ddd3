// QLBASE - base library of the Quillon mail system.
//
// The hash index of a store: nickname text to nickname node, open
// addressing with linear probing, at most four fifths full. An entry keeps
// part of the text's hash, the nickname's handle and the text's first 15
// bytes, so a lookup of a short text reads one entry and nothing else: a
// store of 100,000 nicknames spreads its nodes over tens of megabytes, and
// one cache miss more per lookup would double its cost. For the same reason
// the table is kept small (4 MiB for 100,000) rather than sparse: a probe
// that runs on stays in lines the hardware fetches ahead. Deletion shifts the following
// entries back instead of leaving markers, so lookups never slow down with
// churn. Used under the store's lock only.
#ifndef QLBASE_NICK_NICKINDEX_H_
#define QLBASE_NICK_NICKINDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qlbase/core/qltypes.h"

namespace nick_detail {

struct NickNode;

class NickIndex {
 public:
  static std::size_t Hash(std::string_view text) noexcept;

  NickNode* Find(std::string_view text, std::size_t hash) const noexcept {
    const Entry* e = Lookup(text, hash);
    return e != nullptr ? e->node : nullptr;
  }
  // The handle of the nickname of that text, or 0, without reading the node.
  ULONG FindHandle(std::string_view text, std::size_t hash) const noexcept {
    const Entry* e = Lookup(text, hash);
    return e != nullptr ? e->hNick : 0;
  }
  // Room for count entries without growing; throws std::bad_alloc, and the
  // index is unchanged then.
  void Reserve(std::size_t count);
  // The node's text must not be in the index yet; call Reserve first, so
  // that this never allocates.
  void Insert(NickNode* node, std::size_t hash) noexcept;
  // Removes the node if it is in the index under that hash.
  void Erase(const NickNode* node, std::size_t hash) noexcept;
  void Clear() noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  static constexpr std::size_t kInline = 15;  // text bytes an entry holds
  struct Entry {
    std::uint32_t hash = 0;    // the text's hash, low bits
    ULONG hNick = 0;           // the nickname's handle
    NickNode* node = nullptr;  // NULL: empty; not owned
    std::uint8_t length = 0;   // of the text: values are at most 255 bytes
    char text[kInline] = {};   // the text's first bytes
  };
  static_assert(sizeof(Entry) == 32, "two entries to a cache line");

  const Entry* Lookup(std::string_view text, std::size_t hash) const noexcept;
  static Entry MakeEntry(NickNode* node, std::size_t hash) noexcept;
  std::size_t Mask() const noexcept { return entries_.size() - 1; }

  std::vector<Entry> entries_;  // a power of two in size, or empty
  std::size_t count_ = 0;
};

}  // namespace nick_detail

#endif  // QLBASE_NICK_NICKINDEX_H_
