// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary texts to the date reader: each of the seven forms' scanner
// must read exactly what sscanf with the form's pattern reads, the reader
// must stay within the bytes it is given (they are not terminated), and a
// date it takes must come back unchanged through its RFC 822 form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/util/datetime.h"
#include "testutil/datetime_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    LogSetSeverityLevel(6);
    return true;
  }();
  (void)init;
  const char* text = reinterpret_cast<const char*>(data);
  const std::string terminated(text, size);  // sscanf stops at the first zero byte as well
  for (ULONG form = 1; form <= 7; ++form) {
    DATETIMESCAN mine = testutil::FilledScan(0xA5), ref = testutil::FilledScan(0xA5);
    const int got = DateTimeScanForm(form, text, size, &mine);
    const int want = testutil::ScanWithPattern(form, terminated, &ref);
    if (got != want || testutil::ScanDifference(mine, ref) != nullptr) __builtin_trap();
  }

  DATETIME dt{};
  if (DateTimeFromRFC822(text, size, &dt) != 0) return 0;
  if (dt.hundredths != 0 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 ||
      dt.hours > 23 || dt.minutes > 59 || dt.seconds > 59 || dt.weekday > 6) {
    __builtin_trap();
  }
  if (dt.timezone == DATETIME_ZONE_UNKNOWN) return 0;  // written as blanks
  char buffer[DATETIME_RFC822_SIZE];
  char* out = buffer;
  ULONG length = 0;
  if (DateTimeToRFC822(&dt, &out, &length) != 0 || length != std::strlen(buffer)) __builtin_trap();
  DATETIME back{};
  if (DateTimeFromRFC822(buffer, &back) != 0 || std::memcmp(&back, &dt, sizeof dt) != 0) {
    __builtin_trap();
  }
  return 0;
}
