// QLBASE - base library of the Quillon mail system.
//
// qltool date: reads each text as a mail header's date and prints the
// record read (fields, zone in minutes west, weekday, whether it was
// guessed), its RFC 822 form, and the same moment in the local time of the
// process (TZ). A text that is no date makes the exit status 1.
#include <cstdio>

#include "qlbase/util/datetime.h"
#include "qltool.h"

namespace {

const char* DayName(unsigned weekday) {
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return weekday <= 6 ? kNames[weekday] : "???";
}

void PrintRecord(const char* label, const DATETIME& dt) {
  std::printf("%-9s %04u-%02u-%02u %02u:%02u:%02u.%02u zone %d weekday %u (%s)%s\n", label, dt.year,
              dt.month, dt.day, dt.hours, dt.minutes, dt.seconds,
              dt.hundredths == DATETIME_GUESSED ? 0U : dt.hundredths, dt.timezone, dt.weekday,
              DayName(dt.weekday), dt.hundredths == DATETIME_GUESSED ? " guessed" : " certain");
}

void PrintRFC822(const char* label, DATETIME dt) {
  char buffer[DATETIME_RFC822_SIZE];
  char* text = buffer;
  if (DateTimeToRFC822(&dt, &text, nullptr) == 0) std::printf("%-9s %s\n", label, buffer);
}

}  // namespace

int qltool::CmdDate(const std::vector<std::string>& args) {
  // A text is never an option: "-0500" alone is a zone, not a flag.
  if (args.empty()) return UsageError("date", "missing TEXT");
  int status = kExitOk;
  for (const std::string& text : args) {
    DATETIME dt{};
    const ULONG rc = DateTimeFromRFC822(text.c_str(), text.size(), &dt);
    std::printf("text:     %s\n", text.c_str());
    if (rc != 0) {
      std::fprintf(stderr, "qltool: not a date: %s\n", text.c_str());
      status = kExitFailure;
    }
    PrintRecord("record:", dt);
    PrintRFC822("rfc822:", dt);
    DATETIME local = dt;
    DATETIME now{};
    if (DateTimeConvertToLocal(&local) == 0 && DateTimeQueryCurrentDateTime(&now) == 0) {
      // The conversion keeps the record's own zone; the local moment is in the clock's.
      local.timezone = now.timezone;
      PrintRecord("local:", local);
      PrintRFC822("local822:", local);
    }
  }
  return status;
}
