// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/charstr.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qlbase/core/dbcs.h"
#include "qlbase/core/mem.h"

namespace {

// Shared by the whole process and atomic, so it may be set while another thread converts. While it
// is null, a conversion between two different code pages fails with CS_ERR_NO_CONVERSION; equal
// code pages never need it.
std::atomic<CsTranslateRoutine> g_translate{nullptr};

// Decides between the C library's byte functions and the mc_ ones: a code page other than these
// two takes the mc_ path.
bool SingleByte(const CSSTRING* r) noexcept { return r->ulCodePage == 437 || r->ulCodePage == 37; }

// Runs op on record2 as it is, or on its conversion into record1's code page;
// failed when it could not be converted completely.
template <class Op, class R>
R WithSameCodePage(CSSTRING* record1, CSSTRING* record2, R failed, Op op) noexcept {
  if (record2 == nullptr || record1->ulCodePage == record2->ulCodePage) return op(record2);
  // The conversion sets record2's ulPosition to 0, so a scan under way in record2 is lost.
  CSSTRING* copy = new_cs_string_iconv(record1->ulCodePage, record2);
  R result = failed;
  // A non-null copy is not proof enough: new_cs_string_iconv can hand back a record with errno at
  // CS_ERR_TOO_SMALL.
  if (copy != nullptr && errno == 0) result = op(copy);
  // The copy ends here, so op may return a number or a pointer into record1, but no pointer into
  // its argument.
  free_cs_string(copy);
  return result;
}

// Turns a search result into a byte offset from the start of the text; a null pointer, nothing
// found, becomes -1.
LONG Offset(const CSSTRING* r, const char* p) noexcept {
  return p != nullptr ? static_cast<LONG>(p - r->szText) : -1;
}

}  // namespace

void CsSetTranslateRoutine(CsTranslateRoutine routine) noexcept { g_translate.store(routine); }

// The capacity leaves out the terminator, which may stand at szText[capacity]. The size is checked
// before the addition, as a sum past 32 bits would wrap to a tiny block. Success sets errno to 0.
CSSTRING* new_cs_string(ULONG capacity, ULONG codePage) noexcept {
  void* block = capacity <= 0xFFFFFFFFU - CSSTRING_OVERHEAD
                    ? MemAllocMem(__FILE__, __LINE__, capacity + CSSTRING_OVERHEAD)
                    : nullptr;
  if (block == nullptr) {
    errno = CS_ERR_NO_MEMORY;
    return nullptr;
  }
  errno = 0;
  return use_cs_string(block, capacity, codePage);
}

// On success the old pointer must not be used again, as the block may have moved. On failure
// new_cs_string_iconv still frees the old record.
CSSTRING* realloc_cs_string(CSSTRING* record, ULONG capacity) noexcept {
  void* block = capacity <= 0xFFFFFFFFU - CSSTRING_OVERHEAD
                    ? MemReallocMem(__FILE__, __LINE__, record, capacity + CSSTRING_OVERHEAD)
                    : nullptr;
  if (block == nullptr) {
    errno = CS_ERR_NO_MEMORY;
    return nullptr;
  }
  auto* r = static_cast<CSSTRING*>(block);
  r->ulCapacity = capacity;
  // Shrinking cuts the text by bytes: length 10 with a new capacity of 4 keeps the first 4.
  if (r->ulLength > capacity) r->ulLength = capacity;
  r->szText[r->ulLength] = '\0';
  // Standing at the end, the record takes a following cs_iconv as an append; with length 0 that is
  // the start.
  r->ulPosition = r->ulLength;
  errno = 0;
  return r;
}

void free_cs_string(CSSTRING* record) noexcept { MemFreeMem(__FILE__, __LINE__, record); }

// Lays an empty record over memory the caller provides, which must hold capacity +
// CSSTRING_OVERHEAD bytes. Nothing is allocated or checked here.
CSSTRING* use_cs_string(void* block, ULONG capacity, ULONG codePage) noexcept {
  auto* r = static_cast<CSSTRING*>(block);
  r->ulLength = 0;
  r->ulCapacity = capacity;
  r->ulPosition = 0;
  r->ulCodePage = codePage;
  r->szText[0] = '\0';
  return r;
}

CSSTRING* psz_to_cs(CSSTRING* record, const char* text) noexcept {
  std::size_t n = text != nullptr ? std::strlen(text) : 0;
  // Longer text is cut without an error: "abcdef" in a capacity of 4 becomes "abcd". ulPosition
  // and the code page stay as they were.
  if (n > record->ulCapacity) n = record->ulCapacity;
  std::memcpy(record->szText, text, n);
  record->szText[n] = '\0';
  record->ulLength = static_cast<ULONG>(n);
  return record;
}

// The copy's capacity is just the source's length, so appending to it needs realloc_cs_string
// first.
CSSTRING* cs_strdup(CSSTRING* source) noexcept {
  if (source == nullptr) return nullptr;
  CSSTRING* copy = new_cs_string(source->ulLength, source->ulCodePage);
  if (copy != nullptr) (void)cs_strncpy(copy, source, source->ulLength);
  return copy;
}

// Reads from source->ulPosition and writes from target->ulPosition, so a long text can go through
// a small target in pieces. With equal code pages, 10 bytes into a capacity of 4 copy 4, answer 0
// and leave both positions at 4; the caller empties the target, sets its position to 0 and calls
// again.
int cs_iconv(CSSTRING* target, CSSTRING* source) noexcept {
  const char* in = source->szText + source->ulPosition;
  const ULONG rest =
      source->ulLength > source->ulPosition ? source->ulLength - source->ulPosition : 0;
  const ULONG room =
      target->ulCapacity > target->ulPosition ? target->ulCapacity - target->ulPosition : 0;
  char* out = target->szText + target->ulPosition;
  int result = 0;
  if (target->ulCodePage == source->ulCodePage) {
    const ULONG n = rest < room ? rest : room;
    std::memmove(out, in, n);
    target->ulLength = target->ulPosition + n;
    if (n == rest) {
      target->ulPosition = source->ulPosition = 0;
    } else {
      target->ulPosition += n;
      source->ulPosition += n;
    }
  } else {
    // Loaded once, so the null test and the call see the same routine even if it is replaced
    // meanwhile.
    const CsTranslateRoutine translate = g_translate.load();
    std::size_t written = 0;
    const int err = errno;  // the translation's own calls must not show through
    const ULONG rc = translate != nullptr ? translate(source->ulCodePage, target->ulCodePage, in,
                                                      rest, out, room, &written)
                                          : ERROR_INVALID_FUNCTION;
    errno = err;
    if (rc == 0) {
      target->ulLength = target->ulPosition + static_cast<ULONG>(written);
      target->ulPosition = source->ulPosition = 0;
    } else {
      // A translation that does not fit asks for a larger target; any other
      // failure must not pass for an empty but complete conversion.
      errno = rc == ERROR_BUFFER_OVERFLOW ? CS_ERR_TOO_SMALL : CS_ERR_NO_CONVERSION;
      result = -1;
    }
  }
  // A target position beyond the capacity would carry the length with it; the limit keeps the
  // terminator inside the block.
  if (target->ulLength > target->ulCapacity) target->ulLength = target->ulCapacity;
  target->szText[target->ulLength] = '\0';
  return result;
}

// Converts the whole source, whatever its position. Null means no memory or no conversion; a
// record with errno at CS_ERR_TOO_SMALL is empty because the text did not fit. Callers must
// therefore look at errno too.
CSSTRING* new_cs_string_iconv(ULONG codePage, CSSTRING* source) noexcept {
  source->ulPosition = 0;
  const ULONG length = source->ulLength;
  CSSTRING* record = new_cs_string(length, codePage);
  if (record == nullptr) return nullptr;
  errno = 0;
  (void)cs_iconv(record, source);
  for (int attempt = 0; attempt < 2 && errno == CS_ERR_TOO_SMALL; ++attempt) {
    // Computed in 64 bits so a huge length cannot wrap: length 80 gives 10 + 160 + 1 = 171.
    const std::uint64_t wanted = std::uint64_t{length} / 8 + 2 * std::uint64_t{length} + 1;
    CSSTRING* bigger = wanted <= 0xFFFFFFFFU - CSSTRING_OVERHEAD
                           ? realloc_cs_string(record, static_cast<ULONG>(wanted))
                           : nullptr;
    if (bigger == nullptr) break;
    record = bigger;
    source->ulPosition = 0;
    (void)cs_iconv(record, source);
  }
  if (errno != 0 && errno != CS_ERR_TOO_SMALL) {
    // Kept aside because freeing may change errno, and the caller needs the cause.
    const int err = errno;
    free_cs_string(record);
    source->ulPosition = 0;
    errno = err;
    return nullptr;
  }
  return record;
}

// Here n counts bytes after conversion and is limited by both capacity and source length: n 10,
// capacity 8 and length 5 copy 5. If the conversion fails, the target comes back unchanged.
CSSTRING* cs_strncpy(CSSTRING* target, CSSTRING* source, ULONG n) noexcept {
  return WithSameCodePage(target, source, target, [&](CSSTRING* s) {
    ULONG m = n < target->ulCapacity ? n : target->ulCapacity;
    if (m > s->ulLength) m = s->ulLength;
    if (SingleByte(target)) {
      std::memmove(target->szText, s->szText, m);
      target->szText[m] = '\0';
      target->ulLength = m;
    } else {
      (void)mc_strncpy(target->szText, s->szText, m);
      target->szText[m] = '\0';
      target->ulLength = static_cast<ULONG>(std::strlen(target->szText));
    }
    target->ulPosition = 0;
    return target;
  });
}

CSSTRING* cs_strncat(CSSTRING* target, CSSTRING* source, ULONG n) noexcept {
  return WithSameCodePage(target, source, target, [&](CSSTRING* s) {
    // Relies on ulLength never exceeding ulCapacity, as the unsigned difference would wrap.
    // Capacity 8 with length 5 leaves room for 3 bytes.
    const ULONG room = target->ulCapacity - target->ulLength;
    ULONG m = n < room ? n : room;
    if (m > s->ulLength) m = s->ulLength;
    if (SingleByte(target)) {
      std::memmove(target->szText + target->ulLength, s->szText, m);
      // Raised only after the move, which uses the old length as its destination, and before the
      // terminator, which needs the new one.
      target->ulLength += m;
      target->szText[target->ulLength] = '\0';
    } else {
      (void)mc_strncat(target->szText, s->szText, m);
      target->ulLength = static_cast<ULONG>(std::strlen(target->szText));
    }
    return target;
  });
}

// Compares up to the first NUL or n bytes, without regard to ulLength. A record2 that cannot be
// converted also gives 0.
int cs_strncmp(CSSTRING* record1, CSSTRING* record2, ULONG n) noexcept {
  return WithSameCodePage(record1, record2, 0,
                          [&](CSSTRING* s) { return std::strncmp(record1->szText, s->szText, n); });
}

int cs_strnicmp(CSSTRING* record1, CSSTRING* record2, ULONG n) noexcept {
  return WithSameCodePage(record1, record2, 0, [&](CSSTRING* s) {
    return SingleByte(record1) ? strncasecmp(record1->szText, s->szText, n)
                               : mc_strnicmp(record1->szText, s->szText, n);
  });
}

LONG cs_strchr(CSSTRING* record, USHORT ch) noexcept {
  // Only the low byte counts here: 0x0141 finds 0x41. The mc_ search gets the whole value.
  if (SingleByte(record)) return Offset(record, std::strchr(record->szText, ch & 0xFF));
  return Offset(record, mc_strchr(record->szText, ch));
}

LONG cs_strrchr(CSSTRING* record, USHORT ch) noexcept {
  if (SingleByte(record)) return Offset(record, std::strrchr(record->szText, ch & 0xFF));
  return Offset(record, mc_strrchr(record->szText, ch));
}

LONG cs_strstr(CSSTRING* record1, CSSTRING* record2) noexcept {
  return WithSameCodePage(record1, record2, -1, [&](CSSTRING* s) {
    return Offset(record1, SingleByte(record1) ? std::strstr(record1->szText, s->szText)
                                               : mc_strstr(record1->szText, s->szText));
  });
}

// A 0 means the first character is not in the set, while -1 means the set could not be converted.
// "aab1" against "ab" gives 3.
LONG cs_strspn(CSSTRING* record1, CSSTRING* record2) noexcept {
  return WithSameCodePage(record1, record2, -1, [&](CSSTRING* s) {
    return static_cast<LONG>(SingleByte(record1) ? std::strspn(record1->szText, s->szText)
                                                 : mc_strspn(record1->szText, s->szText));
  });
}

// The scan's state lives in record->ulPosition, so several records can be split in turn and the
// delimiters may change between calls. Tokens point into the record, whose text is altered. "a,b"
// split at "," gives "a" with position 2, "b" with position 3, then null with position 0.
char* cs_strtok(CSSTRING* record, CSSTRING* delimiters) noexcept {
  return WithSameCodePage(record, delimiters, static_cast<char*>(nullptr), [&](CSSTRING* d) {
    // The text may have become shorter since the last call; the scan then starts afresh.
    if (record->ulPosition > record->ulLength) record->ulPosition = 0;
    char* start = record->szText + record->ulPosition;
    char* save = nullptr;
    char* token = strtok_r(start, d->szText, &save);
    if (token == nullptr) {
      record->ulPosition = 0;
      return token;
    }
    // Measured from the token, not from start, since leading delimiters are skipped.
    const std::size_t end = static_cast<std::size_t>(token - record->szText) + std::strlen(token);
    // strtok replaced the delimiter after the token, unless it ended the text.
    record->ulPosition = static_cast<ULONG>(end < record->ulLength ? end + 1 : end);
    return token;
  });
}

void cs_dump(const CSSTRING* record, LONG level, CsDumpLineRoutine line) noexcept {
  if (line == nullptr) return;
  if (record == nullptr) {
    line(level, "{ CSSTRING: NULL }\n");
    return;
  }
  line(level, "{ CSSTRING: %p\n", static_cast<const void*>(record));
  line(level + 1, "ulLength    = %u\n", record->ulLength);
  line(level + 1, "ulCapacity  = %u\n", record->ulCapacity);
  line(level + 1, "ulPosition  = %u\n", record->ulPosition);
  line(level + 1, "ulCodePage  = %u\n", record->ulCodePage);
  // The smaller of the two bounds the print, so a wrong length does not lead past the capacity.
  const ULONG n = record->ulLength < record->ulCapacity ? record->ulLength : record->ulCapacity;
  line(level + 1, "szText      = '%.*s'\n", static_cast<int>(n), record->szText);
  line(level, "}\n");
}
