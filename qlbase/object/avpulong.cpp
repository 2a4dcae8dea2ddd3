// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/avpulong.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Adds a number to the name that AVP keeps. The number is stored in the object itself, so setting
// it cannot fail, and the creation check looks at the name alone. On a pipe the number follows the
// AVP part, and the read must take the two in that same order.
QL_DEFINE_CLASS(AVPULONG, AVP, M_AVPULONG, 1, 0)
QL_BIND_CLASS(AVPULONG);

// ---------------------------------------------------------------------------
// M_AVPULONG

AVPULONG* M_AVPULONG::AvpUlongCreate(const char* name, ULONG value) noexcept {
  // The class test guards the cast: on a class that does not descend from AVPULONG no object is
  // made, and the call ends in the log line and NULL.
  AVPULONG* pair =
      somDescendedFrom(AVPULONG::ClassObject()) ? static_cast<AVPULONG*>(somNew()) : nullptr;
  if (pair != nullptr) {
    (void)pair->AvpUlongInitialize(name, value);
    if (name == nullptr || pair->AvpQueryAttr() != nullptr) return pair;
    pair->somFree();
  }
  LogWriteString(__FILE__, __LINE__, 5, nullptr, "AvpUlongCreate: Could not create object");
  return nullptr;
}

// ---------------------------------------------------------------------------
// AVPULONG

AVPULONG::AVPULONG() noexcept = default;
AVPULONG::~AVPULONG() = default;

AVPULONG* AVPULONG::AvpUlongInitialize(const char* name, ULONG value) noexcept {
  (void)AvpInitialize(name);
  ulValue = value;
  return this;
}

ULONG AVPULONG::AvpUlongQueryValue() const noexcept { return ulValue; }

ULONG AVPULONG::AvpUlongSetValue(ULONG value) noexcept {
  ulValue = value;
  return 0;
}

QLANY* AVPULONG::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* copy = AVP::ObjMemoryCopy(deep, target);
  // No clean-up is needed here, unlike for a text value, because the assignment cannot fail. A
  // target of another class keeps only what AVP copied.
  if (copy != nullptr && ObjIsA(copy, AVPULONG::ClassObject())) {
    (void)static_cast<AVPULONG*>(copy)->AvpUlongSetValue(ulValue);
  }
  return copy;
}

USHORT AVPULONG::ObjQueryObjType() const noexcept { return OBJTYPE_AVPULONG; }

ULONG AVPULONG::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  const ULONG rc = AVP::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0) return rc;
  ULONG done = 0;
  return PipeFormWriteULONG(pipe, ulValue, &done);
}

ULONG AVPULONG::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  const ULONG rc = AVP::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0) return rc;
  ULONG done = 0;
  // The number is read into a local, so a failed read leaves the old one in place, even though the
  // AVP part has already been read by then.
  ULONG value = ulValue;
  const ULONG rcValue = PipeFormReadULONG(pipe, &value, &done);
  if (rcValue == 0) ulValue = value;
  return rcValue;
}

void AVPULONG::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ AVPULONG: %p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void AVPULONG::somDumpSelfInt(LONG level) noexcept {
  AVP::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- AVPULONG instance data:\n");
  // Printed in hexadecimal without a prefix, so 255 appears as FF. The cast gives %lX the argument
  // type it requires.
  ObjModelDumpLine(level, "Value    : %lX\n", static_cast<unsigned long>(ulValue));
}
