// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/avplist.h"

#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"

QL_DEFINE_CLASS(AVPLIST, LIST, M_QLANY, 1, 0)
QL_BIND_CLASS(AVPLIST);

namespace {

// The item as a pair, or NULL for an item of another class.
AVP* AsPair(LISTITEM* item) noexcept {
  return item != nullptr && item->somIsA(AVP::ClassObject()) ? static_cast<AVP*>(item) : nullptr;
}

const char* NameOf(LISTITEM* item) noexcept {
  const AVP* pair = AsPair(item);
  return pair != nullptr ? pair->AvpQueryAttr() : nullptr;
}

// The first pair at or after item that name selects: any pair for a NULL
// name, else a pair of exactly that name.
AVP* FindFrom(LISTITEM* item, const char* name) noexcept {
  for (; item != nullptr; item = item->_get_pliNext()) {
    AVP* pair = AsPair(item);
    if (pair == nullptr) continue;
    if (name == nullptr) return pair;
    const char* attr = pair->AvpQueryAttr();
    if (attr != nullptr && std::strcmp(attr, name) == 0) return pair;
  }
  return nullptr;
}

// strcmp order (bytes as unsigned), with no name before every name.
int CompareNames(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  return std::strcmp(a, b);
}

}  // namespace

AVPLIST::AVPLIST() noexcept = default;
AVPLIST::~AVPLIST() = default;

AVP* AVPLIST::ListFindAttr(const char* name) const noexcept {
  return FindFrom(ListQueryFirstItem(), name);
}

AVP* AVPLIST::ListFindNextAttr(const AVP* pair, const char* name) const noexcept {
  if (pair == nullptr) return ListFindAttr(name);
  return FindFrom(pair->_get_pliNext(), name);
}

ULONG AVPLIST::ListDeleteAttrFromList(const char* name) noexcept {
  AVP* pair = ListFindAttr(name);
  if (pair == nullptr) return ERROR_LIST_ITEM_NOT_FOUND;
  return ListDeleteItem(pair);
}

ULONG AVPLIST::ListInsertItemAt(USHORT action, LISTITEM* reference, LISTITEM* item) noexcept {
  if (item == nullptr || action <= LIST_INSERT_AFTER) {
    return LIST::ListInsertItemAt(action, reference, item);
  }
  if (action != LIST_INSERT_SORTED) {
    LogWriteString(__FILE__, __LINE__, 5, "ListInsertItemAt (AVP)", "Invalid Action specified");
    return ERROR_LIST_INVALID_ACTION;
  }
  const char* name = NameOf(item);
  for (LISTITEM* p = ListQueryFirstItem(); p != nullptr; p = p->_get_pliNext()) {
    if (CompareNames(NameOf(p), name) > 0) return ListInsertItemAt(LIST_INSERT_BEFORE, p, item);
  }
  return ListInsertItemAt(LIST_INSERT_LAST, nullptr, item);
}

USHORT AVPLIST::ObjQueryObjType() const noexcept { return OBJTYPE_AVPLIST; }

void AVPLIST::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ AVPLIST: self=%p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void AVPLIST::somDumpSelfInt(LONG level) noexcept {
  LIST::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- AVPLIST instance data: (none)\n");
}
