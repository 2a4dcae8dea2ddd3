// QLBASE - base library of the Quillon mail system.
//
// RING is a circular, doubly linked list of LISTITEMs with a movable top
// item. Following pliNext from the top visits every item and comes back to
// the top; a single item points to itself both ways. The ring owns its items
// like a list. Removal, deletion and set-top first walk the ring to make sure
// the item is a member. A ring has no pipe form beyond the root part and
// cannot be read back as a typed record.
//
// One thread at a time, or under the owner's lock; no locks of its own.
#ifndef QLBASE_OBJECT_RING_H_
#define QLBASE_OBJECT_RING_H_

#include "qlbase/object/listitem.h"

class QLBASE_EXPORT RING : public QLANY {
  QL_CLASS(RING, M_QLANY)

  // Raw fields, written without any check.
  virtual ULONG _get_ulRingItems() const noexcept;
  virtual LISTITEM* _get_pliTop() const noexcept;
  virtual BOOL _get_bRingTerminate() const noexcept;
  virtual void _set_ulRingItems(ULONG count) noexcept;
  virtual void _set_pliTop(LISTITEM* item) noexcept;
  virtual void _set_bRingTerminate(BOOL flag) noexcept;

  // Links the item in just after the top and makes it the top.
  virtual ULONG RingInsertItem(LISTITEM* item) noexcept;
  // Links the item in just before the top (at the end of a walk from the
  // top); the top stays, unless the ring was empty.
  virtual ULONG RingAppendItem(LISTITEM* item) noexcept;
  // Unlinks the item, which the caller owns again; a removed top hands the
  // top to its next item.
  virtual ULONG RingRemoveItem(LISTITEM* item) noexcept;
  // Unlinks and destroys the item; a deleted top hands the top to its
  // previous item.
  virtual ULONG RingDeleteItem(LISTITEM* item) noexcept;
  // Destroys every item, from the top around. Always 0.
  virtual ULONG RingDeleteAllItems() noexcept;
  virtual ULONG RingSetTopItem(LISTITEM* item) noexcept;
  virtual LISTITEM* RingQueryTopItem() const noexcept;
  // The item's next (previous); for NULL the top's next (previous), which is
  // NULL in an empty ring.
  virtual LISTITEM* RingQueryNextItem(const LISTITEM* item) const noexcept;
  virtual LISTITEM* RingQueryPreviousItem(const LISTITEM* item) const noexcept;
  // 0 when called on a pointer that is not a live RING.
  virtual ULONG RingQueryItemCount() const noexcept;

  USHORT ObjQueryObjType() const noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  RING() noexcept;
  ~RING() override;

 private:
  BOOL RingContains(const LISTITEM* item) const noexcept;
  void RingUnlink(LISTITEM* item, LISTITEM* newTop) noexcept;

  ULONG ulRingItems = 0;       // number of items
  LISTITEM* pliTop = nullptr;  // owned, with every item reached from it; NULL when empty
  ULONG bRingTerminate = FALSE;  // kept for the ring's users; cleared at destruction
};

QL_DECLARE_NEWCLASS(RING);

#endif  // QLBASE_OBJECT_RING_H_
