// QLBASE - base library of the Quillon mail system.
//
// One nickname store: its nicknames in store order, their tags, the hash
// index of their texts and the handle slots it hands out. Every member but
// the static ones is used under the store's lock (mutex(): shared for
// reading, exclusive for changes); the callers in ntk.cpp take it and check
// the records before they come here.
//
// Stores live in shells that are never freed while the process runs: a
// handle of a destroyed store leads to a shell whose generation has moved
// on, so a thread that was waiting for the lock finds out under the lock
// that its store is gone.
#ifndef QLBASE_NICK_NICKSTORE_H_
#define QLBASE_NICK_NICKSTORE_H_

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qlbase/nick/nickcells.h"
#include "qlbase/nick/nickindex.h"
#include "qlbase/nick/ntk.h"

namespace nick_detail {

struct TagNode {
  HTAG hTag = 0;              // its handle
  NickNode* pNick = nullptr;  // the nickname it belongs to; not owned
  std::string strName;
  std::string strValue;
};

struct NickNode {
  HNICK hNick = 0;                             // its handle
  ULONG ulUser = 0;                            // the caller's value
  std::size_t hash = 0;                        // of strText
  std::string strText;                         // the first tag's value: the key of the index
  NickNode* pPrev = nullptr;                   // store order; not owned
  NickNode* pNext = nullptr;                   // store order; not owned
  std::size_t pos = 0;                         // place in the store's node vector
  std::vector<std::unique_ptr<TagNode>> tags;  // at least one, at most NTK_TAGS_MAX
};

class NickStore {
 public:
  static constexpr ULONG kSlotBits = 12;  // store handle: (generation << 12) | shell slot
  static constexpr ULONG kSlots = 1U << kSlotBits;

  // A new store in a free shell; NTK_NO_HANDLE_LEFT or NTK_NO_MEMORY.
  static ULONG Create(HNF* hnf) noexcept;
  // The shell a store handle or a shell slot leads to, unlocked; NULL if
  // there is none. Whether it still holds that store is Holds' answer.
  static NickStore* ShellOf(HNF hnf) noexcept { return ShellAt(hnf & (kSlots - 1)); }
  static NickStore* ShellAt(ULONG slot) noexcept;

  NickStore(const NickStore&) = delete;
  NickStore& operator=(const NickStore&) = delete;
  ~NickStore();

  std::shared_mutex& mutex() noexcept { return mutex_; }
  ULONG slot() const noexcept { return ulSlot_; }
  // Under the lock: the shell holds the live store that hnf names.
  bool Holds(HNF hnf) const noexcept;
  // Under the exclusive lock: frees everything, invalidates every handle of
  // the store and gives the shell back for reuse after the lock is let go.
  void Destroy() noexcept;
  // After Destroy, with the lock let go: the shell may hold a new store.
  void Release() noexcept;

  // The changes, with checked records. Each either succeeds whole or
  // leaves the store as it was.
  ULONG CreateNick(const NTKTAG* tags, ULONG count, HNICK* nick) noexcept;
  void DestroyNick(NickNode* nick) noexcept;
  ULONG CreateTag(NickNode* nick, const NTKTAG& record, HTAG* tag) noexcept;
  void DestroyTag(TagNode* tag) noexcept;
  ULONG ChangeTag(TagNode* tag, const NTKTAG& record) noexcept;
  ULONG ReplaceTags(NickNode* nick, const NTKTAG* tags, ULONG count) noexcept;

  NickNode* Find(std::string_view text) const noexcept {
    return index_.Find(text, NickIndex::Hash(text));
  }
  HNICK FindHandle(std::string_view text) const noexcept {
    return index_.FindHandle(text, NickIndex::Hash(text));
  }
  NickNode* First() const noexcept { return pFirst_; }
  // The nickname a handle of this store names, or NULL.
  NickNode* NickOf(HNICK nick) const noexcept;
  std::size_t NickCount() const noexcept { return nodes_.size(); }
  std::size_t TagCount() const noexcept { return ulTags_; }
  // Empty when the store is consistent, else what is wrong.
  std::string Check() const;

 private:
  explicit NickStore(ULONG slot) noexcept : ulSlot_(slot) {}

  // Makes sure count slots are free; false when no page could be had.
  bool Reserve(std::size_t count) noexcept;
  // A free slot given to the object; call Reserve first.
  ULONG TakeSlot(CellKind kind, void* object) noexcept;
  void FreeSlot(ULONG handle) noexcept;
  // New tag nodes for the records, with no slots yet; throws std::bad_alloc.
  static std::vector<std::unique_ptr<TagNode>> MakeTags(NickNode* nick, const NTKTAG* tags,
                                                        ULONG count);
  void GiveSlots(NickNode* nick) noexcept;

  std::shared_mutex mutex_;
  const ULONG ulSlot_;                            // the shell's place; never 0
  ULONG ulGeneration_ = 0;                        // of the store the shell holds or held last
  bool bLive_ = false;                            // the shell holds a store
  std::vector<std::unique_ptr<NickNode>> nodes_;  // owns the nicknames, in no order
  NickNode* pFirst_ = nullptr;                    // store order; not owned
  NickNode* pLast_ = nullptr;                     // store order; not owned
  std::size_t ulTags_ = 0;                        // tags of all nicknames
  NickIndex index_;
  std::vector<ULONG> pages_;  // first slot of each page the store owns
  std::vector<ULONG> free_;   // ring of free slots, oldest first: slots are reused late
  std::size_t freeHead_ = 0;
  std::size_t freeCount_ = 0;
};

}  // namespace nick_detail

#endif  // QLBASE_NICK_NICKSTORE_H_
