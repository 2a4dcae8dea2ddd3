// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/list.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Keeps a chain of items together with its two ends and a count, which every linking or unlinking
// step must update as one. Insertions at either end go through ListInsertItem and ListAppendItem,
// while removal and deletion check membership and then share ListUnlink. Deep copies and pipe
// reads build their result with ListAppendItem, so the order of the source is kept. The pipe form
// is the root part, the count and one typed record per item, and the read consumes it in that
// order.
QL_DEFINE_CLASS(LIST, QLANY, M_QLANY, 1, 0)
QL_BIND_CLASS(LIST);

LIST::LIST() noexcept = default;

// Parts of a derived class are already gone when this runs, so the call names LIST's own version
// explicitly.
LIST::~LIST() { (void)LIST::ListDeleteAllItems(); }

ULONG LIST::_get_ulItems() const noexcept { return ulItems; }
LISTITEM* LIST::_get_pliFirst() const noexcept { return pliFirst; }
LISTITEM* LIST::_get_pliLast() const noexcept { return pliLast; }
void LIST::_set_ulItems(ULONG count) noexcept { ulItems = count; }
void LIST::_set_pliFirst(LISTITEM* item) noexcept { pliFirst = item; }
void LIST::_set_pliLast(LISTITEM* item) noexcept { pliLast = item; }

// Puts the item in front: X into A, B gives X, A, B. In an empty list the item becomes the last
// one as well, and both of its links are NULL.
ULONG LIST::ListInsertItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "ListInsertItem", "New Listitem missing");
    return ERROR_LIST_NO_ITEM;
  }
  item->_set_pliNext(pliFirst);
  item->_set_pliPrev(nullptr);
  if (pliFirst != nullptr) {
    pliFirst->_set_pliPrev(item);
  } else {
    pliLast = item;
  }
  pliFirst = item;
  ++ulItems;
  return 0;
}

// Every case that links an item also counts it, either here or in the method it hands over to. A
// NULL reference stands for the matching end of the list: before NULL means first, after NULL
// means last.
ULONG LIST::ListInsertItemAt(USHORT action, LISTITEM* reference, LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "ListInsertItemAt", "New Listitem missing");
    return ERROR_LIST_NO_ITEM;
  }
  switch (action) {
    case LIST_INSERT_FIRST:
      return ListInsertItem(item);
    case LIST_INSERT_LAST:
      return ListAppendItem(item);
    case LIST_INSERT_BEFORE: {
      if (reference == nullptr) return ListInsertItem(item);
      // The neighbour is fetched before any link changes. For X before B in A, B, prev is A, and
      // the chain becomes A, X, B with the count going from 2 to 3. Without a neighbour the
      // reference was the first item, so pliFirst moves to the new one.
      LISTITEM* prev = reference->_get_pliPrev();
      item->_set_pliNext(reference);
      item->_set_pliPrev(prev);
      if (prev != nullptr) {
        prev->_set_pliNext(item);
      } else {
        pliFirst = item;
      }
      reference->_set_pliPrev(item);
      ++ulItems;
      return 0;
    }
    case LIST_INSERT_AFTER: {
      if (reference == nullptr) return ListAppendItem(item);
      // Mirror image of the case above: without a next neighbour the reference was the last item,
      // so pliLast moves.
      LISTITEM* next = reference->_get_pliNext();
      item->_set_pliPrev(reference);
      item->_set_pliNext(next);
      if (next != nullptr) {
        next->_set_pliPrev(item);
      } else {
        pliLast = item;
      }
      reference->_set_pliNext(item);
      ++ulItems;
      return 0;
    }
    default:
      LogWriteString(__FILE__, __LINE__, 5, "ListInsertItemAt", "Invalid action specified");
      return ERROR_LIST_INVALID_ACTION;
  }
}

ULONG LIST::ListAppendItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "ListAppendItem", "New Listitem missing");
    return ERROR_LIST_NO_ITEM;
  }
  item->_set_pliNext(nullptr);
  item->_set_pliPrev(pliLast);
  if (pliLast != nullptr) {
    pliLast->_set_pliNext(item);
  } else {
    pliFirst = item;
  }
  pliLast = item;
  ++ulItems;
  return 0;
}

// Compares addresses only and never reads through the argument, so a pointer that is not a member
// is simply not found.
BOOL LIST::ListContains(const LISTITEM* item) const noexcept {
  for (const LISTITEM* p = pliFirst; p != nullptr; p = p->_get_pliNext()) {
    if (p == item) return TRUE;
  }
  return FALSE;
}

// The caller must have established membership, because the links are used and the count lowered
// without a test. Each missing neighbour moves the matching end instead: for a sole item both ends
// become NULL and the count goes from 1 to 0.
void LIST::ListUnlink(LISTITEM* item) noexcept {
  LISTITEM* next = item->_get_pliNext();
  LISTITEM* prev = item->_get_pliPrev();
  if (next != nullptr) {
    next->_set_pliPrev(prev);
  } else {
    pliLast = prev;
  }
  if (prev != nullptr) {
    prev->_set_pliNext(next);
  } else {
    pliFirst = next;
  }
  --ulItems;
}

ULONG LIST::ListRemoveItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "ListRemoveItem", "No Listitem specified");
    return ERROR_LIST_NO_ITEM;
  }
  // The links of an item from elsewhere would alter another chain and lower this list's count, so
  // membership is settled before unlinking.
  if (!ListContains(item)) {
    QL_LOG(4, "ListRemoveItem: Invalid Listitem=%p (Item not in list)", static_cast<void*>(item));
    return ERROR_LIST_ITEM_NOT_FOUND;
  }
  ListUnlink(item);
  return 0;
}

ULONG LIST::ListDeleteItem(LISTITEM* item) noexcept {
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, "ListDeleteItem", "No Listitem specified");
    return ERROR_LIST_NO_ITEM;
  }
  if (!ListContains(item)) {
    QL_LOG(4, "ListDeleteItem: Invalid Listitem=%p (Item not in list)", static_cast<void*>(item));
    return ERROR_LIST_ITEM_NOT_FOUND;
  }
  // Unlinking reads the item's links, so it has to come before the item is destroyed.
  ListUnlink(item);
  item->somFree();
  return 0;
}

ULONG LIST::ListDeleteAllItems() noexcept {
  // The successor is taken before an item is destroyed, and the item is
  // still linked while it is: an item may unlink itself on its way out.
  LISTITEM* item = pliFirst;
  while (item != nullptr) {
    LISTITEM* next = item->_get_pliNext();
    item->somFree();
    item = next;
  }
  // The fields are set outright, not counted down, so the result is the same whether or not items
  // unlinked themselves.
  ulItems = 0;
  pliFirst = nullptr;
  pliLast = nullptr;
  return 0;
}

LISTITEM* LIST::ListQueryFirstItem() const noexcept { return pliFirst; }
LISTITEM* LIST::ListQueryLastItem() const noexcept { return pliLast; }

// Passing NULL and then each result walks the list. The last item yields NULL, which would start
// again at the first item if passed back, so a loop must stop there.
LISTITEM* LIST::ListQueryNextItem(const LISTITEM* item) const noexcept {
  return ObjIsA(item, LISTITEM::ClassObject()) ? item->_get_pliNext() : pliFirst;
}

LISTITEM* LIST::ListQueryPreviousItem(const LISTITEM* item) const noexcept {
  return item != nullptr ? item->_get_pliPrev() : pliLast;
}

ULONG LIST::ListQueryItemCount() const noexcept { return ulItems; }

QLANY* LIST::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* copy = QLANY::ObjMemoryCopy(deep, target);
  if (copy == nullptr || !deep) return copy;
  // Copying into itself would destroy the items it is to copy; a target
  // that is no list has no items to replace.
  if (copy == this || !ObjIsA(copy, LIST::ClassObject())) return copy;
  auto* list = static_cast<LIST*>(copy);
  (void)list->ListDeleteAllItems();
  for (LISTITEM* item = pliFirst; item != nullptr; item = item->_get_pliNext()) {
    // The call is virtual and has no target, so each item makes a new object through its own
    // class's copy code.
    QLANY* itemCopy = item->ObjMemoryCopy(TRUE, nullptr);
    if (itemCopy != nullptr && itemCopy->somIsA(LISTITEM::ClassObject())) {
      (void)list->ListAppendItem(static_cast<LISTITEM*>(itemCopy));
      continue;
    }
    // Something that is not a list item cannot be linked and is destroyed. The copy goes on, so
    // three items with one failure give a list of two, counted correctly by ListAppendItem.
    if (itemCopy != nullptr) itemCopy->somFree();
    QL_LOG(5, "ObjMemoryCopy (List): Listitem=%p could not be copied", static_cast<void*>(item));
  }
  return copy;
}

USHORT LIST::ObjQueryObjType() const noexcept { return OBJTYPE_LIST; }

ULONG LIST::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = QLANY::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0 || ulMode != 0) return rc;
  ULONG done = 0;
  rc = PipeFormWriteULONG(pipe, ulItems, &done);
  if (rc != 0) return rc;
  LISTITEM* item = pliFirst;
  for (ULONG i = 0; i < ulItems; ++i, item = item->_get_pliNext()) {
    if (item == nullptr) {
      QL_LOG(5, "ObjWriteToPipe (List): Inconsistency: ItemCount=%d, actual ItemCount=%d",
             static_cast<int>(ulItems), static_cast<int>(i + 1));
      break;
    }
    // A failed item leaves the stream cut inside a record: every byte after
    // it would be misread, so the failure ends the list's write.
    rc = item->ObjWriteTypeToPipe(pipe);
    if (rc == 0) rc = item->ObjWriteToPipe(pipe, ulMode);
    if (rc != 0) {
      QL_LOG(5, "ObjWriteToPipe (List): Listitem %d of %d could not be written rc=%d",
             static_cast<int>(i + 1), static_cast<int>(ulItems), static_cast<int>(rc));
      return rc;
    }
  }
  return 0;
}

ULONG LIST::ListWriteEmptyToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  // The root part of a new object (not readonly), then, for mode 0, no items.
  ULONG done = 0;
  // This value takes the place of what QLANY::ObjWriteToPipe writes, so a change to the root form
  // must be repeated here.
  const ULONG rc = PipeFormWriteULONG(pipe, FALSE, &done);
  if (rc != 0 || ulMode != 0) return rc;
  return PipeFormWriteULONG(pipe, 0, &done);
}

ULONG LIST::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = QLANY::ObjReadFromPipe(pipe, pulMode);
  // A NULL pulMode counts as mode 0, so the count and items are expected on the pipe.
  if (rc != 0 || (pulMode != nullptr && *pulMode != 0)) return rc;
  ULONG count = 0;
  ULONG done = 0;
  rc = PipeFormReadULONG(pipe, &count, &done);
  if (rc != 0) return rc;
  // The count is believed only as far as records really follow: nothing is
  // set aside for it, and every pass either takes a record off the pipe or
  // ends the read.
  for (ULONG i = 0; i < count; ++i) {
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG itemRc = 0;
    USHORT type = 0;
    QLANY* obj =
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe, &mode, &status, &itemRc, &type);
    if (status == ObjReadStatus::kTooDeep) {
      // Logged once where the limit was reached; every enclosing list ends
      // its read here without a line of its own.
      if (obj != nullptr) obj->somFree();
      break;
    }
    if (obj != nullptr && obj->somIsA(LISTITEM::ClassObject())) {
      (void)ListAppendItem(static_cast<LISTITEM*>(obj));
      // A list item that arrived damaged is still kept. The damage is noted for the enclosing
      // reader, and the loop goes on to the next record.
      if (status == ObjReadStatus::kIncomplete || status == ObjReadStatus::kDamaged) {
        ObjReadNoteDamage(ObjReadStatus::kDamaged, itemRc);
      }
      continue;
    }
    if (obj != nullptr) {
      // Linking it would make the list treat a foreign object as an item.
      QL_LOG(5, "ObjReadFromPipe (List): Object of type %u is not a Listitem", type);
      obj->somFree();
    }
    QL_LOG(5, "ObjReadFromPipe (List): Inconsistency: ItemCount=%d, actual ItemCount=%d",
           static_cast<int>(count), static_cast<int>(i + 1));
    // The noted code must not be 0. An object of a foreign class that was read without error, for
    // example, is noted as ERROR_INVALID_DATA.
    if (itemRc == 0) {
      itemRc = status == ObjReadStatus::kNoObject ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA;
    }
    ObjReadNoteDamage(ObjReadStatus::kDamaged, itemRc);
    break;
  }
  // rc is still 0 from reading the count; trouble with the items is passed on only through
  // ObjReadNoteDamage.
  return rc;
}

void LIST::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ LIST: self=%p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "} /* endLIST */\n");
}

void LIST::somDumpSelfInt(LONG level) noexcept {
  QLANY::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- LIST instance data:\n");
  if (ulItems != 0) {
    ObjModelDumpLine(level, "The List has %d item(s).\n", static_cast<int>(ulItems));
  } else {
    ObjModelDumpLine(level, "The List is empty.\n");
  }
  ObjModelDumpLine(level, "pliFirst: %p\n", static_cast<void*>(pliFirst));
  ObjModelDumpLine(level, "pliLast : %p\n", static_cast<void*>(pliLast));
  // Each item dumps itself through its own class, so a list nested in an item prints its contents
  // in turn.
  for (LISTITEM* item = pliFirst; item != nullptr; item = item->_get_pliNext()) {
    item->somDumpSelf(level);
  }
}
