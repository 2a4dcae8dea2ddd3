// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/note.h"

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/notes/addrlist.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/strgml.h"

// Keeps a message's flags, address lists, date-times and strings, and mirrors part of them in the
// index entry the note hangs below. List and string calls arrive with an id; a slot look-up turns
// it into a member, and an id without a slot goes on to the part header. Setters store in the note
// first, then pass the value to the parent if that is an index entry. Copy, update and pipe
// methods let the part header do its share first, then walk the same slots by id. The class object
// separately holds a table of sensitivity words built from a tag.
QL_DEFINE_CLASS(NOTE, NPHEADER, M_NOTE, 1, 0)
QL_BIND_CLASS(NOTE);

namespace {

// Index pointers the note fills.
constexpr USHORT kPtrList1 = 0;
// For lists 1 and 2 the pointer number is the list id less one; the two strings that are mirrored
// follow as pointers 2 and 3.
constexpr USHORT kPtrList2 = 1;
constexpr USHORT kPtrString6 = 2;
constexpr USHORT kPtrString9 = 3;
// Date-time selectors of the index entry.
constexpr UCHAR kIndexFirst = 1;
// 1 lies within the bits of NOTE_DATETIME_FIRST (0x03) and 4 within NOTE_DATETIME_SECOND (0x0C),
// so ObjMemoryCopy can hand the same two constants to NoteSetDateTime. A change here must keep
// each value inside its own mask.
constexpr UCHAR kIndexSecond = 4;

// The display form of an address list item as a new Mem text, or NULL for
// anything that is no address.
char* DisplayFormOf(LISTITEM* address) noexcept {
  // A list may hold list items of other kinds, so the class is tested before the cast below.
  if (address == nullptr || !address->somIsA(QLADDR::ClassObject())) return nullptr;
  return static_cast<QLADDR*>(address)->AddressGetUserReadableString();
}

// Passes the display form of a list's first item to index pointer iPtr.
void SetIndexPtrFromList(INDEX* entry, USHORT iPtr, LIST* list) noexcept {
  // A missing list, an empty list and a first item that is no address all end as a NULL text,
  // which is still passed on so that the pointer does not keep an earlier name. The text is freed
  // on return.
  MemPtr<char> text(list != nullptr ? DisplayFormOf(list->ListQueryFirstItem()) : nullptr);
  (void)entry->IndexSetPtr(iPtr, text.get());
}

// The index type a note's flags describe.
ULONG IndexTypeOf(ULONG flags) noexcept {
  // NOTE_FLAG_NOTE decides first, and the kind bits count only without it: 0x02000001 gives 16,
  // 0x00000001 gives 4, 0x00000010 gives 2 and 0 gives 1. Either of the two kind bits is enough
  // for 2.
  if ((flags & NOTE_FLAG_NOTE) != 0) return (flags & NOTE_FLAG_EXTENDED) != 0 ? 16 : 4;
  return (flags & NOTE_FLAG_KIND) != 0 ? 2 : 1;
}

struct Sensitivity {
  const char* attribute;
  ULONG value;
};
// The order of the rows is the order in which words enter the list, whatever the order of the
// attributes in the tag.
constexpr Sensitivity kSensitivities[] = {
    {"none", NOTE_SENSITIVITY_NONE},
    {"personal", NOTE_SENSITIVITY_PERSONAL},
    {"private", NOTE_SENSITIVITY_PRIVATE},
    {"confidential", NOTE_SENSITIVITY_CONFIDENTIAL},
};

}  // namespace

// ---------------------------------------------------------------------------
// M_NOTE

M_NOTE::~M_NOTE() = default;

ULONG M_NOTE::NoteParseSensitivityTag(const char* tag) noexcept {
  // The old list goes before anything else is tried, so a NULL tag and a failed creation both
  // leave the class without a list. Pointers got earlier from NoteQuerySensitivityList end here.
  pSensitivityList.reset();
  if (tag == nullptr) return 0;
  pSensitivityList.reset(ObjNew<AVPLIST>());
  if (!pSensitivityList) {
    QL_LOG(5, "NoteParseSensitivityTag: Could not create the pSensitivityList");
    return 1;
  }
  for (const Sensitivity& s : kSensitivities) {
    ULONG length = 0;
    MemPtr<char> value(GmlStrParseValue(s.attribute, tag, &length, nullptr));
    // An attribute without a value adds no words; the other attributes are still looked up.
    if (!value) continue;
    // Words are separated by commas; blanks before a word are dropped, blanks
    // after it stay part of it.
    char* p = value.get();
    // Cuts the value in place, which is why it works on a text of its own. "a, b ,c" gives the
    // words "a", "b " and "c"; "a,,b" gives an empty word in the middle, while a comma at the very
    // end adds none.
    while (*p != '\0') {
      while (*p == ' ') ++p;
      char* word = p;
      while (*p != '\0' && *p != ',') ++p;
      // Must be noted before the comma is overwritten by the terminator: afterwards a comma and
      // the end of the text look alike, and the step at the end of the loop could run past the
      // text.
      const bool more = *p == ',';
      *p = '\0';
      AVPULONG* item = AVPULONG::ClassObject()->AvpUlongCreate(word, s.value);
      // The list owns an item only once the append succeeds, so a refused one is freed here. A
      // word that cannot be made or appended is left out and the result is still 0.
      if (item != nullptr && pSensitivityList->ListAppendItem(item) != 0) item->somFree();
      if (more) ++p;
    }
  }
  return 0;
}

// The pointer is good only until the next NoteParseSensitivityTag, which destroys the list.
AVPLIST* M_NOTE::NoteQuerySensitivityList() const noexcept { return pSensitivityList.get(); }

// ---------------------------------------------------------------------------
// NOTE

NOTE::NOTE() noexcept
    : pAddrList1(ObjNew<ADDRLIST>()),
      pAddrList2(ObjNew<ADDRLIST>()),
      pAddrList3(ObjNew<ADDRLIST>()),
      pAddrList4(ObjNew<ADDRLIST>()),
      pAddrList5(ObjNew<ADDRLIST>()),
      pAddrList6(ObjNew<ADDRLIST>()),
      pAddrList7(ObjNew<ADDRLIST>()) {
  (void)DateTimeQueryCurrentDateTime(&dtFirst);
  // Copied rather than asked for again, so that a new note's two date-times are equal.
  dtSecond = dtFirst;
}

NOTE::~NOTE() = default;

// Returns the slot, not the list, so that callers can tell an id that is not the note's (NULL)
// from a list that is missing (an empty slot), and can replace the list. The loops over 1 to
// NOTE_ADDRESS_LISTS use the result untested, so each id in that range needs a case here.
ObjPtr<LIST>* NOTE::AddressListSlot(ULONG ulListID) noexcept {
  switch (ulListID) {
    case 1:
      return &pAddrList1;
    case 2:
      return &pAddrList2;
    case 3:
      return &pAddrList3;
    case 4:
      return &pAddrList4;
    case 5:
      return &pAddrList5;
    case 6:
      return &pAddrList6;
    case 7:
      return &pAddrList7;
    default:
      return nullptr;
  }
}

// As with the lists, NULL means the id belongs to the part header, and the loops from
// NOTE_STRING_FIRST to NOTE_STRING_LAST rely on a case for each id.
MemSmallText* NOTE::StringSlot(ULONG ulStringID) noexcept {
  switch (ulStringID) {
    case 6:
      return &pszString6;
    case 7:
      return &pszString7;
    case 8:
      return &pszString8;
    case 9:
      return &pszString9;
    case 10:
      return &pszString10;
    case 11:
      return &pszString11;
    default:
      return nullptr;
  }
}

// The parent is looked up on each call and not remembered, so a note that is moved writes to the
// entry it hangs below now.
INDEX* NOTE::IndexEntry() const noexcept {
  QLOBJ* parent = ObjQueryParent();
  // Only an index entry has the index operations; a note hung elsewhere
  // keeps nothing current.
  return ObjIsA(parent, INDEX::ClassObject()) ? static_cast<INDEX*>(parent) : nullptr;
}

ULONG NOTE::NoteSetNoteFlags(ULONG flags) noexcept {
  flNoteFlags = flags;
  // The entry's own result is dropped: the note's flags stand even if the entry did not take them.
  if (INDEX* entry = IndexEntry()) (void)entry->IndexSetNoteFlags(flags);
  return 0;
}

ULONG NOTE::NoteQueryNoteFlags() const noexcept { return flNoteFlags; }

ULONG NOTE::NoteSetDateTime(UCHAR iDateTime, const DATETIME* pDateTime) noexcept {
  if (pDateTime == nullptr) {
    QL_LOG(5, "NoteSetDateTime: invalid pDateTime");
    return 1;
  }
  INDEX* entry = IndexEntry();
  // Two separate tests, not a choice: 0x05 has a bit in each mask and sets both date-times, while
  // 0x10 sets none and still returns 0.
  if ((iDateTime & NOTE_DATETIME_FIRST) != 0) {
    dtFirst = *pDateTime;
    if (entry != nullptr) (void)entry->IndexSetDateTime(kIndexFirst, &dtFirst);
  }
  if ((iDateTime & NOTE_DATETIME_SECOND) != 0) {
    dtSecond = *pDateTime;
    if (entry != nullptr) (void)entry->IndexSetDateTime(kIndexSecond, &dtSecond);
  }
  return 0;
}

ULONG NOTE::NoteQueryDateTime(UCHAR iDateTime, DATETIME* pDateTime) const noexcept {
  if (pDateTime == nullptr) {
    QL_LOG(5, "NoteQueryDateTime: invalid pDateTime");
    return 2;
  }
  if ((iDateTime & NOTE_DATETIME_FIRST) != 0) {
    *pDateTime = dtFirst;
  } else if ((iDateTime & NOTE_DATETIME_SECOND) != 0) {
    *pDateTime = dtSecond;
  } else {
    QL_LOG(5, "NoteQueryDateTime: invalid iDateTime");
    return 1;
  }
  return 0;
}

ULONG NOTE::NoteSetAddressFormat(USHORT format) noexcept {
  usAddressFormat = format;
  return 0;
}

USHORT NOTE::NoteQueryAddressFormat() const noexcept { return usAddressFormat; }

// Does not test the parent's class as IndexEntry does: for a note that hangs below something else
// the result is simply that object's parent.
QLOBJ* NOTE::NoteQueryFolder() const noexcept {
  QLOBJ* parent = ObjQueryParent();
  return parent != nullptr ? parent->ObjQueryParent() : nullptr;
}

// Each list operation works on an address list when the id is one; else the
// part header answers. A list that could not be built refuses, as one that
// is not there.
#define NOTE_ON_LIST(op, fail, call)                      \
  do {                                                    \
    if (ObjPtr<LIST>* slot = AddressListSlot(ulListID)) { \
      if (!*slot) {                                       \
        LogInvalidList(op);                               \
        return fail;                                      \
      }                                                   \
      return (*slot)->call;                               \
    }                                                     \
  } while (0)

ULONG NOTE::NpHeaderListAppendItem(ULONG ulListID, LISTITEM* item) noexcept {
  ObjPtr<LIST>* slot = AddressListSlot(ulListID);
  // Ids outside 1 to 7 leave here, so the index handling below sees only the note's own lists.
  if (slot == nullptr) return NPHEADER::NpHeaderListAppendItem(ulListID, item);
  if (!*slot) {
    LogInvalidList("NpHeaderListAppendItem");
    return ERROR_NPHEADER_LIST_ID;
  }
  const ULONG rc = (*slot)->ListAppendItem(item);
  // The first address of list 1 or 2 names the note's correspondent in its
  // index entry. The parent is asked for last: the later addresses of a
  // header need no look-up in the live-object table.
  if (rc == 0 && ulListID <= 2 && (*slot)->ListQueryFirstItem() == item) {
    if (INDEX* entry = IndexEntry()) {
      MemPtr<char> text(DisplayFormOf(item));
      (void)entry->IndexSetPtr(ulListID == 1 ? kPtrList1 : kPtrList2, text.get());
    }
  }
  return rc;
}

ULONG NOTE::NpHeaderListRemoveItem(ULONG ulListID, LISTITEM* item) noexcept {
  // The macro returns from the method when the id is one of the note's, so the line after it runs
  // only for the part header's ids. Removing or deleting the first address does not touch the
  // index pointer; ObjUpdateIndex sets it anew.
  NOTE_ON_LIST("NpHeaderListRemoveItem", ERROR_NPHEADER_LIST_ID, ListRemoveItem(item));
  return NPHEADER::NpHeaderListRemoveItem(ulListID, item);
}

ULONG NOTE::NpHeaderListDeleteItem(ULONG ulListID, LISTITEM* item) noexcept {
  NOTE_ON_LIST("NpHeaderListDeleteItem", ERROR_NPHEADER_LIST_ID, ListDeleteItem(item));
  return NPHEADER::NpHeaderListDeleteItem(ulListID, item);
}

LISTITEM* NOTE::NpHeaderListQueryFirstItem(ULONG ulListID) noexcept {
  NOTE_ON_LIST("NpHeaderListQueryFirstItem", nullptr, ListQueryFirstItem());
  return NPHEADER::NpHeaderListQueryFirstItem(ulListID);
}

LISTITEM* NOTE::NpHeaderListQueryLastItem(ULONG ulListID) noexcept {
  NOTE_ON_LIST("NpHeaderListQueryLastItem", nullptr, ListQueryLastItem());
  return NPHEADER::NpHeaderListQueryLastItem(ulListID);
}

LISTITEM* NOTE::NpHeaderListQueryNextItem(ULONG ulListID, LISTITEM* item) noexcept {
  NOTE_ON_LIST("NpHeaderListQueryNextItem", nullptr, ListQueryNextItem(item));
  return NPHEADER::NpHeaderListQueryNextItem(ulListID, item);
}

ULONG NOTE::NpHeaderListQueryItemCount(ULONG ulListID) noexcept {
  NOTE_ON_LIST("NpHeaderListQueryItemCount", 0, ListQueryItemCount());
  return NPHEADER::NpHeaderListQueryItemCount(ulListID);
}

LIST* NOTE::NpHeaderListQueryList(ULONG ulListID) noexcept {
  if (ObjPtr<LIST>* slot = AddressListSlot(ulListID)) {
    if (!*slot) LogInvalidList("NpHeaderListQueryList");
    // For a list that could not be built this is NULL, after the log entry; the id is not passed
    // on to the part header.
    return slot->get();
  }
  return NPHEADER::NpHeaderListQueryList(ulListID);
}

#undef NOTE_ON_LIST

ULONG NOTE::NpHeaderSetString(ULONG ulStringID, const char* string) noexcept {
  MemSmallText* slot = StringSlot(ulStringID);
  return slot != nullptr ? ReplaceText(slot, string)
                         : NPHEADER::NpHeaderSetString(ulStringID, string);
}

const char* NOTE::NpHeaderQueryString(ULONG ulStringID) noexcept {
  MemSmallText* slot = StringSlot(ulStringID);
  return slot != nullptr ? slot->get() : NPHEADER::NpHeaderQueryString(ulStringID);
}

INDEX* NOTE::ObjCreateIndex() noexcept { return nullptr; }

// Like the other child operations below, this adds nothing of the note's own. In this class the
// entry's item count is written by ObjUpdateIndex.
ULONG NOTE::ObjInsertChild(ULONG count, QLOBJ* const* children) noexcept {
  return NPHEADER::ObjInsertChild(count, children);
}

ULONG NOTE::ObjInsertChildAt(USHORT position, LISTITEM* reference, ULONG count,
                             QLOBJ* const* children) noexcept {
  return NPHEADER::ObjInsertChildAt(position, reference, count, children);
}

ULONG NOTE::ObjAppendChild(ULONG count, QLOBJ* const* children) noexcept {
  return NPHEADER::ObjAppendChild(count, children);
}

ULONG NOTE::ObjDeleteChild(ULONG count, QLOBJ* const* children) noexcept {
  return NPHEADER::ObjDeleteChild(count, children);
}

ULONG NOTE::ObjDeleteAllChildren() noexcept { return NPHEADER::ObjDeleteAllChildren(); }

ULONG NOTE::ObjRemoveChild(ULONG count, QLOBJ* const* children) noexcept {
  return NPHEADER::ObjRemoveChild(count, children);
}

QLANY* NOTE::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = NPHEADER::ObjMemoryCopy(deep, target);
  // The part header may give no object, this note itself or an object of another class; none of
  // these can take the note's fields, so the result goes back as it is.
  if (result == nullptr || result == this || !result->somIsA(NOTE::ClassObject())) return result;
  auto* copy = static_cast<NOTE*>(result);
  copy->flNoteFlags = flNoteFlags;
  for (ULONG id = 1; id <= NOTE_ADDRESS_LISTS; ++id) {
    LIST* from = AddressListSlot(id)->get();
    LIST* to = copy->AddressListSlot(id)->get();
    // The lists are copied with TRUE whatever deep says, since each list owns its items and two
    // notes cannot share them. A list missing on either side is passed over.
    if (from != nullptr && to != nullptr) (void)from->ObjMemoryCopy(TRUE, to);
  }
  copy->usAddressFormat = usAddressFormat;
  (void)copy->NoteSetDateTime(kIndexFirst, &dtFirst);
  (void)copy->NoteSetDateTime(kIndexSecond, &dtSecond);
  for (ULONG id = NOTE_STRING_FIRST; id <= NOTE_STRING_LAST; ++id) {
    (void)ReplaceText(copy->StringSlot(id), StringSlot(id)->get());
  }
  return copy;
}

ULONG NOTE::ObjUpdate(QLOBJ* source) noexcept {
  const ULONG rc = NPHEADER::ObjUpdate(source);
  // Updating a note from itself must stop here, because the moves below would work on their own
  // source.
  if (source == nullptr || source == this || !source->somIsA(NOTE::ClassObject())) return rc;
  auto* from = static_cast<NOTE*>(source);
  flNoteFlags = from->flNoteFlags;
  if (INDEX* entry = IndexEntry()) {
    // Takes the entry's bits inside NOTE_FLAGS_INDEX and the source's outside it: source flags
    // 0x00000041 and entry flags 0x02000001 give 0x40 | 0x02000001 = 0x02000041.
    flNoteFlags =
        (flNoteFlags & ~NOTE_FLAGS_INDEX) | (entry->IndexQueryNoteFlags() & NOTE_FLAGS_INDEX);
  }
  // Lists, and the strings further down, are moved and not copied: the note's old ones are dropped
  // and the source gives up its own. Use the source afterwards only with that in mind.
  for (ULONG id = 1; id <= NOTE_ADDRESS_LISTS; ++id) {
    *AddressListSlot(id) = std::move(*from->AddressListSlot(id));
  }
  dtFirst = from->dtFirst;
  dtSecond = from->dtSecond;
  for (ULONG id = NOTE_STRING_FIRST; id <= NOTE_STRING_LAST; ++id) {
    *StringSlot(id) = std::move(*from->StringSlot(id));
  }
  return rc;
}

ULONG NOTE::ObjUpdateIndex(INDEX* entry) noexcept {
  const ULONG rc = NPHEADER::ObjUpdateIndex(entry);
  if (entry == nullptr) {
    QL_LOG(4, "ObjUpdateIndex (Note): NULL index");
    return rc;
  }
  INDEX* index = entry;
  (void)index->IndexSetType(IndexTypeOf(flNoteFlags));
  (void)index->IndexSetItemCount(static_cast<LONG>(ObjQueryChildCount()));
  (void)index->IndexSetDateTime(kIndexFirst, &dtFirst);
  (void)index->IndexSetDateTime(kIndexSecond, &dtSecond);
  (void)index->IndexSetNoteFlags(flNoteFlags);
  // Only the first address of each list is shown in the entry; the pointer is set even when there
  // is none.
  SetIndexPtrFromList(index, kPtrList1, pAddrList1.get());
  SetIndexPtrFromList(index, kPtrList2, pAddrList2.get());
  (void)index->IndexSetPtr(kPtrString6, pszString6.get());
  (void)index->IndexSetPtr(kPtrString9, pszString9.get());
  return rc;
}

USHORT NOTE::ObjQueryObjType() const noexcept { return OBJTYPE_NOTE; }

ULONG NOTE::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = NPHEADER::ObjWriteToPipe(pipe, ulMode);
  // With any mode but 0 only the part header's share is written, and the reader stops at the same
  // place.
  if (rc != 0 || ulMode != 0) return rc;
  ULONG done = 0;
  // The stream holds no ids for these fields, so their order is the format: flags, lists 1 to 7,
  // address format, the two date-times, strings 6 to 11. ObjReadFromPipe must change together with
  // it.
  if ((rc = PipeFormWriteULONG(pipe, flNoteFlags, &done)) != 0) return rc;
  for (ULONG id = 1; id <= NOTE_ADDRESS_LISTS; ++id) {
    if ((rc = WriteListToPipe(pipe, AddressListSlot(id)->get(), ulMode)) != 0) return rc;
  }
  if ((rc = PipeFormWriteUSHORT(pipe, usAddressFormat, &done)) != 0) return rc;
  if ((rc = pipe->PipeWriteDATETIME(&dtFirst, &done)) != 0) return rc;
  if ((rc = pipe->PipeWriteDATETIME(&dtSecond, &done)) != 0) return rc;
  for (ULONG id = NOTE_STRING_FIRST; id <= NOTE_STRING_LAST; ++id) {
    if ((rc = PipeFormWriteLString(pipe, StringSlot(id)->get())) != 0) return rc;
  }
  return 0;
}

ULONG NOTE::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = NPHEADER::ObjReadFromPipe(pipe, pulMode);
  // A caller that passes no mode pointer gets the note's fields read as for mode 0.
  if (rc != 0 || (pulMode != nullptr && *pulMode != 0)) return rc;
  ULONG done = 0;
  if ((rc = PipeFormReadULONG(pipe, &flNoteFlags, &done)) != 0) return rc;
  for (ULONG id = 1; id <= NOTE_ADDRESS_LISTS; ++id) {
    // A failure from here on returns at once, and what was read before it stays in the note, so
    // after an error the note may be a mixture of old and new fields.
    if ((rc = ReadListFromPipe(pipe, AddressListSlot(id))) != 0) return rc;
  }
  if ((rc = PipeFormReadUSHORT(pipe, &usAddressFormat, &done)) != 0) return rc;
  if ((rc = pipe->PipeReadDATETIME(&dtFirst, &done)) != 0) return rc;
  if ((rc = pipe->PipeReadDATETIME(&dtSecond, &done)) != 0) return rc;
  for (ULONG id = NOTE_STRING_FIRST; id <= NOTE_STRING_LAST; ++id) {
    if ((rc = ReadTextFromPipe(pipe, StringSlot(id))) != 0) return rc;
  }
  return 0;
}
