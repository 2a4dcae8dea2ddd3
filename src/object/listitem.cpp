// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/listitem.h"

// Keeps an object's two neighbour links and prints them in dumps. Each setter changes this item's
// link alone, so code that inserts or removes an item must also set the neighbours' links.
// Destruction does not unlink the item.
QL_DEFINE_CLASS(LISTITEM, QLANY, M_QLANY, 1, 0)

LISTITEM::LISTITEM() noexcept = default;
LISTITEM::~LISTITEM() = default;

LISTITEM* LISTITEM::_get_pliNext() const noexcept { return pliNext; }
LISTITEM* LISTITEM::_get_pliPrev() const noexcept { return pliPrev; }
void LISTITEM::_set_pliNext(LISTITEM* item) noexcept { pliNext = item; }
void LISTITEM::_set_pliPrev(LISTITEM* item) noexcept { pliPrev = item; }
LISTITEM* LISTITEM::ListItemQueryNext() const noexcept { return pliNext; }
LISTITEM* LISTITEM::ListItemQueryPrevious() const noexcept { return pliPrev; }

USHORT LISTITEM::ObjQueryObjType() const noexcept { return OBJTYPE_LISTITEM; }

// Unlike QLANY's dump, this one closes its brace, at the level of the opening line.
void LISTITEM::somDumpSelf(LONG level) noexcept {
  ObjModelPrefixLevel(level);
  ObjModelPrintf("{ LISTITEM: self=%p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelPrefixLevel(level);
  ObjModelPrintf("} /* endLISTITEM */\n");
}

void LISTITEM::somDumpSelfInt(LONG level) noexcept {
  QLANY::somDumpSelfInt(level);
  ObjModelPrefixLevel(level);
  ObjModelPrintf("//--- LISTITEM instance data:\n");
  ObjModelPrefixLevel(level);
  // Prints the address without following it, so dumping one item never walks the chain.
  ObjModelPrintf("pliNext: %p\n", static_cast<void*>(pliNext));
  ObjModelPrefixLevel(level);
  ObjModelPrintf("pliPrev: %p\n", static_cast<void*>(pliPrev));
}
