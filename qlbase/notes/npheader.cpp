// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/npheader.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Holds the content headers of a body part: five short texts and one list of header lines, which
// callers reach by number. Text calls find their holder through StringSlot and list calls find the
// list through ListOf, so an unknown number is turned away before any data is touched. Copying
// duplicates texts and list into the other part, while ObjUpdate takes them out of the source. The
// pipe calls put them behind the FOLDER data in one fixed order that writer and reader share.
QL_DEFINE_CLASS(NPHEADER, FOLDER, M_QLANY, 1, 0)
QL_BIND_CLASS(NPHEADER);

// The list is the one member whose allocation can fail here. The part stays usable without it:
// ListOf then refuses list calls, and WriteListToPipe sends an empty list.
NPHEADER::NPHEADER() noexcept : pHeaderList(ObjNew<AVPLIST>()) {
  // Short enough to lie inside their holders: these cannot fail.
  (void)pszType.Set("text");
  (void)pszSubType.Set("plain");
  (void)pszEncoding.Set("7bit");
}

NPHEADER::~NPHEADER() = default;

ULONG NPHEADER::ReplaceText(MemSmallText* slot, const char* text) noexcept {
  if (slot->Set(text) != 0) {
    QL_LOG(5, "NpHeaderSetString: no memory for a copy of '%.50s'", text);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

ULONG NPHEADER::ReadTextFromPipe(PIPE* pipe, MemSmallText* slot) noexcept {
  return PipeFormReadText(pipe, slot);
}

// A missing list still takes its place in the stream. The reader expects a list between subtype
// and content ID, so leaving it out would make it read the following texts as list data.
ULONG NPHEADER::WriteListToPipe(PIPE* pipe, LIST* list, ULONG ulMode) noexcept {
  if (list != nullptr) return list->ObjWriteToPipe(pipe, ulMode);
  return LIST::ListWriteEmptyToPipe(pipe, ulMode);
}

ULONG NPHEADER::NoListForRead() noexcept {
  QL_LOG(5, "ObjReadFromPipe (NpHeader): no memory for a list");
  return ERROR_NOT_ENOUGH_MEMORY;
}

void NPHEADER::LogInvalidList(const char* operation) noexcept {
  QL_LOG(5, "%s: Invalid ulListID rc=%lX", operation,
         static_cast<unsigned long>(ERROR_NPHEADER_LIST_ID));
}

// NULL stands for an unknown number as well as for a part that holds no list. Both are logged
// under the calling operation's name, and the callers turn NULL into ERROR_NPHEADER_LIST_ID, NULL
// or a count of 0.
LIST* NPHEADER::ListOf(ULONG ulListID, const char* operation) noexcept {
  if (ulListID == NPHEADER_LIST_HEADERS && pHeaderList) return pHeaderList.get();
  LogInvalidList(operation);
  return nullptr;
}

// Returns the part's own holder, or NULL without logging, which is left to the callers. The loops
// in ObjMemoryCopy and ObjUpdate use the result unchecked, so each number from
// NPHEADER_STRING_TYPE to NPHEADER_STRING_ENCODING needs a case here.
MemSmallText* NPHEADER::StringSlot(ULONG ulStringID) noexcept {
  switch (ulStringID) {
    case NPHEADER_STRING_TYPE:
      return &pszType;
    case NPHEADER_STRING_SUBTYPE:
      return &pszSubType;
    case NPHEADER_STRING_CONTENTID:
      return &pszContentID;
    case NPHEADER_STRING_COMMENT:
      return &pszComment;
    case NPHEADER_STRING_ENCODING:
      return &pszEncoding;
    default:
      return nullptr;
  }
}

ULONG NPHEADER::NpHeaderListAppendItem(ULONG ulListID, LISTITEM* item) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListAppendItem");
  return list != nullptr ? list->ListAppendItem(item) : ERROR_NPHEADER_LIST_ID;
}

ULONG NPHEADER::NpHeaderListRemoveItem(ULONG ulListID, LISTITEM* item) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListRemoveItem");
  return list != nullptr ? list->ListRemoveItem(item) : ERROR_NPHEADER_LIST_ID;
}

ULONG NPHEADER::NpHeaderListDeleteItem(ULONG ulListID, LISTITEM* item) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListDeleteItem");
  return list != nullptr ? list->ListDeleteItem(item) : ERROR_NPHEADER_LIST_ID;
}

LISTITEM* NPHEADER::NpHeaderListQueryFirstItem(ULONG ulListID) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListQueryFirstItem");
  return list != nullptr ? list->ListQueryFirstItem() : nullptr;
}

LISTITEM* NPHEADER::NpHeaderListQueryLastItem(ULONG ulListID) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListQueryLastItem");
  return list != nullptr ? list->ListQueryLastItem() : nullptr;
}

LISTITEM* NPHEADER::NpHeaderListQueryNextItem(ULONG ulListID, LISTITEM* item) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListQueryNextItem");
  return list != nullptr ? list->ListQueryNextItem(item) : nullptr;
}

// A refused list number also gives 0, so the count alone does not tell it from an empty list.
ULONG NPHEADER::NpHeaderListQueryItemCount(ULONG ulListID) noexcept {
  LIST* list = ListOf(ulListID, "NpHeaderListQueryItemCount");
  return list != nullptr ? list->ListQueryItemCount() : 0;
}

// The list stays the part's property. ObjUpdate on this part replaces it, so the pointer must not
// be kept across that call.
LIST* NPHEADER::NpHeaderListQueryList(ULONG ulListID) noexcept {
  return ListOf(ulListID, "NpHeaderListQueryList");
}

ULONG NPHEADER::NpHeaderSetString(ULONG ulStringID, const char* string) noexcept {
  MemSmallText* slot = StringSlot(ulStringID);
  if (slot == nullptr) {
    QL_LOG(5, "NpHeaderSetString: Invalid ulStringID rc=%lX",
           static_cast<unsigned long>(ERROR_NPHEADER_STRING_ID));
    return ERROR_NPHEADER_STRING_ID;
  }
  return ReplaceText(slot, string);
}

const char* NPHEADER::NpHeaderQueryString(ULONG ulStringID) noexcept {
  MemSmallText* slot = StringSlot(ulStringID);
  if (slot == nullptr) {
    QL_LOG(5, "NpHeaderQueryString: Invalid ulStringID rc=%lX",
           static_cast<unsigned long>(ERROR_NPHEADER_STRING_ID));
    return nullptr;
  }
  // Points into the part's own holder, so it holds good only until that string is changed or the
  // part goes away.
  return slot->get();
}

QLANY* NPHEADER::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = FOLDER::ObjMemoryCopy(deep, target);
  // A target that is a FOLDER but no NPHEADER has no header fields to fill and keeps just what
  // FOLDER copied.
  if (result == nullptr || result == this || !result->somIsA(NPHEADER::ClassObject())) {
    return result;
  }
  auto* copy = static_cast<NPHEADER*>(result);
  for (ULONG id = NPHEADER_STRING_TYPE; id <= NPHEADER_STRING_ENCODING; ++id) {
    (void)ReplaceText(copy->StringSlot(id), StringSlot(id)->get());
  }
  // The header lines are the part's own data: always copied whole.
  if (pHeaderList && copy->pHeaderList)
    (void)pHeaderList->ObjMemoryCopy(TRUE, copy->pHeaderList.get());
  return copy;
}

ULONG NPHEADER::ObjUpdate(QLOBJ* source) noexcept {
  const ULONG rc = FOLDER::ObjUpdate(source);
  // The test for the part itself keeps the moves below from emptying its own fields. FOLDER's code
  // is handed back at the end but does not stop the takeover.
  if (source == nullptr || source == this || !source->somIsA(NPHEADER::ClassObject())) return rc;
  auto* from = static_cast<NPHEADER*>(source);
  for (ULONG id = NPHEADER_STRING_TYPE; id <= NPHEADER_STRING_ENCODING; ++id) {
    *StringSlot(id) = std::move(*from->StringSlot(id));
  }
  pHeaderList = std::move(from->pHeaderList);
  return rc;
}

ULONG NPHEADER::ObjUpdateIndex(INDEX* entry) noexcept { return FOLDER::ObjUpdateIndex(entry); }

USHORT NPHEADER::ObjQueryObjType() const noexcept { return OBJTYPE_NPHEADER; }

ULONG NPHEADER::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = FOLDER::ObjWriteToPipe(pipe, ulMode);
  // In a mode other than 0 the header fields stay out of the stream; the reader makes the same
  // test on the mode it received.
  if (rc != 0 || ulMode != 0) return rc;
  if ((rc = PipeFormWriteLString(pipe, pszType.get())) != 0) return rc;
  if ((rc = PipeFormWriteLString(pipe, pszSubType.get())) != 0) return rc;
  if ((rc = WriteListToPipe(pipe, pHeaderList.get(), ulMode)) != 0) return rc;
  if ((rc = PipeFormWriteLString(pipe, pszContentID.get())) != 0) return rc;
  if ((rc = PipeFormWriteLString(pipe, pszComment.get())) != 0) return rc;
  return PipeFormWriteLString(pipe, pszEncoding.get());
}

// Must read in the order ObjWriteToPipe writes: type, subtype, list, content ID, comment,
// encoding. Fields are replaced as they arrive, so if the list fails, the new type and subtype
// stand beside the old content ID, comment and encoding.
ULONG NPHEADER::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = FOLDER::ObjReadFromPipe(pipe, pulMode);
  // Without a pulMode the mode counts as 0 and the header fields are read.
  if (rc != 0 || (pulMode != nullptr && *pulMode != 0)) return rc;
  if ((rc = ReadTextFromPipe(pipe, &pszType)) != 0) return rc;
  if ((rc = ReadTextFromPipe(pipe, &pszSubType)) != 0) return rc;
  if ((rc = ReadListFromPipe(pipe, &pHeaderList)) != 0) return rc;
  if ((rc = ReadTextFromPipe(pipe, &pszContentID)) != 0) return rc;
  if ((rc = ReadTextFromPipe(pipe, &pszComment)) != 0) return rc;
  return ReadTextFromPipe(pipe, &pszEncoding);
}
