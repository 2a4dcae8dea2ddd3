// QLBASE - base library of the Quillon mail system.
//
// QLANY is the root of every library object but the pipes: it gives an
// object a client identifier, a readonly flag and its type code, and defines
// the three serialisation operations that every class overrides. Its
// metaclass M_QLANY reads a typed record (type code and pipe form) back into
// a new object of the right class, and every subclass's metaclass inherits
// that reader.
//
// Objects have no locks: one thread at a time, or under their owner's lock.
#ifndef QLBASE_OBJECT_QLANY_H_
#define QLBASE_OBJECT_QLANY_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/objmodel/objmodel.h"

class PIPE;

// Object type codes, as they travel on pipes.
inline constexpr USHORT OBJTYPE_UNKNOWN = 0;
inline constexpr USHORT OBJTYPE_QLANY = 1;
inline constexpr USHORT OBJTYPE_LIST = 2;
inline constexpr USHORT OBJTYPE_LISTITEM = 3;
inline constexpr USHORT OBJTYPE_AVPLIST = 4;
inline constexpr USHORT OBJTYPE_AVP = 5;
inline constexpr USHORT OBJTYPE_PTR = 6;
inline constexpr USHORT OBJTYPE_AVPSTR = 7;
inline constexpr USHORT OBJTYPE_AVPULONG = 8;
inline constexpr USHORT OBJTYPE_QLOBJ = 9;
inline constexpr USHORT OBJTYPE_QLADDR = 10;
inline constexpr USHORT OBJTYPE_USER = 11;
inline constexpr USHORT OBJTYPE_INDEX = 12;
inline constexpr USHORT OBJTYPE_FOLDER = 13;
inline constexpr USHORT OBJTYPE_NPHEADER = 14;
inline constexpr USHORT OBJTYPE_NOTE = 15;
inline constexpr USHORT OBJTYPE_NPDATA = 16;
inline constexpr USHORT OBJTYPE_ADDRBOOK = 17;
inline constexpr USHORT OBJTYPE_ADDRLIST = 18;
inline constexpr USHORT OBJTYPE_NICKDB = 19;
inline constexpr USHORT OBJTYPE_RING = 20;
inline constexpr USHORT OBJTYPE_LOGON = 21;

inline constexpr ULONG QLANY_OBJ_MARKER = 0x12345678;

// The name of a type code as dumps print it; "unknown" outside the table.
QLBASE_EXPORT const char* ObjQueryTypeName(USHORT type) noexcept;

// Why a typed record did not give a complete object.
enum class ObjReadStatus {
  kOk,             // object built and its pipe form read completely
  kNoType,         // the type code could not be read
  kNoClass,        // no class for the type code here
  kNoObject,       // the class could not make an instance
  kIncomplete,     // object built, but its pipe form was cut short
  kDamaged,        // object built, but a record inside it was missing or damaged
  kTooDeep,        // records nested deeper than OBJ_READ_MAX_DEPTH; the read was ended
};

// How deeply the typed-object reader lets records nest inside records (a
// list inside an object inside a list ...). The system itself writes a few
// levels; the limit keeps a forged stream from exhausting the stack. Past it
// the read ends with ERROR_INVALID_DATA and a severity-5 line.
inline constexpr ULONG OBJ_READ_MAX_DEPTH = 1000;

// For readers of records that hold typed records (lists): notes damage that
// the reader's own result cannot carry, because that result is the code of
// its own part. The typed-object reader around it then reports status
// (kDamaged or kTooDeep) with rc, and so do the readers of every record
// enclosing it. The first note inside a record wins. Per thread.
QLBASE_EXPORT void ObjReadNoteDamage(ObjReadStatus status, ULONG rc) noexcept;

class QLANY;

// The classes of the mail object codes that clients and servers build
// differently (addresses, users, index entries, folders, notes, note part
// data, nickname databases) come from the process's mail engine, which
// lives above this layer and installs this routine for the typed-object
// reader. It sets *pbEngine to TRUE when the process has an engine and
// returns that engine's class for the code, or NULL. Without a routine, or
// without an engine, such a record is not read.
using ObjEngineClassLookup = SOMClass* (*)(USHORT type, BOOL* pbEngine) noexcept;
// Returns the previous routine; NULL removes it.
QLBASE_EXPORT ObjEngineClassLookup ObjSetEngineClassLookup(ObjEngineClassLookup lookup) noexcept;

class QLBASE_EXPORT M_QLANY : public SOMClass {
 public:
  using SOMClass::SOMClass;

  // Slot 1. Reads a type code; on failure stores OBJTYPE_QLANY.
  [[nodiscard]] virtual ULONG ObjReadTypeFromPipe(PIPE* pipe, USHORT* type) noexcept;
  // Slot 2. Reads one typed record; NULL for an unknown code, a class that is
  // not available (with a severity-5 line), or a failed creation (the rest
  // of the record stays unread), and for a record nested past
  // OBJ_READ_MAX_DEPTH (left unread).
  // An object whose pipe form was cut short is still returned.
  virtual QLANY* ObjReadObjectFromPipe(PIPE* pipe, ULONG* pulMode) noexcept;

  // ObjReadObjectFromPipe with the reason and code of a short read, for
  // callers that must tell a damaged stream from a good one. *pulRc gets the
  // pipe code of the failing read (0 if none; ERROR_INVALID_DATA for a code
  // without a class), *pusType the type code read.
  // Whenever an object was built it is returned, as by the slot: with
  // kIncomplete, kDamaged, and kTooDeep for the records around the refused
  // one (which itself gives NULL).
  virtual QLANY* ObjReadObjectFromPipeEx(PIPE* pipe, ULONG* pulMode, ObjReadStatus* status,
                                         ULONG* pulRc, USHORT* pusType) noexcept;
};

class QLBASE_EXPORT QLANY : public SOMObject {
  QL_CLASS(QLANY, M_QLANY)

  // Slot 1. Always 0.
  virtual ULONG ObjSetClientID(ULONG clientID) noexcept;
  virtual ULONG ObjQueryClientID() const noexcept;
  // Root part of a copy: target if given, else a new object of this object's
  // class; copies no field (subclasses copy their parts after calling it).
  virtual QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept;
  // Returns the previous flag; setting logs a severity-3 line.
  virtual BOOL ObjSetReadonly(BOOL readonly) noexcept;
  virtual BOOL ObjQueryReadonly() const noexcept;
  virtual USHORT ObjQueryObjType() const noexcept;
  [[nodiscard]] virtual ULONG ObjWriteTypeToPipe(PIPE* pipe) noexcept;
  [[nodiscard]] virtual ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept;
  // Reads into this object; *pulMode is in and out.
  [[nodiscard]] virtual ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept;

  void somDumpSelf(LONG level) noexcept override;

  ULONG _get_ulObjMarker() const noexcept { return ulObjMarker; }

 protected:
  QLANY() noexcept;
  ~QLANY() override;

 private:
  ULONG ulClientID = 0;                  // the owning client's; never interpreted
  ULONG ulObjMarker = QLANY_OBJ_MARKER;  // marks a constructed object
  ULONG bReadonly = FALSE;               // ULONG, not bool: the pipe form is four bytes
};

QL_DECLARE_NEWCLASS(QLANY);

// TRUE if p designates a live object and, when cls is given, one of cls or a
// class derived from it. Never reads through a pointer that is not live.
QLBASE_EXPORT BOOL ObjIsA(const void* p, const SOMClass* cls) noexcept;

#endif  // QLBASE_OBJECT_QLANY_H_
