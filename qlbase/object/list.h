// QLBASE - base library of the Quillon mail system.
//
// LIST is an ordered, doubly linked list of LISTITEMs that owns its items:
// destroying the list or deleting an item destroys the item, removing one
// hands it back to the caller. Linking is constant time; removal and deletion
// first walk the list to make sure the item is a member. A list travels on a
// pipe as its count followed by each item as a typed record, and reading one
// builds the items with the typed-object reader. Attribute lists, the
// children of mail objects, note part lists and address lists are lists.
//
// Inserting an item that is already in a list is not detected: the caller
// must not do it. One thread at a time, or under the owner's lock.
#ifndef QLBASE_OBJECT_LIST_H_
#define QLBASE_OBJECT_LIST_H_

#include "qlbase/object/listitem.h"

class QLBASE_EXPORT LIST : public QLANY {
  QL_CLASS(LIST, M_QLANY)

  // Raw fields, written without any check; they exist for subclasses.
  virtual ULONG _get_ulItems() const noexcept;
  virtual LISTITEM* _get_pliFirst() const noexcept;
  virtual LISTITEM* _get_pliLast() const noexcept;
  virtual void _set_ulItems(ULONG count) noexcept;
  virtual void _set_pliFirst(LISTITEM* item) noexcept;
  virtual void _set_pliLast(LISTITEM* item) noexcept;

  // The adding operations take over the item; ERROR_LIST_NO_ITEM for NULL.
  virtual ULONG ListInsertItem(LISTITEM* item) noexcept;
  // action is a LIST_INSERT_ code; the reference is not tested for
  // membership. ERROR_LIST_INVALID_ACTION leaves the list unchanged.
  virtual ULONG ListInsertItemAt(USHORT action, LISTITEM* reference, LISTITEM* item) noexcept;
  virtual ULONG ListAppendItem(LISTITEM* item) noexcept;
  // Unlinks the item, which the caller owns again; its links stay as they
  // were. ERROR_LIST_ITEM_NOT_FOUND if it is not a member.
  virtual ULONG ListRemoveItem(LISTITEM* item) noexcept;
  // Unlinks and destroys the item.
  virtual ULONG ListDeleteItem(LISTITEM* item) noexcept;
  // Destroys every item, first to last. Always 0.
  virtual ULONG ListDeleteAllItems() noexcept;
  virtual LISTITEM* ListQueryFirstItem() const noexcept;
  virtual LISTITEM* ListQueryLastItem() const noexcept;
  // The item's next; the first item for NULL or a pointer that is not a
  // live list item.
  virtual LISTITEM* ListQueryNextItem(const LISTITEM* item) const noexcept;
  // The item's previous; the last item for NULL.
  virtual LISTITEM* ListQueryPreviousItem(const LISTITEM* item) const noexcept;
  virtual ULONG ListQueryItemCount() const noexcept;

  // A deep copy replaces the target's items with copies of this list's
  // items (items that cannot be copied are left out); a shallow one copies
  // no items and leaves a target's items alone.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // With ulMode 0 the count and every item follow the root part; with any
  // other mode only the root part is written. Stops at the first item that
  // cannot be written and returns its code.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  // The pipe form that a new, empty list writes, without making one: for
  // owners that write an empty list in place of one they do not have.
  [[nodiscard]] static ULONG ListWriteEmptyToPipe(PIPE* pipe, ULONG ulMode) noexcept;
  // Appends the items read to those the list already has. A missing record,
  // or one that is not a list item (freed), ends the read with a log line;
  // the result is still that of the list's own part, and the damage is noted
  // for the typed-object reader around it (ObjReadNoteDamage).
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  LIST() noexcept;
  ~LIST() override;

 private:
  BOOL ListContains(const LISTITEM* item) const noexcept;
  void ListUnlink(LISTITEM* item) noexcept;

  ULONG ulItems = 0;             // number of items
  LISTITEM* pliFirst = nullptr;  // owned; its pliPrev is NULL
  LISTITEM* pliLast = nullptr;   // owned; its pliNext is NULL
};

QL_DECLARE_NEWCLASS(LIST);

#endif  // QLBASE_OBJECT_LIST_H_
