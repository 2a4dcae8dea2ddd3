// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/qlany.h"

#include "qlbase/core/log.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipe.h"

QL_DEFINE_CLASS(QLANY, SOMObject, M_QLANY, 1, 0)

namespace {

constexpr const char* kTypeNames[] = {
    "OBJTYPE_UNKNOWN",
    "OBJTYPE_QLANY",
    "OBJTYPE_LIST",
    "OBJTYPE_LISTITEM",
    "OBJTYPE_AVPLIST",
    "OBJTYPE_AVP",
    "OBJTYPE_PTR",
    "OBJTYPE_AVPSTR",
    "OBJTYPE_AVPULONG",
    "OBJTYPE_QLOBJ",
    "OBJTYPE_QLADDR",
    "OBJTYPE_USER",
    "OBJTYPE_INDEX",
    "OBJTYPE_FOLDER",
    "OBJTYPE_NPHEADER",
    "OBJTYPE_NOTE",
    "OBJTYPE_NPDATA",
    // Dumps have always printed this misspelling; keep the output byte for byte.
    "OBJTYPE_ADDREBOOK",
    "OBJTYPE_ADDRLIST",
    "OBJTYPE_NICKDB",
    "OBJTYPE_RING",
    "OBJTYPE_LOGON",
};

// The class the typed-object reader builds for a type code, or NULL.
SOMClass* ReaderClassFor(USHORT type) noexcept {
  switch (type) {
    case OBJTYPE_QLANY:
      return QLANY::ClassObject();
    case OBJTYPE_LIST:
      return LIST::ClassObject();
    case OBJTYPE_LISTITEM:
      return LISTITEM::ClassObject();
    case OBJTYPE_AVPLIST:
      return AVPLIST::ClassObject();
    case OBJTYPE_AVP:
      return AVP::ClassObject();
    case OBJTYPE_PTR:
      // No class reports this code, but records carrying it are read as PTRs.
      return PTR::ClassObject();
    case OBJTYPE_AVPSTR:
      return AVPSTR::ClassObject();
    case OBJTYPE_AVPULONG:
      return AVPULONG::ClassObject();
    case OBJTYPE_ADDRBOOK:
      // The address book lives in a module of its own.
      return ObjModelLoadClass("ADDRBOOK", 0, 0);
    default:
      // Codes whose classes the mail engine answers give no class while no
      // engine exists; RING (20), 0 and unknown codes never have one.
      return nullptr;
  }
}

// The typed-object reader of this thread: how deeply the record being read
// is nested, and the first damage noted inside it.
struct ReadState {
  ULONG ulDepth = 0;                          // typed records being read
  ObjReadStatus damage = ObjReadStatus::kOk;  // kOk while nothing was noted
  ULONG ulDamageRc = 0;                       // the code that came with it
};
thread_local ReadState t_read;

// One typed record: the type code, a new object of its class, its pipe form.
QLANY* ReadRecord(M_QLANY* meta, PIPE* pipe, ULONG* pulMode, ObjReadStatus* status, ULONG* pulRc,
                  USHORT* pusType) noexcept {
  *pulRc = meta->ObjReadTypeFromPipe(pipe, pusType);
  if (*pulRc != 0) {
    *status = ObjReadStatus::kNoType;
    return nullptr;
  }
  SOMClass* cls = ReaderClassFor(*pusType);
  // A class found by name may come from any module: only a QLANY can read.
  if (cls == nullptr || !cls->somDescendedFrom(QLANY::ClassObject())) {
    *status = ObjReadStatus::kNoClass;
    return nullptr;
  }
  auto* obj = static_cast<QLANY*>(cls->somNew());
  if (obj == nullptr) {
    *status = ObjReadStatus::kNoObject;
    return nullptr;
  }
  *pulRc = obj->ObjReadFromPipe(pipe, pulMode);
  *status = *pulRc == 0 ? ObjReadStatus::kOk : ObjReadStatus::kIncomplete;
  return obj;
}

}  // namespace

void ObjReadNoteDamage(ObjReadStatus status, ULONG rc) noexcept {
  if (t_read.damage == ObjReadStatus::kOk) {
    t_read.damage = status;
    t_read.ulDamageRc = rc;
  }
}

const char* ObjQueryTypeName(USHORT type) noexcept {
  return type < sizeof kTypeNames / sizeof kTypeNames[0] ? kTypeNames[type] : "unknown";
}

// ---------------------------------------------------------------------------
// M_QLANY

ULONG M_QLANY::ObjReadTypeFromPipe(PIPE* pipe, USHORT* type) noexcept {
  USHORT code = 0;
  ULONG done = 0;
  const ULONG rc = pipe->PipeReadUSHORT(&code, &done);
  if (type != nullptr) *type = rc == 0 ? code : OBJTYPE_QLANY;
  return rc;
}

QLANY* M_QLANY::ObjReadObjectFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ObjReadStatus status = ObjReadStatus::kOk;
  ULONG rc = 0;
  USHORT type = 0;
  return ObjReadObjectFromPipeEx(pipe, pulMode, &status, &rc, &type);
}

QLANY* M_QLANY::ObjReadObjectFromPipeEx(PIPE* pipe, ULONG* pulMode, ObjReadStatus* status,
                                        ULONG* pulRc, USHORT* pusType) noexcept {
  // Records nest by recursion through this function; a forged stream of
  // nested lists would otherwise take the stack as deep as it likes.
  if (t_read.ulDepth >= OBJ_READ_MAX_DEPTH) {
    QL_LOG(5, "ObjReadObjectFromPipe: Records nested deeper than %u levels, read ended",
           OBJ_READ_MAX_DEPTH);
    ObjReadNoteDamage(ObjReadStatus::kTooDeep, ERROR_INVALID_DATA);
    *pusType = OBJTYPE_UNKNOWN;
    *pulRc = ERROR_INVALID_DATA;
    *status = ObjReadStatus::kTooDeep;
    return nullptr;
  }
  // Damage noted inside this record is this record's; the note of the
  // record around it is kept aside and given back, with this one's if it
  // had none, so that damage is seen from every level up.
  const ReadState outer = t_read;
  ++t_read.ulDepth;
  t_read.damage = ObjReadStatus::kOk;
  t_read.ulDamageRc = 0;
  QLANY* obj = ReadRecord(this, pipe, pulMode, status, pulRc, pusType);
  if (*status == ObjReadStatus::kOk && t_read.damage != ObjReadStatus::kOk) {
    *status = t_read.damage;
    *pulRc = t_read.ulDamageRc;
  }
  if (outer.ulDepth == 0) {
    t_read = ReadState{};
  } else {
    if (outer.damage != ObjReadStatus::kOk) {
      t_read.damage = outer.damage;
      t_read.ulDamageRc = outer.ulDamageRc;
    }
    t_read.ulDepth = outer.ulDepth;
  }
  return obj;
}

// ---------------------------------------------------------------------------
// QLANY

QLANY::QLANY() noexcept = default;
QLANY::~QLANY() = default;

ULONG QLANY::ObjSetClientID(ULONG clientID) noexcept {
  ulClientID = clientID;
  return 0;
}

ULONG QLANY::ObjQueryClientID() const noexcept { return ulClientID; }

QLANY* QLANY::ObjMemoryCopy(BOOL /*deep*/, QLANY* target) noexcept {
  if (target != nullptr) return target;
  return static_cast<QLANY*>(somGetClass()->somNew());
}

BOOL QLANY::ObjSetReadonly(BOOL readonly) noexcept {
  const BOOL previous = bReadonly;
  bReadonly = readonly;
  if (readonly != 0) {
    QL_LOG(3, "ObjSetReadonly: Object %p (type %X) is readonly", static_cast<void*>(this),
           static_cast<unsigned>(ObjQueryObjType()));
  }
  return previous;
}

BOOL QLANY::ObjQueryReadonly() const noexcept { return bReadonly; }

USHORT QLANY::ObjQueryObjType() const noexcept { return OBJTYPE_QLANY; }

ULONG QLANY::ObjWriteTypeToPipe(PIPE* pipe) noexcept {
  ULONG done = 0;
  return pipe->PipeWriteUSHORT(ObjQueryObjType(), &done);
}

ULONG QLANY::ObjWriteToPipe(PIPE* pipe, ULONG /*ulMode*/) noexcept {
  ULONG done = 0;
  return pipe->PipeWriteULONG(bReadonly, &done);
}

ULONG QLANY::ObjReadFromPipe(PIPE* pipe, ULONG* /*pulMode*/) noexcept {
  ULONG done = 0;
  ULONG value = bReadonly;
  const ULONG rc = pipe->PipeReadULONG(&value, &done);
  if (rc == 0) bReadonly = value;
  return rc;
}

void QLANY::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ --- %s(%s): %p\n", ObjQueryTypeName(ObjQueryObjType()),
                   somGetClassName(), static_cast<void*>(this));
  somDumpSelfInt(level + 1);
}

// ---------------------------------------------------------------------------

BOOL ObjIsA(const void* p, const SOMClass* cls) noexcept {
  if (p == nullptr || !ObjModelIsLive(p)) return FALSE;
  if (cls == nullptr) return TRUE;
  return static_cast<const SOMObject*>(p)->somIsA(cls);
}
