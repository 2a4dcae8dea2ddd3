// QLBASE - base library of the Quillon mail system.
//
// Content type codes: the 16-bit code, the encoding on the local disk, the
// transfer encoding in a message and the file extension of a note part,
// from its MIME type and subtype, and the type and subtype of a code. The
// texts are compared without regard to case; a subtype is looked at only
// after its type matched. A NULL type or subtype matches nothing.
//
// A code's bits 12 to 15 give the type group, bits 8 to 11 the subtype.
// The two directions are not inverses: the reverse table knows subtypes
// that the forward one maps to 0x0F00, and the codes 0x0F00 and 0xF000
// give "unknown" back.
//
// Safe from any thread.
#ifndef QLBASE_MAIL_MIMETYPE_H_
#define QLBASE_MAIL_MIMETYPE_H_

#include "qlbase/core/qltypes.h"

inline constexpr USHORT CONTENT_CODE_OTHER_SUBTYPE = 0x0F00;  // a known type, other subtype
inline constexpr USHORT CONTENT_CODE_OTHER_TYPE = 0xF000;     // a type not known here

QLBASE_EXPORT USHORT IndexTypeSubType2Code(const char* type, const char* subtype) noexcept;
// New heap texts (free with MemFreeMem); NULL only when memory ran out.
QLBASE_EXPORT char* IndexTypeSubType2LocalEncoding(const char* type, const char* subtype) noexcept;
QLBASE_EXPORT char* IndexTypeSubType2TransferEncoding(const char* type,
                                                      const char* subtype) noexcept;
QLBASE_EXPORT char* IndexTypeSubType2Ext(const char* type, const char* subtype) noexcept;
// Constant texts of the library in *type and *subtype (both "unknown" when
// not known). FALSE if the code's group is known, even with an unknown
// subtype; TRUE if not. The code's top bit is ignored.
QLBASE_EXPORT BOOL IndexCode2TypeSubType(ULONG code, const char** type,
                                         const char** subtype) noexcept;

#endif  // QLBASE_MAIL_MIMETYPE_H_
