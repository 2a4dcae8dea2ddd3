// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary TIMEZONE tag texts and dates to the time-zone rule. The
// first four bytes give the date (a year from 1900 on, a month and a day,
// some of them no date at all), the rest is the tag. The zone must be the
// one a plain model of the rule gives: the tag's hours and minutes, one hour
// more in summer time, which begins on the summerwhich-th summerday of the
// summer month (5 the last) and ends on the standardwhich-th standardday of
// the standard month, the year turned round in the southern hemisphere;
// values out of range and dates that are none are refused with
// ERROR_INVALID_DATA and leave the zone alone. Weekdays and month lengths
// come from the standard library's calendar.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/strgml.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

// The attribute's number (0 when absent); FALSE when its value is too long
// for the rule's own reading to take whole.
bool Number(const char* tag, const char* name, long* value) {
  ULONG length = 0;
  const MemPtr<char> text(GmlStrParseValue(name, tag, &length, nullptr));
  *value = text ? std::strtol(text.get(), nullptr, 10) : 0;
  return !text || std::strlen(text.get()) < 31;
}

// The day of the month of the which-th weekday wd (5 the last).
int ChangeDay(int year, unsigned month, long wd, long which) {
  using namespace std::chrono;
  const unsigned first = weekday(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                                std::chrono::day(1)))
                             .c_encoding();
  const int last = static_cast<int>(static_cast<unsigned>(
      year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
          .day()));
  int day = 1 + static_cast<int>((wd - static_cast<long>(first) + 7) % 7) +
            static_cast<int>(which - 1) * 7;
  if (day > last) day -= 7;
  return day;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LogSetOutputDestination(0), true);
  (void)quiet;
  if (size < 4) return 0;
  DATETIME when{};
  when.year = static_cast<USHORT>(1900 + (data[0] << 8 | data[1]) % 400);
  when.month = static_cast<UCHAR>(data[2] % 14);
  when.day = static_cast<UCHAR>(data[3] % 33);
  const std::string tag(reinterpret_cast<const char*>(data + 4), size - 4);

  long hours = 0, minutes = 0, sm = 0, sd = 0, sw = 0, tm = 0, td = 0, tw = 0;
  bool exact = Number(tag.c_str(), "hours", &hours);
  exact &= Number(tag.c_str(), "minutes", &minutes);
  exact &= Number(tag.c_str(), "summermonth", &sm);
  exact &= Number(tag.c_str(), "summerday", &sd);
  exact &= Number(tag.c_str(), "summerwhich", &sw);
  exact &= Number(tag.c_str(), "standardmonth", &tm);
  exact &= Number(tag.c_str(), "standardday", &td);
  exact &= Number(tag.c_str(), "standardwhich", &tw);

  SHORT zone = 12345;
  const ULONG rc = DateTimeQueryTagZone(tag.c_str(), &when, &zone);
  Expect(rc == 0 || rc == ERROR_INVALID_DATA);
  if (rc != 0) Expect(zone == 12345);
  if (!exact) return 0;

  const auto in = [](long v, long lo, long hi) { return v >= lo && v <= hi; };
  const bool valid = in(hours, -23, 23) && in(minutes, 0, 59) && in(sm, 0, 11) && in(tm, 0, 11) &&
                     in(sd, 0, 6) && in(td, 0, 6) && in(sw, 0, 5) && in(tw, 0, 5) &&
                     in(when.month, 1, 12) && in(when.day, 1, 31);
  Expect((rc == 0) == valid);
  if (!valid) return 0;
  ++sm;
  ++tm;
  const long month = when.month, day = when.day;
  bool summer = false;
  if (sm == tm) {
    summer = false;
  } else if (month == sm) {
    summer = day >= ChangeDay(when.year, static_cast<unsigned>(month), sd, sw);
  } else if (month == tm) {
    summer = day < ChangeDay(when.year, static_cast<unsigned>(month), td, tw);
  } else {
    summer = (month > sm && month < tm) || (tm < sm && (month > sm || month < tm));
  }
  const long h = hours + (summer ? 1 : 0);
  Expect(zone == (h < 0 ? minutes - h * 60 : -(h * 60 + minutes)));
  return 0;
}
