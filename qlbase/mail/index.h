// QLBASE - base library of the Quillon mail system.
//
// INDEX is the short description of one object that a folder lists: a
// note, a note part, a subfolder or a nickname database. It owns one index
// entry record (INDEXENTRY) with what a folder view shows and sorts by, so
// that the note itself need not be opened, plus a data size and a MIME type
// and subtype. The described object hangs below its entry.
//
// The record has two forms. Unpacked, each text is an allocation of its
// own; packed, the texts lie in the record's own string area behind the
// fixed part, one block in all. Reading the stored form gives a packed
// record; the first change of a text unpacks it. The stored form (the bytes
// an entry writes to a pipe and folders keep in files) starts with a 4-byte
// identifier carrying its version; the reader takes the current version 2.1
// and converts 2.0 and 1.x. Texts stored in another code page arrive in the
// process's: a converted text of the stored length stays in the packed
// record, and one whose length changes (é of code page 850 is two bytes in
// UTF-8) is kept whole, which leaves the record unpacked. Texts that need
// no conversion are written back byte for byte.
//
// Every offset and length in a stored record comes from outside: a record
// that points outside itself is refused (ERROR_INVALID_DATA, severity 5)
// and the entry is left without a record.
//
// No locks, like every mail object.
#ifndef QLBASE_MAIL_INDEX_H_
#define QLBASE_MAIL_INDEX_H_

#include <cstddef>

#include "qlbase/mail/qlobj.h"

// IndexReadFromPipe: the record was not of the current version (converted,
// or of an unknown version and dropped).
inline constexpr ULONG ERROR_INDEX_NOT_CURRENT = 0xE0000401;

// ulFormat of a record.
inline constexpr ULONG INDEX_FORMAT_PACKED = 1;    // texts in the record's string area
inline constexpr ULONG INDEX_FORMAT_UNPACKED = 2;  // each text an allocation of its own

// Groups of ulType, one per byte: a nonzero note byte makes a note entry;
// otherwise a nonzero part byte a note part entry; otherwise a nonzero
// folder byte a folder entry.
inline constexpr ULONG INDEXTYPE_NOTE = 0x000000FF;
inline constexpr ULONG INDEXTYPE_NOTEPART = 0x0000FF00;
inline constexpr ULONG INDEXTYPE_FOLDER = 0x00FF0000;
inline constexpr ULONG INDEXTYPE_OTHER = 0xFF000000;
inline constexpr ULONG INDEXTYPE_FOLDER_ORDER = 0x00070000;   // orders folders in comparisons
inline constexpr ULONG INDEXTYPE_KEEP_DATASIZE = 0x00100000;  // ObjUpdate keeps the own size
inline constexpr ULONG INDEXTYPE_NICKDB = 0x0F000000;

// IndexSetDateTime / IndexQueryDateTime selectors.
inline constexpr UCHAR INDEX_DT_FIRST = 0x03;
inline constexpr UCHAR INDEX_DT_SECOND = 0x0C;

// The index entry record: nine slots, then the fixed part that the stored
// form carries (offsets in it count from ulSize), then, when packed, the
// string area. Only the slot area depends on the width of a pointer.
struct INDEXENTRY {
  char* pszEntryName;  // the entry's name
  char* pszPtr4;       // text pointer 4 (notes and folders)
  char* pszPtr0;       // text pointers 0 to 3 (notes; 3 also note parts)
  char* pszPtr1;
  char* pszPtr2;
  char* pszPtr3;
  BYTE* pViewSettings;  // ulViewSettingsLength raw bytes
  char* pszPtr5;        // correspondent's name
  char* pszPtr6;        // correspondent's node
  // Fixed part.
  ULONG ulSize;  // packed: 88 + string area; unpacked: not used
  ULONG ulFormat;
  ULONG ulType;
  LONG lItemCount;
  ULONG ulNameOffset;  // packed only, as all offsets; 0 = none
  ULONG ulPtr4Offset;
  DATETIME dtFirst;
  DATETIME dtSecond;
  ULONG fReadonly;
  ULONG flNoteFlags;
  ULONG ulPtr0Offset;
  ULONG ulPtr1Offset;
  ULONG ulPtr2Offset;
  ULONG ulPtr3Offset;
  ULONG ulViewSettingsLength;
  ULONG ulViewSettingsOffset;
  ULONG ulPtr5Offset;
  ULONG ulPtr6Offset;
};

inline constexpr ULONG INDEXENTRY_SLOTS_SIZE = offsetof(INDEXENTRY, ulSize);
inline constexpr ULONG INDEXENTRY_FIXED_SIZE = 88;  // stored form, every pointer width
inline constexpr ULONG INDEXENTRY_HEAD_SIZE = sizeof(INDEXENTRY);

#define QLBASE_INDEX_FIXED_AT(field, offset) \
  static_assert(offsetof(INDEXENTRY, field) - INDEXENTRY_SLOTS_SIZE == (offset), #field)
QLBASE_INDEX_FIXED_AT(ulFormat, 4);
QLBASE_INDEX_FIXED_AT(ulType, 8);
QLBASE_INDEX_FIXED_AT(lItemCount, 12);
QLBASE_INDEX_FIXED_AT(ulNameOffset, 16);
QLBASE_INDEX_FIXED_AT(ulPtr4Offset, 20);
QLBASE_INDEX_FIXED_AT(dtFirst, 24);
QLBASE_INDEX_FIXED_AT(dtSecond, 36);
QLBASE_INDEX_FIXED_AT(fReadonly, 48);
QLBASE_INDEX_FIXED_AT(flNoteFlags, 52);
QLBASE_INDEX_FIXED_AT(ulPtr0Offset, 56);
QLBASE_INDEX_FIXED_AT(ulPtr1Offset, 60);
QLBASE_INDEX_FIXED_AT(ulPtr2Offset, 64);
QLBASE_INDEX_FIXED_AT(ulPtr3Offset, 68);
QLBASE_INDEX_FIXED_AT(ulViewSettingsLength, 72);
QLBASE_INDEX_FIXED_AT(ulViewSettingsOffset, 76);
QLBASE_INDEX_FIXED_AT(ulPtr5Offset, 80);
QLBASE_INDEX_FIXED_AT(ulPtr6Offset, 84);
#undef QLBASE_INDEX_FIXED_AT
static_assert(INDEXENTRY_HEAD_SIZE == INDEXENTRY_SLOTS_SIZE + INDEXENTRY_FIXED_SIZE,
              "the string area follows the fixed part directly");

// The keys of a sort: ulCount key items. Key codes 1 to 16 (see
// IndexCompare); the factor multiplies the key's result.
struct INDEXSORTKEY {
  UCHAR ucKey;
  signed char cFactor;
};
static_assert(sizeof(INDEXSORTKEY) == 2, "a key item is two bytes");
struct INDEXSORT {
  ULONG ulCount;
  const INDEXSORTKEY* pKeys;
};

// Key codes of IndexCompare.
inline constexpr UCHAR INDEXKEY_KIND = 1;
inline constexpr UCHAR INDEXKEY_FOLDER_ORDER = 2;
inline constexpr UCHAR INDEXKEY_FIRST_DATE = 3;
inline constexpr UCHAR INDEXKEY_FIRST_TIME = 4;
inline constexpr UCHAR INDEXKEY_SECOND_DATE = 5;
inline constexpr UCHAR INDEXKEY_SECOND_TIME = 6;
inline constexpr UCHAR INDEXKEY_PTR0 = 7;
inline constexpr UCHAR INDEXKEY_PTR1 = 8;
inline constexpr UCHAR INDEXKEY_FLAGS_LOW = 9;
inline constexpr UCHAR INDEXKEY_PTR2 = 10;
inline constexpr UCHAR INDEXKEY_FLAGS_MID = 11;
inline constexpr UCHAR INDEXKEY_ITEM_COUNT = 12;
inline constexpr UCHAR INDEXKEY_PTR3 = 13;
inline constexpr UCHAR INDEXKEY_NAME = 14;
inline constexpr UCHAR INDEXKEY_PTR5 = 15;
inline constexpr UCHAR INDEXKEY_PTR6 = 16;

// The correspondent of a note entry (text pointers 5 and 6) comes from the
// first address of an address text, which the address parser of the notes
// layer reads. That layer installs this routine: it parses text into
// address list 1 or 2 of a note and gives the first address's name, user
// ID and node as new Mem texts (each NULL when missing); FALSE when there
// is no address. Without a routine nothing is derived.
using IndexFirstAddressFn = BOOL (*)(const char* text, USHORT addressList, char** name,
                                     char** userID, char** node) noexcept;
// Returns the previous routine; NULL removes it.
QLBASE_EXPORT IndexFirstAddressFn IndexSetFirstAddressRoutine(IndexFirstAddressFn fn) noexcept;

class INDEX;

// Releases a record: for an unpacked one also every text and the view
// settings. NULL is ignored.
QLBASE_EXPORT void IndexFreeIndexEntry(INDEXENTRY* entry) noexcept;
struct IndexEntryDeleter {
  void operator()(INDEXENTRY* e) const noexcept { IndexFreeIndexEntry(e); }
};
using IndexEntryPtr = std::unique_ptr<INDEXENTRY, IndexEntryDeleter>;

// A new empty unpacked record of max(size, INDEXENTRY_HEAD_SIZE) zero bytes
// whose ulSize is that size; NULL without memory. The object is not used.
QLBASE_EXPORT INDEXENTRY* IndexCreateIndexEntry(void* object, ULONG size) noexcept;
// Turns the entry's packed record into an unpacked one; 0, or 1 on failure.
QLBASE_EXPORT ULONG IndexUnpackData(INDEX* index) noexcept;
// Sorts count entries in place into the order of INDEX's own IndexCompare
// by the keys of sort: an entry goes before another when its comparison
// with it is negative. Entries that compare equal keep their order; an
// entry without a record (or NULL) compares equal to every other. The
// first key is read from each entry once per sort rather than twice per
// comparison, so a folder view sorts at the speed of its keys, not of its
// entries' places in memory. A class that replaces IndexCompare is not
// sorted by its own comparison here. 0; ERROR_INVALID_PARAMETER for a
// NULL sort, keys or array with a count; ERROR_NOT_ENOUGH_MEMORY, leaving
// the order as it was.
QLBASE_EXPORT ULONG IndexSortEntries(INDEX** entries, ULONG count, const INDEXSORT* sort) noexcept;

class QLBASE_EXPORT M_INDEX : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new entry of the class this is called on, without a record; NULL if
  // it could not be made.
  virtual INDEX* IndexCreate() noexcept;
};

class QLBASE_EXPORT INDEX : public QLOBJ {
  QL_CLASS(INDEX, M_INDEX)

  // The raw record; the setter takes ownership and does not release the
  // old record.
  virtual INDEXENTRY* _get_pIndexEntry() const noexcept;
  virtual void _set_pIndexEntry(INDEXENTRY* entry) noexcept;
  // Changing a type 1 entry to 2 takes one off the data size of the entry
  // two levels up, if that is an index entry. 0.
  virtual ULONG IndexSetType(ULONG type) noexcept;
  virtual ULONG IndexQueryType() const noexcept;
  virtual LONG IndexSetItemCount(LONG count) noexcept;
  virtual LONG IndexQueryItemCount() const noexcept;
  // Never below 0; returns the new count.
  virtual LONG IndexAdjustItemCount(LONG delta) noexcept;
  // Selector bits INDEX_DT_FIRST and/or INDEX_DT_SECOND.
  virtual ULONG IndexSetDateTime(UCHAR iDateTime, const DATETIME* pDateTime) noexcept;
  // The first date-time in local time; the second as stored.
  virtual ULONG IndexQueryDateTime(UCHAR iDateTime, DATETIME* pDateTime) const noexcept;
  // Note entries: pointers 0 to 6 (6 is cut at its first full stop; 0 or 1
  // may derive 5 and 6); note part entries: pointer 3. 0, or 1 no record,
  // 2 not a note or note part entry, 3 a pointer the entry has not.
  virtual ULONG IndexSetPtr(USHORT iPtr, const char* text) noexcept;
  // The stored text (not a copy); NULL on error. Folder entries: pointer 4.
  virtual const char* IndexQueryPtr(USHORT iPtr) const noexcept;
  // Takes the Mem block as it is.
  virtual ULONG IndexSetViewSettings(BYTE* settings, ULONG length) noexcept;
  virtual ULONG IndexQueryViewSettings(BYTE** settings, ULONG* length) const noexcept;
  virtual ULONG IndexSetNoteFlags(ULONG flags) noexcept;
  virtual ULONG IndexQueryNoteFlags() const noexcept;
  // -1 is stored as 0 (result 1, severity 4).
  virtual ULONG IndexSetDataSize(LONG size) noexcept;
  virtual LONG IndexQueryDataSize() const noexcept;
  virtual ULONG IndexSetMIMEType(const char* type) noexcept;
  virtual const char* IndexQueryMIMEType() const noexcept;
  virtual ULONG IndexSetMIMESubType(const char* subtype) noexcept;
  virtual const char* IndexQueryMIMESubType() const noexcept;
  // The stored form of the record (version 2.1).
  [[nodiscard]] virtual ULONG IndexWriteToPipe(PIPE* pipe) noexcept;
  // Replaces the record by one read from its stored form: 0, a pipe code,
  // ERROR_INVALID_DATA for a record that points outside itself, or
  // ERROR_INDEX_NOT_CURRENT for another version. After a failure the entry
  // has no record.
  [[nodiscard]] virtual ULONG IndexReadFromPipe(PIPE* pipe) noexcept;
  // Replaces the record by a packed copy of entry, whose ulSize counts
  // from its first byte and whose offsets count from its size field. 0, or
  // ERROR_INVALID_DATA (severity 5, no record) for a record shorter than
  // the head or with a piece outside it.
  virtual ULONG IndexSetFromEntry(const INDEXENTRY* entry) noexcept;
  // Writes the record into buffer as a self-contained record; TRUE if some
  // text did not fit. FALSE also without a record or with a buffer not
  // larger than the head.
  virtual BOOL IndexWriteToEntry(INDEXENTRY* buffer, ULONG size) noexcept;
  // Negative, 0 or positive by the keys of sort; both entries need records.
  virtual LONG IndexCompare(const INDEX* other, const INDEXSORT* sort) const noexcept;

  ULONG ObjSetName(const char* name) noexcept override;
  const char* ObjQueryName() const noexcept override;
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  BOOL ObjSetReadonly(BOOL readonly) noexcept override;
  BOOL ObjQueryReadonly() const noexcept override;
  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  ULONG ObjOpen(void* arg1, void* arg2, void* arg3) noexcept override;
  ULONG ObjClose(void* arg1, void* arg2, void* arg3) noexcept override;
  ULONG ObjCreate(void* arg) noexcept override;
  ULONG ObjDelete(void* arg) noexcept override;
  ULONG ObjSave(void* arg) noexcept override;
  ULONG ObjCopy(void* arg1, void* arg2, void* arg3, void* arg4) noexcept override;
  ULONG ObjMove(void* arg1, void* arg2, void* arg3) noexcept override;
  ULONG ObjRename(void* arg, const char* newName) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  INDEX() noexcept;
  ~INDEX() override;

 private:
  friend ULONG IndexUnpackData(INDEX* index) noexcept;
  friend ULONG IndexSortEntries(INDEX** entries, ULONG count, const INDEXSORT* sort) noexcept;
  // The record, made empty and unpacked if there is none; NULL without
  // memory.
  INDEXENTRY* EnsureEntry() noexcept;
  // The record, unpacked; NULL if there is none or it could not be.
  INDEXENTRY* EnsureUnpacked() noexcept;
  void DeriveCorrespondent(USHORT iPtr, const char* text) noexcept;

  IndexEntryPtr pIndexEntry;    // owned; NULL until a setter needs it
  LONG lDataSize = 0;           // size or count kept for the described object
  MemPtr<char> pszMIMEType;     // owned; NULL if none
  MemPtr<char> pszMIMESubType;  // owned; NULL if none
};

QL_DECLARE_NEWCLASS(INDEX);

#endif  // QLBASE_MAIL_INDEX_H_
