// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/ring.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"

// Keeps LISTITEMs in a circle through the links they carry, with pliTop as the only way in and
// ulRingItems counted alongside. Insert and append splice an item in next to the top without
// looking for it first. Remove, delete and set-top go through RingContains, and the first two then
// share RingUnlink, which differs for them only in the new top it is given. Walks stop on
// returning to pliTop, since no link in an intact ring is NULL.
QL_DEFINE_CLASS(RING, QLANY, M_QLANY, 1, 0)
QL_BIND_CLASS(RING);

RING::RING() noexcept = default;

// An item that must outlive the ring has to be taken out with RingRemoveItem first.
RING::~RING() {
  (void)RING::RingDeleteAllItems();
  bRingTerminate = FALSE;
}

ULONG RING::_get_ulRingItems() const noexcept { return ulRingItems; }
LISTITEM* RING::_get_pliTop() const noexcept { return pliTop; }
BOOL RING::_get_bRingTerminate() const noexcept { return bRingTerminate; }
void RING::_set_ulRingItems(ULONG count) noexcept { ulRingItems = count; }
void RING::_set_pliTop(LISTITEM* item) noexcept { pliTop = item; }
void RING::_set_bRingTerminate(BOOL flag) noexcept { bRingTerminate = flag; }

// The item must not be linked anywhere else, because its old links are overwritten unread.
// Inserting A, B, C in turn leaves C on top, and a walk from there gives C, A, B.
ULONG RING::RingInsertItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "RingInsertItem", "New Listitem missing");
    return ERROR_LIST_NO_ITEM;
  }
  if (pliTop == nullptr) {
    item->_set_pliNext(item);
    item->_set_pliPrev(item);
  } else {
    // Taken before the top's link changes. With a single item this is the top itself, and the same
    // four writes still close a ring of two.
    LISTITEM* next = pliTop->_get_pliNext();
    item->_set_pliNext(next);
    item->_set_pliPrev(pliTop);
    next->_set_pliPrev(item);
    pliTop->_set_pliNext(item);
  }
  pliTop = item;
  ++ulRingItems;
  return 0;
}

ULONG RING::RingAppendItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "RingAppendItem", "New Listitem missing");
    return ERROR_LIST_NO_ITEM;
  }
  if (pliTop == nullptr) {
    item->_set_pliNext(item);
    item->_set_pliPrev(item);
    pliTop = item;
  } else {
    // The top's previous item is the end of the walk: appending X to A, B with A on top gives A,
    // B, X.
    LISTITEM* prev = pliTop->_get_pliPrev();
    item->_set_pliNext(pliTop);
    item->_set_pliPrev(prev);
    prev->_set_pliNext(item);
    pliTop->_set_pliPrev(item);
  }
  ++ulRingItems;
  return 0;
}

// The item is only compared, never read, so a stale pointer is simply not found. An empty ring
// gives FALSE at once.
BOOL RING::RingContains(const LISTITEM* item) const noexcept {
  // Only live items are followed, so a ring whose items were destroyed
  // behind its back ends the walk instead of reading freed memory.
  const LISTITEM* p = pliTop;
  while (ObjIsA(p, LISTITEM::ClassObject())) {
    if (p == item) return TRUE;
    p = p->_get_pliNext();
    if (p == pliTop) break;
  }
  return FALSE;
}

// The item must be a member, since neither the links nor the count are checked here. Its own links
// stay unchanged.
void RING::RingUnlink(LISTITEM* item, LISTITEM* newTop) noexcept {
  // A sole item is its own neighbour, so newTop would be the item itself; the top becomes NULL
  // instead.
  if (item->_get_pliNext() == item) {
    pliTop = nullptr;
  } else {
    LISTITEM* next = item->_get_pliNext();
    LISTITEM* prev = item->_get_pliPrev();
    prev->_set_pliNext(next);
    next->_set_pliPrev(prev);
    if (pliTop == item) pliTop = newTop;
  }
  --ulRingItems;
}

ULONG RING::RingRemoveItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "RingRemoveItem", "No Listitem specified");
    return ERROR_LIST_NO_ITEM;
  }
  if (!RingContains(item)) {
    QL_LOG(4, "RingRemoveItem: Invalid Listitem=%p (Item not in ring)", static_cast<void*>(item));
    return ERROR_LIST_ITEM_NOT_FOUND;
  }
  // With A on top of A, B, C, removing A makes B the top; RingDeleteItem would make it C.
  RingUnlink(item, item->_get_pliNext());
  return 0;
}

ULONG RING::RingDeleteItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "RingDeleteItem", "No Listitem specified");
    return ERROR_LIST_NO_ITEM;
  }
  if (!RingContains(item)) {
    QL_LOG(4, "RingDeleteItem: Invalid Listitem=%p (Item not in ring)", static_cast<void*>(item));
    return ERROR_LIST_ITEM_NOT_FOUND;
  }
  // Unlinking reads the item's links, so it has to come before somFree.
  RingUnlink(item, item->_get_pliPrev());
  item->somFree();
  return 0;
}

ULONG RING::RingDeleteAllItems() noexcept {
  // The successor is taken before an item is destroyed; the walk ends when it
  // is back at the top's address, which is only compared, never read.
  LISTITEM* item = pliTop;
  if (ObjIsA(item, LISTITEM::ClassObject())) {
    const LISTITEM* const top = item;
    // The test comes last because item equals top at the start.
    do {
      LISTITEM* next = item->_get_pliNext();
      item->somFree();
      item = next;
    } while (item != top && ObjIsA(item, LISTITEM::ClassObject()));
  }
  // Reset however the walk ended, so the ring is empty and usable again.
  ulRingItems = 0;
  pliTop = nullptr;
  return 0;
}

ULONG RING::RingSetTopItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "RingSetTopItem", "No Listitem specified");
    return ERROR_LIST_NO_ITEM;
  }
  if (!RingContains(item)) {
    QL_LOG(4, "RingSetTopItem: Invalid Listitem=%p (Item not in ring)", static_cast<void*>(item));
    return ERROR_LIST_ITEM_NOT_FOUND;
  }
  // Only the starting point moves; links, order and count stay the same.
  pliTop = item;
  return 0;
}

LISTITEM* RING::RingQueryTopItem() const noexcept { return pliTop; }

// Membership is not checked. A caller walking the ring must compare with the top to know when to
// stop.
LISTITEM* RING::RingQueryNextItem(const LISTITEM* item) const noexcept {
  if (item != nullptr) return item->_get_pliNext();
  return pliTop != nullptr ? pliTop->_get_pliNext() : nullptr;
}

LISTITEM* RING::RingQueryPreviousItem(const LISTITEM* item) const noexcept {
  if (item != nullptr) return item->_get_pliPrev();
  return pliTop != nullptr ? pliTop->_get_pliPrev() : nullptr;
}

ULONG RING::RingQueryItemCount() const noexcept {
  return ObjIsA(this, RING::ClassObject()) ? ulRingItems : 0;
}

USHORT RING::ObjQueryObjType() const noexcept { return OBJTYPE_RING; }

void RING::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ RING: self=%p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "} /* endRING */\n");
}

void RING::somDumpSelfInt(LONG level) noexcept {
  QLANY::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- RING instance data:\n");
  // This is the stored count, not a tally of the items printed below.
  if (ulRingItems != 0) {
    ObjModelDumpLine(level, "The List has %d item(s).\n", static_cast<int>(ulRingItems));
  } else {
    ObjModelDumpLine(level, "The List is empty.\n");
  }
  ObjModelDumpLine(level, "pliTop: %p\n", static_cast<void*>(pliTop));
  LISTITEM* item = pliTop;
  while (ObjIsA(item, LISTITEM::ClassObject())) {
    item->somDumpSelf(level);
    item = item->_get_pliNext();
    if (item == pliTop) break;
  }
}
