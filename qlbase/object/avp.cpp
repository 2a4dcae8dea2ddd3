// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/avp.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Implements a list item that carries an attribute name as its own copy of the text. Changes of
// the name by creation, setter and object copy go through AvpReplaceText, which logs a failed
// copy; reading from a pipe fills the field directly.
QL_DEFINE_CLASS(AVP, LISTITEM, M_AVP, 1, 0)
QL_BIND_CLASS(AVP);

// ---------------------------------------------------------------------------
// M_AVP

AVP* M_AVP::AvpCreate(const char* name) noexcept {
  AVP* pair = somDescendedFrom(AVP::ClassObject()) ? static_cast<AVP*>(somNew()) : nullptr;
  // AvpInitialize returns the object and no status, so success is judged by reading the name back.
  // A NULL name is allowed and gives a pair without one.
  if (pair != nullptr) {
    (void)pair->AvpInitialize(name);
    // A pair without the name it was made for would be found by no lookup.
    if (name == nullptr || pair->AvpQueryAttr() != nullptr) return pair;
    pair->somFree();
  }
  LogWriteString(__FILE__, __LINE__, 5, nullptr, "AvpCreate: Could not create object");
  return nullptr;
}

// ---------------------------------------------------------------------------
// AVP

AVP::AVP() noexcept = default;
AVP::~AVP() = default;

// The caller argument only tells the log which operation failed.
ULONG AVP::AvpReplaceText(MemSmallText* text, const char* value, const char* caller) noexcept {
  if (text->Set(value) != 0) {
    LogWriteString(__FILE__, __LINE__, 5, caller, "Not enough memory to copy the text");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

AVP* AVP::AvpInitialize(const char* name) noexcept {
  (void)AvpReplaceText(&pszAttr, name, "AvpInitialize");
  return this;
}

const char* AVP::AvpQueryAttr() const noexcept { return pszAttr.get(); }

ULONG AVP::AvpSetAttr(const char* name) noexcept {
  return AvpReplaceText(&pszAttr, name, "AvpSetAttr");
}

QLANY* AVP::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* copy = LISTITEM::ObjMemoryCopy(deep, target);
  // A target that is not an AVP keeps just the list item part and is returned as it is.
  if (copy == nullptr || !ObjIsA(copy, AVP::ClassObject())) return copy;
  if (static_cast<AVP*>(copy)->AvpSetAttr(pszAttr.get()) != 0) {
    // Only a copy made here is freed; a target passed in still belongs to the caller.
    if (target == nullptr) copy->somFree();
    return nullptr;
  }
  return copy;
}

USHORT AVP::ObjQueryObjType() const noexcept { return OBJTYPE_AVP; }

// The name follows in each mode, not just mode 0, and ObjReadFromPipe relies on that by reading it
// without looking at the mode.
ULONG AVP::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  const ULONG rc = LISTITEM::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0) return rc;
  return PipeFormWriteLString(pipe, pszAttr.get());
}

ULONG AVP::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = LISTITEM::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0) return rc;
  return PipeFormReadText(pipe, &pszAttr);
}

void AVP::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ AVP: %p\n", static_cast<void*>(this));
  // The virtual call lets a subclass print its own data inside these braces.
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void AVP::somDumpSelfInt(LONG level) noexcept {
  LISTITEM::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- AVP instance data:\n");
  ObjModelDumpLine(level, "Attribute: %s\n", pszAttr ? pszAttr.get() : "(null)");
}
