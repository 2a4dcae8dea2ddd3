// QLBASE - base library of the Quillon mail system.
//
// The hash index of a store: nickname text to nickname node, open
// addressing with linear probing, at most half full. An entry keeps the
// text's full hash beside the node, so a probe compares texts only when the
// hashes agree. Deletion shifts the following entries back instead of
// leaving markers, so lookups never slow down with churn. Used under the
// store's lock only.
#ifndef QLBASE_NICK_NICKINDEX_H_
#define QLBASE_NICK_NICKINDEX_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace nick_detail {

struct NickNode;

class NickIndex {
 public:
  static std::size_t Hash(std::string_view text) noexcept;

  NickNode* Find(std::string_view text, std::size_t hash) const noexcept;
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
  struct Entry {
    std::size_t hash = 0;
    NickNode* node = nullptr;  // NULL: empty; not owned
  };
  std::size_t Mask() const noexcept { return entries_.size() - 1; }

  std::vector<Entry> entries_;  // a power of two in size, or empty
  std::size_t count_ = 0;
};

}  // namespace nick_detail

#endif  // QLBASE_NICK_NICKINDEX_H_
