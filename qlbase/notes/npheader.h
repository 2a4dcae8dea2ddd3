// QLBASE - base library of the Quillon mail system.
//
// NPHEADER is a note part header: the content headers of one node of a
// message (type, subtype, content id, comment, transfer encoding) and a list
// of further header lines as attribute-value pairs. It is a container, so a
// part header can hold child parts; that is how a multipart body nests. The
// note (NOTE) and the leaf parts that carry bytes (NPDATA) derive from it.
//
// Lists and strings are reached by small selectors: list 0 is the header
// list, strings 0 to 4 are the five texts. Subclasses add their own ids and
// hand every other one back to this class, which logs and refuses it.
// Strings are private copies; a query returns the object's own text, valid
// until the next change.
//
// No locks: one thread at a time.
#ifndef QLBASE_NOTES_NPHEADER_H_
#define QLBASE_NOTES_NPHEADER_H_

#include "qlbase/core/memsmalltext.h"
#include "qlbase/mail/folder.h"
#include "qlbase/object/avplist.h"

// Codes of the selectors.
inline constexpr ULONG ERROR_NPHEADER_LIST_ID = 0xE0000600;    // no such list here
inline constexpr ULONG ERROR_NPHEADER_STRING_ID = 0xE0000601;  // no such string here

// List and string ids of the header.
inline constexpr ULONG NPHEADER_LIST_HEADERS = 0;
inline constexpr ULONG NPHEADER_STRING_TYPE = 0;
inline constexpr ULONG NPHEADER_STRING_SUBTYPE = 1;
inline constexpr ULONG NPHEADER_STRING_CONTENTID = 2;
inline constexpr ULONG NPHEADER_STRING_COMMENT = 3;
inline constexpr ULONG NPHEADER_STRING_ENCODING = 4;

class QLBASE_EXPORT NPHEADER : public FOLDER {
  QL_CLASS(NPHEADER, M_QLANY)

  // The list operations act on the selected list with the list's own codes;
  // an id this class does not know gives ERROR_NPHEADER_LIST_ID (and NULL
  // or 0 for the queries), with a severity-5 line.
  virtual ULONG NpHeaderListAppendItem(ULONG ulListID, LISTITEM* item) noexcept;
  // Unlinks the item; the caller owns it again.
  virtual ULONG NpHeaderListRemoveItem(ULONG ulListID, LISTITEM* item) noexcept;
  // Unlinks and destroys the item.
  virtual ULONG NpHeaderListDeleteItem(ULONG ulListID, LISTITEM* item) noexcept;
  virtual LISTITEM* NpHeaderListQueryFirstItem(ULONG ulListID) noexcept;
  virtual LISTITEM* NpHeaderListQueryLastItem(ULONG ulListID) noexcept;
  virtual LISTITEM* NpHeaderListQueryNextItem(ULONG ulListID, LISTITEM* item) noexcept;
  virtual ULONG NpHeaderListQueryItemCount(ULONG ulListID) noexcept;
  // The list itself, still owned by the header.
  virtual LIST* NpHeaderListQueryList(ULONG ulListID) noexcept;
  // Keeps a copy (NULL clears); the caller keeps its text. 0, or
  // ERROR_NPHEADER_STRING_ID; ERROR_NOT_ENOUGH_MEMORY with the old value
  // kept.
  virtual ULONG NpHeaderSetString(ULONG ulStringID, const char* string) noexcept;
  // The stored text, not a copy; NULL when unset or for an unknown id.
  virtual const char* NpHeaderQueryString(ULONG ulStringID) noexcept;

  // A copy gets duplicates of the strings and always a deep copy of the
  // header list, whatever deep says.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  // Takes over the source's strings and header list; the source is left
  // with none and is only fit to be destroyed.
  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  ULONG ObjUpdateIndex(INDEX* entry) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // The header's fields follow the inherited part only for write mode 0.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  NPHEADER() noexcept;
  ~NPHEADER() override;

  // The message each selector failure logs, for the subclasses that pass
  // ids on.
  static void LogInvalidList(const char* operation) noexcept;
  // A list's pipe form; a list that could not be built travels empty.
  [[nodiscard]] static ULONG WriteListToPipe(PIPE* pipe, LIST* list, ULONG ulMode) noexcept;
  // Appends the items read to *list, building the list first if it is
  // missing.
  template <class L>
  [[nodiscard]] static ULONG ReadListFromPipe(PIPE* pipe, ObjPtr<L>* list) noexcept {
    if (!*list && !(*list = ObjPtr<L>(ObjNew<L>()))) return NoListForRead();
    ULONG mode = 0;
    return (*list)->ObjReadFromPipe(pipe, &mode);
  }
  // Reads a length-prefixed text into *slot, replacing what it held.
  [[nodiscard]] static ULONG ReadTextFromPipe(PIPE* pipe, MemSmallText* slot) noexcept;
  // Replaces *slot by a copy of text; the old value stays, with a severity-5
  // line, when the copy cannot be made.
  static ULONG ReplaceText(MemSmallText* slot, const char* text) noexcept;

 private:
  static ULONG NoListForRead() noexcept;
  MemSmallText* StringSlot(ULONG ulStringID) noexcept;
  LIST* ListOf(ULONG ulListID, const char* operation) noexcept;

  MemSmallText pszType;         // content type; "text" at first
  MemSmallText pszSubType;      // content subtype; "plain" at first
  ObjPtr<AVPLIST> pHeaderList;  // further header lines; always there once built
  MemSmallText pszContentID;    // NULL if none
  MemSmallText pszComment;      // NULL if none
  MemSmallText pszEncoding;     // transfer encoding; "7bit" at first
};

QL_DECLARE_NEWCLASS(NPHEADER);

#endif  // QLBASE_NOTES_NPHEADER_H_
