// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/avpstr.h"

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/util/strgml.h"

// Adds an owned text value to the name that AVP keeps. Initializing, copying and pipe transfer
// each run the AVP part first and handle the value second, so the name is dealt with before the
// value is touched. Apart from the pipe read, changes to the value go through AvpReplaceText,
// which keeps the old text when a copy cannot be made.
QL_DEFINE_CLASS(AVPSTR, AVP, M_AVPSTR, 1, 0)
QL_BIND_CLASS(AVPSTR);

// ---------------------------------------------------------------------------
// M_AVPSTR

AVPSTR* M_AVPSTR::AvpStrCreate(const char* name, const char* value) noexcept {
  AVPSTR* pair = somDescendedFrom(AVPSTR::ClassObject()) ? static_cast<AVPSTR*>(somNew()) : nullptr;
  if (pair != nullptr) {
    (void)pair->AvpStrInitialize(name, value);
    // AvpStrInitialize returns the pair even when a copy failed, so the stored texts are checked
    // against the arguments: a non-NULL argument that reads back as NULL was not copied. Name "a"
    // with a NULL value passes, since NULL was asked for.
    if ((name == nullptr || pair->AvpQueryAttr() != nullptr) &&
        (value == nullptr || pair->AvpStrQueryValue() != nullptr)) {
      return pair;
    }
    pair->somFree();
  }
  LogWriteString(__FILE__, __LINE__, 5, nullptr, "AvpStrCreate: Could not create object");
  return nullptr;
}

// ---------------------------------------------------------------------------
// AVPSTR

AVPSTR::AVPSTR() noexcept = default;
AVPSTR::~AVPSTR() = default;

AVPSTR* AVPSTR::AvpStrInitialize(const char* name, const char* value) noexcept {
  (void)AvpInitialize(name);
  (void)AvpReplaceText(&pszValue, value, "AvpStrInitialize");
  return this;
}

const char* AVPSTR::AvpStrQueryValue() const noexcept { return pszValue.get(); }

ULONG AVPSTR::AvpStrSetValue(const char* value) noexcept {
  return AvpReplaceText(&pszValue, value, "AvpStrSetValue");
}

QLANY* AVPSTR::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* copy = AVP::ObjMemoryCopy(deep, target);
  // A target of another class gets only what AVP copies and is returned as it is.
  if (copy == nullptr || !ObjIsA(copy, AVPSTR::ClassObject())) return copy;
  if (static_cast<AVPSTR*>(copy)->AvpStrSetValue(pszValue.get()) != 0) {
    // Only an object made by this call is destroyed. A target stays with its caller, although its
    // name may already have been replaced.
    if (target == nullptr) copy->somFree();
    return nullptr;
  }
  return copy;
}

USHORT AVPSTR::ObjQueryObjType() const noexcept { return OBJTYPE_AVPSTR; }

ULONG AVPSTR::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  const ULONG rc = AVP::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0) return rc;
  return PipeFormWriteLString(pipe, pszValue.get());
}

ULONG AVPSTR::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = AVP::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0) return rc;
  return PipeFormReadText(pipe, &pszValue);
}

void AVPSTR::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ AVPSTR: %p\n", static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void AVPSTR::somDumpSelfInt(LONG level) noexcept {
  AVP::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//--- AVPSTR instance data:\n");
  // Session parameters and profile entries are pairs whose value holds the
  // user's password: the dump shows it as asterisks.
  MemPtr<char> shown(GmlStrHidePasswords(pszValue.get()));
  // A value that could not be masked is reported as "(not shown)", so a failure there does not put
  // the raw text into the dump.
  ObjModelDumpLine(level, "Value    : %s\n",
                   shown      ? shown.get()
                   : pszValue ? "(not shown)"
                              : "(null)");
}
