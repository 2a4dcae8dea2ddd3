// QLBASE - base library of the Quillon mail system.
//
// Code pages of the clients and character sets of the network: converting
// texts between them and naming the ISO 8859 set that goes with a PC code
// page.
//
// A process converts in one of two ways, chosen at start-up (ulCpConv):
//  - without the translation module NETXLAT, through four built-in tables
//    for 437 and 850 against 819, which keep every byte of a round trip (the
//    characters Latin-1 lacks travel on its control codes 0x80 to 0x9F),
//    and through iconv for every other pair. 1004 is taken as 819 before
//    either: 819 to 1004 is a copy, 850 to 1004 the 850 to 819 table;
//  - with NETXLAT on the module path, through the module's two entry points
//    alone, which convert between an ISO 8859 set and the process's code
//    page.
// Safe from any thread.
#ifndef QLBASE_UTIL_UTILCP_H_
#define QLBASE_UTIL_UTILCP_H_

#include "qlbase/core/qltypes.h"

// The code page every text of this process is held in. Set by the library's
// start-up as it is loaded.
QLBASE_EXPORT extern ULONG ulCp;
// TRUE when the translation module NETXLAT was loaded at start-up.
QLBASE_EXPORT extern ULONG ulCpConv;

// A new heap text (free with MemFreeMem) holding text converted from one
// code page to the other, or NULL when there is no text, no conversion for
// the pair, or no memory. Without the module, characters that iconv cannot
// carry into the target become question marks; a text never fails for its
// bytes.
QLBASE_EXPORT char* UtilCodePageConvert(ULONG sourceCodePage, ULONG targetCodePage,
                                        const char* text) noexcept;

// The network code page and character set name of a PC code page. The name
// is a constant text. -1, with the outputs untouched, for a code page that
// has none.
QLBASE_EXPORT SHORT UtilGetNetCharset(ULONG codePage, ULONG* netCodePage,
                                      const char** charsetName) noexcept;
// The network code page of an ISO 8859 character set name, in any case. 1
// with *netCodePage 0 for a name it does not know.
QLBASE_EXPORT SHORT UtilGetNetCodepage(const char* charsetName, ULONG* netCodePage) noexcept;

// The translation module: NETXLAT.so on the module path, exporting both
// entry points with this signature. They convert length bytes of text
// (without terminator) into out, which holds length bytes, store the bytes
// written in *outLength and return 0 on success. wnlNet2Ascii converts from
// the set's ISO 8859 character set to the process's code page, wnlAscii2Net
// the other way. Sets: 1 ISO 8859-1, 2 ISO 8859-2, 5 and 15 ISO 8859-5 (for
// 866 and 855), 6 ISO 8859-6, 8 ISO 8859-8.
// For the module, while UtilCodePageConvert calls one of its entry points
// on this thread: TRUE, with the code pages of that conversion (either
// output may be NULL). The set number names only the network side; a module
// that converts between the real pair serves a source or target other than
// the process's code page. FALSE outside such a call.
QLBASE_EXPORT BOOL UtilQueryConversion(ULONG* sourceCodePage, ULONG* targetCodePage) noexcept;
using NETXLATFN = ULONG (*)(const char* text, ULONG length, char* out, ULONG* outLength, ULONG set);
inline constexpr char NETXLAT_MODULE[] = "NETXLAT";
inline constexpr char NETXLAT_NET2ASCII[] = "wnlNet2Ascii";
inline constexpr char NETXLAT_ASCII2NET[] = "wnlAscii2Net";

#endif  // QLBASE_UTIL_UTILCP_H_
