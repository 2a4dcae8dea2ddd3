// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/qlany.h"

#include <atomic>

#include "qlbase/core/log.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

QL_DEFINE_CLASS(QLANY, SOMObject, M_QLANY, 1, 0)
QL_BIND_CLASS(QLANY);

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

// Where the typed-object reader finds the class of a type code. Each class
// joins the reader by one entry.
enum class ReaderSource {
  kFixed,   // a class of this layer
  kByName,  // a registered class of a higher layer, found by its name
  kModule,  // a class found by name, else loaded from the module named like it
  kEngine,  // the class the process's mail engine answers for the code
};

struct ReaderEntry {
  USHORT type;
  ReaderSource source;
  SOMClass* (*fixed)() noexcept;  // kFixed only
  const char* name;               // kByName and kModule only
};

template <class T>
SOMClass* ClassOf() noexcept {
  return T::ClassObject();
}

constexpr ReaderEntry kReaderTable[] = {
    {OBJTYPE_QLANY, ReaderSource::kFixed, &ClassOf<QLANY>, nullptr},
    {OBJTYPE_LIST, ReaderSource::kFixed, &ClassOf<LIST>, nullptr},
    {OBJTYPE_LISTITEM, ReaderSource::kFixed, &ClassOf<LISTITEM>, nullptr},
    {OBJTYPE_AVPLIST, ReaderSource::kFixed, &ClassOf<AVPLIST>, nullptr},
    {OBJTYPE_AVP, ReaderSource::kFixed, &ClassOf<AVP>, nullptr},
    // No class reports this code, but records carrying it are read as PTRs.
    {OBJTYPE_PTR, ReaderSource::kFixed, &ClassOf<PTR>, nullptr},
    {OBJTYPE_AVPSTR, ReaderSource::kFixed, &ClassOf<AVPSTR>, nullptr},
    {OBJTYPE_AVPULONG, ReaderSource::kFixed, &ClassOf<AVPULONG>, nullptr},
    {OBJTYPE_QLOBJ, ReaderSource::kByName, nullptr, "QLOBJ"},
    {OBJTYPE_QLADDR, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_USER, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_INDEX, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_FOLDER, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_NPHEADER, ReaderSource::kByName, nullptr, "NPHEADER"},
    {OBJTYPE_NOTE, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_NPDATA, ReaderSource::kEngine, nullptr, nullptr},
    // The address book lives in a module of its own.
    {OBJTYPE_ADDRBOOK, ReaderSource::kModule, nullptr, "ADDRBOOK"},
    {OBJTYPE_ADDRLIST, ReaderSource::kByName, nullptr, "ADDRLIST"},
    {OBJTYPE_NICKDB, ReaderSource::kEngine, nullptr, nullptr},
    {OBJTYPE_LOGON, ReaderSource::kByName, nullptr, "LOGON"},
    // RING (20), 0 and unknown codes have no entry and never a class.
};

std::atomic<ObjEngineClassLookup> g_engineLookup{nullptr};

// Classes found by name, by table entry: a registered class stays so, and
// the registry lookup would otherwise cost every record a lock and a hash.
std::atomic<SOMClass*> g_byName[sizeof kReaderTable / sizeof kReaderTable[0]] = {};

// Every record looks its code up: the entry of each code (one past the
// table when it has none) by the code itself, not by a search of the table.
constexpr std::size_t kReaderCodes = 64;
constexpr std::size_t kNoReader = sizeof kReaderTable / sizeof kReaderTable[0];
struct ReaderIndex {
  unsigned char entry[kReaderCodes];
};
constexpr ReaderIndex MakeReaderIndex() noexcept {
  ReaderIndex index{};
  for (auto& e : index.entry) e = static_cast<unsigned char>(kNoReader);
  // The last entry of a code wins, as the search it replaces let it.
  for (std::size_t i = 0; i < kNoReader; ++i) {
    index.entry[kReaderTable[i].type] = static_cast<unsigned char>(i);
  }
  return index;
}
constexpr ReaderIndex kReaderIndex = MakeReaderIndex();
static_assert(kNoReader < 256);

// The class the typed-object reader builds for a type code, or NULL with a
// severity-5 line saying why.
SOMClass* ReaderClassFor(USHORT type) noexcept {
  const std::size_t index = type < kReaderCodes ? kReaderIndex.entry[type] : kNoReader;
  const ReaderEntry* entry = index < kNoReader ? &kReaderTable[index] : nullptr;
  SOMClass* cls = nullptr;
  if (entry != nullptr) {
    switch (entry->source) {
      case ReaderSource::kFixed:
        cls = entry->fixed();
        break;
      case ReaderSource::kByName:
        cls = g_byName[index].load(std::memory_order_acquire);
        if (cls == nullptr) {
          cls = ObjModelFindClass(entry->name);
          g_byName[index].store(cls, std::memory_order_release);
        }
        break;
      case ReaderSource::kModule:
        cls = ObjModelLoadClass(entry->name, 0, 0);
        break;
      case ReaderSource::kEngine: {
        const ObjEngineClassLookup lookup = g_engineLookup.load(std::memory_order_acquire);
        BOOL engine = FALSE;
        if (lookup != nullptr) cls = lookup(type, &engine);
        if (engine == FALSE) {
          QL_LOG(5, "ObjReadObjectFromPipe: no mail engine for type code %u (%s), record not read",
                 static_cast<unsigned>(type), ObjQueryTypeName(type));
          return nullptr;
        }
        break;
      }
    }
  }
  if (cls == nullptr) {
    QL_LOG(5, "ObjReadObjectFromPipe: no class for type code %u (%s), record not read",
           static_cast<unsigned>(type), ObjQueryTypeName(type));
  }
  return cls;
}

// The typed-object reader of this thread: how deeply the record being read
// is nested, and the first damage noted inside it.
struct ReadState {
  ULONG ulDepth = 0;                          // typed records being read
  ObjReadStatus damage = ObjReadStatus::kOk;  // kOk while nothing was noted
  ULONG ulDamageRc = 0;                       // the code that came with it
};
// Every record reads and writes it: with the initial-exec model it is
// found without a call.
__attribute__((tls_model("initial-exec"))) thread_local ReadState t_read;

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
    *pulRc = ERROR_INVALID_DATA;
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

ObjEngineClassLookup ObjSetEngineClassLookup(ObjEngineClassLookup lookup) noexcept {
  return g_engineLookup.exchange(lookup, std::memory_order_acq_rel);
}

const char* ObjQueryTypeName(USHORT type) noexcept {
  return type < sizeof kTypeNames / sizeof kTypeNames[0] ? kTypeNames[type] : "unknown";
}

// ---------------------------------------------------------------------------
// M_QLANY

ULONG M_QLANY::ObjReadTypeFromPipe(PIPE* pipe, USHORT* type) noexcept {
  USHORT code = 0;
  ULONG done = 0;
  const ULONG rc = PipeFormReadUSHORT(pipe, &code, &done);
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
  return PipeFormWriteUSHORT(pipe, ObjQueryObjType(), &done);
}

ULONG QLANY::ObjWriteToPipe(PIPE* pipe, ULONG /*ulMode*/) noexcept {
  ULONG done = 0;
  return PipeFormWriteULONG(pipe, bReadonly, &done);
}

ULONG QLANY::ObjReadFromPipe(PIPE* pipe, ULONG* /*pulMode*/) noexcept {
  ULONG done = 0;
  ULONG value = bReadonly;
  const ULONG rc = PipeFormReadULONG(pipe, &value, &done);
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
