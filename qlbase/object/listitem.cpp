// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/listitem.h"

#include "qlbase/objmodel/binding.h"

// Gives collection items their two link fields, with plain accessors that check nothing and never
// touch a neighbour. Keeping both directions in step is therefore left to whoever calls the
// setters, as the ring code does.
QL_DEFINE_CLASS(LISTITEM, QLANY, M_QLANY, 1, 0)
QL_BIND_CLASS(LISTITEM);

LISTITEM::LISTITEM() noexcept = default;
LISTITEM::~LISTITEM() = default;

LISTITEM* LISTITEM::_get_pliNext() const noexcept { return pliNext; }
LISTITEM* LISTITEM::_get_pliPrev() const noexcept { return pliPrev; }
void LISTITEM::_set_pliNext(LISTITEM* item) noexcept { pliNext = item; }
void LISTITEM::_set_pliPrev(LISTITEM* item) noexcept { pliPrev = item; }
LISTITEM* LISTITEM::ListItemQueryNext() const noexcept { return pliNext; }
LISTITEM* LISTITEM::ListItemQueryPrevious() const noexcept { return pliPrev; }

// ObjWriteTypeToPipe sends this code, so a subclass that does not override it is read back as a
// plain LISTITEM.
USHORT LISTITEM::ObjQueryObjType() const noexcept { return OBJTYPE_LISTITEM; }

void LISTITEM::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ LISTITEM: self=%p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "} /* endLISTITEM */\n");
}

void LISTITEM::somDumpSelfInt(LONG level) noexcept {
  QLANY::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- LISTITEM instance data:\n");
  // Links are printed as addresses and not followed.
  ObjModelDumpLine(level, "pliNext: %p\n", static_cast<void*>(pliNext));
  ObjModelDumpLine(level, "pliPrev: %p\n", static_cast<void*>(pliPrev));
}
