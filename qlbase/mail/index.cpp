// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/index.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/utilcp.h"

// Implements the index entries that stand for mail objects in lists: their records, the stored
// form of these, and comparing and sorting them. A record is either packed, with its texts inside
// one block behind offsets, or unpacked, with each text a block of its own. Reading from a pipe
// and IndexSetFromEntry build packed records; setters that replace a text or the view settings
// unpack first through EnsureUnpacked. The loops over a record's nine pieces go by kText and
// kOffset, so these tables must agree with each other and with the stored order. IndexCompare and
// IndexSortEntries read their keys through the same functions.
QL_DEFINE_CLASS(INDEX, QLOBJ, M_INDEX, 1, 0)
QL_BIND_CLASS(INDEX);

namespace {

// Set through IndexSetFirstAddressRoutine; while it is NULL, DeriveCorrespondent leaves text
// pointers 5 and 6 as they are.
std::atomic<IndexFirstAddressFn> g_firstAddress{nullptr};

// The pieces of a record in the order of its string area: name, text
// pointer 4, then the note fields: text pointers 0 to 3, the view
// settings, text pointers 5 and 6.
constexpr int kPieces = 9;
// The one piece that is bytes with a stored length and not a zero-ended text. kText holds nullptr
// in its place, so code that goes through kText must step round this number.
constexpr int kViewPiece = 6;
// Pieces from here on are written and unpacked only for notes and note parts; the two before it
// belong to records of any type.
constexpr int kFirstNotePiece = 2;
// Must run parallel to kOffset: the reader checks offset p there, and ResolvePieces turns it into
// pointer p here.
constexpr char* INDEXENTRY::*kText[kPieces] = {
    &INDEXENTRY::pszEntryName,
    &INDEXENTRY::pszPtr4,
    &INDEXENTRY::pszPtr0,
    &INDEXENTRY::pszPtr1,
    &INDEXENTRY::pszPtr2,
    &INDEXENTRY::pszPtr3,
    nullptr,
    &INDEXENTRY::pszPtr5,
    &INDEXENTRY::pszPtr6,
};
constexpr ULONG INDEXENTRY::*kOffset[kPieces] = {
    &INDEXENTRY::ulNameOffset,         &INDEXENTRY::ulPtr4Offset, &INDEXENTRY::ulPtr0Offset,
    &INDEXENTRY::ulPtr1Offset,         &INDEXENTRY::ulPtr2Offset, &INDEXENTRY::ulPtr3Offset,
    &INDEXENTRY::ulViewSettingsOffset, &INDEXENTRY::ulPtr5Offset, &INDEXENTRY::ulPtr6Offset,
};
// Text pointer iPtr 0 to 6 as a piece.
constexpr int kPieceOfPtr[7] = {2, 3, 4, 5, 1, 7, 8};

// A record with several type bits counts as a note first and as a note part next, so these three
// tests exclude each other.
inline bool IsNote(ULONG type) noexcept { return (type & INDEXTYPE_NOTE) != 0; }
inline bool IsNotePart(ULONG type) noexcept {
  return !IsNote(type) && (type & INDEXTYPE_NOTEPART) != 0;
}
inline bool IsFolder(ULONG type) noexcept {
  return (type & (INDEXTYPE_NOTE | INDEXTYPE_NOTEPART)) == 0 && (type & INDEXTYPE_FOLDER) != 0;
}
// Notes and note parts carry the note fields in the stored form.
inline bool HasNoteFields(ULONG type) noexcept {
  return (type & (INDEXTYPE_NOTE | INDEXTYPE_NOTEPART)) != 0;
}

inline const BYTE* PieceData(const INDEXENTRY* e, int piece) noexcept {
  return piece == kViewPiece ? e->pViewSettings : reinterpret_cast<const BYTE*>(e->*kText[piece]);
}
// Bytes of a piece in the string area: a text with its zero byte.
inline ULONG PieceLength(const INDEXENTRY* e, int piece) noexcept {
  // A NULL pointer means no bytes whatever the length field says, which keeps the writer from
  // reading through it.
  if (piece == kViewPiece) return e->pViewSettings != nullptr ? e->ulViewSettingsLength : 0;
  const char* text = e->*kText[piece];
  return text != nullptr ? static_cast<ULONG>(std::strlen(text)) + 1 : 0;
}
inline void SetPiece(INDEXENTRY* e, int piece, BYTE* data) noexcept {
  if (piece == kViewPiece) {
    e->pViewSettings = data;
  } else {
    e->*kText[piece] = reinterpret_cast<char*>(data);
  }
}
// Stored offsets count from the size field and not from the start of the struct, because the
// pointer slots in front of it exist only in memory.
inline BYTE* FixedPart(INDEXENTRY* e) noexcept { return reinterpret_cast<BYTE*>(&e->ulSize); }

// Empty input still yields a block, so callers may take NULL to mean that memory ran out.
BYTE* CopyBytes(const BYTE* data, ULONG n) noexcept {
  auto* copy = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, n != 0 ? n : 1));
  if (copy != nullptr && n != 0) std::memcpy(copy, data, n);
  return copy;
}

// A private copy of text (NULL stays NULL) in *field; 0, or
// ERROR_NOT_ENOUGH_MEMORY with the field NULL.
ULONG ReplaceText(char** field, const char* text) noexcept {
  // The copy is made before the old text is freed, so text may be the field's present value.
  char* copy = text != nullptr ? MemStrDupMem(__FILE__, __LINE__, text) : nullptr;
  MemFreeMem(__FILE__, __LINE__, *field);
  *field = copy;
  return text != nullptr && copy == nullptr ? ERROR_NOT_ENOUGH_MEMORY : 0;
}

// Lends the raw pointer to the version above, which frees the old text itself; release keeps the
// MemPtr from freeing it a second time.
ULONG ReplaceText(MemPtr<char>* field, const char* text) noexcept {
  char* raw = field->release();
  const ULONG rc = ReplaceText(&raw, text);
  field->reset(raw);
  return rc;
}

// Byte order of stored fields.
inline ULONG FromBytes(const BYTE* b, bool bigEndian) noexcept {
  // The bytes 0, 0, 1, 2 give 258 in big-endian order and 0x02010000 in little-endian order,
  // whatever order the machine itself uses.
  return bigEndian ? (ULONG{b[0]} << 24) | (ULONG{b[1]} << 16) | (ULONG{b[2]} << 8) | b[3]
                   : (ULONG{b[3]} << 24) | (ULONG{b[2]} << 16) | (ULONG{b[1]} << 8) | b[0];
}
// Works on the field's bytes as they came from the stream, so it must run just once for each
// field; a second run on a little-endian machine would swap a big-endian value back. Four-byte
// fields take the first branch, the two-byte year and time zone the other.
template <class T>
void Reorder(T* field, bool bigEndian) noexcept {
  BYTE b[4] = {};
  std::memcpy(b, field, sizeof(T));
  if constexpr (sizeof(T) == 4) {
    *field = static_cast<T>(FromBytes(b, bigEndian));
  } else {
    *field = static_cast<T>(bigEndian ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0]);
  }
}

// Reads count raw bytes into a new Mem block that grows as they arrive, so a
// forged length cannot make it allocate far beyond what the pipe holds.
ULONG ReadGrowing(PIPE* pipe, ULONG count, MemPtr<BYTE>* out, bool* noMemory) noexcept {
  constexpr ULONG kPiece = 64 * 1024;
  MemPtr<BYTE> block(
      static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, count < kPiece ? count + 1 : kPiece)));
  // Below 64 KiB the block is made once at its final size, with one byte to spare so that it is
  // not empty for a count of 0.
  ULONG capacity = count < kPiece ? count + 1 : kPiece;
  ULONG have = 0;
  *noMemory = !block;
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  while (have < count) {
    if (capacity == have) {
      // Doubles the block but ends at count exactly; comparing the remainder with the capacity
      // keeps the doubling from overflowing. For 200 KiB the capacity runs through 64, 128 and 200
      // KiB.
      const ULONG grown = count - capacity < capacity ? count : capacity * 2;
      void* bigger = MemReallocMem(__FILE__, __LINE__, block.get(), grown);
      // The old block is unchanged in this case and still held by block, which frees it on return.
      if (bigger == nullptr) {
        *noMemory = true;
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      (void)block.release();
      // The release before this keeps the MemPtr from freeing the old address, which MemReallocMem
      // has already freed or handed back as the new one.
      block.reset(static_cast<BYTE*>(bigger));
      capacity = grown;
    }
    const ULONG n = capacity - have < count - have ? capacity - have : count - have;
    ULONG done = 0;
    if (const ULONG rc = pipe->PipeRead(block.get() + have, n, &done); rc != 0) return rc;
    // A result of 0 is taken to mean that all n bytes arrived; done is not looked at.
    have += n;
  }
  *out = std::move(block);
  return 0;
}

// Unsigned comparison as the sort keys give it.
inline LONG Order(ULONG a, ULONG b) noexcept { return a > b ? 1 : a < b ? -1 : 0; }
// NULL sorts like the empty text, and case is ignored, so "abc" and "ABC" tie. The result is cut
// down to -1, 0 or 1 because callers multiply it by a key's factor.
inline LONG OrderText(const char* a, const char* b) noexcept {
  const int c = strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}
// Packs the date so that number order is date order: the day stays below 32, and month and day
// together below 512. 5 March 2024 gives 2024 * 512 + 3 * 32 + 5 = 1036389.
inline ULONG DateKey(const DATETIME& d) noexcept {
  return ULONG{d.year} * 512 + ULONG{d.month} * 32 + d.day;
}
// Minutes and seconds each fit below 64, so 13:05:09 gives 13 * 4096 + 5 * 64 + 9 = 53577.
// Hundredths are left out: two times within one second tie.
inline ULONG TimeKey(const DATETIME& d) noexcept {
  return ULONG{d.hours} * 4096 + ULONG{d.minutes} * 64 + d.seconds;
}
// The tests run in this order, so a record with several bits ranks by the first that matches.
// Types with a bit in 0x0F000000 rank by their whole value, and the rest share 0 and tie.
ULONG KindKey(ULONG type) noexcept {
  if ((type & INDEXTYPE_NOTE) != 0) return INDEXTYPE_NOTE;
  if ((type & INDEXTYPE_NOTEPART) != 0) return INDEXTYPE_NOTEPART;
  if ((type & INDEXTYPE_FOLDER_ORDER) != 0) return INDEXTYPE_FOLDER;
  if ((type & 0x0F000000) != 0) return type;
  return 0;
}

// Takes copies, because the conversion to local time writes to them. Equal time zones are compared
// as stored; only differing ones are converted. A call looks at the date or at the time, so
// ordering by both takes two keys.
LONG CompareDateTimes(DATETIME a, DATETIME b, bool date) noexcept {
  if (a.timezone != b.timezone) {
    (void)DateTimeConvertToLocal(&a);
    (void)DateTimeConvertToLocal(&b);
  }
  return date ? Order(DateKey(a), DateKey(b)) : Order(TimeKey(a), TimeKey(b));
}

// What a key code compares. Each key's value is read by one of the three
// readers below, so that a comparison of two records and a sort that reads
// every record once cannot disagree.
enum class KeyClass { kNone, kNumber, kString, kDate, kTime };
// Indexed by key code, so the entries must follow the numbering of the INDEXKEY constants; the
// assertion below checks only how many there are.
constexpr KeyClass kKeyClass[] = {
    KeyClass::kNone,   KeyClass::kNumber, KeyClass::kNumber, KeyClass::kDate,   KeyClass::kTime,
    KeyClass::kDate,   KeyClass::kTime,   KeyClass::kString, KeyClass::kString, KeyClass::kNumber,
    KeyClass::kString, KeyClass::kNumber, KeyClass::kNumber, KeyClass::kString, KeyClass::kString,
    KeyClass::kString, KeyClass::kString,
};
static_assert(sizeof kKeyClass / sizeof kKeyClass[0] == INDEXKEY_PTR6 + 1, "one class per key");
// The bound keeps a key code from a caller's sort specification from reading past the table; an
// unknown key compares nothing.
inline KeyClass ClassOfKey(UCHAR key) noexcept {
  return key <= INDEXKEY_PTR6 ? kKeyClass[key] : KeyClass::kNone;
}

inline ULONG NumberOfKey(const INDEXENTRY* e, UCHAR key) noexcept {
  switch (key) {
    case INDEXKEY_KIND:
      return KindKey(e->ulType);
    case INDEXKEY_FOLDER_ORDER:
      // Keeps bits 16 to 18 only, so entries that agree in these tie whatever their other flags
      // are.
      return e->flNoteFlags & 0x00070000;
    case INDEXKEY_FLAGS_LOW:
      return e->flNoteFlags & 0x0F;
    case INDEXKEY_FLAGS_MID:
      return e->flNoteFlags & 0x0700;
    default:  // INDEXKEY_ITEM_COUNT
      // The cast makes the order unsigned: a count of -1 would sort after all positive ones.
      return static_cast<ULONG>(e->lItemCount);
  }
}

// Called only for keys of class kString. A new text key needs a case of its own here, or it would
// read text pointer 6.
inline const char* TextOfKey(const INDEXENTRY* e, UCHAR key) noexcept {
  switch (key) {
    case INDEXKEY_PTR0:
      return e->pszPtr0;
    case INDEXKEY_PTR1:
      return e->pszPtr1;
    case INDEXKEY_PTR2:
      return e->pszPtr2;
    case INDEXKEY_PTR3:
      return e->pszPtr3;
    case INDEXKEY_NAME:
      // Notes and note parts are listed by their other keys, never by name.
      return (e->ulType & 0xFFFF) != 0 ? nullptr : e->pszEntryName;
    case INDEXKEY_PTR5:
      return e->pszPtr5;
    default:  // INDEXKEY_PTR6
      return e->pszPtr6;
  }
}

// Refers into the record itself, so a caller that converts to local time must work on a copy, as
// CompareDateTimes and SortBy do.
inline const DATETIME& DateTimeOfKey(const INDEXENTRY* e, UCHAR key) noexcept {
  return key == INDEXKEY_FIRST_DATE || key == INDEXKEY_FIRST_TIME ? e->dtFirst : e->dtSecond;
}

LONG CompareKey(const INDEXENTRY* a, const INDEXENTRY* b, UCHAR key) noexcept {
  switch (ClassOfKey(key)) {
    case KeyClass::kNumber:
      return Order(NumberOfKey(a, key), NumberOfKey(b, key));
    case KeyClass::kString:
      return OrderText(TextOfKey(a, key), TextOfKey(b, key));
    case KeyClass::kDate:
    case KeyClass::kTime:
      return CompareDateTimes(DateTimeOfKey(a, key), DateTimeOfKey(b, key),
                              ClassOfKey(key) == KeyClass::kDate);
    default:
      return 0;
  }
}

// The keys from the given one on, as IndexCompare takes them.
LONG CompareKeys(const INDEXENTRY* a, const INDEXENTRY* b, const INDEXSORTKEY* keys,
                 ULONG count) noexcept {
  for (ULONG i = 0; i < count; ++i) {
    const LONG v = CompareKey(a, b, keys[i].ucKey);
    // The first key that differs ends the comparison. A factor of -1 turns a result of 1 into -1,
    // which gives descending order.
    if (v != 0) return v * keys[i].cFactor;
  }
  return 0;
}

// One entry of a sort with the value of its first key read out, so that
// the comparisons of the sort run over these items and not over the
// entries scattered through memory. The later keys decide only ties, from
// the record.
struct NumberItem {
  ULONG value;
  INDEX* entry;
  const INDEXENTRY* record;  // NULL: compares equal to every entry
  LONG Compare(const NumberItem& o) const noexcept { return Order(value, o.value); }
};
struct TextItem {
  // Points into the record and is no copy, so the record's text must stay in place while the sort
  // runs.
  const char* text;
  INDEX* entry;
  const INDEXENTRY* record;
  LONG Compare(const TextItem& o) const noexcept { return OrderText(text, o.text); }
};
struct DateTimeItem {
  ULONG value;  // as stored
  ULONG local;  // in local time; read only when the time zones of the entries differ
  SHORT timezone;
  INDEX* entry;
  const INDEXENTRY* record;
  LONG Compare(const DateTimeItem& o) const noexcept {
    // The same rule as in CompareDateTimes: a pair within one time zone is compared as stored, any
    // other pair in local time.
    return timezone == o.timezone ? Order(value, o.value) : Order(local, o.local);
  }
};

// Sorts the entries by items read with fill(item, recordOf(entry)); the first
// key is keys[0]. Stable, and a merge sort: it stays within the array even
// where the comparison is not a strict order (an entry without a record is
// equal to all others, and date-times of differing time zones are
// compared in local time, pair by pair).
template <class Item, class RecordOf, class Fill>
ULONG SortBy(INDEX** entries, ULONG count, const INDEXSORTKEY* keys, ULONG keyCount,
             RecordOf recordOf, Fill fill) noexcept {
  std::vector<Item> items;
  // An exception may not leave this noexcept function, so a failed allocation becomes a result
  // code; the caller's array is still untouched then.
  try {
    items.resize(count);
  } catch (...) {
    QL_LOG(5, "IndexSortEntries: not enough memory to sort %lu entries",
           static_cast<unsigned long>(count));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (ULONG i = 0; i < count; ++i) {
    Item& item = items[i];
    item.entry = entries[i];
    // A NULL entry, or one without a record, stays in the array. Its value is not filled in, and
    // the comparison below returns before looking at it.
    item.record = item.entry != nullptr ? recordOf(item.entry) : nullptr;
    if (item.record != nullptr) fill(&item, item.record);
  }
  // Local times cost a conversion for each entry, so they are worked out only when the time zones
  // really differ; otherwise Compare reads the stored values alone.
  if constexpr (std::is_same_v<Item, DateTimeItem>) {
    const DateTimeItem* firstDated = nullptr;
    bool mixed = false;
    for (const DateTimeItem& item : items) {
      if (item.record == nullptr) continue;
      if (firstDated == nullptr) firstDated = &item;
      mixed = mixed || item.timezone != firstDated->timezone;
    }
    if (mixed) {
      for (DateTimeItem& item : items) {
        if (item.record == nullptr) continue;
        // A copy, because the conversion writes to it and the record must keep its stored time.
        DATETIME local = DateTimeOfKey(item.record, keys[0].ucKey);
        (void)DateTimeConvertToLocal(&local);
        item.local = ClassOfKey(keys[0].ucKey) == KeyClass::kDate ? DateKey(local) : TimeKey(local);
      }
    }
  }
  const signed char factor = keys[0].cFactor;
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) noexcept {
    if (a.record == nullptr || b.record == nullptr) return false;
    const LONG v = a.Compare(b);
    // The sort asks whether a comes before b. For the values 3 and 7 Compare gives -1, so the
    // answer is true with a factor of 1 and false with -1.
    if (v != 0) return v * factor < 0;
    // The first key has tied and is skipped. With a single key the count passed is 0, the result
    // is false, and the two keep their input order.
    return CompareKeys(a.record, b.record, keys + 1, keyCount - 1) < 0;
  });
  for (ULONG i = 0; i < count; ++i) entries[i] = items[i].entry;
  return 0;
}

// Checks the offsets of a packed record against the record itself: each
// piece must lie in the string area, a text must end inside the record.
// Returns the first piece that does not, or -1.
int FirstPieceOutside(INDEXENTRY* e, ULONG stringStart) noexcept {
  const BYTE* base = FixedPart(e);
  for (int p = 0; p < kPieces; ++p) {
    const ULONG off = e->*kOffset[p];
    // Offset 0 would be the size field itself, so it can stand for a piece that is absent.
    if (off == 0) continue;
    // This test must come before the subtraction below, or room would wrap round for an offset
    // past the end.
    if (off < stringStart || off >= e->ulSize) return p;
    const ULONG room = e->ulSize - off;
    // View settings are judged by their length, a text by a zero byte found within the room left.
    // A text that runs to the record's last byte without one is refused.
    if (p == kViewPiece ? e->ulViewSettingsLength > room
                        : std::memchr(base + off, 0, room) == nullptr) {
      return p;
    }
  }
  return -1;
}

// Follows the offsets without checking them, so FirstPieceOutside must have passed the record
// before. The pointers lead into the record's own block and must not be freed one by one.
void ResolvePieces(INDEXENTRY* e) noexcept {
  BYTE* base = FixedPart(e);
  for (int p = 0; p < kPieces; ++p) {
    const ULONG off = e->*kOffset[p];
    SetPiece(e, p, off != 0 ? base + off : nullptr);
  }
}

// Converts each text of a packed record between code pages. A result of the
// stored length goes in place; a longer or shorter one cannot (the texts lie
// end to end in the block) and is handed back in grown[] for the caller to
// put into the unpacked record. Texts that convert to themselves are left
// byte for byte. True when some result is in grown[].
bool ConvertTexts(INDEXENTRY* e, ULONG from, ULONG to, MemPtr<char> (&grown)[kPieces]) noexcept {
  bool any = false;
  const bool noteFields = HasNoteFields(e->ulType);
  for (int p = 0; p < kPieces; ++p) {
    // The note fields of other entries are never written back or shown.
    if (p == kViewPiece || (p >= kFirstNotePiece && !noteFields)) continue;
    char* text = e->*kText[p];
    if (text == nullptr) continue;
    MemPtr<char> converted(UtilCodePageConvert(from, to, text));
    // Without a converted text the stored bytes stay as they are.
    if (!converted) continue;
    const std::size_t stored = std::strlen(text);
    if (std::strlen(converted.get()) == stored) {
      // Copies exactly the stored length, so the text's zero byte and the piece behind it are not
      // touched.
      std::memcpy(text, converted.get(), stored);
    } else {
      grown[p] = std::move(converted);
      any = true;
    }
  }
  return any;
}

}  // namespace

IndexFirstAddressFn IndexSetFirstAddressRoutine(IndexFirstAddressFn fn) noexcept {
  // Returns the routine that was replaced, so that a caller can put it back later.
  return g_firstAddress.exchange(fn);
}

// ---------------------------------------------------------------------------
// Records

void IndexFreeIndexEntry(INDEXENTRY* entry) noexcept {
  if (entry == nullptr) return;
  // The pieces of a packed record lie inside its block, and freeing one of them alone would
  // corrupt the heap. Only an unpacked record owns them singly.
  if (entry->ulFormat == INDEX_FORMAT_UNPACKED) {
    for (int p = 0; p < kPieces; ++p)
      MemFreeMem(__FILE__, __LINE__, const_cast<BYTE*>(PieceData(entry, p)));
  }
  MemFreeMem(__FILE__, __LINE__, entry);
}

INDEXENTRY* IndexCreateIndexEntry(void* /*object*/, ULONG size) noexcept {
  // Smaller sizes are raised to the head, so a caller passes 0 for a plain record.
  if (size < INDEXENTRY_HEAD_SIZE) size = INDEXENTRY_HEAD_SIZE;
  void* block = MemAllocMem(__FILE__, __LINE__, size);
  if (block == nullptr) return nullptr;
  // The zeroes matter: the record is marked unpacked, so each piece pointer that is not NULL
  // counts as a block to free.
  std::memset(block, 0, size);
  auto* e = static_cast<INDEXENTRY*>(block);
  e->ulSize = size;
  e->ulFormat = INDEX_FORMAT_UNPACKED;
  e->fReadonly = 0;
  return e;
}

// Replaces each pointer into the block by a copy of its own. The record keeps its address, and the
// old string bytes stay unused at its end until it is freed. When memory runs out, the piece
// concerned becomes NULL and the result is 1, but the format still changes, so no pointer into the
// block is left for a later free.
ULONG IndexUnpackData(INDEX* index) noexcept {
  INDEXENTRY* e = index != nullptr ? index->pIndexEntry.get() : nullptr;
  if (e == nullptr) {
    QL_LOG(5, "IndexUnpackData: no index entry");
    return 1;
  }
  if (e->ulFormat == INDEX_FORMAT_UNPACKED) return 0;
  if (e->ulFormat != INDEX_FORMAT_PACKED) {
    QL_LOG(5, "IndexUnpackData: ?");
    return 1;
  }
  ULONG rc = 0;
  const bool noteFields = HasNoteFields(e->ulType);
  for (int p = 0; p < kPieces; ++p) {
    const BYTE* data = PieceData(e, p);
    BYTE* copy = nullptr;
    // The note fields of other entries point into the block, which an
    // unpacked record does not own piece by piece: they go.
    if (data != nullptr && (noteFields || p < kFirstNotePiece)) {
      copy = p == kViewPiece ? CopyBytes(data, e->ulViewSettingsLength)
                             : reinterpret_cast<BYTE*>(MemStrDupMem(
                                   __FILE__, __LINE__, reinterpret_cast<const char*>(data)));
      if (copy == nullptr) {
        if (p == kViewPiece) {
          QL_LOG(5, "IndexUnpackData: not enough memory to unpack view settings");
        } else {
          QL_LOG(5, "IndexUnpackData: not enough memory to unpack a text");
        }
        rc = 1;
      }
    }
    // A view that was dropped or could not be copied must not keep its length.
    if (p == kViewPiece && copy == nullptr) e->ulViewSettingsLength = 0;
    SetPiece(e, p, copy);
  }
  e->ulFormat = INDEX_FORMAT_UNPACKED;
  return rc;
}

// ---------------------------------------------------------------------------
// M_INDEX

INDEX* M_INDEX::IndexCreate() noexcept {
  // somNew makes an object of the class that this class object describes, so the cast holds only
  // if that class is INDEX or descends from it.
  INDEX* index = somDescendedFrom(INDEX::ClassObject()) ? static_cast<INDEX*>(somNew()) : nullptr;
  if (index == nullptr) QL_LOG(5, "IndexCreate: could not create object");
  return index;
}

// ---------------------------------------------------------------------------
// INDEX

INDEX::INDEX() noexcept = default;

INDEX::~INDEX() {
  pIndexEntry.reset();
  // An index entry shows its object's view but does not own it.
  (void)ObjSetViewObj(nullptr);
  (void)ObjSetViewPtr(nullptr);
  (void)ObjSetViewHwnd(0);
}

// Setters come through here, so the first one called on a fresh object creates the record. Queries
// do not, and answer for a missing record themselves.
INDEXENTRY* INDEX::EnsureEntry() noexcept {
  if (!pIndexEntry) pIndexEntry.reset(IndexCreateIndexEntry(this, 0));
  return pIndexEntry.get();
}

INDEXENTRY* INDEX::EnsureUnpacked() noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) return nullptr;
  // The result is ignored because the format tells enough: after a shortage of memory the record
  // is unpacked all the same, with the lost pieces NULL. The caller gets NULL only for a missing
  // record or an unknown format.
  if (e->ulFormat == INDEX_FORMAT_PACKED) (void)IndexUnpackData(this);
  return e->ulFormat == INDEX_FORMAT_UNPACKED ? e : nullptr;
}

INDEXENTRY* INDEX::_get_pIndexEntry() const noexcept { return pIndexEntry.get(); }

// Lets go of the record held before without freeing it, so that one is left to whoever fetched it
// through the getter. The new entry is owned from here on.
void INDEX::_set_pIndexEntry(INDEXENTRY* entry) noexcept {
  (void)pIndexEntry.release();
  pIndexEntry.reset(entry);
}

ULONG INDEX::IndexSetType(ULONG type) noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // A change from type 1 to type 2 lowers the data size of the index entry two levels up by one,
  // so that size works as a counter there. The grandparent's class is tested before the cast,
  // since any object may stand at that place.
  if (e->ulType == 1 && type == 2) {
    QLOBJ* parent = ObjQueryParent();
    QLOBJ* grand = parent != nullptr ? parent->ObjQueryParent() : nullptr;
    if (grand != nullptr && grand->ObjQueryObjType() == OBJTYPE_INDEX &&
        ObjIsA(grand, INDEX::ClassObject())) {
      auto* entry = static_cast<INDEX*>(grand);
      (void)entry->IndexSetDataSize(entry->IndexQueryDataSize() - 1);
    }
  }
  // Stored last, because the test above needs the old type.
  e->ulType = type;
  return 0;
}

ULONG INDEX::IndexQueryType() const noexcept { return pIndexEntry ? pIndexEntry->ulType : 0; }

// A result of 0 stands for a stored count of 0 and also for lack of memory.
LONG INDEX::IndexSetItemCount(LONG count) noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) return 0;
  e->lItemCount = count;
  return count;
}

LONG INDEX::IndexQueryItemCount() const noexcept {
  return pIndexEntry ? pIndexEntry->lItemCount : 0;
}

LONG INDEX::IndexAdjustItemCount(LONG delta) noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) return 0;
  // The sum is taken in 64 bits, so no delta can overflow it, and is then held between 0 and
  // INT32_MAX. A count of 3 with a delta of -5 gives 0.
  const std::int64_t count = std::int64_t{e->lItemCount} + delta;
  e->lItemCount = count < 0 ? 0 : count > INT32_MAX ? INT32_MAX : static_cast<LONG>(count);
  return e->lItemCount;
}

ULONG INDEX::IndexSetDateTime(UCHAR iDateTime, const DATETIME* pDateTime) noexcept {
  if (pDateTime == nullptr) {
    QL_LOG(5, "IndexSetDateTime: invalid pDateTime");
    return 1;
  }
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) {
    QL_LOG(5, "IndexSetDateTime: no index entry");
    return 2;
  }
  // The two bits are tested apart, so one call can set both date-times; with neither bit nothing
  // is stored and the result is still 0.
  if ((iDateTime & INDEX_DT_FIRST) != 0) e->dtFirst = *pDateTime;
  if ((iDateTime & INDEX_DT_SECOND) != 0) e->dtSecond = *pDateTime;
  return 0;
}

ULONG INDEX::IndexQueryDateTime(UCHAR iDateTime, DATETIME* pDateTime) const noexcept {
  if ((iDateTime & (INDEX_DT_FIRST | INDEX_DT_SECOND)) == 0) {
    QL_LOG(5, "IndexQueryDateTime: invalid iDateTime");
    return 1;
  }
  if (pDateTime == nullptr) {
    QL_LOG(5, "IndexQueryDateTime: invalid pDateTime");
    return 2;
  }
  if (!pIndexEntry) {
    QL_LOG(5, "IndexQueryDateTime: no index entry");
    return 3;
  }
  // With both bits set the first date-time wins. It is converted in the caller's copy, while the
  // second is handed out as stored.
  if ((iDateTime & INDEX_DT_FIRST) != 0) {
    *pDateTime = pIndexEntry->dtFirst;
    (void)DateTimeConvertToLocal(pDateTime);
  } else {
    *pDateTime = pIndexEntry->dtSecond;
  }
  return 0;
}

// What may be set depends on the type, which therefore has to be set first: text pointers 0 to 6
// for a note, 3 alone for a note part and none for a folder, although IndexQueryPtr reads a
// folder's pointer 4.
ULONG INDEX::IndexSetPtr(USHORT iPtr, const char* text) noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) {
    QL_LOG(5, "IndexSetPtr: no index entry");
    return 1;
  }
  const ULONG type = e->ulType;
  if (IsNote(type)) {
    // The record is unpacked before the pointer is checked, as every change
    // of a note entry leaves it.
    if ((e = EnsureUnpacked()) == nullptr) return 1;
    if (iPtr > 6) {
      QL_LOG(5, "IndexSetPtr: self=%p, invalid note iPtr=%d", static_cast<void*>(this), iPtr);
      return 3;
    }
    char** slot = &(e->*kText[kPieceOfPtr[iPtr]]);
    (void)ReplaceText(slot, text);
    // Text pointer 6 is kept only up to its first dot: "alpha.beta" becomes "alpha". The slot is
    // NULL if text was NULL or could not be copied.
    if (iPtr == 6 && *slot != nullptr) {
      if (char* stop = std::strchr(*slot, '.'); stop != nullptr) *stop = '\0';
    }
    // Text pointers 5 and 6 follow from pointer 0 or 1. The derivation calls this method again,
    // but only for 5 and 6, so it does not go deeper.
    if ((iPtr == 0 || iPtr == 1) && *slot != nullptr) DeriveCorrespondent(iPtr, *slot);
    return 0;
  }
  if (IsNotePart(type)) {
    if ((e = EnsureUnpacked()) == nullptr) return 1;
    if (iPtr != 3) {
      QL_LOG(5, "IndexSetPtr: self=%p, invalid note part iPtr=%d", static_cast<void*>(this), iPtr);
      return 3;
    }
    (void)ReplaceText(&e->pszPtr3, text);
    return 0;
  }
  QL_LOG(5, "IndexSetPtr: self=%p, not a note or note part index entry (type=%#X)",
         static_cast<void*>(this), type);
  return 2;
}

// Fills text pointers 5 and 6 from the first address in text. The text is the record's own pointer
// 0 or 1, which stays valid because the calls made here replace only 5 and 6.
void INDEX::DeriveCorrespondent(USHORT iPtr, const char* text) noexcept {
  const ULONG flags = IndexQueryNoteFlags();
  // Bit 1 of the flags, or no flags at all, selects the recipients, and other flags the sender.
  // With flags of 0, setting text pointer 1 goes on from here while setting pointer 0 returns on
  // the next line.
  const bool fromRecipients = (flags & 1) != 0 || flags == 0;
  if ((iPtr == 1) != fromRecipients) return;
  // Loaded once, so that the test and the call use the same routine even if another thread swaps
  // it in between.
  const IndexFirstAddressFn first = g_firstAddress.load();
  if (first == nullptr) return;
  char* name = nullptr;
  char* userID = nullptr;
  char* node = nullptr;
  // Pointer 0 holds the sender (address list 1), pointer 1 the recipients
  // (list 2).
  if (first(text, iPtr == 0 ? 1 : 2, &name, &userID, &node) != FALSE) {
    // The name is preferred and the user ID stands in for it; with neither, text pointer 5 keeps
    // its old value.
    if (name != nullptr) {
      (void)IndexSetPtr(5, name);
    } else if (userID != nullptr) {
      (void)IndexSetPtr(5, userID);
    }
    if (node != nullptr) (void)IndexSetPtr(6, node);
  }
  // Freed whatever the routine returned: IndexSetPtr has stored copies, and NULL is ignored.
  MemFreeMem(__FILE__, __LINE__, name);
  MemFreeMem(__FILE__, __LINE__, userID);
  MemFreeMem(__FILE__, __LINE__, node);
}

// Works on both forms, since packed records have their pointers resolved too. The text stays the
// record's own and is gone once it is set again or the record is replaced.
const char* INDEX::IndexQueryPtr(USHORT iPtr) const noexcept {
  const INDEXENTRY* e = pIndexEntry.get();
  if (e == nullptr) {
    QL_LOG(5, "IndexQueryPtr: no index entry");
    return nullptr;
  }
  const void* self = this;
  const ULONG type = e->ulType;
  if (IsNote(type)) {
    if (iPtr <= 6) return e->*kText[kPieceOfPtr[iPtr]];
    QL_LOG(5, "IndexQueryPtr: self=%p, invalid note iPtr=%d", self, iPtr);
  } else if (IsNotePart(type)) {
    if (iPtr == 3) return e->pszPtr3;
    QL_LOG(5, "IndexQueryPtr: self=%p, invalid note part iPtr=%d", self, iPtr);
  } else if (IsFolder(type)) {
    if (iPtr == 4) return e->pszPtr4;
    QL_LOG(5, "IndexQueryPtr: self=%p, invalid folder iPtr=%d", self, iPtr);
  } else {
    QL_LOG(5, "IndexQueryPtr: self=%p, not a note, note part or folder index entry (type=%#x)",
           self, type);
  }
  return nullptr;
}

// Takes over the caller's block without copying it, so it must come from the shared heap, as the
// record frees it later. When the result is 1 the block still belongs to the caller.
ULONG INDEX::IndexSetViewSettings(BYTE* settings, ULONG length) noexcept {
  INDEXENTRY* e = EnsureUnpacked();
  if (e == nullptr) {
    QL_LOG(5, "IndexSetViewSettings: no index entry");
    return 1;
  }
  MemFreeMem(__FILE__, __LINE__, e->pViewSettings);
  e->pViewSettings = settings;
  e->ulViewSettingsLength = length;
  return 0;
}

// Hands out the record's own bytes, which the caller must not free and which end with the next
// change of the settings.
ULONG INDEX::IndexQueryViewSettings(BYTE** settings, ULONG* length) const noexcept {
  if (settings == nullptr || length == nullptr) {
    QL_LOG(5, "IndexQueryViewSettings: invalid parameters");
    return 2;
  }
  if (!pIndexEntry) {
    QL_LOG(5, "IndexQueryViewSettings: no index entry");
    return 1;
  }
  *settings = pIndexEntry->pViewSettings;
  *length = pIndexEntry->ulViewSettingsLength;
  return 0;
}

ULONG INDEX::IndexSetNoteFlags(ULONG flags) noexcept {
  INDEXENTRY* e = EnsureEntry();
  if (e == nullptr) {
    QL_LOG(5, "IndexSetNoteFlags: no index entry");
    return 1;
  }
  if (!IsNote(e->ulType)) {
    QL_LOG(5, "IndexSetNoteFlags: not a note index entry");
    return 2;
  }
  // The correspondent is not derived again here, so flags that change the choice between sender
  // and recipients must be set before text pointers 0 and 1.
  e->flNoteFlags = flags;
  return 0;
}

// A result of 0 can mean no flags, no record or no note; only the log line tells them apart.
ULONG INDEX::IndexQueryNoteFlags() const noexcept {
  if (!pIndexEntry) {
    QL_LOG(5, "IndexQueryNoteFlags: no index entry");
    return 0;
  }
  if (!IsNote(pIndexEntry->ulType)) {
    QL_LOG(5, "IndexQueryNoteFlags: not a note index entry (type=%#x)", pIndexEntry->ulType);
    return 0;
  }
  return pIndexEntry->flNoteFlags;
}

ULONG INDEX::IndexSetDataSize(LONG size) noexcept {
  // IndexSetType gets here with -1 when it lowers a size of 0. Other negative sizes are stored as
  // given.
  if (size == -1) {
    QL_LOG(4, "IndexSetDataSize: Setting to 0 rather than -1");
    lDataSize = 0;
    return 1;
  }
  lDataSize = size;
  return 0;
}

LONG INDEX::IndexQueryDataSize() const noexcept { return lDataSize; }

ULONG INDEX::IndexSetMIMEType(const char* type) noexcept { return ReplaceText(&pszMIMEType, type); }
const char* INDEX::IndexQueryMIMEType() const noexcept { return pszMIMEType.get(); }
ULONG INDEX::IndexSetMIMESubType(const char* subtype) noexcept {
  return ReplaceText(&pszMIMESubType, subtype);
}
const char* INDEX::IndexQueryMIMESubType() const noexcept { return pszMIMESubType.get(); }

// ---------------------------------------------------------------------------
// Stored form

ULONG INDEX::IndexWriteToPipe(PIPE* pipe) noexcept {
  // The reader goes by these bytes: major version 2 means big-endian fields, minor version 1 that
  // the offsets of text pointers 5 and 6 are present, and the 0x80 bit that the size is read with
  // PipeFormReadULONG.
  static constexpr BYTE kId[4] = {2, 1, 0x80, 0};
  ULONG done = 0;
  ULONG rc = pipe->PipeWrite(kId, sizeof kId, &done);
  if (rc != 0) {
    QL_LOG(5, "IndexWriteToPipe: could not write index id");
    return rc;
  }
  const INDEXENTRY* e = pIndexEntry.get();
  // Offsets are given afresh in the order of the string area, and the size
  // counts exactly the bytes that follow, whatever form the record has.
  const bool noteFields = e != nullptr && HasNoteFields(e->ulType);
  ULONG offsets[kPieces] = {};
  ULONG size = 0;
  if (e != nullptr) {
    size = INDEXENTRY_FIXED_SIZE;
    for (int p = 0; p < kPieces; ++p) {
      // Empty view settings take no place and get no offset.
      if ((p >= kFirstNotePiece && !noteFields) || PieceLength(e, p) == 0) continue;
      // With a fixed part of 88 bytes, the name "Inbox" gets offset 88 and takes 6 bytes with its
      // zero, so the next piece starts at 94.
      offsets[p] = size;
      size += PieceLength(e, p);
    }
  }
  if ((rc = PipeFormWriteULONG(pipe, size, &done)) != 0) {
    QL_LOG(5, "IndexWriteToPipe: could not index entry size");
    return rc;
  }
  // The size of 0 just written is the whole stored form of an object without a record; the reader
  // stops at that point too.
  if (e == nullptr) return 0;
  // The code page comes first and is not counted in the size, which includes the size field
  // itself: 4 bytes for it, 20 for the other five values here, 24 for the date-times, 4 for the
  // read-only flag and 36 for the note fields make 88. The format is written as packed whatever
  // the record's own form, since the stream carries offsets.
  const ULONG head[] = {ulCp,       INDEX_FORMAT_PACKED,
                        e->ulType,  static_cast<ULONG>(e->lItemCount),
                        offsets[0], offsets[1]};
  for (const ULONG v : head) {
    if ((rc = PipeFormWriteULONG(pipe, v, &done)) != 0) return rc;
  }
  if ((rc = pipe->PipeWriteDATETIME(&e->dtFirst, &done)) != 0) return rc;
  if ((rc = pipe->PipeWriteDATETIME(&e->dtSecond, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, e->fReadonly, &done)) != 0) return rc;
  if (noteFields) {
    // This order is the layout of the record's fixed part, into which the reader copies the bytes
    // as they come. The view settings' length stands in front of their offset.
    const ULONG note[] = {e->flNoteFlags, offsets[2], offsets[3],
                          offsets[4],     offsets[5], PieceLength(e, kViewPiece),
                          offsets[6],     offsets[7], offsets[8]};
    for (const ULONG v : note) {
      if ((rc = PipeFormWriteULONG(pipe, v, &done)) != 0) return rc;
    }
  } else {
    // Takes the place of the nine note values, 9 * 4 = 36 bytes, so that the fixed part has one
    // size for all types.
    static constexpr BYTE kZero[36] = {};
    if ((rc = pipe->PipeWrite(kZero, sizeof kZero, &done)) != 0) return rc;
  }
  for (int p = 0; p < kPieces; ++p) {
    // Must skip the same pieces as the offset loop above, or the bytes written would not add up to
    // the size already sent.
    if (offsets[p] == 0 || PieceLength(e, p) == 0) continue;
    if ((rc = pipe->PipeWrite(PieceData(e, p), PieceLength(e, p), &done)) != 0) return rc;
  }
  return 0;
}

ULONG INDEX::IndexReadFromPipe(PIPE* pipe) noexcept {
  // The old record goes before anything is read, so after a failed read the object has none.
  pIndexEntry.reset();
  BYTE id[4] = {};
  ULONG done = 0;
  ULONG rc = pipe->PipeRead(id, sizeof id, &done);
  if (rc != 0) {
    if (rc != ERROR_HANDLE_EOF) QL_LOG(5, "IndexReadFromPipe: could not read index id, rc=%x", rc);
    return rc;
  }
  // Only version 2.1 is current. Older records are still read in, and ERROR_INDEX_NOT_CURRENT
  // tells the caller of their age.
  const bool current = id[0] == 2 && id[1] == 1;
  ULONG size = 0;
  // Without the 0x80 bit the size is four plain bytes with the lowest first, even where the fields
  // behind it are big-endian.
  if ((id[2] & 0x80) != 0) {
    rc = PipeFormReadULONG(pipe, &size, &done);
  } else {
    BYTE raw[4] = {};
    rc = pipe->PipeRead(raw, sizeof raw, &done);
    size = FromBytes(raw, false);
  }
  if (rc != 0) {
    QL_LOG(5, "IndexReadFromPipe: could not read index entry size, rc=%d", static_cast<int>(rc));
    return rc;
  }
  if (size == 0) return current ? 0 : ERROR_INDEX_NOT_CURRENT;
  if (id[0] != 1 && id[0] != 2) {
    QL_LOG(5, "IndexReadFromPipe: version unknown; major version from file=%u", id[0]);
    return ERROR_INDEX_NOT_CURRENT;
  }
  const bool bigEndian = id[0] == 2;
  // Major version 1 stores no code page; its texts are taken as they are and are not converted
  // below.
  ULONG codePage = ulCp;
  if (bigEndian && (rc = PipeFormReadULONG(pipe, &codePage, &done)) != 0) {
    QL_LOG(5, "IndexReadFromPipe: could not read codepage, rc=%d", static_cast<int>(rc));
    return rc;
  }
  // Versions 1.x and 2.0 have no offsets of text pointers 5 and 6: their
  // fixed part is 80 bytes.
  const bool shortFixed = id[0] == 1 || id[1] == 0;
  const ULONG storedFixed = shortFixed ? INDEXENTRY_FIXED_SIZE - 8 : INDEXENTRY_FIXED_SIZE;
  // The size field itself is counted, so a record has at least 4 bytes.
  MemPtr<BYTE> data;
  bool noMemory = false;
  // For a size below 4 the subtraction would wrap round to nearly 4 GiB. Such a record reads
  // nothing here and is refused by the next test.
  if (size >= 4 && (rc = ReadGrowing(pipe, size - 4, &data, &noMemory)) != 0) {
    if (noMemory) {
      QL_LOG(5, "IndexReadFromPipe: could not allocate memory");
    } else {
      QL_LOG(5, "IndexReadFromPipe: could not read data, rc=%d", static_cast<int>(rc));
    }
    return rc;
  }
  if (size < storedFixed) {
    QL_LOG(5, "IndexReadFromPipe: record of %u bytes is shorter than its fixed part of %u", size,
           storedFixed);
    return ERROR_INVALID_DATA;
  }
  const ULONG shift = INDEXENTRY_FIXED_SIZE - storedFixed;
  // Refuses sizes for which the sum in the allocation below would pass 32 bits and wrap to a block
  // that is far too small.
  if (size > 0xFFFFFFFFu - INDEXENTRY_SLOTS_SIZE - shift) {
    QL_LOG(5, "IndexReadFromPipe: record of %u bytes is too large", size);
    return ERROR_INVALID_DATA;
  }
  auto* block =
      static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, INDEXENTRY_SLOTS_SIZE + size + shift));
  if (block == nullptr) {
    QL_LOG(5, "IndexReadFromPipe: could not allocate memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The zeroes keep the piece pointers NULL until ResolvePieces, so an error return before that
  // finds no piece to free, whatever format value was read.
  std::memset(block, 0, INDEXENTRY_SLOTS_SIZE + size + shift);
  IndexEntryPtr entry(reinterpret_cast<INDEXENTRY*>(block));
  INDEXENTRY* e = entry.get();
  BYTE* fixed = FixedPart(e);
  // The fixed part after the size field, then the string area; an 80-byte
  // fixed part gets two zero offset fields in front of its strings.
  std::memcpy(fixed + 4, data.get(), storedFixed - 4);
  // data begins behind the size field, so byte n of the stored record is data[n - 4].
  std::memcpy(fixed + INDEXENTRY_FIXED_SIZE, data.get() + storedFixed - 4, size - storedFixed);
  data.reset();
  e->ulSize = size + shift;
  Reorder(&e->ulFormat, bigEndian);
  Reorder(&e->ulType, bigEndian);
  Reorder(&e->lItemCount, bigEndian);
  Reorder(&e->fReadonly, bigEndian);
  Reorder(&e->flNoteFlags, bigEndian);
  Reorder(&e->ulViewSettingsLength, bigEndian);
  for (DATETIME* dt : {&e->dtFirst, &e->dtSecond}) {
    Reorder(&dt->year, bigEndian);
    Reorder(&dt->timezone, bigEndian);
  }
  for (int p = 0; p < kPieces; ++p) {
    ULONG& off = e->*kOffset[p];
    if (p >= kViewPiece + 1 && shortFixed) continue;  // the new zero fields
    if (p >= kViewPiece + 1 && id[1] != 1) {
      // A minor version this reader does not know: its offsets of pointers
      // 5 and 6 are not followed.
      off = 0;
      continue;
    }
    Reorder(&off, bigEndian);
    if (off == 0) continue;
    // Tested against the stored sizes, before the shift is added; an offset below size cannot
    // overflow when shifted, because the sum with size was checked above.
    if (off < storedFixed || off >= size) {
      QL_LOG(5, "IndexReadFromPipe: offset %u of the record of %u bytes points outside it", off,
             size);
      return ERROR_INVALID_DATA;
    }
    // Keeps the offset in step with the strings as they were copied: for an 80-byte fixed part,
    // offset 80 becomes 88. For version 2.1 the shift is 0.
    off += shift;
  }
  // View settings without bytes are none.
  if (e->ulViewSettingsOffset == 0 || e->ulViewSettingsLength == 0) {
    e->ulViewSettingsOffset = 0;
    e->ulViewSettingsLength = 0;
  }
  // The ends of the pieces can be checked only now, with the size, the offsets and the view length
  // all in the machine's order.
  if (const int p = FirstPieceOutside(e, INDEXENTRY_FIXED_SIZE); p >= 0) {
    QL_LOG(5, "IndexReadFromPipe: piece %d of the record of %u bytes does not end inside it", p,
           size);
    return ERROR_INVALID_DATA;
  }
  ResolvePieces(e);
  MemPtr<char> grown[kPieces];
  const bool regrown = bigEndian && codePage != ulCp && ConvertTexts(e, codePage, ulCp, grown);
  // Set whatever the stream said: the pieces lie inside the block, and a record marked unpacked
  // would have them freed one by one.
  e->ulFormat = INDEX_FORMAT_PACKED;
  // Only the owner changes and not the address, so e is still used below, also after
  // IndexUnpackData, which keeps the block.
  pIndexEntry = std::move(entry);
  if (regrown) {
    // A text whose conversion changed its length is kept whole, which the
    // packed block has no room for: the record is unpacked and takes it.
    (void)IndexUnpackData(this);
    if (e->ulFormat == INDEX_FORMAT_UNPACKED) {
      for (int p = 0; p < kPieces; ++p) {
        if (!grown[p]) continue;
        char*& text = e->*kText[p];
        // Since the unpacking, the text is a block of its own, or NULL, and can be exchanged for
        // the converted one.
        MemFreeMem(__FILE__, __LINE__, text);
        text = grown[p].release();
      }
    }
  }
  if (!current && IsNote(e->ulType)) {
    // Older versions do not store the correspondent: derive it.
    const ULONG flags = IndexQueryNoteFlags();
    // Must make the same choice as DeriveCorrespondent; with the other pointer IndexSetPtr would
    // derive nothing.
    const USHORT pick = (flags & 1) != 0 || flags == 0 ? 1 : 0;
    if (const char* text = IndexQueryPtr(pick); text != nullptr) {
      // Setting a pointer to the text it already holds is what starts the derivation. A copy is
      // passed because the call replaces the record's own text.
      MemPtr<char> copy(MemStrDupMem(__FILE__, __LINE__, text));
      if (copy) (void)IndexSetPtr(pick, copy.get());
    }
  }
  return current ? 0 : ERROR_INDEX_NOT_CURRENT;
}

ULONG INDEX::IndexSetFromEntry(const INDEXENTRY* entry) noexcept {
  pIndexEntry.reset();
  if (entry == nullptr) return 0;
  // In this form the size counts the pointer slots too, unlike the stored form, where it starts at
  // the size field.
  const ULONG total = entry->ulSize;
  if (total < INDEXENTRY_HEAD_SIZE) {
    QL_LOG(5, "IndexSetFromEntry: record of %u bytes is shorter than its head", total);
    return ERROR_INVALID_DATA;
  }
  auto* block = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, total));
  if (block == nullptr) return 0;
  std::memcpy(block, entry, total);
  IndexEntryPtr copy(reinterpret_cast<INDEXENTRY*>(block));
  INDEXENTRY* e = copy.get();
  // Marked packed before the check: the copy still holds the source's piece pointers, and dropping
  // it as an unpacked record would free blocks that belong to the source.
  e->ulFormat = INDEX_FORMAT_PACKED;
  e->ulSize = total - INDEXENTRY_SLOTS_SIZE;  // for the check: the bytes from the size field on
  if (const int p = FirstPieceOutside(e, INDEXENTRY_FIXED_SIZE); p >= 0) {
    QL_LOG(5, "IndexSetFromEntry: piece %d of the record points outside it", p);
    return ERROR_INVALID_DATA;
  }
  ResolvePieces(e);
  // Counted afresh from the fixed part and the pieces, so any slack covered by the source's size
  // is left out.
  e->ulSize = INDEXENTRY_FIXED_SIZE;
  for (int p = 0; p < kPieces; ++p) e->ulSize += PieceLength(e, p);
  pIndexEntry = std::move(copy);
  return 0;
}

// TRUE means that at least one text did not fit. FALSE stands for a complete copy and also for a
// call that could write nothing.
BOOL INDEX::IndexWriteToEntry(INDEXENTRY* buffer, ULONG size) noexcept {
  if (!pIndexEntry || buffer == nullptr || size <= INDEXENTRY_HEAD_SIZE) return FALSE;
  const INDEXENTRY* e = EnsureUnpacked();
  if (e == nullptr) return FALSE;
  // Only the head is cleared, which leaves the pointers of texts that are not written NULL.
  std::memset(buffer, 0, INDEXENTRY_HEAD_SIZE);
  buffer->ulSize = INDEXENTRY_HEAD_SIZE;
  buffer->ulFormat = e->ulFormat | 1;
  buffer->ulType = e->ulType;
  buffer->lItemCount = e->lItemCount;
  buffer->fReadonly = e->fReadonly;
  buffer->dtFirst = e->dtFirst;
  buffer->dtSecond = e->dtSecond;
  ULONG room = size - INDEXENTRY_HEAD_SIZE;
  char* next = reinterpret_cast<char*>(buffer) + INDEXENTRY_HEAD_SIZE;
  // Note entries add their texts in this order, the node before the name.
  static constexpr int kNoteOrder[] = {2, 3, 4, 5, 8, 7};
  int order[2 + sizeof kNoteOrder / sizeof kNoteOrder[0]] = {0, 1};
  int count = 2;
  if (IsNote(e->ulType)) {
    buffer->flNoteFlags = e->flNoteFlags;
    for (const int p : kNoteOrder) order[count++] = p;
  }
  for (int i = 0; i < count; ++i) {
    const char* text = e->*kText[order[i]];
    if (text == nullptr) continue;
    const ULONG n = static_cast<ULONG>(std::strlen(text)) + 1;
    // The walk ends at the first text that does not fit, even if a later one is shorter; the texts
    // before it stay in place.
    if (n >= room) return TRUE;
    std::memcpy(next, text, n);
    // Points into the buffer itself, so it holds only while the buffer stays at this address.
    buffer->*kText[order[i]] = next;
    buffer->ulSize += n;
    room -= n;
    next += n;
  }
  return FALSE;
}

LONG INDEX::IndexCompare(const INDEX* other, const INDEXSORT* sort) const noexcept {
  // Missing input or a missing record counts as equal, which matches how the sort treats entries
  // without a record.
  if (other == nullptr || sort == nullptr || (sort->pKeys == nullptr && sort->ulCount != 0) ||
      !pIndexEntry || !other->pIndexEntry) {
    return 0;
  }
  return CompareKeys(pIndexEntry.get(), other->pIndexEntry.get(), sort->pKeys, sort->ulCount);
}

ULONG IndexSortEntries(INDEX** entries, ULONG count, const INDEXSORT* sort) noexcept {
  if (sort == nullptr || (sort->pKeys == nullptr && sort->ulCount != 0) ||
      (entries == nullptr && count != 0)) {
    QL_LOG(5, "IndexSortEntries: no entries or no sort specification");
    return ERROR_INVALID_PARAMETER;
  }
  // Keys that compare nothing decide nothing: the first that does is read out.
  ULONG first = 0;
  while (first < sort->ulCount && ClassOfKey(sort->pKeys[first].ucKey) == KeyClass::kNone) ++first;
  // With no key that compares anything, or fewer than two entries, the present order is already
  // the result.
  if (first == sort->ulCount || count < 2) return 0;
  const INDEXSORTKEY* keys = sort->pKeys + first;
  const ULONG keyCount = sort->ulCount - first;
  const UCHAR key = keys[0].ucKey;
  auto recordOf = [](const INDEX* e) noexcept { return e->pIndexEntry.get(); };
  switch (ClassOfKey(key)) {
    case KeyClass::kNumber:
      return SortBy<NumberItem>(entries, count, keys, keyCount, recordOf,
                                [key](NumberItem* item, const INDEXENTRY* e) noexcept {
                                  item->value = NumberOfKey(e, key);
                                });
    case KeyClass::kString:
      return SortBy<TextItem>(
          entries, count, keys, keyCount, recordOf,
          [key](TextItem* item, const INDEXENTRY* e) noexcept { item->text = TextOfKey(e, key); });
    // Only dates and times are left here, since the loop above skipped the keys that compare
    // nothing.
    default: {
      const bool date = ClassOfKey(key) == KeyClass::kDate;
      return SortBy<DateTimeItem>(entries, count, keys, keyCount, recordOf,
                                  [key, date](DateTimeItem* item, const INDEXENTRY* e) noexcept {
                                    const DATETIME& d = DateTimeOfKey(e, key);
                                    item->value = date ? DateKey(d) : TimeKey(d);
                                    item->timezone = d.timezone;
                                  });
    }
  }
}

// ---------------------------------------------------------------------------
// Replaced operations of the bases

ULONG INDEX::ObjSetName(const char* name) noexcept {
  INDEXENTRY* e = EnsureUnpacked();
  if (e == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // NULL is stored as the empty text, so after a successful call the name is not NULL.
  return ReplaceText(&e->pszEntryName, name != nullptr ? name : "");
}

const char* INDEX::ObjQueryName() const noexcept {
  return pIndexEntry ? pIndexEntry->pszEntryName : nullptr;
}

QLANY* INDEX::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = QLOBJ::ObjMemoryCopy(deep, target);
  // If the base gives NULL, this very object or one that is no INDEX, there is nothing to copy a
  // record into.
  if (result == nullptr || result == this || !ObjIsA(result, INDEX::ClassObject())) return result;
  auto* copy = static_cast<INDEX*>(result);
  // A source without a record leaves the one the target may already have.
  if (pIndexEntry) {
    const INDEXENTRY* src = pIndexEntry.get();
    IndexEntryPtr record(IndexCreateIndexEntry(copy, 0));
    if (record) {
      INDEXENTRY* e = record.get();
      // Copies the fixed fields in one go. The piece pointers lie in front of the fixed part and
      // are still NULL, so ReplaceText finds nothing to free.
      std::memcpy(FixedPart(e), &src->ulSize, INDEXENTRY_FIXED_SIZE);
      // The copy above brought the source's format along. It must be unpacked here, because the
      // pieces that follow are blocks of their own.
      e->ulFormat = INDEX_FORMAT_UNPACKED;
      for (int p = 0; p < kPieces; ++p) {
        if (p != kViewPiece) (void)ReplaceText(&(e->*kText[p]), src->*kText[p]);
      }
      if (src->pViewSettings != nullptr) {
        e->pViewSettings = CopyBytes(src->pViewSettings, src->ulViewSettingsLength);
        if (e->pViewSettings == nullptr) {
          QL_LOG(5, "ObjMemoryCopy (Index): not enough memory to copy view settings");
          e->ulViewSettingsLength = 0;
        }
      } else {
        e->ulViewSettingsLength = 0;
      }
    }
    // If the record could not be allocated this moves NULL, and the copy ends up without a record.
    copy->pIndexEntry = std::move(record);
  }
  copy->lDataSize = lDataSize;
  (void)copy->IndexSetMIMEType(pszMIMEType.get());
  (void)copy->IndexSetMIMESubType(pszMIMESubType.get());
  return copy;
}

BOOL INDEX::ObjSetReadonly(BOOL readonly) noexcept {
  INDEXENTRY* e = EnsureEntry();
  const BOOL rc = QLANY::ObjSetReadonly(readonly);
  // Kept in the record as well, because this is the value that IndexWriteToPipe stores and
  // ObjQueryReadonly looks at first.
  if (e != nullptr) e->fReadonly = readonly;
  if (QLOBJ* child = ObjQueryFirstChild(); child != nullptr) (void)child->ObjSetReadonly(readonly);
  return rc;
}

BOOL INDEX::ObjQueryReadonly() const noexcept {
  // A flag set in the record decides; if it is 0 the base is asked, so either of the two can make
  // the entry read-only.
  if (pIndexEntry && pIndexEntry->fReadonly != 0) return pIndexEntry->fReadonly;
  return QLOBJ::ObjQueryReadonly();
}

ULONG INDEX::ObjUpdate(QLOBJ* source) noexcept {
  const ULONG rc = QLOBJ::ObjUpdate(source);
  if (source == nullptr || source == this || !ObjIsA(source, INDEX::ClassObject())) return rc;
  auto* from = static_cast<INDEX*>(source);
  // The record is moved and not copied: the source is left without one, and if it had none, this
  // object loses its own.
  pIndexEntry = std::move(from->pIndexEntry);
  // Reads the type of the record just taken over. With the INDEXTYPE_KEEP_DATASIZE bit this
  // object's own data size stays.
  if (!pIndexEntry || (pIndexEntry->ulType & INDEXTYPE_KEEP_DATASIZE) == 0) {
    lDataSize = from->lDataSize;
  }
  return rc;
}

ULONG INDEX::ObjOpen(void* /*arg1*/, void* /*arg2*/, void* /*arg3*/) noexcept { return 1; }

ULONG INDEX::ObjClose(void* arg1, void* arg2, void* arg3) noexcept {
  constexpr ULONG kAll = 0xFFFF;
  constexpr ULONG kKeepObject = 0x20;
  // arg3 carries flag bits in place of an address, so it is turned into a number and not followed.
  const auto flags = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(arg3));
  QLOBJ* child = ObjQueryFirstChild();
  // Flags of 0 and 0x2 go past this branch and any other bit enters it: 0x1 closes the child,
  // while 0x20 alone leaves it open.
  if (flags == kAll || (flags & ~ULONG{0x2}) != 0) {
    // 0xFFFF contains the 0x20 bit, so it has to be asked for by itself, or closing everything
    // would leave out the child.
    if ((flags == kAll || (flags & kKeepObject) == 0) && child != nullptr) {
      (void)child->ObjClose(arg1, arg2, arg3);
    }
    // The object frees itself here, so nothing of it may be touched afterwards.
    if (flags == kAll) somFree();
    return 0;
  }
  const QLOBJ* parent = ObjQueryParent();
  // For flags of 0 and 0x2 the child is closed only under a parent of one of these two types;
  // elsewhere the call changes nothing and returns 0.
  if (parent != nullptr && child != nullptr &&
      (parent->ObjQueryObjType() == OBJTYPE_NOTE || parent->ObjQueryObjType() == OBJTYPE_NPDATA)) {
    (void)child->ObjClose(arg1, arg2, arg3);
  }
  return 0;
}

ULONG INDEX::ObjCreate(void* arg) noexcept { return QLOBJ::ObjCreate(arg); }
ULONG INDEX::ObjDelete(void* arg) noexcept { return QLOBJ::ObjDelete(arg); }
ULONG INDEX::ObjSave(void* arg) noexcept { return QLOBJ::ObjSave(arg); }
ULONG INDEX::ObjCopy(void* arg1, void* arg2, void* arg3, void* arg4) noexcept {
  return QLOBJ::ObjCopy(arg1, arg2, arg3, arg4);
}
ULONG INDEX::ObjMove(void* arg1, void* arg2, void* arg3) noexcept {
  return QLOBJ::ObjMove(arg1, arg2, arg3);
}
ULONG INDEX::ObjRename(void* arg, const char* newName) noexcept {
  return QLOBJ::ObjRename(arg, newName);
}

USHORT INDEX::ObjQueryObjType() const noexcept { return OBJTYPE_INDEX; }

ULONG INDEX::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  // Each step runs only if the steps before it gave 0, so the first error is the result.
  // ObjReadFromPipe must read the parts in this same order.
  ULONG rc = QLOBJ::ObjWriteToPipe(pipe, ulMode);
  if (rc == 0) rc = IndexWriteToPipe(pipe);
  ULONG done = 0;
  if (rc == 0) rc = PipeFormWriteULONG(pipe, static_cast<ULONG>(lDataSize), &done);
  if (rc == 0) rc = PipeFormWriteLString(pipe, pszMIMEType.get());
  if (rc == 0) rc = PipeFormWriteLString(pipe, pszMIMESubType.get());
  return rc;
}

ULONG INDEX::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = QLOBJ::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0) return rc;
  rc = IndexReadFromPipe(pipe);
  // An older record does not stop the reading, because the data size and the MIME texts still
  // follow it in the pipe. The code is not passed on: rc takes the result of the next read.
  if (rc != 0 && rc != ERROR_INDEX_NOT_CURRENT) return rc;
  ULONG done = 0;
  ULONG size = 0;
  if ((rc = PipeFormReadULONG(pipe, &size, &done)) != 0) return rc;
  lDataSize = static_cast<LONG>(size);
  // The MemPtr gives up its text while PipeFormReadLString works on the raw pointer, and the reset
  // takes back whatever that holds, also after an error.
  char* text = pszMIMEType.release();
  rc = PipeFormReadLString(pipe, &text);
  pszMIMEType.reset(text);
  if (rc != 0) return rc;
  text = pszMIMESubType.release();
  rc = PipeFormReadLString(pipe, &text);
  pszMIMESubType.reset(text);
  return rc;
}

void INDEX::somDumpSelfInt(LONG level) noexcept {
  QLOBJ::somDumpSelfInt(level);
  ObjModelDumpLine(level, "//-- INDEX instance data:\n");
  // A fresh object has no record until a setter or a read creates one, so this is tested before
  // the count is taken from it.
  if (pIndexEntry) {
    ObjModelDumpLine(level, "Item Count   : '%d'\n", static_cast<int>(pIndexEntry->lItemCount));
  } else {
    ObjModelDumpLine(level, "Index Entry missing !!!");
  }
}
