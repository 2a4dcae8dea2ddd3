// QLBASE - base library of the Quillon mail system.
//
// Code pages of the platform. The process code page is derived from the
// character set of the process's locale (LC_ALL, LC_CTYPE, LANG), in the
// numbering the system has always used: 1208 for UTF-8, 819 for ISO-8859-1
// and for the plain C locale, 850 for CP850 and so on. The environment
// variable QLBASE_CODEPAGE, a code page number, overrides it.
#ifndef QLBASE_PLATFORM_CODEPAGE_H_
#define QLBASE_PLATFORM_CODEPAGE_H_

#include "core/qltypes.h"

// The code page of this process as described above.
QLBASE_EXPORT ULONG CodePageQueryProcess() noexcept;
// The code page number of a character set name (as iconv and nl_langinfo
// spell them, any case); 0 if it has none.
QLBASE_EXPORT ULONG CodePageFromCharset(const char* charset) noexcept;

#endif  // QLBASE_PLATFORM_CODEPAGE_H_
