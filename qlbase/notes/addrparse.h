// QLBASE - base library of the Quillon mail system.
//
// The address header parser: turns the text of an address header, a
// comma-separated list of RFC 822 style addresses, into QLADDR objects filed
// into address lists of a note. It takes bare addresses, display names with
// an address in angle brackets, quoted names, comments, nicknames known to a
// nickname database and "To:", "Cc:" and "Bcc:" prefixes (lists 2, 3 and
// 4); it repairs " at " written for "@" and a second "@". It never rejects a
// text: what cannot be parsed becomes the user id of one address.
//
// The parser keeps to the forms stored notes and peers were written with
// where these differ from the RFC: a group label drops the name before its
// colon and the name after it is not collected; a backslash is no quoted
// pair, it is deleted from names.
//
// Time and memory are linear in the text; it reads nothing past the text.
#ifndef QLBASE_NOTES_ADDRPARSE_H_
#define QLBASE_NOTES_ADDRPARSE_H_

#include "qlbase/core/qltypes.h"

class NOTE;
class QLADDR;

// Note lists of the prefixes.
inline constexpr ULONG ADDRPARSE_LIST_TO = 2;
inline constexpr ULONG ADDRPARSE_LIST_CC = 3;
inline constexpr ULONG ADDRPARSE_LIST_BCC = 4;

// Parses text into addresses of the class the mail engine gives for
// addresses (QLADDR without one) and appends each to list ulListID of note,
// or to the list of the last prefix seen. Returns the last address filed;
// the note owns it. Without a note the last address made is returned to the
// caller, who owns it, and the others are destroyed. A text that yields no
// address (NULL too) gives one address whose user id is the whole text.
// NULL only if no address could be made or filed.
QLBASE_EXPORT QLADDR* AddressParseRFC822(NOTE* note, ULONG ulListID, const char* text) noexcept;

#endif  // QLBASE_NOTES_ADDRPARSE_H_
