// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/nickstore.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace nick_detail {

namespace {

// Builds and changes nickname stores. A table shared by the process hands out reusable shells, and
// the store in a shell ties together a linked order, an owning vector and a text index for the
// same nicknames. A change first does what can fail, that is building nodes, growing containers
// and reserving handle slots, and then commits with steps that cannot fail, so a refusal leaves
// the nicknames as they were. Freeing a slot moves its generation on, which makes old handles stop
// matching. The table has its own mutex; the store's members rely on the caller holding the
// store's lock.
constexpr ULONG kStoreGenerationMask = 0xFFFFFFFFU >> NickStore::kSlotBits;

// The shells of all stores. Shells are made on demand and kept until the
// process ends; a slot's shell never changes once made.
struct Shells {
  std::mutex mutex;
  std::atomic<NickStore*> fast[NickStore::kSlots] = {};  // read without the mutex
  std::vector<std::unique_ptr<NickStore>> owned;         // under mutex; index = slot
  std::vector<ULONG> idle;                               // under mutex; shells without a store
};

Shells& TheShells() noexcept {
  static Shells shells;
  return shells;
}

// The text ends at the first NUL or, without one, after max bytes, so a record field filled to its
// last byte is not read past.
std::string_view View(const char* text, std::size_t max) noexcept {
  return std::string_view(text, strnlen(text, max));
}

// Grows a vector of owners geometrically before a commit that must not throw.
template <class V>
void MakeRoomForOne(V* v) {
  // Capacity goes from 0 to 8, 16, 32 and so on. Reserving just one more place each time could
  // move the whole vector on every insert.
  if (v->size() == v->capacity()) v->reserve(v->empty() ? 8 : v->size() * 2);
}

}  // namespace

// Takes the shell that has been idle longest, or makes a new one, and starts a new generation in
// it. Slot 0 holds an empty placeholder, so at most 4095 shells exist and no store handle has slot
// 0.
ULONG NickStore::Create(HNF* hnf) noexcept {
  Shells& shells = TheShells();
  std::lock_guard<std::mutex> guard(shells.mutex);
  ULONG slot = 0;
  try {
    if (shells.owned.empty()) shells.owned.emplace_back();  // slot 0 is never a store
    if (!shells.idle.empty()) {
      slot = shells.idle.front();
      shells.idle.erase(shells.idle.begin());
    } else {
      if (shells.owned.size() >= kSlots) return NTK_NO_HANDLE_LEFT;
      // Counting the shell about to be made, idle gets room for every shell at once, so the
      // push_back in Release needs no memory.
      shells.idle.reserve(shells.owned.size() + 1);  // so Release cannot fail
      slot = static_cast<ULONG>(shells.owned.size());
      shells.owned.push_back(std::unique_ptr<NickStore>(new NickStore(slot)));
      // Published after the shell is complete; the release store pairs with the acquire load in
      // ShellAt, which does not take the mutex.
      shells.fast[slot].store(shells.owned.back().get(), std::memory_order_release);
    }
  } catch (const std::bad_alloc&) {
    return NTK_NO_MEMORY;
  }
  NickStore* store = shells.owned[slot].get();
  // Even an idle shell needs its lock here: a thread with an old handle may be in Holds at this
  // moment.
  std::unique_lock<std::shared_mutex> lock(store->mutex_);
  // Generations run from 1 to 0xFFFFF and then start again at 1, so a handle is never 0. The first
  // store in shell 3 gets generation 0 % 0xFFFFF + 1 = 1 and the handle 0x1003.
  store->ulGeneration_ = store->ulGeneration_ % kStoreGenerationMask + 1;
  store->bLive_ = true;
  *hnf = (store->ulGeneration_ << kSlotBits) | slot;
  return 0;
}

NickStore* NickStore::ShellAt(ULONG slot) noexcept {
  if (slot == 0 || slot >= kSlots) return nullptr;
  return TheShells().fast[slot].load(std::memory_order_acquire);
}

NickStore::~NickStore() = default;

bool NickStore::Holds(HNF hnf) const noexcept {
  // Both tests are needed: after Destroy the generation still equals that of the old handle until
  // Create moves it on, and bLive_ covers that time.
  return bLive_ && (hnf & (kSlots - 1)) == ulSlot_ && (hnf >> kSlotBits) == ulGeneration_;
}

void NickStore::Destroy() noexcept {
  NickCells& cells = NickCells::Get();
  for (const ULONG first : pages_) {
    CellPage* page = cells.PageOf(first);
    for (Cell& c : page->cells) {
      // A free cell had its generation moved on when it was freed, so just the cells in use need
      // it here. This must be done before the page goes back and another store can take it.
      if (c.kind == CellKind::kFree) continue;
      c.usGeneration = NextGeneration(c.usGeneration);
      c.kind = CellKind::kFree;
      c.pObject = nullptr;
    }
    cells.ReturnPage(first);
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do; the shell
  // itself stays for the rest of the process.
  std::vector<ULONG>().swap(pages_);
  std::vector<ULONG>().swap(free_);
  freeHead_ = freeCount_ = 0;
  index_.Clear();
  pFirst_ = pLast_ = nullptr;
  std::vector<std::unique_ptr<NickNode>>().swap(nodes_);
  ulTags_ = 0;
  bLive_ = false;
}

void NickStore::Release() noexcept {
  Shells& shells = TheShells();
  std::lock_guard<std::mutex> guard(shells.mutex);
  shells.idle.push_back(ulSlot_);
}

// Adds whole pages until count slots are free. Pages gained before a failure stay with the store
// as free slots, so the nicknames are unaffected. Callers report a false as NTK_NO_HANDLE_LEFT,
// whether pages or memory ran out.
bool NickStore::Reserve(std::size_t count) noexcept {
  NickCells& cells = NickCells::Get();
  while (freeCount_ < count) {
    std::vector<ULONG> ring;
    try {
      ring.resize(free_.size() + kPageSize);
      // Room for the page's entry is made before the page is taken, because a throw after TakePage
      // would leave a page that no store lists.
      pages_.reserve(pages_.size() + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ULONG first = 0;
    if (!cells.TakePage(ulSlot_, &first)) return false;
    pages_.push_back(first);
    std::size_t n = 0;
    // Straightens the ring so that the oldest free slot comes first. With 8 places, head 6 and
    // count 3, the slots at 6, 7 and 0 move to 0, 1 and 2, and the new page follows them.
    for (; n < freeCount_; ++n) ring[n] = free_[(freeHead_ + n) % free_.size()];
    for (ULONG s = first; s < first + kPageSize; ++s) {
      ring[n++] = s;
    }
    free_.swap(ring);
    freeHead_ = 0;
    freeCount_ = n;
  }
  return true;
}

// Takes the oldest free slot. The ring must not be empty, which a Reserve covering all the slots
// of the change ensures.
ULONG NickStore::TakeSlot(CellKind kind, void* object) noexcept {
  const ULONG slot = free_[freeHead_];
  freeHead_ = (freeHead_ + 1) % free_.size();
  --freeCount_;
  Cell& c = NickCells::Get().CellOf(slot);
  c.kind = kind;
  c.pObject = object;
  return MakeHandle(slot, c.usGeneration);
}

void NickStore::FreeSlot(ULONG handle) noexcept {
  const ULONG slot = SlotOf(handle);
  Cell& c = NickCells::Get().CellOf(slot);
  // The generation moves on at freeing, not at reuse, so the handle is dead at once even while the
  // slot waits in the ring.
  c.usGeneration = NextGeneration(c.usGeneration);
  c.kind = CellKind::kFree;
  c.pObject = nullptr;
  // The ring holds every slot of the store's pages, so there is always room.
  free_[(freeHead_ + freeCount_) % free_.size()] = slot;
  ++freeCount_;
}

std::vector<std::unique_ptr<TagNode>> NickStore::MakeTags(NickNode* nick, const NTKTAG* tags,
                                                          ULONG count) {
  std::vector<std::unique_ptr<TagNode>> made;
  made.reserve(count);
  for (ULONG i = 0; i < count; ++i) {
    auto tag = std::make_unique<TagNode>();
    tag->pNick = nick;
    tag->strName = View(tags[i].szName, sizeof tags[i].szName);
    tag->strValue = View(tags[i].szValue, sizeof tags[i].szValue);
    made.push_back(std::move(tag));
  }
  return made;
}

// A handle of 0 marks a tag without a slot. Tags that have one keep it, so callers can run this
// over a mixed list; the slots must have been reserved.
void NickStore::GiveSlots(NickNode* nick) noexcept {
  for (auto& tag : nick->tags) {
    if (tag->hTag == 0) tag->hTag = TakeSlot(CellKind::kTag, tag.get());
  }
}

ULONG NickStore::CreateNick(const NTKTAG* tags, ULONG count, HNICK* nick) noexcept {
  const std::string_view text = View(tags[0].szValue, sizeof tags[0].szValue);
  const std::size_t hash = NickIndex::Hash(text);
  if (index_.Find(text, hash) != nullptr) return NTK_DUPLICATE_NICK;
  std::unique_ptr<NickNode> node;
  try {
    node = std::make_unique<NickNode>();
    node->strText = text;
    node->tags = MakeTags(node.get(), tags, count);
    // Everything that can throw comes before the first TakeSlot, so on failure the unfinished node
    // is simply dropped.
    index_.Reserve(nodes_.size() + 1);
    MakeRoomForOne(&nodes_);
  } catch (const std::bad_alloc&) {
    return NTK_NO_MEMORY;
  }
  // One slot for the nickname and one for each tag: a nickname with 3 tags takes 4.
  if (!Reserve(count + 1)) return NTK_NO_HANDLE_LEFT;

  NickNode* n = node.get();
  // The index entry carries a copy of the handle, so the handle must be set before Insert.
  n->hNick = TakeSlot(CellKind::kNick, n);
  GiveSlots(n);
  n->hash = hash;
  n->pPrev = pLast_;
  (pLast_ != nullptr ? pLast_->pNext : pFirst_) = n;
  pLast_ = n;
  index_.Insert(n, hash);
  n->pos = nodes_.size();
  nodes_.push_back(std::move(node));
  ulTags_ += count;
  *nick = n->hNick;
  return 0;
}

void NickStore::DestroyNick(NickNode* nick) noexcept {
  for (const auto& tag : nick->tags) FreeSlot(tag->hTag);
  ulTags_ -= nick->tags.size();
  // The entry is found under the hash it was inserted with, and must go while the node still
  // exists.
  index_.Erase(nick, nick->hash);
  (nick->pPrev != nullptr ? nick->pPrev->pNext : pFirst_) = nick->pNext;
  (nick->pNext != nullptr ? nick->pNext->pPrev : pLast_) = nick->pPrev;
  FreeSlot(nick->hNick);
  const std::size_t pos = nick->pos;
  // The last node fills the gap, so removal does not shift the vector: of 5 nodes, removing the
  // one at 1 moves the one at 4 there and sets its pos to 1.
  if (pos + 1 != nodes_.size()) {
    nodes_[pos].swap(nodes_.back());
    nodes_[pos]->pos = pos;
  }
  nodes_.pop_back();  // frees the nickname
}

ULONG NickStore::CreateTag(NickNode* nick, const NTKTAG& record, HTAG* tag) noexcept {
  if (nick->tags.size() >= NTK_TAGS_MAX) return NTK_TOO_MANY_TAGS;
  std::vector<std::unique_ptr<TagNode>> made;
  try {
    made = MakeTags(nick, &record, 1);
    // With this room made, the push_back below cannot throw once slots are reserved.
    MakeRoomForOne(&nick->tags);
  } catch (const std::bad_alloc&) {
    return NTK_NO_MEMORY;
  }
  if (!Reserve(1)) return NTK_NO_HANDLE_LEFT;
  nick->tags.push_back(std::move(made.front()));
  GiveSlots(nick);
  ++ulTags_;
  *tag = nick->tags.back()->hTag;
  return 0;
}

// Erasing keeps the order of the other tags and frees this one, so its slot is freed beforehand.
// The caller must not pass the first tag, whose value is the nickname's text.
void NickStore::DestroyTag(TagNode* tag) noexcept {
  auto& tags = tag->pNick->tags;
  FreeSlot(tag->hTag);
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (it->get() == tag) {
      tags.erase(it);
      break;
    }
  }
  --ulTags_;
}

// Changes the tag in place, so its handle stays valid. A new value for the first tag also renames
// the nickname, and the name must then be free in the store.
ULONG NickStore::ChangeTag(TagNode* tag, const NTKTAG& record) noexcept {
  NickNode* nick = tag->pNick;
  const bool first = nick->tags.front().get() == tag;
  std::string name, value, text;
  try {
    name = View(record.szName, sizeof record.szName);
    value = View(record.szValue, sizeof record.szValue);
    if (first) text = value;
  } catch (const std::bad_alloc&) {
    return NTK_NO_MEMORY;
  }
  if (first && text != nick->strText) {
    const std::size_t hash = NickIndex::Hash(text);
    if (index_.Find(text, hash) != nullptr) return NTK_DUPLICATE_NICK;
    // Same number of entries afterwards, so the insert finds room.
    index_.Erase(nick, nick->hash);
    nick->strText.swap(text);
    nick->hash = hash;
    index_.Insert(nick, hash);
  }
  // Swapping strings cannot throw, so the copies made above are the last step that could run out
  // of memory.
  tag->strName.swap(name);
  tag->strValue.swap(value);
  return 0;
}

ULONG NickStore::ReplaceTags(NickNode* nick, const NTKTAG* tags, ULONG count) noexcept {
  std::vector<std::unique_ptr<TagNode>> fresh;
  try {
    std::vector<std::unique_ptr<TagNode>> made = MakeTags(nick, tags, count);
    fresh.reserve(count + 1);
    fresh.emplace_back();  // the first tag stays
    for (auto& t : made) fresh.push_back(std::move(t));
  } catch (const std::bad_alloc&) {
    return NTK_NO_MEMORY;
  }
  // The old tags still hold their slots here, so the new ones need free slots of their own;
  // freeing the old ones first would make a refusal lose tags.
  if (!Reserve(count)) return NTK_NO_HANDLE_LEFT;
  for (std::size_t i = 1; i < nick->tags.size(); ++i) FreeSlot(nick->tags[i]->hTag);
  // With 10 tags in the store, 4 on this nickname and 2 new records, fresh has 3 places and the
  // total becomes 10 - 4 + 3 = 9.
  ulTags_ = ulTags_ - nick->tags.size() + fresh.size();
  fresh.front() = std::move(nick->tags.front());
  // After the swap fresh holds the old list, its first place empty, and frees the replaced tags on
  // return.
  nick->tags.swap(fresh);
  GiveSlots(nick);
  return 0;
}

NickNode* NickStore::NickOf(HNICK nick) const noexcept {
  const ULONG slot = SlotOf(nick);
  const CellPage* page = NickCells::Get().PageOf(slot);
  // The owner test turns away handles of other stores before their cells are read, as those are
  // guarded by another lock.
  if (page == nullptr || page->ulOwner.load(std::memory_order_relaxed) != ulSlot_) return nullptr;
  const Cell& c = page->cells[slot & (kPageSize - 1)];
  if (c.kind != CellKind::kNick || c.usGeneration != GenerationOf(nick)) return nullptr;
  return static_cast<NickNode*>(c.pObject);
}

// Walks the store order and compares every nickname with the vector, the index and the cells,
// stopping at the first disagreement. Building a message can throw std::bad_alloc.
std::string NickStore::Check() const {
  NickCells& cells = NickCells::Get();
  // The slot of a handle must be the store's and name exactly this object.
  auto slotNames = [&](ULONG handle, CellKind kind, const void* object) {
    const CellPage* page = cells.PageOf(SlotOf(handle));
    if (page == nullptr || page->ulOwner.load(std::memory_order_relaxed) != ulSlot_) return false;
    const Cell& c = cells.CellOf(SlotOf(handle));
    return c.kind == kind && c.pObject == object && c.usGeneration == GenerationOf(handle);
  };
  std::size_t nicks = 0, tags = 0;
  const NickNode* prev = nullptr;
  for (const NickNode* n = pFirst_; n != nullptr; prev = n, n = n->pNext) {
    // Stops a list that loops back on itself, which would otherwise never end.
    if (++nicks > nodes_.size()) return "store order longer than the nickname count";
    if (n->pPrev != prev) return "store order broken at '" + n->strText + "'";
    if (n->pos >= nodes_.size() || nodes_[n->pos].get() != n) {
      return "nickname '" + n->strText + "' not owned by the store";
    }
    if (!slotNames(n->hNick, CellKind::kNick, n)) {
      return "nickname '" + n->strText + "' has a stale handle";
    }
    if (n->tags.empty() || n->tags.size() > NTK_TAGS_MAX) {
      return "nickname '" + n->strText + "' has " + std::to_string(n->tags.size()) + " tags";
    }
    // Find must return this very node, so two nicknames with the same text are reported too.
    if (n->tags.front()->strValue != n->strText || n->hash != NickIndex::Hash(n->strText) ||
        index_.Find(n->strText, n->hash) != n) {
      return "nickname '" + n->strText + "' not found by its text";
    }
    for (const auto& t : n->tags) {
      ++tags;
      if (t->pNick != n || !slotNames(t->hTag, CellKind::kTag, t.get())) {
        return "a tag of '" + n->strText + "' has a stale handle";
      }
      if (t->strName.size() > NTK_NAME_MAX || t->strValue.size() > NTK_VALUE_MAX ||
          t->strName.find('.') != std::string::npos ||
          t->strValue.find('\n') != std::string::npos) {
        return "a tag of '" + n->strText + "' could not be dumped";
      }
    }
  }
  // prev is the last node visited, or NULL for an empty store, where pLast_ must be NULL as well.
  if (prev != pLast_) return "store order does not end at the last nickname";
  if (nicks != nodes_.size() || index_.size() != nicks) {
    return "nickname counts disagree: " + std::to_string(nicks) + " in order, " +
           std::to_string(nodes_.size()) + " owned, " + std::to_string(index_.size()) + " indexed";
  }
  if (tags != ulTags_) return "tag counts disagree";
  const std::size_t slots = pages_.size() * kPageSize;
  // Each slot of the store's pages is either free or held by one nickname or tag, so a lost slot
  // shows up here.
  if (slots != freeCount_ + nicks + tags) return "slot counts disagree";
  return std::string();
}

}  // namespace nick_detail
