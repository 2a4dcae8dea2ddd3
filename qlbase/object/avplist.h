// QLBASE - base library of the Quillon mail system.
//
// AVPLIST is a LIST of attribute-value pairs that finds pairs by name and
// can keep them sorted by name. Names are compared byte by byte and case
// sensitively. A pair without a name never matches a name and sorts before
// every named pair; items that are not pairs are passed over by the lookups
// and sort like nameless pairs. The list owns its pairs; its pipe form is
// that of LIST.
//
// One thread at a time; no locks.
#ifndef QLBASE_OBJECT_AVPLIST_H_
#define QLBASE_OBJECT_AVPLIST_H_

#include "qlbase/object/avp.h"
#include "qlbase/object/list.h"

class QLBASE_EXPORT AVPLIST : public LIST {
  QL_CLASS(AVPLIST, M_QLANY)

  // The first pair named name; the first pair of the list for NULL.
  virtual AVP* ListFindAttr(const char* name) const noexcept;
  // The next pair after pair named name; with a NULL name simply the next
  // pair; with a NULL pair ListFindAttr(name).
  virtual AVP* ListFindNextAttr(const AVP* pair, const char* name) const noexcept;
  // Deletes the pair that ListFindAttr finds and returns ListDeleteItem's
  // code; ERROR_LIST_ITEM_NOT_FOUND, without a log line, if there is none.
  virtual ULONG ListDeleteAttrFromList(const char* name) noexcept;

  // Adds LIST_INSERT_SORTED: before the first pair whose name is greater, so
  // that pairs of equal names keep the order in which they came.
  ULONG ListInsertItemAt(USHORT action, LISTITEM* reference, LISTITEM* item) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  AVPLIST() noexcept;
  ~AVPLIST() override;
};

QL_DECLARE_NEWCLASS(AVPLIST);

#endif  // QLBASE_OBJECT_AVPLIST_H_
