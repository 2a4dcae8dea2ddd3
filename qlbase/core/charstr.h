// QLBASE - base library of the Quillon mail system.
//
// Charset strings: counted texts that carry their code page. The record is
// one block of capacity + 20 bytes; pipes carry exactly that block, the four
// header fields least significant byte first. Operations between two records
// of different code pages first convert the second into the first one's code
// page, so callers compare, search, copy and append texts from different
// sources without knowing their encodings. Code pages 437 and 37 are handled
// with the standard string functions, every other one with the double-byte
// functions (core/dbcs.h), which follow the process's lead bytes.
//
// Errors go to errno, with the values the system has always used: 0 after
// success, CS_ERR_NO_MEMORY (13) when a record could not be had,
// CS_ERR_TOO_SMALL (7) when a converted text did not fit, and
// CS_ERR_NO_CONVERSION (22) when the two code pages cannot be converted.
// Places in a text are byte offsets, -1 for none.
//
// A record is used by one thread at a time; conversions may run on any
// thread.
#ifndef QLBASE_CORE_CHARSTR_H_
#define QLBASE_CORE_CHARSTR_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"

struct CSSTRING {
  ULONG ulLength;    // bytes of text in use, without the terminator
  ULONG ulCapacity;  // most text bytes the record may hold
  ULONG ulPosition;  // scan position; 0 when no scan is in progress
  ULONG ulCodePage;  // code page of the text
  char szText[4];    // capacity + 4 bytes: text, terminator, unused rest
};

inline constexpr ULONG CSSTRING_HEADER = 16;    // bytes before the text
inline constexpr ULONG CSSTRING_OVERHEAD = 20;  // record size minus capacity

inline constexpr int CS_ERR_NO_MEMORY = 13;      // a record could not be allocated
inline constexpr int CS_ERR_TOO_SMALL = 7;       // a converted text did not fit
inline constexpr int CS_ERR_NO_CONVERSION = 22;  // the code pages cannot be converted

// The code-page translation of the conversions: inLength bytes from one code
// page into at most outSize bytes (no terminator), their count in
// *outLength. 0; ERROR_BUFFER_OVERFLOW when the output area is too small;
// another code when it cannot convert. The library's start-up installs the
// platform's; without one, records of different code pages do not convert.
using CsTranslateRoutine = ULONG (*)(ULONG fromCodePage, ULONG toCodePage, const char* in,
                                     std::size_t inLength, char* out, std::size_t outSize,
                                     std::size_t* outLength) noexcept;
QLBASE_EXPORT void CsSetTranslateRoutine(CsTranslateRoutine routine) noexcept;

// A new empty record (one Mem block, free it with free_cs_string), or NULL.
QLBASE_EXPORT CSSTRING* new_cs_string(ULONG capacity, ULONG codePage) noexcept;
// The record resized to capacity (its text cut there, position = length), or
// NULL with the old record still valid.
QLBASE_EXPORT CSSTRING* realloc_cs_string(CSSTRING* record, ULONG capacity) noexcept;
QLBASE_EXPORT void free_cs_string(CSSTRING* record) noexcept;
// Makes an empty record of the caller's block of capacity + 20 bytes.
QLBASE_EXPORT CSSTRING* use_cs_string(void* block, ULONG capacity, ULONG codePage) noexcept;
// Copies as much of text as fits; the code page stays.
QLBASE_EXPORT CSSTRING* psz_to_cs(CSSTRING* record, const char* text) noexcept;
// A new record of the source's length and code page holding its text.
QLBASE_EXPORT CSSTRING* cs_strdup(CSSTRING* source) noexcept;
// Converts the source from its position into the target at its position:
// 0, or -1 (errno CS_ERR_TOO_SMALL when the target had no room enough).
QLBASE_EXPORT int cs_iconv(CSSTRING* target, CSSTRING* source) noexcept;
// A new record in codePage holding the converted source, enlarged twice at
// most when the conversion needs more room; with errno CS_ERR_TOO_SMALL it
// holds an incomplete conversion. NULL when it cannot convert.
QLBASE_EXPORT CSSTRING* new_cs_string_iconv(ULONG codePage, CSSTRING* source) noexcept;

// The operations. A second record in another code page is converted first;
// if it cannot be converted completely, the copies leave the target
// unchanged, the comparisons return 0, the searches -1 and cs_strtok NULL.
// A copy never takes more than the source's length.
QLBASE_EXPORT CSSTRING* cs_strncpy(CSSTRING* target, CSSTRING* source, ULONG n) noexcept;
QLBASE_EXPORT CSSTRING* cs_strncat(CSSTRING* target, CSSTRING* source, ULONG n) noexcept;
QLBASE_EXPORT int cs_strncmp(CSSTRING* record1, CSSTRING* record2, ULONG n) noexcept;
QLBASE_EXPORT int cs_strnicmp(CSSTRING* record1, CSSTRING* record2, ULONG n) noexcept;
// ch: a byte in the low half, or a two-byte character (lead byte high).
QLBASE_EXPORT LONG cs_strchr(CSSTRING* record, USHORT ch) noexcept;
QLBASE_EXPORT LONG cs_strrchr(CSSTRING* record, USHORT ch) noexcept;
QLBASE_EXPORT LONG cs_strstr(CSSTRING* record1, CSSTRING* record2) noexcept;
QLBASE_EXPORT LONG cs_strspn(CSSTRING* record1, CSSTRING* record2) noexcept;
// The next token from the record's position (a pointer into its text, now
// ended after the token); the position moves past it, to 0 at the end.
QLBASE_EXPORT char* cs_strtok(CSSTRING* record, CSSTRING* delimiters) noexcept;

// Dumps the record through a dump-line routine (the object model's
// ObjModelDumpLine): its fields and its text.
using CsDumpLineRoutine = int (*)(LONG level, const char* format, ...) noexcept;
QLBASE_EXPORT void cs_dump(const CSSTRING* record, LONG level, CsDumpLineRoutine line) noexcept;

#endif  // QLBASE_CORE_CHARSTR_H_
