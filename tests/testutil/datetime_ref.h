// QLBASE - base library of the Quillon mail system.
//
// The reference reader of the seven date forms: sscanf with the forms'
// patterns, storing into the same record as the library's scanner, so a
// test or the fuzz target can compare the two field by field. Header only,
// so that the fuzz target can use it without the test helpers.
#ifndef QLBASE_TESTS_TESTUTIL_DATETIME_REF_H_
#define QLBASE_TESTS_TESTUTIL_DATETIME_REF_H_

#include <cstdio>
#include <cstring>
#include <string>

#include "qlbase/util/datetime.h"

namespace testutil {

// sscanf's result for the form on text (terminated; sscanf stops at its
// first zero byte, as the scanner does).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline int ScanWithPattern(ULONG form, const std::string& text, DATETIMESCAN* f) {
  const char* s = text.c_str();
  const char* p = DATETIME_FORM_PATTERNS[(form - 1) % 7];
  switch (form) {
    case 1:
      return std::sscanf(s, p, f->szDayName, f->szDay, f->szMonth, &f->usYear, &f->iHours,
                         &f->iMinutes, &f->iSeconds, f->szZone);
    case 2:
      return std::sscanf(s, p, f->szDayName, f->szDay, f->szMonth, &f->usYear, &f->iHours,
                         &f->iMinutes, &f->iSeconds);
    case 3:
      return std::sscanf(s, p, f->szDay, f->szMonth, &f->usYear, &f->iHours, &f->iMinutes,
                         &f->iSeconds, f->szZone);
    case 4:
    case 6:
      return std::sscanf(s, p, f->szMonth, f->szDay, &f->usYear, &f->iHours, &f->iMinutes,
                         &f->iSeconds, f->szZone);
    case 5:
    case 7:
      return std::sscanf(s, p, f->szDay, f->szMonth, &f->usYear, &f->iHours, &f->iMinutes,
                         &f->iSeconds, f->szZone);
    default:
      return -1;
  }
}
#pragma GCC diagnostic pop

// A record whose every byte is fill, so that fields left alone compare too.
inline DATETIMESCAN FilledScan(unsigned char fill) {
  DATETIMESCAN f;
  std::memset(&f, fill, sizeof f);
  return f;
}

// The first field in which the two differ, or NULL.
inline const char* ScanDifference(const DATETIMESCAN& a, const DATETIMESCAN& b) {
  if (std::memcmp(a.szDayName, b.szDayName, sizeof a.szDayName) != 0) return "day name";
  if (std::memcmp(a.szDay, b.szDay, sizeof a.szDay) != 0) return "day";
  if (std::memcmp(a.szMonth, b.szMonth, sizeof a.szMonth) != 0) return "month";
  if (a.usYear != b.usYear) return "year";
  if (a.iHours != b.iHours) return "hours";
  if (a.iMinutes != b.iMinutes) return "minutes";
  if (a.iSeconds != b.iSeconds) return "seconds";
  if (std::memcmp(a.szZone, b.szZone, sizeof a.szZone) != 0) return "zone";
  return nullptr;
}

}  // namespace testutil

#endif  // QLBASE_TESTS_TESTUTIL_DATETIME_REF_H_
