// QLBASE - base library of the Quillon mail system.
//
// NOTE is a mail message: the root part header of the message tree, with
// the note flags, seven address lists, an address format, two date-times
// and six further strings. Its children are the message's parts. A stored
// note hangs below its index entry (INDEX), which it keeps current: setting
// the flags or a date-time, appending the first address to list 1 or 2, and
// ObjUpdateIndex write through to the entry.
//
// Lists 1 to 7 are the address lists (2, 3 and 4 receive the addresses that
// follow "To:", "Cc:" and "Bcc:"); strings 6 to 11 are the note's strings.
// Every other id is the part header's. The lists own their items, whatever
// kind of list item they are, and carry them on a pipe as typed records.
//
// The class keeps one table of its own, the sensitivity list: words of the
// profile mapped to sensitivity values.
//
// No locks: one thread at a time. The sensitivity list is rebuilt only by
// NoteParseSensitivityTag and otherwise only read.
#ifndef QLBASE_NOTES_NOTE_H_
#define QLBASE_NOTES_NOTE_H_

#include "qlbase/notes/npheader.h"

class INDEX;

inline constexpr ULONG NOTE_ADDRESS_LISTS = 7;  // lists 1 to 7
inline constexpr ULONG NOTE_STRING_FIRST = 6;   // strings 6 to 11
inline constexpr ULONG NOTE_STRING_LAST = 11;
inline constexpr ULONG NOTE_STRINGS = NOTE_STRING_LAST - NOTE_STRING_FIRST + 1;

// Selectors of the date-times (iDateTime).
inline constexpr UCHAR NOTE_DATETIME_FIRST = 0x03;
inline constexpr UCHAR NOTE_DATETIME_SECOND = 0x0C;

// Note flags this library reads.
inline constexpr ULONG NOTE_FLAG_NOTE = 0x00000001;
inline constexpr ULONG NOTE_FLAG_KIND = 0x00000030;
inline constexpr ULONG NOTE_FLAG_EXTENDED = 0x02000000;
// The bits the index entry keeps authoritatively.
inline constexpr ULONG NOTE_FLAGS_INDEX = 0x0300003F;

// Sensitivity values of the words of the sensitivity tag.
inline constexpr ULONG NOTE_SENSITIVITY_NONE = 0;
inline constexpr ULONG NOTE_SENSITIVITY_PERSONAL = 0x100;
inline constexpr ULONG NOTE_SENSITIVITY_PRIVATE = 0x200;
inline constexpr ULONG NOTE_SENSITIVITY_CONFIDENTIAL = 0x400;

class QLBASE_EXPORT M_NOTE : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;
  ~M_NOTE() override;

  // Replaces the sensitivity list by the words of the tag's attributes
  // "none", "personal", "private" and "confidential" (comma-separated;
  // leading blanks skipped). NULL leaves the class without a list. 0; 1
  // (severity 5) when the new list cannot be created.
  virtual ULONG NoteParseSensitivityTag(const char* tag) noexcept;
  // Owned by the class; NULL if there is none.
  virtual AVPLIST* NoteQuerySensitivityList() const noexcept;

 private:
  ObjPtr<AVPLIST> pSensitivityList;  // AVPULONG items; NULL at first
};

class QLBASE_EXPORT NOTE : public NPHEADER {
  QL_CLASS(NOTE, M_NOTE)

  // Stores the flags and passes them to the index entry. Always 0.
  virtual ULONG NoteSetNoteFlags(ULONG flags) noexcept;
  virtual ULONG NoteQueryNoteFlags() const noexcept;
  // Bits 0x03 set the first date-time, bits 0x0C the second (both may
  // apply; neither does nothing), each also in the index entry. 0; 1 for a
  // NULL record (severity 5).
  virtual ULONG NoteSetDateTime(UCHAR iDateTime, const DATETIME* pDateTime) noexcept;
  // Bits 0x03 win over 0x0C. 0; 1 when neither is set, 2 for a NULL record
  // (severity 5 each).
  virtual ULONG NoteQueryDateTime(UCHAR iDateTime, DATETIME* pDateTime) const noexcept;
  // Always 0.
  virtual ULONG NoteSetAddressFormat(USHORT format) noexcept;
  virtual USHORT NoteQueryAddressFormat() const noexcept;
  // The folder that holds the note's index entry: the parent's parent, or
  // NULL.
  virtual QLOBJ* NoteQueryFolder() const noexcept;

  // Lists 1 to 7 and strings 6 to 11 are the note's; other ids go to the
  // part header. Appending the first item of list 1 or 2 refreshes index
  // pointer 0 or 1.
  ULONG NpHeaderListAppendItem(ULONG ulListID, LISTITEM* item) noexcept override;
  ULONG NpHeaderListRemoveItem(ULONG ulListID, LISTITEM* item) noexcept override;
  ULONG NpHeaderListDeleteItem(ULONG ulListID, LISTITEM* item) noexcept override;
  LISTITEM* NpHeaderListQueryFirstItem(ULONG ulListID) noexcept override;
  LISTITEM* NpHeaderListQueryLastItem(ULONG ulListID) noexcept override;
  LISTITEM* NpHeaderListQueryNextItem(ULONG ulListID, LISTITEM* item) noexcept override;
  ULONG NpHeaderListQueryItemCount(ULONG ulListID) noexcept override;
  LIST* NpHeaderListQueryList(ULONG ulListID) noexcept override;
  ULONG NpHeaderSetString(ULONG ulStringID, const char* string) noexcept override;
  const char* NpHeaderQueryString(ULONG ulStringID) noexcept override;

  // A note is described by the index entry it hangs below: it makes none.
  INDEX* ObjCreateIndex() noexcept override;
  ULONG ObjInsertChild(ULONG count, QLOBJ* const* children) noexcept override;
  ULONG ObjInsertChildAt(USHORT position, LISTITEM* reference, ULONG count,
                         QLOBJ* const* children) noexcept override;
  ULONG ObjAppendChild(ULONG count, QLOBJ* const* children) noexcept override;
  ULONG ObjDeleteChild(ULONG count, QLOBJ* const* children) noexcept override;
  ULONG ObjDeleteAllChildren() noexcept override;
  ULONG ObjRemoveChild(ULONG count, QLOBJ* const* children) noexcept override;
  // The copy's date-times are set through NoteSetDateTime, so that its index
  // entry, if it has one, follows.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  // Takes over the source's flags (the index entry's bits of
  // NOTE_FLAGS_INDEX win when the note has one), lists, date-times and
  // strings; the address format stays the note's own.
  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  // Writes type, child count, date-times, flags and the four texts into the
  // entry; a NULL entry is logged (severity 4).
  ULONG ObjUpdateIndex(INDEX* entry) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  NOTE() noexcept;
  ~NOTE() override;

 private:
  ObjPtr<LIST>* AddressListSlot(ULONG ulListID) noexcept;
  MemSmallText* StringSlot(ULONG ulStringID) noexcept;
  INDEX* IndexEntry() const noexcept;

  ULONG flNoteFlags = 0;  // the client's flags
  // Lists 1 to 7; each owns its items.
  ObjPtr<LIST> pAddrList1, pAddrList2, pAddrList3, pAddrList4, pAddrList5, pAddrList6, pAddrList7;
  USHORT usAddressFormat = 1;
  DATETIME dtFirst{};   // now, at construction
  DATETIME dtSecond{};  // now, at construction
  // Strings 6 to 11; NULL if unset.
  MemSmallText pszString6, pszString7, pszString8, pszString9, pszString10, pszString11;
};

QL_DECLARE_NEWCLASS(NOTE);

#endif  // QLBASE_NOTES_NOTE_H_
