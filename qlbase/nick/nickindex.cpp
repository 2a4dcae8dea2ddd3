// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/nickindex.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "qlbase/nick/nickstore.h"

namespace nick_detail {

// Finds nodes by their text through an open-addressing hash table with linear probing. Each slot
// keeps the low 32 hash bits, the length and the leading bytes, so most mismatches are settled
// without touching the node. Insert neither grows the table nor looks for duplicates, so Reserve
// must come first.
std::size_t NickIndex::Hash(std::string_view text) noexcept {
  return std::hash<std::string_view>()(text);
}

const NickIndex::Entry* NickIndex::Lookup(std::string_view text, std::size_t hash) const noexcept {
  if (entries_.empty()) return nullptr;
  const auto low = static_cast<std::uint32_t>(hash);
  const std::size_t head = text.size() < kInline ? text.size() : kInline;
  for (std::size_t i = hash & Mask();; i = (i + 1) & Mask()) {
    const Entry& e = entries_[i];
    if (e.node == nullptr) return nullptr;
    // The length is compared too, so a text longer than kInline that shares its head still needs
    // the full comparison with the node below.
    if (e.hash != low || e.length != text.size() || std::memcmp(e.text, text.data(), head) != 0) {
      continue;
    }
    if (text.size() <= kInline || e.node->strText == text) return &e;
  }
}

NickIndex::Entry NickIndex::MakeEntry(NickNode* node, std::size_t hash) noexcept {
  Entry e;
  e.hash = static_cast<std::uint32_t>(hash);
  e.hNick = node->hNick;
  e.node = node;
  e.length = static_cast<std::uint8_t>(node->strText.size());
  std::memcpy(e.text, node->strText.data(), std::min(node->strText.size(), kInline));
  return e;
}

void NickIndex::Reserve(std::size_t count) {
  // count is the total to hold, not the increase. At most 4/5 of the slots fill, which leaves the
  // empty slot that ends each probe: 12 entries fit in 16 slots (60 <= 64), 13 grow the table to
  // 32.
  if (count * 5 <= entries_.size() * 4) return;
  std::size_t size = entries_.empty() ? 16 : entries_.size();
  while (count * 5 > size * 4) size *= 2;
  std::vector<Entry> grown(size);
  const std::size_t mask = size - 1;
  for (const Entry& e : entries_) {
    if (e.node == nullptr) continue;
    std::size_t i = e.hash & mask;
    while (grown[i].node != nullptr) i = (i + 1) & mask;
    grown[i] = e;
  }
  entries_.swap(grown);
}

void NickIndex::Insert(NickNode* node, std::size_t hash) noexcept {
  std::size_t i = hash & Mask();
  while (entries_[i].node != nullptr) i = (i + 1) & Mask();
  entries_[i] = MakeEntry(node, hash);
  ++count_;
}

void NickIndex::Erase(const NickNode* node, std::size_t hash) noexcept {
  if (entries_.empty()) return;
  std::size_t i = hash & Mask();
  while (entries_[i].node != node) {
    if (entries_[i].node == nullptr) return;
    i = (i + 1) & Mask();
  }
  // Pull back every following entry of the cluster that may live in the
  // hole, so that no probe ever stops short of its entry.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & Mask(); entries_[j].node != nullptr; j = (j + 1) & Mask()) {
    // With 16 slots and the hole at 15, an entry in slot 0 moves if its home is 15 but stays if
    // its home is 0.
    const std::size_t home = entries_[j].hash & Mask();
    // j may move to the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    entries_[hole] = entries_[j];
    hole = j;
  }
  entries_[hole] = Entry{};
  --count_;
}

void NickIndex::Clear() noexcept {
  // The swap frees the slots as well, so Reserve is needed again before the next Insert.
  std::vector<Entry>().swap(entries_);
  count_ = 0;
}

}  // namespace nick_detail
