// QLBASE - base library of the Quillon mail system.
//
// Code pages of the platform. The process code page is derived from the
// character set of the process's locale (LC_ALL, LC_CTYPE, LANG), in the
// numbering the system has always used: 1208 for UTF-8, 819 for ISO-8859-1
// and for the plain C locale, 850 for CP850 and so on. The environment
// variable QLBASE_CODEPAGE, a code page number, overrides it.
#ifndef QLBASE_PLATFORM_CODEPAGE_H_
#define QLBASE_PLATFORM_CODEPAGE_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"

// The code page of this process as described above.
QLBASE_EXPORT ULONG CodePageQueryProcess() noexcept;
// The code page number of a character set name (as iconv and nl_langinfo
// spell them, any case); 0 if it has none.
QLBASE_EXPORT ULONG CodePageFromCharset(const char* charset) noexcept;

// The character set name under which iconv knows a code page number
// ("IBM850", "ISO-8859-1", "UTF-8"; "IBM<n>" for numbers without a name of
// their own), written into buffer (32 bytes are enough). FALSE for 0.
QLBASE_EXPORT BOOL CodePageCharsetName(ULONG codePage, char* buffer, std::size_t size) noexcept;

// Converts inLength bytes of text between two code pages through iconv,
// writing at most outSize bytes (no terminator) and their count to
// *outLength. A character the target lacks, and a byte sequence that is not
// valid in the source, become a question mark of the target, so a known
// pair never fails on its data. ERROR_INVALID_PARAMETER when iconv knows one
// of the code pages not; ERROR_BUFFER_OVERFLOW when outSize is too small.
// Descriptors are opened once per thread and kept for the thread. A pair
// with a single-byte source, or from UTF-8 into a single-byte page, gets a
// table made once for the process (by iconv, so the bytes are the same).
QLBASE_EXPORT ULONG CodePageTranslate(ULONG fromCodePage, ULONG toCodePage, const char* in,
                                      std::size_t inLength, char* out, std::size_t outSize,
                                      std::size_t* outLength) noexcept;

// The output room to offer CodePageTranslate for inLength bytes at in, so
// that one conversion is enough: for a pair with a table the exact size of
// the result (single-byte source) or at most the text's length (UTF-8
// source), else four bytes a byte and 16 more.
QLBASE_EXPORT std::size_t CodePageTranslateRoom(ULONG fromCodePage, ULONG toCodePage,
                                                const char* in, std::size_t inLength) noexcept;

#endif  // QLBASE_PLATFORM_CODEPAGE_H_
