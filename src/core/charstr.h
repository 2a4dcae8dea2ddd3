// QLBASE - base library of the Quillon mail system.
//
// The charset string record: a counted text that carries its code page. One
// block of capacity + 20 bytes; pipes carry exactly that block, the four
// header fields least significant byte first.
#ifndef QLBASE_CORE_CHARSTR_H_
#define QLBASE_CORE_CHARSTR_H_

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

#endif  // QLBASE_CORE_CHARSTR_H_
