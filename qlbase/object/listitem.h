// QLBASE - base library of the Quillon mail system.
//
// LISTITEM is the base of everything that can be kept in a collection: the
// item carries its own links, so a LIST or RING links it without allocating.
// All mail objects descend from it. An item is in at most one list or ring
// at a time; only the list and ring operations set its links, and removing
// an item leaves its links as they were. The item owns nothing through them.
//
// The result codes of the list and ring operations are defined here, since
// every collection class includes this header.
//
// One thread at a time, or under the owner's lock; no locks of its own.
#ifndef QLBASE_OBJECT_LISTITEM_H_
#define QLBASE_OBJECT_LISTITEM_H_

#include "qlbase/object/qlany.h"

inline constexpr ULONG ERROR_LIST_NO_ITEM = 0xE00000C0;         // no item given (NULL)
inline constexpr ULONG ERROR_LIST_ITEM_NOT_FOUND = 0xE00000C1;  // item not in this list or ring
inline constexpr ULONG ERROR_LIST_INVALID_ACTION = 0xE00000C2;  // unknown position code

// Position codes of ListInsertItemAt.
inline constexpr USHORT LIST_INSERT_FIRST = 0;   // at the front
inline constexpr USHORT LIST_INSERT_LAST = 1;    // at the end
inline constexpr USHORT LIST_INSERT_BEFORE = 2;  // before the reference (front if none)
inline constexpr USHORT LIST_INSERT_AFTER = 3;   // after the reference (end if none)
inline constexpr USHORT LIST_INSERT_SORTED = 4;  // by attribute name; attribute lists only

class QLBASE_EXPORT LISTITEM : public QLANY {
  QL_CLASS(LISTITEM, M_QLANY)

  // Raw links: no checks; the list and ring operations keep them consistent.
  virtual LISTITEM* _get_pliNext() const noexcept;
  virtual LISTITEM* _get_pliPrev() const noexcept;
  virtual void _set_pliNext(LISTITEM* item) noexcept;
  virtual void _set_pliPrev(LISTITEM* item) noexcept;
  virtual LISTITEM* ListItemQueryNext() const noexcept;
  virtual LISTITEM* ListItemQueryPrevious() const noexcept;

  USHORT ObjQueryObjType() const noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  LISTITEM() noexcept;
  ~LISTITEM() override;

 private:
  LISTITEM* pliNext = nullptr;  // not owned; next in the list or ring
  LISTITEM* pliPrev = nullptr;  // not owned; previous in the list or ring
};

QL_DECLARE_NEWCLASS(LISTITEM);

#endif  // QLBASE_OBJECT_LISTITEM_H_
