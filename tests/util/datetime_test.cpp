// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/datetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/utilsys.h"
#include "testutil/datetime_ref.h"
#include "testutil/testutil.h"

namespace {

// Builds a record field by field without checking ranges, so tests can also make impossible ones
// such as month 13. The zone is in minutes west of UTC: +0100 is -60 and -0530 is 330. The default
// weekday 7 means unknown and lies just past Saturday, which is 6. Fields not named here, the
// filler among them, start as zero.
DATETIME Make(int y, int mo, int d, int h, int mi, int s, int zone = 0, int wd = 7, int hu = 0) {
  DATETIME dt{};
  dt.year = static_cast<USHORT>(y);
  dt.month = static_cast<UCHAR>(mo);
  dt.day = static_cast<UCHAR>(d);
  dt.hours = static_cast<UCHAR>(h);
  dt.minutes = static_cast<UCHAR>(mi);
  dt.seconds = static_cast<UCHAR>(s);
  dt.timezone = static_cast<SHORT>(zone);
  dt.weekday = static_cast<UCHAR>(wd);
  dt.hundredths = static_cast<UCHAR>(hu);
  return dt;
}

// Turns a record into one line, so that two records can be compared with a single string check and
// a failure prints both in full. The filler byte is not part of the text, so a test that cares
// about it must check it separately.
std::string Show(const DATETIME& d) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%02u zone %d weekday %u", d.year,
                d.month, d.day, d.hours, d.minutes, d.seconds, d.hundredths, d.timezone, d.weekday);
  return buf;
}

// The TIMEZONE tag the fake engine's profile holds.
const char* g_tag = nullptr;
// Only the address of this int matters: it stands for an engine and is never read through the
// MENGINE pointer.
int g_engineObject = 0;
MENGINE* FakeEngine() { return reinterpret_cast<MENGINE*>(&g_engineObject); }
// Gives the tag only for the fake engine's own address, so a caller that passed on some other
// pointer would get no tag and setting the zone would fail.
const char* FakeTagRoutine(MENGINE* engine) { return engine == FakeEngine() ? g_tag : nullptr; }

// Sets the process-wide zone through the engine hook for the test's life.
class ProcessZone {
 public:
  // The order counts: the tag and the routine must be in place before DateTimeSetTimeZone, which
  // fetches the tag through that routine. A constructor cannot use the ASSERT macros, since they
  // return a value-less result from the function, so a failure is recorded and the test goes on.
  explicit ProcessZone(const char* tag) {
    g_tag = tag;
    DateTimeSetZoneTagRoutine(&FakeTagRoutine);
    EXPECT_RC(0, DateTimeSetTimeZone(FakeEngine()));
  }
  // Undoes the setup so that the next test finds the system's zone, no routine and no tag. All
  // three are process-wide, so two of these objects must not overlap: the first to end would reset
  // the zone for the other.
  ~ProcessZone() {
    DateTimeResetTimeZone();
    DateTimeSetZoneTagRoutine(nullptr);
    g_tag = nullptr;
  }
  // A copy would run the reset a second time, possibly while the original's zone is still needed.
  ProcessZone(const ProcessZone&) = delete;
  ProcessZone& operator=(const ProcessZone&) = delete;
};

// The tag counts hours east of UTC, while records count minutes west, so this zone appears as -60
// in the expected records.
constexpr const char* kOneEast = ":TIMEZONE hours=1 minutes=0.";

// ---- Reading date texts ----

struct ReadCase {
  const char* text;
  ULONG rc;
  DATETIME want;  // compared when rc is 0
};

// Runs each text through the reader with a known clock zone, so that a zone taken from the clock
// can be told from GMT, which gives 0.
TEST(DateTimeFromRFC822, FormsAndTheirChecks) {
  ProcessZone zone(kOneEast);  // the clock's zone: -60
  // Signs turn round on reading: "-0530" becomes 5 * 60 + 30 = 330. With a suffix, 12 AM is hour 0
  // and 12 PM stays 12, while 01 PM becomes 13. Slash dates are month first, yet "25/12/1995"
  // still gives 25 December because there is no month 25; "13/13/1995" fits neither way round and
  // is refused.
  const ReadCase cases[] = {
      {"Mon, 02 Jan 1995 10:30:00 +0100", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"Mon, 2 Jan 1995 10:30:00 -0530", 0, Make(1995, 1, 2, 10, 30, 0, 330, 1)},
      {"02 Jan 95 10:30:00 EST", 0, Make(1995, 1, 2, 10, 30, 0, 300, 1)},
      {"Mon, 02 Jan 1995 10:30:00", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"? Mon, 02 Jan 1995 10:30:00 ? +0100", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      // The text's weekday is kept, even when the date says otherwise.
      {"Tue, 02 Jan 1995 10:30:00 GMT", 0, Make(1995, 1, 2, 10, 30, 0, 0, 2)},
      {"Mon,02 Jan 1995 10: 30: 00 Z", 0, Make(1995, 1, 2, 10, 30, 0, 0, 1)},
      // RFC 822's military letters, signs as printed there.
      {"Mon, 02 Jan 1995 10:30:00 A", 0, Make(1995, 1, 2, 10, 30, 0, 60, 1)},
      {"Mon, 02 Jan 1995 10:30:00 Y", 0, Make(1995, 1, 2, 10, 30, 0, -720, 1)},
      // Unknown zones, and numeric ones without four digits, take the clock's.
      {"Mon, 02 Jan 1995 10:30:00 UTC", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"Mon, 02 Jan 1995 10:30:00 -01", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"Mon, 02 Jan 1995 10:30:00 +", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"Mon, 02 Jan 1995 10:30:00 -01x0", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {"Mon, 02 Jan 1995 10:30:00 +0160", 0, Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      // %5s stops after five characters: the rest of the zone is not read.
      {"Mon, 02 Jan 1995 10:30:00 +013099", 0, Make(1995, 1, 2, 10, 30, 0, -90, 1)},
      {"12/25/1995 01:00:00 PM", 0, Make(1995, 12, 25, 13, 0, 0, -60, 1)},
      {"12-25-1995 01:00:00 pm", 0, Make(1995, 12, 25, 13, 0, 0, -60, 1)},
      {"12/25/1995 12:30:00 AM", 0, Make(1995, 12, 25, 0, 30, 0, -60, 1)},
      {"12/25/1995 12:30:00 PM", 0, Make(1995, 12, 25, 12, 30, 0, -60, 1)},
      {"25.12.1995 01.00.00", 0, Make(1995, 12, 25, 1, 0, 0, -60, 1)},
      {"25.12.1995 01:00.00 PM", 0, Make(1995, 12, 25, 13, 0, 0, -60, 1)},
      {"25/12/1995 10:00:00", 0, Make(1995, 12, 25, 10, 0, 0, -60, 1)},
      {"12/25/1995 10:00:00", 0, Make(1995, 12, 25, 10, 0, 0, -60, 1)},
      {"Tue, 29 Feb 2000 10:00:00 +0000", 0, Make(2000, 2, 29, 10, 0, 0, 0, 2)},
      {"Sun, 28 Feb 2100 23:30:00 +0000", 0, Make(2100, 2, 28, 23, 30, 0, 0, 0)},
      {"Mon, 02 Foo 1995 10:30:00 GMT", DATETIME_ERR_RECORD, {}},
      {"Xyz, 02 Jan 1995 10:30:00 GMT", DATETIME_ERR_RECORD, {}},
      {"Mon, 02 Jan 1995 10:30 +0100", DATETIME_ERR_RECORD, {}},  // no seconds: no form
      {"Mon, 00 Jan 1995 10:30:00 +0100", DATETIME_ERR_RECORD, {}},
      {"1/2/1995 10:30:00", DATETIME_ERR_RECORD, {}},  // %2s takes "1/"
      {"", DATETIME_ERR_RECORD, {}},
      {"   \t ", DATETIME_ERR_RECORD, {}},
      // Not real dates or times: 2100 is no leap year, no 24th hour, no
      // month 0, no year with a sign.
      {"Mon, 29 Feb 2100 10:00:00 +0000", DATETIME_ERR_RECORD, {}},
      {"Mon, 31 Apr 1995 10:00:00 +0000", DATETIME_ERR_RECORD, {}},
      {"Mon, 02 Jan 1995 24:00:00 +0000", DATETIME_ERR_RECORD, {}},
      {"Mon, 02 Jan 1995 10:60:00 +0000", DATETIME_ERR_RECORD, {}},
      {"00/12/1995 10:00:00", DATETIME_ERR_RECORD, {}},
      {"Mon, 02 Jan -995 10:30:00 +0000", DATETIME_ERR_RECORD, {}},
      {"13/13/1995 10:00:00", DATETIME_ERR_RECORD, {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The record starts with ones rather than zeros, so a field the reader forgot to set would
    // show up in the comparison.
    DATETIME dt = Make(1, 1, 1, 1, 1, 1);
    // The reader must leave this byte alone on success and on failure alike; the odd value makes a
    // stray write visible.
    dt.filler = 0x5A;
    EXPECT_RC(c.rc, DateTimeFromRFC822(c.text, &dt));
    EXPECT_EQ(0x5A, dt.filler);
    if (c.rc == 0) {
      EXPECT_EQ(Show(c.want), Show(dt));
    } else {
      // A refused text still fills the record. The caller gets a usable date-time from the clock,
      // and the special hundredths value is what tells it from a real reading.
      EXPECT_EQ(DATETIME_GUESSED, dt.hundredths);
      EXPECT_EQ(-60, dt.timezone);  // the clock's date-time, marked
    }
  }
}

// Short years used to be placed within 50 years of the clock, so "76"
// meant 2076 in 2026 but 1976 a year later, and "0005" became 2005. They
// are read as RFC 5322 says, whatever the clock: 00-49 2000-2049, 50-99
// 1950-1999, three digits from 1900, four digits as written.
TEST(DateTimeFromRFC822, ShortYearsAreFixedNotMovedByTheClock) {
  ProcessZone zone(kOneEast);
  struct Case {
    const char* year;
    int want;
  };
  // The number of digits decides, not the value: "5" and "05" are 2005, "005" is 1900 + 5 = 1905,
  // and "0005" is the year 5. Three digits can reach far ahead, as "999" gives 1900 + 999 = 2899.
  const Case cases[] = {
      {"00", 2000}, {"49", 2049}, {"50", 1950},   {"76", 1976},   {"77", 1977},   {"99", 1999},
      {"5", 2005},  {"05", 2005}, {"005", 1905},  {"123", 2023},  {"999", 2899},  {"0005", 5},
      {"0095", 95}, {"0000", 0},  {"1995", 1995}, {"2049", 2049}, {"9999", 9999},
  };
  for (const Case& c : cases) {
    // Every form reads its year the same way.
    const std::string texts[] = {
        std::string("Mon, 02 Jan ") + c.year + " 10:30:00 +0100",
        std::string("Mon, 02 Jan ") + c.year + " 10:30:00",
        std::string("02 Jan ") + c.year + " 10:30:00 +0100",
        std::string("01/02/") + c.year + " 10:30:00 AM",
        std::string("02.01.") + c.year + " 10.30.00 AM",
        std::string("01/02/") + c.year + " 10:30:00",
        std::string("02.01.") + c.year + " 10.30.00",
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      DATETIME dt{};
      // This must stop the test on failure, because a refused text leaves the clock's date in the
      // record and the checks below would then compare against that.
      ASSERT_RC(0, DateTimeFromRFC822(text.c_str(), &dt));
      EXPECT_EQ(c.want, dt.year);
      // Day and month differ on purpose, so a reading that swaps them fails. The slash texts have
      // the month first, "01/02/", and the dotted ones the day first, "02.01.".
      EXPECT_EQ(2, dt.day);
      EXPECT_EQ(1, dt.month);
    }
  }
}

TEST(DateTimeFromRFC822, UnrecognisedTextIsLoggedAndGuessed) {
  testutil::LogCapture log;
  DATETIME dt{};
  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeFromRFC822("Mon, 02 Foo 1995 10:30:00 GMT", &dt));
  EXPECT_TRUE(log.Contains(
      4, "DateTimeFromRFC822 (OS2): unrecognized date string=Mon, 02 Foo 1995 10:30:00 GMT"))
      << log.Last();
  DATETIME now{};
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&now));
  // Only the year is compared, since the clock moves on between the two calls and the smaller
  // fields may already differ.
  EXPECT_EQ(now.year, dt.year);
  EXPECT_EQ(DATETIME_GUESSED, dt.hundredths);

  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeFromRFC822("x", nullptr));
  EXPECT_TRUE(log.Contains(5, "DateTimeFromRFC822 (OS2): Invalid pDateTime"));
  // No text: the clock, certain.
  EXPECT_RC(0, DateTimeFromRFC822(nullptr, &dt));
  // The record still carried the guessed mark from the first call, so this also shows that the
  // mark is overwritten when the clock is asked for on purpose.
  EXPECT_NE(DATETIME_GUESSED, dt.hundredths);
}

// Every text below is read from a buffer of exactly its length, without a
// terminator, so a read past the text is a fault under the sanitizers.
TEST(DateTimeFromRFC822, NeverReadsPastTheText) {
  ProcessZone zone(kOneEast);
  // The text is a std::string so that its length is known without a terminator and bytes above
  // 0x7F are kept as they are. The zone is checked on failure too, where it comes from the clock.
  struct Case {
    std::string text;
    ULONG rc;
    SHORT zone;
  };
  // The cuts show where a text stops being a date: "10:30:0" still has a seconds digit and is
  // read, "10:30:" has none and is refused. A zone cut to "+01" or "-" does not spoil the date; it
  // only makes the reader fall back to the clock's -60.
  const Case cases[] = {
      {"Mon, 02 Jan 1995 10:30:00 +0100", 0, -60},
      {"Mon, 02 Jan 1995 10:30:00 +01", 0, -60},
      {"Mon, 02 Jan 1995 10:30:00 -0", 0, -60},
      {"Mon, 02 Jan 1995 10:30:00 -", 0, -60},
      {"Mon, 02 Jan 1995 10:30:00 \xFF\xFE", 0, -60},
      {"Mon, 02 Jan 1995 10:30:0", 0, -60},
      {"Mon, 02 Jan 1995 10:30:", DATETIME_ERR_RECORD, -60},
      {"\xE4\xF6\xFC, 02 Jan 1995 10:30:00 GMT", DATETIME_ERR_RECORD, -60},
      {"12/25/1995 01:00:00 P", 0, -60},
      {"25.12.1995 01.00.", DATETIME_ERR_RECORD, -60},
      {"?", DATETIME_ERR_RECORD, -60},
      {"? ", DATETIME_ERR_RECORD, -60},
      {std::string(1 << 20, ' '), DATETIME_ERR_RECORD, -60},
      {std::string(1 << 20, '9'), DATETIME_ERR_RECORD, -60},
      {std::string(1 << 20, '\x80'), DATETIME_ERR_RECORD, -60},
      {std::string(1 << 20, ' ') + "Mon, 02 Jan 1995 10:30:00 -0100", 0, 60},
  };
  LogSetSeverityLevel(5);  // keep 1 MiB texts out of the log
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::unique_ptr<char[]> exact(new char[c.text.size()]);
    std::memcpy(exact.get(), c.text.data(), c.text.size());
    DATETIME dt{};
    EXPECT_RC(c.rc, DateTimeFromRFC822(exact.get(), c.text.size(), &dt));
    EXPECT_EQ(c.zone, dt.timezone);
  }
  // A length that ends inside a terminated text cuts it there.
  DATETIME dt{};
  // The first 29 characters end after "-01", as the date, the time and the blank before the zone
  // take 26. With the whole text the zone would be 60, so the expected -60 proves that the length
  // is obeyed although more text follows.
  EXPECT_RC(0, DateTimeFromRFC822("Mon, 02 Jan 1995 10:30:00 -0100", 29, &dt));
  EXPECT_EQ(-60, dt.timezone);  // "-01" is no zone
  // The level is process-wide and is put back by number, not from a saved value, so it has to
  // match the level the other tests run with.
  LogSetSeverityLevel(4);
}

// ---- The scanner against sscanf with the forms' patterns ----

void ExpectSameAsSscanf(const std::string& text) {
  // Each text is tried against all seven forms, not just the one it looks like, because the reader
  // depends on a form also failing at the right place.
  for (ULONG form = 1; form <= 7; ++form) {
    // Both results start with the same filler byte. A field that neither side writes compares
    // equal, and a field that only one side writes shows as a difference, so partial matches are
    // checked as strictly as full ones.
    DATETIMESCAN mine = testutil::FilledScan(0xA5), ref = testutil::FilledScan(0xA5);
    const int got = DateTimeScanForm(form, text.data(), text.size(), &mine);
    const int want = testutil::ScanWithPattern(form, text, &ref);
    const char* diff = testutil::ScanDifference(mine, ref);
    // The count alone is not enough: two scans can stop after the same number of fields and still
    // have stored different values.
    if (got != want || diff != nullptr) {
      ADD_FAILURE() << "form " << form << " on \"" << text << "\": scanner " << got << ", sscanf "
                    << want << (diff != nullptr ? ", differs in " : "") << (diff ? diff : "");
      // Ends after the first form that differs, so one bad text gives one failure and not up to
      // seven.
      return;
    }
  }
}

// Good dates stand beside texts that sscanf treats in surprising ways: signs in front of numbers,
// control characters as white space, empty fields, hexadecimal prefixes and bytes above 0x7F.
// These are also the starting points for the random edits, so a new seed widens both tests.
const char* const kSeeds[] = {
    "Mon, 02 Jan 1995 10:30:00 +0100",
    "Mon, 2 Jan 95 10:30:00 EST",
    "02 Jan 95 10:30:00 EST",
    "12/25/1995 01:00:00 PM",
    "25.12.1995 01.00.00",
    "25-12-1995 01:00.00 am",
    "1/2/1995 10:30:00",
    "Mon ,02 Jan 1995 10 :30:00",
    "Mon, 02 Jan +995 -1:+3:-0 +01",
    "Mon, 02 Jan 1995 10:30:00 -",
    "Mo, 02 Jan 1995 10:30:00",
    "\t\n\v\f\r12\t/25/1995 1:2:3",
    "",
    " ",
    "+",
    "-",
    "--/--/---- --:--:--",
    "12//1995",
    "0x1/0x2/0x12 0x:0x:0x",
    "\xFF\xFE, \x80\x81 \xC3\xA4\xC3 1995 10:30:00 \xE2\x80\xAF",
};

TEST(DateTimeScanForm, SeedsReadAsSscanfReadsThem) {
  for (const char* s : kSeeds) ExpectSameAsSscanf(s);
  DATETIMESCAN f{};
  // Forms run from 1 to 7, so 8 and 0 are the nearest numbers outside on either side. Both must be
  // refused with -1 instead of being taken for some other form.
  EXPECT_EQ(-1, DateTimeScanForm(8, "x", 1, &f));
  EXPECT_EQ(-1, DateTimeScanForm(0, "x", 1, &f));
}

// Random edits of the seeds with the characters the patterns care about.
TEST(DateTimeScanForm, MutatedTextsReadAsSscanfReadsThem) {
  // There is no zero byte among these characters: sscanf would end the text there, while the
  // scanner goes by the length, and the two would then rightly disagree.
  const std::string alphabet = " \t,:/-.+0123456789AEGJMNOPSTUZadenopru?\x80\xFF";
  // A fixed seed makes each run edit the same texts, so a failure can be repeated. The numbers are
  // reduced with % and not with a standard distribution, whose results may differ between
  // libraries.
  std::mt19937 random(20250102);
  // Stops at the first text that differs; otherwise a single mistake in the scanner could fill the
  // log with thousands of failures.
  for (int i = 0; i < 40000 && !HasFailure(); ++i) {
    std::string text = kSeeds[random() % (sizeof kSeeds / sizeof kSeeds[0])];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may be one past the last character, which lets an insertion append. Erasing
      // and replacing need an existing character, so they check the position again and do nothing
      // at the end or on an empty text.
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    ExpectSameAsSscanf(text);
  }
}

// ---- Writing RFC 822 dates ----

TEST(DateTimeToRFC822, CanonicalGuessedAndUnknownZone) {
  // Two texts are expected because the destination matters: a guessed date-time loses the second
  // question mark, the one before the zone, in a caller's buffer. "? Mon, 02 Jan 1995 10:30:00
  // +0100" is 33 characters and fills the 34 bytes with its terminator; the full text has 35.
  struct Case {
    DATETIME dt;
    const char* want;     // into the caller's buffer
    const char* wantOwn;  // a text the function allocates; NULL: the same
  };
  const Case cases[] = {
      {Make(1995, 1, 2, 10, 30, 0, -60, 1), "Mon, 02 Jan 1995 10:30:00 +0100", nullptr},
      {Make(1995, 1, 2, 10, 30, 0, 330, 1), "Mon, 02 Jan 1995 10:30:00 -0530", nullptr},
      {Make(1995, 1, 2, 10, 30, 0, -60, 1, 255), "? Mon, 02 Jan 1995 10:30:00 +0100",
       "? Mon, 02 Jan 1995 10:30:00 ? +0100"},
      {Make(1995, 1, 2, 10, 30, 0, -1, 1), "Mon, 02 Jan 1995 10:30:00      ", nullptr},
      {Make(1995, 1, 2, 10, 30, 0, -1, 1, 255), "? Mon, 02 Jan 1995 10:30:00      ",
       "? Mon, 02 Jan 1995 10:30:00      ? "},
      {Make(1995, 13, 2, 10, 30, 0, 0, 9), "???, 02 ??? 1995 10:30:00 +0000", nullptr},
      {Make(5, 1, 2, 3, 4, 5, 0, 0), "Sun, 02 Jan 0005 03:04:05 +0000", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The writer may store a computed weekday in the record, so it gets a copy and the table stays
    // constant.
    DATETIME dt = c.dt;
    char buffer[DATETIME_RFC822_BUFFER_SIZE];
    // The pointer's value on entry chooses the mode: set, it names the caller's buffer; null, the
    // function allocates the text and the caller must free it, which MemPtr does below.
    char* text = buffer;
    ULONG length = 0;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &text, &length));
    EXPECT_STREQ(c.want, buffer);
    EXPECT_EQ(std::strlen(c.want), length);
    const char* wantOwn = c.wantOwn != nullptr ? c.wantOwn : c.want;
    char* own = nullptr;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &own, &length));
    MemPtr<char> owned(own);
    EXPECT_STREQ(wantOwn, own);
    EXPECT_EQ(std::strlen(wantOwn), length);
  }
}

// A guessed date-time is 35 characters with its zone marked too, which
// overran the 34 bytes a caller's buffer has. Nothing is written past them,
// whatever the record; a certain date-time is not cut.
TEST(DateTimeToRFC822, NeverWritesMoreThanTheCallersBufferHolds) {
  DATETIME damaged;
  std::memset(&damaged, 0xFF, sizeof damaged);
  // Filling with 0xFF leaves the zone at -1, which counts as unknown and would be written as
  // blanks. The lowest SHORT is used instead, as its magnitude 32768 does not fit a SHORT and
  // gives the longest zone text.
  damaged.timezone = -32768;
  const DATETIME records[] = {
      Make(1995, 1, 2, 10, 30, 0, -60, 1, 255),      Make(1995, 12, 31, 23, 59, 59, 720, 0, 255),
      Make(9999, 12, 31, 23, 59, 59, -1439, 5, 255), Make(1995, 1, 2, 10, 30, 0, -1, 1, 255),
      Make(1995, 13, 32, 10, 30, 0, 0, 9, 255),      Make(9999, 12, 31, 23, 59, 59, -1439, 5),
      Make(65535, 1, 2, 10, 30, 0, -60, 1, 255),     damaged,
  };
  for (const DATETIME& record : records) {
    SCOPED_TRACE(Show(record));
    // An exact heap block, so that the address sanitizer sees an overrun,
    // inside a larger one whose tail must stay as it was.
    std::vector<char> exact(DATETIME_RFC822_BUFFER_SIZE, 'x');
    char* text = exact.data();
    DATETIME dt = record;
    ULONG length = 0;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &text, &length));
    EXPECT_EQ(length, std::strlen(exact.data()));
    EXPECT_LT(length, DATETIME_RFC822_BUFFER_SIZE);
    char wide[DATETIME_RFC822_SIZE + 8];
    std::memset(wide, 'x', sizeof wide);
    // The call takes no buffer size, so the writer has to assume DATETIME_RFC822_BUFFER_SIZE bytes
    // even when more are there. The text must therefore equal the one in the exact buffer, and the
    // bytes after that size must still be 'x'.
    text = wide;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &text, &length));
    EXPECT_STREQ(exact.data(), wide);
    for (std::size_t i = DATETIME_RFC822_BUFFER_SIZE; i < sizeof wide; ++i) {
      ASSERT_EQ('x', wide[i]) << i;
    }
    // What the function allocates itself holds the whole text.
    char* own = nullptr;
    ULONG ownLength = 0;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &own, &ownLength));
    MemPtr<char> owned(own);
    EXPECT_LT(ownLength, DATETIME_RFC822_SIZE);
    // Guessed records are left out, since their text may be shortened in a caller's buffer and
    // would not match the allocated one.
    if (record.hundredths != DATETIME_GUESSED && record.year <= 9999) {
      EXPECT_STREQ(own, exact.data());  // a certain date-time is never shortened
    }
  }
}

TEST(DateTimeToRFC822, ComputesAMissingWeekdayIntoTheRecord) {
  // 1 March 2100 also tests the calendar: 2100 is no leap year, and counting a 29 February would
  // give the wrong weekday.
  DATETIME dt = Make(2100, 3, 1, 0, 30, 0, 0, 7);
  MemPtr<char> text;
  char* p = nullptr;
  ASSERT_RC(0, DateTimeToRFC822(&dt, &p, nullptr));
  // Ownership is taken before the checks, so the text is freed whatever they find; p stays valid
  // for them as long as the owner lives.
  text.reset(p);
  EXPECT_STREQ("Mon, 01 Mar 2100 00:30:00 +0000", p);
  // The record is changed by the call: callers that pass weekday 7 find the computed day in it
  // afterwards.
  EXPECT_EQ(1, dt.weekday);
}

TEST(DateTimeToRFC822, DamagedRecordsStayWithinTheBuffer) {
  DATETIME dt;
  std::memset(&dt, 0xFF, sizeof dt);
  // The zone comes out as "+54608": 32768 minutes are 546 hours and 8 minutes, and a negative zone
  // is written with a plus. Left at -1 by the fill above, it would be blanks.
  dt.timezone = -32768;
  char* own = nullptr;
  ULONG length = 0;
  ASSERT_RC(0, DateTimeToRFC822(&dt, &own, &length));
  MemPtr<char> owned(own);
  EXPECT_LT(length, DATETIME_RFC822_SIZE);
  EXPECT_EQ(length, std::strlen(own));
  EXPECT_STREQ("? ???, 255 ??? 65535 255:255:255 ? +54608", own);
  // A caller's buffer gets as much as it holds.
  char buffer[DATETIME_RFC822_BUFFER_SIZE];
  char* text = buffer;
  ASSERT_RC(0, DateTimeToRFC822(&dt, &text, &length));
  // The mark before the zone and the zone itself are dropped here. What remains is 33 characters,
  // which with the terminator uses up the 34 bytes.
  EXPECT_STREQ("? ???, 255 ??? 65535 255:255:255 ", buffer);
  EXPECT_EQ(DATETIME_RFC822_BUFFER_SIZE - 1, length);
}

TEST(DateTimeToRFC822, NullRecordNullPointerAndNoMemory) {
  testutil::LogCapture log;
  EXPECT_RC(DATETIME_ERR_BUFFER, DateTimeToRFC822(nullptr, nullptr, nullptr));
  char* text = nullptr;
  // A missing record stands for the current time, whereas a missing text pointer is an error, as
  // there is nowhere to put the result.
  ASSERT_RC(0, DateTimeToRFC822(nullptr, &text, nullptr));  // the clock
  MemPtr<char> owned(text);
  DATETIME back{};
  EXPECT_RC(0, DateTimeFromRFC822(text, &back));
  // Null again, so that the next call allocates; the first text is not lost, as the owner above
  // still holds it.
  text = nullptr;
  DATETIME dt = Make(1995, 1, 2, 10, 30, 0);
  // Makes the allocation inside the next call fail. It is switched off with 0 straight afterwards,
  // or later code would meet the failure too.
  MemTestFailAfter(1);
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, DateTimeToRFC822(&dt, &text, nullptr));
  MemTestFailAfter(0);
  // On failure the pointer stays null, so the caller has nothing to free.
  EXPECT_EQ(nullptr, text);
}

TEST(DateTimeToRFC822, WrittenDatesReadBackUnchanged) {
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    // All four-digit years, the first hundred included: "0005" is year 5.
    const int y = i < 100 ? i : static_cast<int>(random() % 10000);
    const int m = 1 + static_cast<int>(random() % 12);
    const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian rule: 2000 is a leap year as it divides by 400, 1900 and 2100 are not, and
    // year 0 counts as one.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int d = 1 + static_cast<int>(random() % (m == 2 && leap ? 29 : days[m - 1]));
    // Zones run from -720 to 719 minutes. The weekday is left at 7 so that the writer has to work
    // it out.
    DATETIME dt = Make(y, m, d, static_cast<int>(random() % 24), static_cast<int>(random() % 60),
                       static_cast<int>(random() % 60), static_cast<int>(random() % 1440) - 720);
    // Blanks carry no zone, so the reader would take the clock's and the records would differ for
    // a good reason.
    if (dt.timezone == DATETIME_ZONE_UNKNOWN) continue;  // written as blanks
    char buffer[DATETIME_RFC822_SIZE];
    char* text = buffer;
    ASSERT_RC(0, DateTimeToRFC822(&dt, &text, nullptr));
    DATETIME back{};
    ASSERT_RC(0, DateTimeFromRFC822(buffer, &back)) << buffer;
    // The weekday takes part in this comparison: the writer has stored it in dt, and the reader
    // took it from the text, so both must agree.
    ASSERT_EQ(Show(dt), Show(back)) << buffer;
  }
}

// ---- Conversion to local time ----

TEST(DateTimeConvertToLocal, CarriesIntoDaysMonthsAndYears) {
  struct Case {
    const char* tag;  // the clock's zone
    DATETIME in;
    DATETIME want;
  };
  const char* west5 = ":TIMEZONE hours=-5.";
  // The shift is the record's zone minus the clock's: from 0 to -60 adds 60 minutes, and 23:30
  // becomes 00:30 the next day; from -330 to 300 takes off 630, and 10:00 becomes 23:30 the day
  // before. The zone field keeps the origin's value, so converting the same record twice would
  // shift it twice.
  const Case cases[] = {
      {kOneEast, Make(1999, 12, 31, 23, 30, 0, 0, 5), Make(2000, 1, 1, 0, 30, 0, 0, 6)},
      {kOneEast, Make(2100, 2, 28, 23, 30, 0, 0, 0), Make(2100, 3, 1, 0, 30, 0, 0, 1)},
      {kOneEast, Make(2000, 2, 28, 23, 30, 0, 0, 1), Make(2000, 2, 29, 0, 30, 0, 0, 2)},
      {kOneEast, Make(1900, 2, 28, 23, 30, 0, 0, 3), Make(1900, 3, 1, 0, 30, 0, 0, 4)},
      {kOneEast, Make(1995, 1, 2, 10, 30, 0, -60, 1), Make(1995, 1, 2, 10, 30, 0, -60, 1)},
      {west5, Make(2000, 1, 1, 2, 0, 0, 0, 6), Make(1999, 12, 31, 21, 0, 0, 0, 5)},
      {west5, Make(2100, 3, 1, 3, 0, 0, 0, 1), Make(2100, 2, 28, 22, 0, 0, 0, 0)},
      {west5, Make(1995, 1, 2, 10, 0, 0, -330, 1), Make(1995, 1, 1, 23, 30, 0, -330, 0)},
      // A zone 50 hours off still lands on a real date.
      {kOneEast, Make(1995, 2, 27, 23, 0, 0, 3000, 1), Make(1995, 3, 2, 2, 0, 0, 3000, 4)},
      // An unknown zone has nothing to convert from; a month out of range keeps its date.
      {kOneEast, Make(1995, 1, 2, 10, 30, 0, -1, 1), Make(1995, 1, 2, 10, 30, 0, -1, 1)},
      {kOneEast, Make(1995, 13, 2, 23, 30, 0, 0, 7), Make(1995, 13, 2, 0, 30, 0, 0, 7)},
      // Weekday unknown stays unknown.
      {kOneEast, Make(1995, 1, 2, 23, 30, 0, 0, 7), Make(1995, 1, 3, 0, 30, 0, 0, 7)},
  };
  for (const Case& c : cases) {
    // Made anew for each case because the tag differs; it ends with the loop's turn, before the
    // next zone is set.
    ProcessZone zone(c.tag);
    DATETIME dt = c.in;
    SCOPED_TRACE(Show(c.in));
    EXPECT_RC(0, DateTimeConvertToLocal(&dt));
    EXPECT_EQ(Show(c.want), Show(dt));
  }
}

TEST(DateTimeConvertToLocal, YearsBeyondTheFieldAreRefused) {
  testutil::LogCapture log;
  {
    ProcessZone zone(kOneEast);
    // One hour later would be the year 65536, which does not fit the 16-bit field and would wrap
    // to 0. A refusal must leave the record as it was.
    DATETIME dt = Make(65535, 12, 31, 23, 30, 0, 0, 1);
    const DATETIME before = dt;
    EXPECT_RC(DATETIME_ERR_RECORD, DateTimeConvertToLocal(&dt));
    EXPECT_EQ(Show(before), Show(dt));
  }
  {
    ProcessZone zone(":TIMEZONE hours=-1.");
    // The zone set here is one hour west, so half past midnight on the first day of year 0 would
    // fall into a year before 0, which the unsigned field cannot hold.
    DATETIME dt = Make(0, 1, 1, 0, 30, 0, 0, 1);
    EXPECT_RC(DATETIME_ERR_RECORD, DateTimeConvertToLocal(&dt));
    EXPECT_EQ(0, dt.year);
  }
  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeConvertToLocal(nullptr));
  EXPECT_TRUE(log.Contains(5, "DateTimeConvertToLocal (OS2): Invalid pDateTime"));
}

// ---- The clock and the zone rule ----

TEST(DateTimeClock, ReportsTheZoneSetForTheProcess) {
  DATETIME dt{};
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&dt));
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds east of UTC and the record in minutes west, hence the minus and the
  // division: 3600 becomes -60.
  EXPECT_EQ(-local.tm_gmtoff / 60, dt.timezone);
  {
    // The minutes count in the direction of the hours: -5 and 30 make 5 * 60 + 30 = 330 minutes
    // west, not 270.
    ProcessZone zone(":TIMEZONE hours=-5 minutes=30.");
    ASSERT_RC(0, DateTimeQueryCurrentDateTime(&dt));
    EXPECT_EQ(330, dt.timezone);
    std::tm utc{};
    // Moves the time back by 330 minutes and reads it as UTC, which gives the wall clock of that
    // zone without using the system's zone rules.
    const std::time_t shifted = std::time(nullptr) - 330 * 60;
    gmtime_r(&shifted, &utc);
    EXPECT_EQ(utc.tm_hour, dt.hours);
    EXPECT_EQ(utc.tm_wday, dt.weekday);
    EXPECT_EQ(utc.tm_mday, dt.day);
  }
  // The block has ended and with it the zone, so the clock must report the system's zone again.
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&dt));
  EXPECT_EQ(-local.tm_gmtoff / 60, dt.timezone);
  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeQueryCurrentDateTime(nullptr));
}

// Zones set by one thread while another reads the clock: every read sees
// one zone or the other, never a mix.
TEST(DateTimeSetTimeZone, IsSafeWhileOtherThreadsReadTheClock) {
  static const char* const kTags[] = {":TIMEZONE hours=-5.", ":TIMEZONE hours=1."};
  // The lambda captures nothing, as it must to become a plain function pointer; the tags are
  // static so that it can still reach them. The engine is really an int whose lowest bit picks the
  // tag.
  DateTimeSetZoneTagRoutine(
      [](MENGINE* engine) -> const char* { return kTags[*reinterpret_cast<int*>(engine) & 1]; });
  // Sets the first of the two zones before the reading starts. Without it, early reads could see
  // the system's zone, which is neither of the two expected values.
  int flip = 0;
  ASSERT_RC(0, DateTimeSetTimeZone(reinterpret_cast<MENGINE*>(&flip)));
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    int n = 0;
    while (!stop.load()) {
      // Counting up turns the lowest bit over, so each call switches to the other zone. The
      // counter belongs to this thread alone and is not shared with the reader.
      ++n;
      (void)DateTimeSetTimeZone(reinterpret_cast<MENGINE*>(&n));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    DATETIME dt{};
    ASSERT_RC(0, DateTimeQueryCurrentDateTime(&dt));
    ASSERT_TRUE(dt.timezone == 300 || dt.timezone == -60) << dt.timezone;
  }
  stop.store(true);
  // The thread must be finished before the reset, or it could set a zone again afterwards and
  // leave it to the tests that follow.
  setter.join();
  DateTimeResetTimeZone();
  DateTimeSetZoneTagRoutine(nullptr);
}

TEST(DateTimeSetTimeZone, NeedsAnEngineARoutineAndATag) {
  EXPECT_RC(ERROR_INVALID_FUNCTION, DateTimeSetTimeZone(FakeEngine()));  // no routine
  DateTimeSetZoneTagRoutine(&FakeTagRoutine);
  EXPECT_RC(ERROR_INVALID_FUNCTION, DateTimeSetTimeZone(nullptr));
  g_tag = nullptr;
  EXPECT_RC(ERROR_INVALID_FUNCTION, DateTimeSetTimeZone(FakeEngine()));
  g_tag = "";
  EXPECT_RC(ERROR_INVALID_FUNCTION, DateTimeSetTimeZone(FakeEngine()));
  testutil::LogCapture log;
  // A tag that is there but has impossible values gives a different error from a missing one, so a
  // caller can tell bad settings from none.
  g_tag = ":TIMEZONE hours=30.";
  EXPECT_RC(ERROR_INVALID_DATA, DateTimeSetTimeZone(FakeEngine()));
  EXPECT_TRUE(log.Contains(5, "TIMEZONE values out of range"));
  DateTimeSetZoneTagRoutine(nullptr);
  g_tag = nullptr;
}

TEST(DateTimeQueryTagZone, SummerTimeByMonthWeekdayAndWhich) {
  // Months count from 0, so 2 is March and 9 is October, and weekday 0 is Sunday. A which of 5
  // means the last one: October 2025 has only four Sundays, and the change falls on the fourth,
  // the 26th.
  const char* eu =
      ":TIMEZONE hours=1 minutes=0 summermonth=2 summerday=0 summerwhich=5 standardmonth=9 "
      "standardday=0 standardwhich=5.";
  const char* us =
      ":TIMEZONE hours=-5 summermonth=2 summerday=0 summerwhich=2 standardmonth=10 "
      "standardday=0 standardwhich=1.";
  // June 2025 starts on a Sunday: its second Sunday is the 8th.
  const char* june = ":TIMEZONE hours=0 summermonth=5 summerday=0 summerwhich=2 standardmonth=8.";
  // In the south summer begins in October and ends in April, so the start month is greater than
  // the end month. The period runs across New Year, and January must count as summer.
  const char* south =
      ":TIMEZONE hours=10 summermonth=9 summerday=0 summerwhich=1 standardmonth=3 "
      "standardday=0 standardwhich=1.";
  struct Case {
    const char* tag;
    DATETIME when;
    SHORT zone;
  };
  // Summer time adds an hour to the east, so -60 becomes -120 and 300 becomes 240. The pairs of
  // dates lie on the last day before a change and on the day of it, where the new zone already
  // holds.
  const Case cases[] = {
      {eu, Make(2025, 3, 29, 12, 0, 0), -60},
      {eu, Make(2025, 3, 30, 12, 0, 0), -120},
      {eu, Make(2025, 7, 1, 12, 0, 0), -120},
      {eu, Make(2025, 10, 25, 12, 0, 0), -120},
      {eu, Make(2025, 10, 26, 12, 0, 0), -60},
      {eu, Make(2025, 12, 1, 12, 0, 0), -60},
      {eu, Make(2026, 3, 28, 12, 0, 0), -60},
      {eu, Make(2026, 3, 29, 12, 0, 0), -120},
      {us, Make(2025, 3, 8, 12, 0, 0), 300},
      {us, Make(2025, 3, 9, 12, 0, 0), 240},
      {us, Make(2025, 11, 1, 12, 0, 0), 240},
      {us, Make(2025, 11, 2, 12, 0, 0), 300},
      {june, Make(2025, 6, 7, 12, 0, 0), 0},
      {june, Make(2025, 6, 8, 12, 0, 0), -60},
      {south, Make(2025, 1, 15, 0, 0, 0), -660},
      {south, Make(2025, 7, 15, 0, 0, 0), -600},
      {south, Make(2025, 4, 5, 0, 0, 0), -660},
      {south, Make(2025, 4, 6, 0, 0, 0), -600},
      // No summer rule: no summer time, also in January.
      {":TIMEZONE hours=-5.", Make(2025, 1, 15, 0, 0, 0), 300},
      {":TIMEZONE hours=5 minutes=30.", Make(2025, 1, 15, 0, 0, 0), -330},
      {":TIMEZONE hours=-3 minutes=30.", Make(2025, 1, 15, 0, 0, 0), 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " at " + Show(c.when));
    // No real zone has this value, so it shows whether the function wrote a result.
    SHORT zone = 12345;
    EXPECT_RC(0, DateTimeQueryTagZone(c.tag, &c.when, &zone));
    EXPECT_EQ(c.zone, zone);
  }
  // The short values are the first ones past their ranges: hours end at 23, minutes at 59, months
  // at 11, weekdays at 6 and which at 5. The last tag has more digits than an integer holds and
  // must be refused, not wrapped into range.
  const char* bad[] = {":TIMEZONE hours=24.",        ":TIMEZONE minutes=60.",
                       ":TIMEZONE summermonth=12.",  ":TIMEZONE summerday=7.",
                       ":TIMEZONE standardwhich=6.", ":TIMEZONE hours=99999999999999999999."};
  testutil::LogCapture log;
  const DATETIME when = Make(2025, 1, 15, 0, 0, 0);
  for (const char* tag : bad) {
    SCOPED_TRACE(tag);
    SHORT zone = 12345;
    EXPECT_RC(ERROR_INVALID_DATA, DateTimeQueryTagZone(tag, &when, &zone));
    EXPECT_EQ(12345, zone);
  }
}

// ---- National formats ----

struct FormatCase {
  DATETIMESYSVALUES sys;
  DATETIME dt;
  const char* time;
  const char* date;
  const char* cdate;
};

TEST(DateTimeFormats, TimeAndDateAfterTheNationalSettings) {
  // The first number picks the clock, 0 for twelve hours with a suffix and 1 for twenty-four
  // without. The second picks the date's order: 0 month first, 1 day first, 2 year first. The 7 in
  // the last set is no known order and is treated as month first.
  const DATETIMESYSVALUES us12 = {0, ":", "AM", "PM", 0, "/"};
  const DATETIMESYSVALUES de24 = {1, ".", "", "", 1, "."};
  const DATETIMESYSVALUES iso = {1, ":", "am", "pm", 2, "-"};
  const DATETIMESYSVALUES odd = {0, ":", "a", "p", 7, "/"};
  // In the twelve-hour clock 23 becomes 11 and 12 stays 12, but hour 0 is written as "00" and not
  // as 12. Years are cut to two digits, so 2005 gives "05".
  const FormatCase cases[] = {
      {us12, Make(1995, 1, 2, 0, 5, 0), "00:05:00 AM", "01/02/95", "01/02/95"},
      {us12, Make(1995, 1, 2, 12, 5, 0), "12:05:00 PM", "01/02/95", "01/02/95"},
      {us12, Make(1995, 12, 25, 23, 59, 59), "11:59:59 PM", "12/25/95", "12/25/95"},
      {us12, Make(2005, 12, 25, 13, 0, 0, 0, 7, 255), "? 01:00:00 PM", "? 12/25/05", "12/25/05"},
      {de24, Make(1995, 12, 25, 13, 4, 5), "13.04.05", "25.12.95", "25.12.95"},
      {iso, Make(2000, 2, 29, 9, 8, 7, 0, 7, 255), "? 09:08:07", "? 00-02-29", "00-02-29"},
      {odd, Make(1995, 1, 2, 14, 0, 0), "02:00:00 p", "01/02/95", "01/02/95"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.time);
    DateTimeSetSysValues(&c.sys);
    char time[DATETIME_TIME_SIZE], time2[DATETIME_TIME_SIZE], date[DATETIME_DATE_SIZE];
    char cdate[DATETIME_CDATE_SIZE];
    // This smaller type has no hundredths and so cannot carry the guessed mark; that is why the
    // expected text in this column has no question mark.
    const DATETIMEDATE part{c.dt.day, c.dt.month, c.dt.year};
    ASSERT_RC(0, DateTimeCTime2String(&c.dt, time));
    ASSERT_RC(0, DateTimeTime2String(&c.dt, time2));
    ASSERT_RC(0, DateTimeDate2String(&c.dt, date));
    ASSERT_RC(0, DateTimeCDate2String(&part, cdate));
    EXPECT_STREQ(c.time, time);
    EXPECT_STREQ(c.time, time2);
    EXPECT_STREQ(c.date, date);
    EXPECT_STREQ(c.cdate, cdate);
  }
  // The settings are shared by the whole process, so they go back to the defaults for the tests
  // that follow.
  DateTimeSetSysValues(nullptr);
}

TEST(DateTimeFormats, DamagedRecordsAndMissingBuffers) {
  DateTimeSetSysValues(nullptr);
  DATETIME dt;
  std::memset(&dt, 0xFF, sizeof dt);
  char time[DATETIME_TIME_SIZE + 4], date[DATETIME_DATE_SIZE + 4];
  std::memset(time, 'x', sizeof time);
  std::memset(date, 'x', sizeof date);
  ASSERT_RC(0, DateTimeCTime2String(&dt, time));
  ASSERT_RC(0, DateTimeDate2String(&dt, date));
  EXPECT_LT(std::strlen(time), DATETIME_TIME_SIZE);
  EXPECT_LT(std::strlen(date), DATETIME_DATE_SIZE);
  // No record: the clock's time and date.
  ASSERT_RC(0, DateTimeCTime2String(nullptr, time));
  ASSERT_RC(0, DateTimeCDate2String(nullptr, date));
  // The lengths follow from the default settings chosen at the start: eight characters of time, a
  // blank and a two-letter suffix make 11, and a date with a two-digit year makes 8.
  EXPECT_EQ(11U, std::strlen(time));
  EXPECT_EQ(8U, std::strlen(date));

  testutil::LogCapture log;
  // A record may be missing, but the buffer may not: there is no default place for the text, and
  // these functions do not allocate one.
  EXPECT_RC(DATETIME_ERR_BUFFER, DateTimeCTime2String(&dt, nullptr));
  EXPECT_RC(DATETIME_ERR_BUFFER, DateTimeTime2String(&dt, nullptr));
  EXPECT_RC(DATETIME_ERR_BUFFER, DateTimeDate2String(&dt, nullptr));
  EXPECT_RC(DATETIME_ERR_BUFFER, DateTimeCDate2String(nullptr, nullptr));
  for (const char* m :
       {"DateTimeCTime2String (OS2): Invalid psz", "DateTimeTime2String (OS2): Invalid psz",
        "DateTimeDate2String (OS2): Invalid psz", "DateTimeCDate2String (OS2): Invalid psz"}) {
    EXPECT_TRUE(log.Contains(5, m)) << m;
  }
}

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before setenv runs, because the text getenv returned may be changed
    // or freed by it.
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset must be removed again; setting it to an empty text is not the same
    // to programs that test for its presence.
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(DateTimeQuerySysValues, ReadsTheUsersLocale) {
  // Values no tested locale would give, so a field the query left untouched stands out. The two
  // numbers also differ from the expected ones.
  const DATETIMESYSVALUES start = {0, "#", "xm", "ym", 2, "#"};
  for (const char* name : {"C", "C.UTF-8", "POSIX"}) {
    SCOPED_TRACE(name);
    ScopedEnv env("LC_ALL", name);
    DateTimeSetSysValues(&start);
    ASSERT_RC(0, DateTimeQuerySysValues());
    DATETIMESYSVALUES sys{};
    DateTimeGetSysValues(&sys);
    EXPECT_EQ(1U, sys.iTime);  // %H:%M:%S, or %T
    EXPECT_STREQ(":", sys.sTime);
    EXPECT_EQ(0U, sys.iDate);  // %m/%d/%y
    EXPECT_STREQ("/", sys.sDate);
    EXPECT_STREQ("AM", sys.s1159);
    EXPECT_STREQ("PM", sys.s2359);
  }
  // A locale that does not exist must make the query fail and leave the earlier settings as they
  // are, which the '#' below confirms.
  ScopedEnv env("LC_ALL", "xx_NOWHERE.none");
  testutil::LogCapture log;
  DateTimeSetSysValues(&start);
  EXPECT_NE(0U, DateTimeQuerySysValues());
  EXPECT_TRUE(log.Contains(5, "DateTimeQuerySysValues (OS2): DosQueryCtrInfo failed, rc=2"))
      << log.Last();
  DATETIMESYSVALUES sys{};
  DateTimeGetSysValues(&sys);
  EXPECT_STREQ("#", sys.sTime);
  DateTimeSetSysValues(nullptr);
}

// Locales of other countries, compiled for the test (the machine may have
// none installed) and found through LOCPATH. Each is read in a child
// process: glibc's newlocale keeps a copy of LOCPATH it never frees, which
// the leak checker would hold against this test.
TEST(DateTimeQuerySysValues, ReadsOtherCountriesFormats) {
  if (std::system("command -v localedef >/dev/null 2>&1") != 0) GTEST_SKIP() << "no localedef";
  testutil::TempDir dir;
  struct Case {
    const char* locale;
    DATETIMESYSVALUES want;
  };
  static const DATETIMESYSVALUES start = {0, "#", "xm", "ym", 1, "#"};
  // A format the locale does not offer in a usable form keeps its starting value. German has no
  // suffixes, so "xm" and "ym" remain; the Japanese separators are multibyte, so the '#' stays
  // while the clock and the date order are still taken over.
  const Case cases[] = {
      {"de_DE", {1, ":", "xm", "ym", 1, "."}},  // %T, %d.%m.%Y, no suffixes
      {"en_US", {0, ":", "AM", "PM", 0, "/"}},  // %r, %m/%d/%Y
      {"ja_JP", {1, "#", "xm", "ym", 2, "#"}},  // multibyte separators and suffixes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string name = std::string(c.locale) + ".UTF-8";
    const std::string make = "localedef -i " + std::string(c.locale) + " -f UTF-8 '" +
                             dir.File(name) + "' >/dev/null 2>&1";
    // localedef without the locale sources (package "locales") cannot help.
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make " << c.locale;
    // The environment is changed inside the child only, so nothing has to be put back here. The
    // result 0 means that the checks in the child all held.
    EXPECT_EQ(0, testutil::RunInChild([&] {
                setenv("LOCPATH", dir.path().c_str(), 1);
                setenv("LC_ALL", name.c_str(), 1);
                DateTimeSetSysValues(&start);
                CHILD_CHECK(1, DateTimeQuerySysValues() == 0);
                DATETIMESYSVALUES sys{};
                DateTimeGetSysValues(&sys);
                CHILD_CHECK(2, sys.iTime == c.want.iTime);
                CHILD_CHECK(3, std::strcmp(sys.sTime, c.want.sTime) == 0);
                CHILD_CHECK(4, std::strcmp(sys.s1159, c.want.s1159) == 0);
                CHILD_CHECK(5, std::strcmp(sys.s2359, c.want.s2359) == 0);
                CHILD_CHECK(6, sys.iDate == c.want.iDate);
                CHILD_CHECK(7, std::strcmp(sys.sDate, c.want.sDate) == 0);
                return 0;
              }));
  }
}

// ---- Differences ----

TEST(DateTimeSubtractDateTime, FieldsSignAndDays) {
  struct Case {
    DATETIME a, b;
    ULONG rc;
    int hours, minutes, seconds, hundredths, days, sign;
  };
  // The first case borrows through each field: 10:30:00.50 less 09:45:30.75 is 44 minutes, 29
  // seconds and 75 hundredths. Whole days go into the day field and the sign into the zone field,
  // where equal times count as positive. The day field is one byte, so the 366 days of the last
  // case end in an error with 255 there.
  const Case cases[] = {
      {Make(1995, 1, 5, 10, 30, 0, 0, 7, 50), Make(1995, 1, 5, 9, 45, 30, 0, 7, 75), 0, 0, 44, 29,
       75, 0, 1},
      {Make(1995, 1, 5, 1, 0, 0), Make(1995, 1, 4, 23, 0, 0), 0, 2, 0, 0, 0, 0, 1},
      {Make(1995, 1, 7, 1, 0, 0), Make(1995, 1, 4, 23, 0, 0), 0, 2, 0, 0, 0, 2, 1},
      {Make(1995, 1, 5, 10, 0, 0), Make(1995, 1, 5, 10, 0, 0), 0, 0, 0, 0, 0, 0, 1},
      // A negative difference has its magnitude in the fields.
      {Make(1995, 1, 4, 23, 0, 0), Make(1995, 1, 5, 1, 0, 0), 0, 2, 0, 0, 0, 0, -1},
      // Across the end of a month, and a year: by the calendar.
      {Make(2100, 3, 1, 0, 30, 0), Make(2100, 2, 28, 23, 30, 0), 0, 1, 0, 0, 0, 0, 1},
      {Make(2000, 1, 1, 0, 0, 0), Make(1999, 12, 31, 0, 0, 0), 0, 0, 0, 0, 0, 1, 1},
      // Guessed hundredths count as none.
      {Make(1995, 1, 5, 10, 0, 1, 0, 7, 255), Make(1995, 1, 5, 10, 0, 0), 0, 0, 0, 1, 0, 0, 1},
      {Make(2001, 1, 1, 0, 0, 0), Make(2000, 1, 1, 0, 0, 0), ERROR_INVALID_PARAMETER, 0, 0, 0, 0,
       255, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " - " + Show(c.b));
    DATETIME d;
    // The result is filled with a pattern first, so a field that the function did not set would
    // fail, including those that must be 0.
    std::memset(&d, 0x77, sizeof d);
    EXPECT_RC(c.rc, DateTimeSubtractDateTime(&d, c.a, c.b));
    EXPECT_EQ(c.hours, d.hours);
    EXPECT_EQ(c.minutes, d.minutes);
    EXPECT_EQ(c.seconds, d.seconds);
    EXPECT_EQ(c.hundredths, d.hundredths);
    EXPECT_EQ(c.days, d.day);
    EXPECT_EQ(c.sign, d.timezone);
    EXPECT_EQ(0, d.month);
    EXPECT_EQ(0, d.year);
    EXPECT_EQ(0, d.weekday);
  }
}

// ---- Swapped day and month ----

TEST(DateTimeSwapCheck, SwapsWhenTheOtherReadingFits) {
  struct Case {
    DATETIME ref, date;
    ULONG rc;
    int day, month;
  };
  const DATETIME march15 = Make(1995, 3, 15, 0, 0, 0);
  // A result of 0 means the date was left alone, and the other numbers mean it was swapped. With
  // 15 March as the reference, 3 May becomes 5 March and gives 2; month 25 cannot be one, so that
  // date becomes 25 March and gives 1. Dated the year before its reference, 10 February becomes 2
  // October and gives 3.
  const Case cases[] = {
      {march15, Make(1995, 5, 3, 10, 30, 0), 2, 5, 3},
      {march15, Make(1995, 5, 13, 10, 30, 0), 0, 13, 5},  // day above 12: no other reading
      {march15, Make(1995, 25, 3, 10, 30, 0), 1, 25, 3},  // month above 12
      {march15, Make(1995, 2, 10, 10, 30, 0), 0, 10, 2},  // before the reference
      {Make(1996, 1, 15, 0, 0, 0), Make(1995, 2, 10, 0, 0, 0), 3, 2, 10},
      {march15, Make(1995, 31, 2, 0, 0, 0), 0, 2, 31},  // 31 February is no date either
  };
  testutil::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.date));
    DATETIME d = c.date;
    EXPECT_RC(c.rc, DateTimeSwapCheck(&c.ref, &d));
    EXPECT_EQ(c.day, d.day);
    EXPECT_EQ(c.month, d.month);
  }
  // The log holds the date as it came in, with month 5 and day 3, not the swapped one.
  EXPECT_TRUE(log.Contains(4, "DateTimeSwapCheck (OS2): rc=2, 1995/05/03 10:30")) << log.Last();
  DATETIME d = Make(1995, 5, 3, 0, 0, 0, 0, 3);
  // The weekday passed in belongs to the date before the swap and has to be worked out again
  // afterwards.
  ASSERT_RC(2, DateTimeSwapCheck(&march15, &d));
  EXPECT_EQ(0, d.weekday);  // 5 March 1995 was a Sunday
}

// ---- The timer ----

DATETIME ClockPlus(long long milliseconds) {
  DATETIME now{};
  EXPECT_RC(0, DateTimeQueryCurrentDateTime(&now));
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hours;
  tm.tm_min = now.minutes;
  tm.tm_sec = now.seconds;
  // The local fields are treated as if they were UTC, so no zone or summer time rule interferes,
  // and gmtime_r turns them back the same way. Counting in hundredths carries by itself:
  // 12:00:00.80 plus 300 ms is 80 + 30 = 110, which is 12:00:01.10.
  long long hs = static_cast<long long>(timegm(&tm)) * 100 + now.hundredths + milliseconds / 10;
  const std::time_t t = static_cast<std::time_t>(hs / 100);
  gmtime_r(&t, &tm);
  // Starting from the clock's record keeps its zone, so the new fields are read in the same zone
  // they were taken from.
  DATETIME dt = now;
  dt.year = static_cast<USHORT>(tm.tm_year + 1900);
  dt.month = static_cast<UCHAR>(tm.tm_mon + 1);
  dt.day = static_cast<UCHAR>(tm.tm_mday);
  dt.hours = static_cast<UCHAR>(tm.tm_hour);
  dt.minutes = static_cast<UCHAR>(tm.tm_min);
  dt.seconds = static_cast<UCHAR>(tm.tm_sec);
  dt.hundredths = static_cast<UCHAR>(hs % 100);
  return dt;
}

// A timer event of this test process: ctest runs tests side by side, and
// another may wait on the real one.
class TimerEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps the name apart from those of tests running at the same time. The
    // text is a member so that it stays alive until TearDown has put the usual name back.
    name_ = "QLTEST\\" + std::to_string(getpid()) + "\\TIMER";
    previous_ = DateTimeSetTimerEventName(name_.c_str());
  }
  void TearDown() override { DateTimeSetTimerEventName(nullptr); }
  std::string name_;
  const char* previous_ = nullptr;
};

TEST_F(TimerEvent, PostsTheSharedEventAtTheTarget) {
  // The name that was in force before SetUp must be the usual one, which also shows that no
  // earlier test left its own behind.
  EXPECT_STREQ("QUILLON\\TIMER", previous_);
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(name_.c_str(), &ev, 0, TRUE));  // posted: the timer resets it
  testutil::LogCapture log;
  ASSERT_RC(0, DateTimeSetTimerFromDateTime(ClockPlus(300)));
  EXPECT_TRUE(log.Contains(1, "DateTimeSetTimerFromDateTime:"));
  EXPECT_TRUE(log.Contains(3, "DateTimeSetTimerFromDateTime (OS2): Setting timer for "));
  EXPECT_TRUE(log.Contains(2, "DateTimeSetTimerFromDateTime (OS2): rc=0"));
  // The event was created posted, so a timeout here can only mean that arming the timer reset it
  // and that it has not fired yet.
  EXPECT_RC(ERROR_TIMEOUT, SemWaitEventSem(ev, 0));
  // The target is 300 ms away, and the long limit only leaves room for a busy machine; the wait
  // ends as soon as the event is posted.
  EXPECT_RC(0, SemWaitEventSem(ev, 5000));
  EXPECT_RC(0, SemCloseEventSem(ev));
}

TEST_F(TimerEvent, ArmedInAnotherProcess) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(name_.c_str(), &ev, 0, FALSE));
  EXPECT_EQ(0, testutil::RunInChild([] {
              CHILD_CHECK(1, DateTimeSetTimerFromDateTime(ClockPlus(100)) == 0);
              // The child has to outlive the target of 100 ms, since the timer it armed runs in
              // that process.
              CHILD_CHECK(2, UtilDelay(500) == 0);
              return 0;
            }));
  // No waiting is needed: the child has ended, so the event, which both processes find by its
  // name, must already be posted.
  EXPECT_RC(0, SemWaitEventSem(ev, 0));
  EXPECT_RC(0, SemCloseEventSem(ev));
}

TEST_F(TimerEvent, PastTargetsMissingEventAndFarTargets) {
  HEV ev = 0;
  ASSERT_RC(0, SemCreateEventSem(name_.c_str(), &ev, 0, FALSE));
  testutil::LogCapture log;
  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeSetTimerFromDateTime(ClockPlus(-1000)));
  // The log prints the code as a signed number, so an error with its top bit set appears as
  // negative.
  EXPECT_TRUE(log.Contains(2, "DateTimeSetTimerFromDateTime (OS2): rc=-536870751"));
  // Now itself is no future either: nothing is armed.
  EXPECT_RC(DATETIME_ERR_RECORD, DateTimeSetTimerFromDateTime(ClockPlus(0)));
  EXPECT_FALSE(log.Contains(3, "Setting timer for"));
  // 25 days are 2,160,000,000 ms, just above the 2,147,483,647 a signed 32-bit number holds. The
  // LL keeps the multiplication here from overflowing in the same way.
  EXPECT_RC(ERROR_INVALID_PARAMETER, DateTimeSetTimerFromDateTime(ClockPlus(25LL * 86400 * 1000)));
  // None of the refused targets may have posted the event.
  EXPECT_RC(ERROR_TIMEOUT, SemWaitEventSem(ev, 0));
  EXPECT_RC(0, SemCloseEventSem(ev));

  // With its handle closed the event is gone, so even a good target fails: the timer opens an
  // existing event and does not create one.
  EXPECT_RC(ERROR_SEM_NOT_FOUND, DateTimeSetTimerFromDateTime(ClockPlus(1000)));
  EXPECT_TRUE(
      log.Contains(5, "DateTimeSetTimerFromDateTime (OS2): Couldn't open timer event semaphore."));
}

}  // namespace
