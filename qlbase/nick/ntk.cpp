// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/ntk.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <type_traits>

#include "qlbase/core/log.h"
#include "qlbase/nick/nickcells.h"
#include "qlbase/nick/nickstore.h"

using nick_detail::CellKind;
using nick_detail::CellPage;
using nick_detail::NickCells;
using nick_detail::NickNode;
using nick_detail::NickStore;
using nick_detail::TagNode;

namespace {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// Logs a failure of fn and returns its code.
ULONG Fail(const char* fn, const char* what, ULONG handle, ULONG rc) noexcept {
  // The handle is printed right after what, so the text should read on into it.
  QL_LOG(5, "%s: %s 0x%08X rc=%u", fn, what, handle, rc);
  return rc;
}

ULONG BadStore(const char* fn, HNF hnf) noexcept {
  return Fail(fn, "invalid store handle", hnf, NTK_INVALID_HANDLE);
}
ULONG BadNick(const char* fn, HNICK nick) noexcept {
  return Fail(fn, "invalid nickname handle", nick, NTK_INVALID_HANDLE);
}
ULONG BadTag(const char* fn, HTAG tag) noexcept {
  return Fail(fn, "invalid tag handle", tag, NTK_INVALID_HANDLE);
}

ULONG NullArgument(const char* fn) noexcept {
  QL_LOG(5, "%s: null argument rc=%u", fn, NTK_INVALID_PARAMETER);
  return NTK_INVALID_PARAMETER;
}

// The store a handle names, locked; NULL (and nothing locked) if the store
// does not exist (any more).
template <class Lock>
NickStore* LockStore(HNF hnf, Lock& lock) noexcept {
  // A shell outlives its stores, so its mutex can be locked even through the handle of a destroyed
  // store. Handle 0 leads to slot 0 and gives NULL.
  NickStore* store = NickStore::ShellOf(hnf);
  if (store == nullptr) return nullptr;
  lock = Lock(store->mutex());
  // The answer counts only under the lock: the store may have been destroyed while this thread
  // waited.
  if (store->Holds(hnf)) return store;
  lock.unlock();
  return nullptr;
}

// The node a nickname or tag handle names, with its store locked; NULL (and
// nothing locked) for a handle of another kind or one whose slot has been
// freed. The page's owner is read before the lock and again under it: if
// the store gave the page up in between, the handle was of that store and
// is stale.
template <class Node, class Lock>
Node* LockNode(ULONG handle, CellKind kind, Lock& lock, NickStore** storeOut = nullptr) noexcept {
  const ULONG slot = nick_detail::SlotOf(handle);
  CellPage* page = NickCells::Get().PageOf(slot);
  if (page == nullptr) return nullptr;
  // The owner is read without a lock and merely tells which store to lock; owner 0 has no shell
  // and ends the search.
  const ULONG owner = page->ulOwner.load(std::memory_order_acquire);
  NickStore* store = NickStore::ShellAt(owner);
  if (store == nullptr) return nullptr;
  lock = Lock(store->mutex());
  const nick_detail::Cell& c = page->cells[slot & (nick_detail::kPageSize - 1)];
  // The owner is compared first because the cell may be read under its owner's lock only. If the
  // same shell has got the page again for a newer store, the owner matches, but the generation
  // moved on when the slot was freed.
  if (page->ulOwner.load(std::memory_order_relaxed) != owner || c.kind != kind ||
      c.usGeneration != nick_detail::GenerationOf(handle)) {
    lock.unlock();
    return nullptr;
  }
  if (storeOut != nullptr) *storeOut = store;
  // The cast fits because the kind was checked: kNick cells point to a NickNode and kTag cells to
  // a TagNode, so Node and kind must be passed as a matching pair.
  return static_cast<Node*>(c.pObject);
}

// Why a record cannot be stored, or NULL. A record must hold what a dump
// line can carry back.
const char* RecordFault(const NTKTAG& record) noexcept {
  // Lengths are bounded by the field size, so a field without a NUL is not read past. An empty
  // name or value is accepted.
  const std::size_t name = strnlen(record.szName, sizeof record.szName);
  if (name > NTK_NAME_MAX) return "name longer than 32 characters";
  if (std::memchr(record.szName, '.', name) != nullptr) return "name holds \".\"";
  const std::size_t value = strnlen(record.szValue, sizeof record.szValue);
  if (value > NTK_VALUE_MAX) return "value longer than 255 characters";
  if (std::memchr(record.szValue, '\n', value) != nullptr) return "value holds a line feed";
  return nullptr;
}

// Checks count records, of which there must be min to max.
ULONG CheckRecords(const char* fn, const NTKTAG* tags, ULONG count, ULONG min, ULONG max) noexcept {
  // The count is judged before the pointer, so NULL with a count of 0 passes where min is 0, and
  // no record is read when there are too many.
  if (count < min) {
    QL_LOG(5, "%s: %u tags, at least %u rc=%u", fn, count, min, NTK_INVALID_PARAMETER);
    return NTK_INVALID_PARAMETER;
  }
  if (count > max) {
    QL_LOG(5, "%s: %u tags, at most %u rc=%u", fn, count, max, NTK_TOO_MANY_TAGS);
    return NTK_TOO_MANY_TAGS;
  }
  if (count > 0 && tags == nullptr) return NullArgument(fn);
  for (ULONG i = 0; i < count; ++i) {
    const char* fault = RecordFault(tags[i]);
    if (fault != nullptr) {
      // Tags are counted from 1 in the log: a fault in tags[2] is reported as tag 3.
      QL_LOG(5, "%s: tag %u: %s rc=%u", fn, i + 1, fault, NTK_INVALID_RECORD);
      return NTK_INVALID_RECORD;
    }
  }
  return 0;
}

// Logs a failed change of the store.
ULONG Refused(const char* fn, ULONG rc) noexcept {
  // Passes rc through, so callers can return the result directly; 0 writes no line. A code without
  // a case of its own is logged as out of memory, so a new code from the store needs a case here.
  switch (rc) {
    case 0:
      break;
    case NTK_DUPLICATE_NICK:
      QL_LOG(5, "%s: the store holds that nickname rc=%u", fn, rc);
      break;
    case NTK_TOO_MANY_TAGS:
      QL_LOG(5, "%s: the nickname has %u tags rc=%u", fn, NTK_TAGS_MAX, rc);
      break;
    case NTK_FIRST_TAG:
      QL_LOG(5, "%s: the first tag carries the nickname rc=%u", fn, rc);
      break;
    case NTK_NO_HANDLE_LEFT:
      QL_LOG(5, "%s: no handle left rc=%u", fn, rc);
      break;
    default:
      QL_LOG(5, "%s: out of memory rc=%u", fn, rc);
      break;
  }
  return rc;
}

// The search key's texts; a mode that is neither 1 nor 3 matches nothing.
bool Matches(const TagNode& tag, const NTKSEARCHKEY& key) noexcept {
  // The name must be equal in both modes, byte for byte and with case; NTK_MATCH_NAME then ignores
  // the value.
  if (key.usMode != NTK_MATCH_VALUE && key.usMode != NTK_MATCH_NAME) return false;
  const std::string_view name(key.tag.szName, strnlen(key.tag.szName, sizeof key.tag.szName));
  if (tag.strName != name) return false;
  if (key.usMode == NTK_MATCH_NAME) return true;
  return tag.strValue ==
         std::string_view(key.tag.szValue, strnlen(key.tag.szValue, sizeof key.tag.szValue));
}

// Looks at all tags, the first one included.
bool HasMatch(const NickNode& nick, const NTKSEARCHKEY& key) noexcept {
  for (const auto& t : nick.tags) {
    if (Matches(*t, key)) return true;
  }
  return false;
}

void Fill(const TagNode& tag, NTKTAG* record) noexcept {
  // Clearing the whole record leaves no old bytes behind a shorter text. The copies fit because
  // the stored texts were cut to the size of these same fields when they came in.
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->szName, tag.strName.data(), tag.strName.size());
  std::memcpy(record->szValue, tag.strValue.data(), tag.strValue.size());
}

// The tag's place in its nickname.
std::size_t PlaceOf(const TagNode* tag) noexcept {
  // There is no bound on the search: it relies on the tag being in its nickname's list, which
  // holds while the store is locked.
  const auto& tags = tag->pNick->tags;
  std::size_t i = 0;
  while (tags[i].get() != tag) ++i;
  return i;
}

// A change of a nickname or tag under the write lock; a bad handle gives
// NTK_INVALID_HANDLE, a refusal its line, written once the lock is let go.
template <class Node, class Body>
ULONG Change(const char* fn, ULONG handle, Body body) noexcept {
  // Node alone selects the cell kind and the log line, so the two cannot disagree.
  constexpr bool kNick = std::is_same_v<Node, NickNode>;
  WriteLock lock;
  NickStore* store = nullptr;
  Node* node = LockNode<Node>(handle, kNick ? CellKind::kNick : CellKind::kTag, lock, &store);
  if (node == nullptr) return kNick ? BadNick(fn, handle) : BadTag(fn, handle);
  // The body may free the node, as NtkDestroyNick does, so node must not be used after this call.
  const ULONG rc = body(*store, *node);
  lock.unlock();
  return Refused(fn, rc);
}

// An answer from a store under the read lock, or 0 and a line for a bad
// store handle.
template <class Answer>
ULONG Look(const char* fn, HNF hnf, Answer answer) noexcept {
  // The lock lasts until return, so answer runs wholly under it. It must give back a plain value,
  // not a pointer into the store.
  ReadLock lock;
  const NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) {
    BadStore(fn, hnf);
    return 0;
  }
  return answer(*store);
}

// An answer from a nickname or tag under the read lock; for a bad handle a
// line and onBad (0 from the functions that answer handles).
template <class Node, class Answer>
ULONG Read(const char* fn, ULONG handle, ULONG onBad, Answer answer) noexcept {
  // Works as Change does, but with a shared lock, so readers of one store do not hold each other
  // up.
  constexpr bool kNick = std::is_same_v<Node, NickNode>;
  ReadLock lock;
  const Node* node = LockNode<Node>(handle, kNick ? CellKind::kNick : CellKind::kTag, lock);
  if (node == nullptr) {
    (void)(kNick ? BadNick(fn, handle) : BadTag(fn, handle));
    return onBad;
  }
  return answer(*node);
}

}  // namespace

ULONG NtkCreateNames(HNF* hnf, ULONG /*flags*/) noexcept {
  if (hnf == nullptr) return NullArgument("NtkCreateNames");
  *hnf = 0;
  // The handle was set to 0 above and Create writes it on success only, so a failed call leaves 0.
  return Refused("NtkCreateNames", NickStore::Create(hnf));
}

ULONG NtkDestroyNames(HNF hnf) noexcept {
  WriteLock lock;
  NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) return BadStore("NtkDestroyNames", hnf);
  // Of two threads destroying the same store, the second gets the lock after bLive_ is false and
  // reports an invalid handle.
  store->Destroy();
  lock.unlock();
  // The shell is offered for reuse after the unlock; otherwise Create could pick it and wait for
  // its lock while holding the mutex of all shells.
  store->Release();
  return 0;
}

ULONG NtkCreateNick(HNF hnf, const NTKTAG* tags, ULONG count, HNICK* nick) noexcept {
  if (nick == nullptr) return NullArgument("NtkCreateNick");
  *nick = 0;
  // At least one record is needed because the first tag's value is the nickname's text. Checking
  // before the lock keeps the store free meanwhile, and also means a bad record is reported before
  // a bad store handle.
  const ULONG rc = CheckRecords("NtkCreateNick", tags, count, 1, NTK_TAGS_MAX);
  if (rc != 0) return rc;
  WriteLock lock;
  NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) return BadStore("NtkCreateNick", hnf);
  const ULONG result = store->CreateNick(tags, count, nick);
  lock.unlock();
  return Refused("NtkCreateNick", result);
}

ULONG NtkDestroyNick(HNICK nick) noexcept {
  return Change<NickNode>("NtkDestroyNick", nick, [](NickStore& store, NickNode& n) {
    store.DestroyNick(&n);
    return 0U;
  });
}

ULONG NtkCreateTag(HNICK nick, HTAG* tag, const NTKTAG* record) noexcept {
  if (tag == nullptr || record == nullptr) return NullArgument("NtkCreateTag");
  *tag = 0;
  const ULONG rc = CheckRecords("NtkCreateTag", record, 1, 1, 1);
  if (rc != 0) return rc;
  // record and tag are captured by reference, which is fine because Change runs the body before it
  // returns.
  return Change<NickNode>("NtkCreateTag", nick, [&](NickStore& store, NickNode& n) {
    return store.CreateTag(&n, *record, tag);
  });
}

ULONG NtkDestroyTag(HTAG tag) noexcept {
  return Change<TagNode>("NtkDestroyTag", tag, [](NickStore& store, TagNode& t) {
    // Without its first tag a nickname would have no text for the index to find it by;
    // NtkDestroyNick removes the nickname as a whole.
    if (t.pNick->tags.front().get() == &t) return NTK_FIRST_TAG;
    store.DestroyTag(&t);
    return 0U;
  });
}

// The handle behind tag is read and left as it is, since the tag keeps its slot through the
// change.
ULONG NtkChangeTag(HTAG* tag, const NTKTAG* record) noexcept {
  if (tag == nullptr || record == nullptr) return NullArgument("NtkChangeTag");
  const ULONG rc = CheckRecords("NtkChangeTag", record, 1, 1, 1);
  if (rc != 0) return rc;
  return Change<TagNode>("NtkChangeTag", *tag, [&](NickStore& store, TagNode& t) {
    return store.ChangeTag(&t, *record);
  });
}

ULONG NtkReplaceTags(HNICK nick, const NTKTAG* tags, ULONG count) noexcept {
  // The first tag stays, so one record less than NTK_TAGS_MAX fits. A count of 0 removes all tags
  // but the first.
  const ULONG rc = CheckRecords("NtkReplaceTags", tags, count, 0, NTK_TAGS_MAX - 1);
  if (rc != 0) return rc;
  return Change<NickNode>("NtkReplaceTags", nick, [&](NickStore& store, NickNode& n) {
    return store.ReplaceTags(&n, tags, count);
  });
}

// 0 means either not found or a bad argument; only the latter writes a log line. The handle comes
// from the index entry, without reading the node.
HNICK NtkSearchNick(HNF hnf, const char* text) noexcept {
  if (text == nullptr) {
    NullArgument("NtkSearchNick");
    return 0;
  }
  return Look("NtkSearchNick", hnf, [&](const NickStore& store) { return store.FindHandle(text); });
}

// Finds the next nickname in store order, beginning behind after, or at the start if after is 0.
// Passing each result back as after walks through all matches.
HNICK NtkSearchNickWithTags(HNF hnf, HNICK after, const NTKSEARCHKEY* keys, ULONG count) noexcept {
  if (keys == nullptr && count > 0) {
    NullArgument("NtkSearchNickWithTags");
    return 0;
  }
  return Look("NtkSearchNickWithTags", hnf, [&](const NickStore& store) -> HNICK {
    const NickNode* node = store.First();
    if (after != 0) {
      // NickOf is used because the store is already locked; LockNode would lock it a second time.
      // It also turns away a nickname of another store.
      const NickNode* from = store.NickOf(after);
      if (from == nullptr) {
        BadNick("NtkSearchNickWithTags", after);
        return 0;
      }
      node = from->pNext;
    }
    for (; node != nullptr; node = node->pNext) {
      ULONG k = 0;
      while (k < count && HasMatch(*node, keys[k])) ++k;
      // Every key must be met, though different tags may meet them and one tag may meet several.
      // With a count of 0, k equals count at once and each nickname matches.
      if (k == count) return node->hNick;
    }
    return 0;
  });
}

// Finds the next matching tag behind after, in the nickname's order, or from the first tag if
// after is 0.
HTAG NtkSearchTag(HNICK nick, HTAG after, const NTKSEARCHKEY* key) noexcept {
  if (key == nullptr) {
    NullArgument("NtkSearchTag");
    return 0;
  }
  return Read<NickNode>("NtkSearchTag", nick, 0, [&](const NickNode& n) -> HTAG {
    std::size_t i = 0;
    if (after != 0) {
      while (i < n.tags.size() && n.tags[i]->hTag != after) ++i;
      // The handle may be valid and still belong to another nickname, so it is looked up in this
      // list alone.
      if (i == n.tags.size()) {
        Fail("NtkSearchTag", "not a tag of the nickname:", after, NTK_INVALID_HANDLE);
        return 0;
      }
      // The search goes on behind the given tag: if after is the second of 4 tags, i moves from 1
      // to 2 and the third is tried next.
      ++i;
    }
    for (; i < n.tags.size(); ++i) {
      if (Matches(*n.tags[i], *key)) return n.tags[i]->hTag;
    }
    return 0;
  });
}

HNICK NtkGetFirstNick(HNF hnf) noexcept {
  return Look("NtkGetFirstNick", hnf, [](const NickStore& store) {
    return store.First() != nullptr ? store.First()->hNick : 0;
  });
}

HNICK NtkGetNextNick(HNICK nick) noexcept {
  // The neighbour belongs to the same store, so the lock held for this nickname covers it too. 0
  // marks the end of the order.
  return Read<NickNode>("NtkGetNextNick", nick, 0,
                        [](const NickNode& n) { return n.pNext != nullptr ? n.pNext->hNick : 0; });
}

HTAG NtkGetFirstTag(HNICK nick) noexcept {
  // front() needs no test, as a nickname has at least one tag.
  return Read<NickNode>("NtkGetFirstTag", nick, 0,
                        [](const NickNode& n) { return n.tags.front()->hTag; });
}

HTAG NtkGetLastTag(HNICK nick) noexcept {
  return Read<NickNode>("NtkGetLastTag", nick, 0,
                        [](const NickNode& n) { return n.tags.back()->hTag; });
}

HTAG NtkGetNextTag(HTAG tag) noexcept {
  return Read<TagNode>("NtkGetNextTag", tag, 0, [](const TagNode& t) {
    // Tags do not know their place, so each step searches the list again. In a list of 3, the last
    // tag gives i = 3, which is out of range, and the answer is 0.
    const std::size_t i = PlaceOf(&t) + 1;
    return i < t.pNick->tags.size() ? t.pNick->tags[i]->hTag : 0;
  });
}

HTAG NtkGetPreviousTag(HTAG tag) noexcept {
  return Read<TagNode>("NtkGetPreviousTag", tag, 0, [](const TagNode& t) {
    const std::size_t i = PlaceOf(&t);
    // The first tag has place 0 and no predecessor; the test also keeps the unsigned i - 1 from
    // wrapping around.
    return i > 0 ? t.pNick->tags[i - 1]->hTag : 0;
  });
}

HNICK NtkGetNickFromTag(HTAG tag) noexcept {
  return Read<TagNode>("NtkGetNickFromTag", tag, 0,
                       [](const TagNode& t) { return t.pNick->hNick; });
}

ULONG NtkQueryNamesInfo(HNF hnf, NTKNAMESINFO* info) noexcept {
  if (info == nullptr) return NullArgument("NtkQueryNamesInfo");
  ReadLock lock;
  const NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) return BadStore("NtkQueryNamesInfo", hnf);
  const std::size_t nicks = store->NickCount();
  // The 16-bit count stops at its largest value: 70,000 nicknames give 65,535 here, while
  // ulNickCount holds the full number.
  info->usNickCount = static_cast<USHORT>(nicks < 0xFFFF ? nicks : 0xFFFF);
  info->usReserved = 0;
  info->ulNickCount = static_cast<ULONG>(nicks);
  info->ulTagCount = static_cast<ULONG>(store->TagCount());
  return 0;
}

// Copies up to *count tags and sets *count to the number copied. With tags NULL it copies nothing
// and sets *count to the number of tags, so a caller can size its array first. A bad handle leaves
// *count as it was.
ULONG NtkQueryNickInfo(HNICK nick, NTKTAG* tags, USHORT* count) noexcept {
  if (count == nullptr) return NullArgument("NtkQueryNickInfo");
  return Read<NickNode>("NtkQueryNickInfo", nick, NTK_INVALID_HANDLE, [&](const NickNode& n) {
    const auto size = static_cast<USHORT>(n.tags.size());
    // For a nickname with 5 tags, a *count of 3 gives 3 records and a *count of 8 gives 5.
    const USHORT filled = tags == nullptr || *count > size ? size : *count;
    for (USHORT i = 0; tags != nullptr && i < filled; ++i) Fill(*n.tags[i], &tags[i]);
    *count = filled;
    return 0U;
  });
}

ULONG NtkQueryTagInfo(HTAG tag, NTKTAG* record) noexcept {
  if (record == nullptr) return NullArgument("NtkQueryTagInfo");
  return Read<TagNode>("NtkQueryTagInfo", tag, NTK_INVALID_HANDLE, [&](const TagNode& t) {
    Fill(t, record);
    return 0U;
  });
}

ULONG NtkSetNickUserLong(HNICK nick, ULONG value) noexcept {
  // The store itself is not needed, but writing the value takes the exclusive lock because readers
  // may be looking at the node.
  return Change<NickNode>("NtkSetNickUserLong", nick, [&](NickStore&, NickNode& n) {
    n.ulUser = value;
    return 0U;
  });
}

ULONG NtkQueryNickUserLong(HNICK nick, ULONG* value) noexcept {
  if (value == nullptr) return NullArgument("NtkQueryNickUserLong");
  // Here a bad handle must be returned as an error code, since 0 would mean success; *value is
  // then left alone.
  return Read<NickNode>("NtkQueryNickUserLong", nick, NTK_INVALID_HANDLE, [&](const NickNode& n) {
    *value = n.ulUser;
    return 0U;
  });
}

// Answers FALSE for a tag's handle, a nickname of another store or a destroyed store, and writes
// no log line, because a stale handle is an expected question here.
BOOL NtkIsNickValid(HNF hnf, HNICK nick) noexcept {
  ReadLock lock;
  const NickStore* store = LockStore(hnf, lock);
  return store != nullptr && store->NickOf(nick) != nullptr ? TRUE : FALSE;
}

// Copies the whole store under one read lock, so the result shows a single state. The texts are
// copies and stay usable after later changes; the handles may go stale.
ULONG NtkCopyNames(HNF hnf, std::vector<NTKNICKCOPY>* nicks) noexcept {
  if (nicks == nullptr) return NullArgument("NtkCopyNames");
  nicks->clear();
  ReadLock lock;
  const NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) return BadStore("NtkCopyNames", hnf);
  try {
    nicks->reserve(store->NickCount());
    for (const NickNode* n = store->First(); n != nullptr; n = n->pNext) {
      NTKNICKCOPY& copy = nicks->emplace_back();
      copy.hNick = n->hNick;
      copy.ulUser = n->ulUser;
      copy.tags.reserve(n->tags.size());
      for (const auto& t : n->tags) copy.tags.push_back({t->strName, t->strValue});
    }
  } catch (const std::bad_alloc&) {
    // Drops the part copied so far, so the caller sees either the whole store or an empty list.
    nicks->clear();
    return Refused("NtkCopyNames", NTK_NO_MEMORY);
  }
  return 0;
}

// Gives 0 for a consistent store and NTK_INVALID_RECORD for a fault, with the details in the log.
ULONG NtkCheckNames(HNF hnf) noexcept {
  ReadLock lock;
  const NickStore* store = LockStore(hnf, lock);
  if (store == nullptr) return BadStore("NtkCheckNames", hnf);
  try {
    const std::string fault = store->Check();
    if (fault.empty()) return 0;
    // The message is a string of its own, so it can be logged after the lock is let go.
    lock.unlock();
    QL_LOG(5, "NtkCheckNames: %s rc=%u", fault.c_str(), NTK_INVALID_RECORD);
  } catch (const std::bad_alloc&) {
    return Refused("NtkCheckNames", NTK_NO_MEMORY);
  }
  return NTK_INVALID_RECORD;
}
