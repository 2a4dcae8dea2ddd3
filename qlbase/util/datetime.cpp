// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/datetime.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/strgml.h"
#include "qlbase/util/utilsys.h"

namespace {

// Converts DATETIME records to and from text and does the date arithmetic around them. Reading
// tries seven scan patterns in turn, each filling a DATETIMESCAN that is turned into a Reading and
// checked by Take before the record is written. ReadClock supplies the current time wherever a
// record, a text or a zone is absent, in the zone stored in g_zone or else in the system's local
// time. Records count their zone in minutes west of UTC while texts and tags count east, so the
// sign turns at each border. The display formats share one set of national settings, copied under
// a mutex for each text.
constexpr char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RFC 822's zone names with their hours, the military letters with the
// signs RFC 822 printed (the reverse of what was meant, but what mailers
// have always read).
struct ZoneName {
  const char* name;
  // Hours east of UTC; ZoneOf turns them into minutes west.
  int hours;
};
// The military letters have no J, so a zone text "J" is not recognised. No name is longer than
// three characters, which the comparison in ZoneOf relies on.
constexpr ZoneName kZones[] = {
    {"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
    {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"A", -1},   {"B", -2},   {"C", -3},   {"D", -4},
    {"E", -5},   {"F", -6},   {"G", -7},   {"H", -8},   {"I", -9},   {"K", -10},  {"L", -11},
    {"M", -12},  {"N", 1},    {"O", 2},    {"P", 3},    {"Q", 4},    {"R", 5},    {"S", 6},
    {"T", 7},    {"U", 8},    {"V", 9},    {"W", 10},   {"X", 11},   {"Y", 12},   {"Z", 0},
};

// A real zone is stored from a SHORT, so it can never equal this mark, and 0 stays free to mean
// UTC itself.
constexpr int kNoZone = INT_MIN;   // no process-wide zone set
std::atomic<int> g_zone{kNoZone};  // minutes west, set by DateTimeSetTimeZone
std::atomic<DATETIMEZONETAGFN> g_zoneTagRoutine{nullptr};
// The pointer is kept and the text is not copied, so a name set here must stay valid for as long
// as timers may be set. Null stands for kTimerName.
std::atomic<const char*> g_timerName{nullptr};
constexpr char kTimerName[] = "QUILLON\\TIMER";

// A 12-hour clock with AM and PM, and dates with the month first. DateTimeSetSysValues goes back
// to these when it is given null.
constexpr DATETIMESYSVALUES kInitialSysValues = {0, ":", "AM", "PM", 0, "/"};
std::mutex g_sysMutex;
DATETIMESYSVALUES g_sys = kInitialSysValues;  // guarded by g_sysMutex

// Returns a copy, so a text is formatted with one consistent set even when another thread changes
// the settings halfway through it.
DATETIMESYSVALUES SysValues() {
  std::lock_guard<std::mutex> lock(g_sysMutex);
  return g_sys;
}

// ---- Calendar (Gregorian) ----

bool IsLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly; callers check it first.
int DaysInMonth(long y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a date with month 1 to 12 (any day number).
long long DaysFromCivil(long y, int m, int d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2;
  // The calendar repeats every 400 years. The subtraction of 399 makes the division round down for
  // negative years too.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // Days since 1 March. April is month 1 of the shifted year and gives (153 + 2) / 5 = 31, January
  // is month 10 and gives 1532 / 5 = 306.
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the day number of 1970-01-01 counted from 1 March of
  // year 0. For that date era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<long long>(era) * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, by the same count from 1 March. Day 0 gives era 4, doe 135080, yoe
// 369, doy 306 and mp 10, which is 1 January; the year is 369 + 1600 + 1 = 1970.
void CivilFromDays(long long z, long* y, int* m, int* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the leap day
  // that ends an era, in year 399 instead of a year 400.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<long>(yoe + era * 400 + (*m <= 2));
}

UCHAR WeekdayOf(long y, int m, int d) {
  const long long w = (DaysFromCivil(y, m, d) + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for most dates before 1970: 1969-12-27 is day -5, so w is -1 and
  // becomes 6, a Saturday.
  return static_cast<UCHAR>(w < 0 ? w + 7 : w);
}

long long FloorDiv(long long a, long long b) {
  // Division in C++ rounds toward zero; this rounds down. One second before the epoch is thus day
  // -1 with 86399 seconds, not day 0 with a negative time.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// ---- The clock ----

ULONG ReadClock(DATETIME* dt) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return ERROR_GEN_FAILURE;
  const int zone = g_zone.load(std::memory_order_acquire);
  if (zone != kNoZone) {
    // The zone counts minutes west, so it is subtracted: 300 moves the clock back five hours.
    const long long t = static_cast<long long>(ts.tv_sec) - zone * 60LL;
    long y = 0;
    int m = 0, d = 0;
    const long long days = FloorDiv(t, 86400);
    const long long secs = t - days * 86400;
    CivilFromDays(days, &y, &m, &d);
    dt->year = static_cast<USHORT>(y);
    dt->month = static_cast<UCHAR>(m);
    dt->day = static_cast<UCHAR>(d);
    dt->hours = static_cast<UCHAR>(secs / 3600);
    dt->minutes = static_cast<UCHAR>(secs / 60 % 60);
    dt->seconds = static_cast<UCHAR>(secs % 60);
    dt->timezone = static_cast<SHORT>(zone);
    // Adds 4 because day 0 was a Thursday, and 7 more so that a negative remainder still gives 0
    // to 6.
    dt->weekday = static_cast<UCHAR>((days % 7 + 11) % 7);
  } else {
    std::tm tm{};
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) return ERROR_GEN_FAILURE;
    dt->year = static_cast<USHORT>(tm.tm_year + 1900);
    dt->month = static_cast<UCHAR>(tm.tm_mon + 1);
    dt->day = static_cast<UCHAR>(tm.tm_mday);
    dt->hours = static_cast<UCHAR>(tm.tm_hour);
    dt->minutes = static_cast<UCHAR>(tm.tm_min);
    // A leap second can show as 60; it is held at 59 so that the record stays within the range the
    // readers accept.
    dt->seconds = static_cast<UCHAR>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    // tm_gmtoff is in seconds east of UTC: 3600 becomes -60.
    dt->timezone = static_cast<SHORT>(-tm.tm_gmtoff / 60);
    dt->weekday = static_cast<UCHAR>(tm.tm_wday);
  }
  // Ten million nanoseconds make a hundredth, so this is 0 to 99.
  dt->hundredths = static_cast<UCHAR>(ts.tv_nsec / 10000000);
  return NO_ERROR;
}

// The clock, read once and only when a date text needs it.
class LazyClock {
 public:
  const DATETIME& Get() {
    // A failed read leaves zeros: the year is then taken as it is.
    if (!read_) {
      (void)ReadClock(&now_);
      // Set even when the read failed, so one date text causes at most one read of the clock.
      read_ = true;
    }
    return now_;
  }

 private:
  DATETIME now_{};
  bool read_ = false;
};

// ---- Writing digits ----

// At least minDigits digits of v (v >= 0).
char* PutNumber(char* p, unsigned v, int minDigits) {
  // Room for the ten digits of a 32-bit number. They are collected lowest first, padded with zeros
  // and then copied out in reverse: 5 with two digits wanted gives "05". A longer number is
  // written whole, so 100 takes three places.
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < minDigits) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* PutTwo(char* p, unsigned v) {
  // Unlike PutNumber this never writes more than two characters: the year 2024 becomes "24".
  v %= 100;
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Copies without the terminator; the caller goes on at the returned position and ends the text
// itself.
char* PutText(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// ---- The scanner of the seven forms ----

constexpr int kEnd = -1;

bool IsBlank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The conversions of the patterns as glibc's formatted input does them: a
// conversion other than "%[" skips blanks first, "%Ns" takes 1 to N
// non-blanks, "%Nd" and "%Nhu" an optional sign and at least one digit
// within N characters, "%*1[...]" one character of the set, a literal its
// own character. A failure at the end of the text before the first field
// makes the result -1, as sscanf's EOF.
class Scanner {
 public:
  // The text is not copied and must outlive the scanner. The length is only an upper bound, as a
  // NUL byte ends the text earlier.
  Scanner(const char* text, std::size_t length)
      : s_(reinterpret_cast<const unsigned char*>(text)), n_(length) {}

  // An empty or blank text gives -1, while a mismatch before the first field gives 0. Otherwise it
  // is the number of fields stored; literals and separators do not count.
  int Result() const { return ended_ && done_ == 0 ? -1 : done_; }

  // out needs width + 1 bytes. A longer word is not skipped to its end: "Monday" with width 3
  // stores "Mon" and leaves "day", so a comma expected next fails.
  bool Str(int width, char* out) {
    SkipBlanks();
    int c = Peek();
    if (c == kEnd) return Fail(true);
    int k = 0;
    while (k < width && (c = Peek()) != kEnd && !IsBlank(c)) {
      out[k++] = static_cast<char>(c);
      ++i_;
    }
    out[k] = '\0';
    ++done_;
    return true;
  }

  bool Int(int width, int* out) {
    long v = 0;
    if (!Number(width, &v)) return false;
    *out = static_cast<int>(v);
    return true;
  }

  // A negative number wraps as with %hu: "-123" becomes 65413, which Take refuses as a year above
  // 9999.
  bool UShort(int width, USHORT* out) {
    long v = 0;
    if (!Number(width, &v)) return false;
    *out = static_cast<USHORT>(static_cast<unsigned long>(v));
    return true;
  }

  // Digits the last number had, leading zeros included.
  int LastDigits() const { return lastDigits_; }

  // Blanks are not skipped before a literal, so "Mon ," does not match a day name with its comma.
  bool Lit(char ch) {
    const int c = Peek();
    if (c == kEnd) return Fail(true);
    if (c != static_cast<unsigned char>(ch)) return Fail(false);
    ++i_;
    return true;
  }

  bool OneOf(const char* set) {
    const int c = Peek();
    if (c == kEnd) return Fail(true);
    // strchr would also find the set's terminator, but Peek turns a NUL byte into kEnd, so c is
    // never 0 here.
    if (std::strchr(set, c) == nullptr) return Fail(false);
    ++i_;
    return true;
  }

 private:
  // Stopping at a NUL byte as well as at the length lets callers pass the largest possible length
  // for a terminated text.
  int Peek() const { return i_ < n_ && s_[i_] != 0 ? s_[i_] : kEnd; }
  void SkipBlanks() {
    while (IsBlank(Peek())) ++i_;
  }
  bool Fail(bool atEnd) {
    // Result looks at this only while no field has been stored, so a text that ends later still
    // reports its count.
    ended_ = atEnd;
    return false;
  }
  // The callers use widths 2 and 4, so the value has at most four digits and cannot overflow.
  bool Number(int width, long* out) {
    SkipBlanks();
    int c = Peek();
    if (c == kEnd) return Fail(true);
    bool negative = false;
    if (c == '+' || c == '-') {
      negative = c == '-';
      ++i_;
      // The sign uses up one character of the width: "-12" read with width 2 gives -1 and leaves
      // the "2" unread.
      --width;
    }
    long v = 0;
    int digits = 0;
    while (width > 0 && (c = Peek()) >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      ++digits;
      ++i_;
      --width;
    }
    // A sign with no digit behind it is a mismatch, and *out keeps its old value.
    if (digits == 0) return Fail(false);
    *out = negative ? -v : v;
    lastDigits_ = digits;
    ++done_;
    return true;
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  // Fields stored so far; the forms are told apart by this count.
  int done_ = 0;
  int lastDigits_ = 0;
  bool ended_ = false;
};

// "%4hu %2d:%2d:%2d" and "%4hu %2d%*1[:.]%2d%*1[:.]%2d". *yearDigits (when
// given) receives the digits the year was written with.
bool ScanYearAndTime(Scanner& sc, DATETIMESCAN* f, const char* sep, int* yearDigits) {
  const auto separator = [&] { return sep != nullptr ? sc.OneOf(sep) : sc.Lit(':'); };
  if (!sc.UShort(4, &f->usYear)) return false;
  // Taken before the hours are read, because every number overwrites the scanner's digit count.
  if (yearDigits != nullptr) *yearDigits = sc.LastDigits();
  return sc.Int(2, &f->iHours) && separator() && sc.Int(2, &f->iMinutes) && separator() &&
         sc.Int(2, &f->iSeconds);
}

// Forms 1 and 2; 3; 4 and 6; 5 and 7. The shorter form of a pair is the
// longer one without its last field, so it reads the same fields.
int ScanNamed(const char* t, std::size_t n, DATETIMESCAN* f, bool zone, int* yearDigits = nullptr) {
  // The chain stops at the first field that fails and leaves those before it in f. A complete text
  // gives 8 with a zone and 7 without, so one call that asks for the zone serves both forms 1 and
  // 2.
  Scanner sc(t, n);
  (void)(sc.Str(3, f->szDayName) && sc.Lit(',') && sc.Str(2, f->szDay) && sc.Str(3, f->szMonth) &&
         ScanYearAndTime(sc, f, nullptr, yearDigits) && (!zone || sc.Str(5, f->szZone)));
  return sc.Result();
}

int ScanNoDayName(const char* t, std::size_t n, DATETIMESCAN* f, int* yearDigits = nullptr) {
  // Complete at 7 fields, since the day name is absent but the zone is required.
  Scanner sc(t, n);
  (void)(sc.Str(2, f->szDay) && sc.Str(3, f->szMonth) &&
         ScanYearAndTime(sc, f, nullptr, yearDigits) && sc.Str(5, f->szZone));
  return sc.Result();
}

int ScanMonthFirst(const char* t, std::size_t n, DATETIMESCAN* f, bool suffix,
                   int* yearDigits = nullptr) {
  // The month and day are taken as text here and turned into numbers by TakeNumeric. Each needs
  // two characters, as in "01/02", because the text conversion would also take a slash. An AM or
  // PM goes into szZone; the count is 7 with it and 6 without.
  Scanner sc(t, n);
  (void)(sc.Str(2, f->szMonth) && sc.OneOf("/-") && sc.Str(2, f->szDay) && sc.OneOf("/-") &&
         ScanYearAndTime(sc, f, nullptr, yearDigits) && (!suffix || sc.Str(2, f->szZone)));
  return sc.Result();
}

int ScanDayFirst(const char* t, std::size_t n, DATETIMESCAN* f, bool suffix,
                 int* yearDigits = nullptr) {
  // Also takes dots, in the date as well as in the time, as in "24.12.2024 18.30.00".
  Scanner sc(t, n);
  (void)(sc.Str(2, f->szDay) && sc.OneOf("/-.") && sc.Str(2, f->szMonth) && sc.OneOf("/-.") &&
         ScanYearAndTime(sc, f, ":.", yearDigits) && (!suffix || sc.Str(2, f->szZone)));
  return sc.Result();
}

// ---- Reading the fields of a form ----

// Decimal text as atoi reads it (the fields are at most two characters).
int Decimal(const char* s) {
  // Text without digits gives 0, which the checks on day and month then refuse.
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return negative ? -v : v;
}

int MonthOfName(const char* s) {
  for (int m = 0; m < 12; ++m) {
    // The case must match, so "JAN" is not found. The field holds at most three characters, so
    // this compares the whole of it.
    if (std::strncmp(s, kMonthNames[m], 3) == 0) return m + 1;
  }
  return 0;
}

int DayOfName(const char* s) {
  for (int d = 0; d < 7; ++d) {
    if (std::strncmp(s, kDayNames[d], 3) == 0) return d;
  }
  // 0 would mean Sunday, so a name that is not found needs a negative value.
  return -1;
}

// Minutes west of a zone text; false when it is not recognised. A numeric
// zone is a sign and exactly four digits with minutes below 60.
bool ZoneOf(const char* z, int* west) {
  if (z[0] == '+' || z[0] == '-') {
    for (int k = 1; k <= 4; ++k) {
      // The terminator is no digit either, so a short zone ends here and z[5] is read only after
      // four digits.
      if (z[k] < '0' || z[k] > '9') return false;
    }
    if (z[5] != '\0') return false;
    const int hh = (z[1] - '0') * 10 + (z[2] - '0');
    const int mm = (z[3] - '0') * 10 + (z[4] - '0');
    if (mm > 59) return false;
    // "+0130" is 90 minutes east and gives -90. The hours are not limited: "-9959" gives 5999,
    // which still fits the record's SHORT.
    const int east = hh * 60 + mm;
    *west = z[0] == '+' ? -east : east;
    return true;
  }
  for (const ZoneName& zn : kZones) {
    // The three characters include the terminator of a shorter name, so "A" does not match "AB".
    if (std::strncmp(z, zn.name, 3) == 0) {
      *west = -zn.hours * 60;
      return true;
    }
  }
  return false;
}

// kNone also covers a suffix that is neither AM nor PM; the hour is then taken as written.
enum class Suffix { kNone, kAm, kPm };

// One form's fields as numbers, before they are checked. They are wider than the record's fields,
// so that a negative or too large value is seen by Take and not cut to a valid one.
struct Reading {
  int day = 0;
  int month = 0;
  USHORT year = 0;
  int yearDigits = 4;  // as the year was written, leading zeros included
  int hours = 0, minutes = 0, seconds = 0;
  int weekday = -1;            // -1: compute from the date
  const char* zone = nullptr;  // zone text, if the form has one
  Suffix suffix = Suffix::kNone;
};

// The form's check passed: the rest every form shares. False when the
// fields do not make a real date and time (the next form is tried).
bool Take(const Reading& r, LazyClock& clock, DATETIME* dt) {
  // A four-digit year with a sign comes out of %hu wrapped: no year.
  if (r.year > 9999) return false;
  // Short years as RFC 5322 (section 4.3) reads them, fixed rather than
  // moving with the clock, so that a stored date keeps its meaning: two
  // digits 00-49 are 2000-2049 and 50-99 are 1950-1999, three digits are
  // counted from 1900. Four digits are the year as written: "0005" is 5.
  long year = r.year;
  // Counting digits and not size keeps "05" (2005) apart from "0005" (5). "99" gives 1999, and the
  // three digits "124" give 2024.
  if (r.yearDigits <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (r.yearDigits == 3) {
    year += 1900;
  }
  int hours = r.hours;
  // 12 PM stays 12 and 1 PM becomes 13; 12 AM becomes 0. An hour already above 12 is left alone.
  if (r.suffix == Suffix::kPm && hours < 12) hours += 12;
  if (r.suffix == Suffix::kAm && hours == 12) hours = 0;
  // The month is tested first because DaysInMonth indexes by it, and the year has to be expanded
  // by now: 29 February passes for "00", read as 2000, but not for "1900".
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > DaysInMonth(year, r.month)) return false;
  if (hours < 0 || hours > 23 || r.minutes < 0 || r.minutes > 59 || r.seconds < 0 ||
      r.seconds > 59) {
    return false;
  }
  int west = 0;
  const bool zoneKnown = r.zone != nullptr && ZoneOf(r.zone, &west);
  // Nothing is stored before all checks have passed, so a refused form leaves the record to the
  // next one.
  dt->hours = static_cast<UCHAR>(hours);
  dt->minutes = static_cast<UCHAR>(r.minutes);
  dt->seconds = static_cast<UCHAR>(r.seconds);
  dt->hundredths = 0;
  dt->day = static_cast<UCHAR>(r.day);
  dt->month = static_cast<UCHAR>(r.month);
  dt->year = static_cast<USHORT>(year);
  // A zone that is absent or not recognised becomes the local one. This is the one place where
  // reading a date needs the clock.
  dt->timezone = static_cast<SHORT>(zoneKnown ? west : clock.Get().timezone);
  // A weekday given in the text is kept as it stands; it is not compared with the date.
  dt->weekday = r.weekday >= 0 ? static_cast<UCHAR>(r.weekday) : WeekdayOf(year, r.month, r.day);
  return true;
}

void CommonFields(const DATETIMESCAN& f, int yearDigits, Reading* r) {
  r->year = f.usYear;
  r->yearDigits = yearDigits;
  r->hours = f.iHours;
  r->minutes = f.iMinutes;
  r->seconds = f.iSeconds;
}

bool TakeNamed(const DATETIMESCAN& f, int yearDigits, bool withDayName, bool withZone,
               LazyClock& clock, DATETIME* dt) {
  Reading r;
  CommonFields(f, yearDigits, &r);
  r.month = MonthOfName(f.szMonth);
  r.day = Decimal(f.szDay);
  if (withDayName) r.weekday = DayOfName(f.szDayName);
  // An unknown day name must be refused here, since Take understands a weekday of -1 as a request
  // to compute it.
  if (r.month == 0 || (withDayName && r.weekday < 0) || r.day < 1) return false;
  if (withZone) r.zone = f.szZone;
  return Take(r, clock, dt);
}

bool TakeNumeric(const DATETIMESCAN& f, int yearDigits, bool withSuffix, LazyClock& clock,
                 DATETIME* dt) {
  Reading r;
  CommonFields(f, yearDigits, &r);
  r.month = Decimal(f.szMonth);
  r.day = Decimal(f.szDay);
  // A month above 12 is refused so that ReadForms goes on to the reading with the day first.
  if (r.month > 12 || r.day < 1) return false;
  if (withSuffix) {
    // Upper and lower case are both taken, unlike in the month and day names.
    if (strcasecmp(f.szZone, "PM") == 0) r.suffix = Suffix::kPm;
    if (strcasecmp(f.szZone, "AM") == 0) r.suffix = Suffix::kAm;
  }
  return Take(r, clock, dt);
}

// Tries the seven forms in order; true when one was taken.
bool ReadForms(const char* t, std::size_t n, LazyClock& clock, DATETIME* dt) {
  DATETIMESCAN f{};
  int digits = 0;
  const int named = ScanNamed(t, n, &f, true, &digits);
  if (named == 8 && TakeNamed(f, digits, true, true, clock, dt)) return true;
  // With seven fields the zone was not there, and the record gets the local one.
  if (named >= 7 && TakeNamed(f, digits, true, false, clock, dt)) return true;
  // Cleared before each new pattern, so that no field of a failed scan is left over in the next
  // one.
  f = DATETIMESCAN{};
  if (ScanNoDayName(t, n, &f, &digits) == 7 && TakeNamed(f, digits, false, true, clock, dt)) {
    return true;
  }
  DATETIMESCAN g{};
  int digitsG = 0;
  f = DATETIMESCAN{};
  const int monthFirst = ScanMonthFirst(t, n, &f, true, &digits);
  // Month first wins when both readings are possible: "01/02/2024" is 2 January. "25/12/2024"
  // fails here because of month 25 and is taken as 25 December with the day first.
  if (monthFirst == 7 && TakeNumeric(f, digits, true, clock, dt)) return true;
  // Scanned into its own fields, because the month-first fields are needed once more below. Both
  // orders are tried with a suffix before either is tried without one.
  const int dayFirst = ScanDayFirst(t, n, &g, true, &digitsG);
  if (dayFirst == 7 && TakeNumeric(g, digitsG, true, clock, dt)) return true;
  if (monthFirst >= 6 && TakeNumeric(f, digits, false, clock, dt)) return true;
  return dayFirst >= 6 && TakeNumeric(g, digitsG, false, clock, dt);
}

// ---- Formatting ----

// The zone part of an RFC 822 date: sign, hours and minutes east, empty for
// an unknown zone, "? " in front of a guessed date-time's when mark is set.
char* DateTimeGMT2String(const DATETIME& dt, bool mark, char* p) {
  if (mark && dt.hundredths == DATETIME_GUESSED) p = PutText(p, "? ");
  // Nothing but a possible mark has been written at this point, and DateTimeToRFC822 fills the
  // columns with blanks.
  if (dt.timezone == DATETIME_ZONE_UNKNOWN) return p;
  const int east = -dt.timezone;
  *p++ = east >= 0 ? '+' : '-';
  // Splitting the amount without its sign keeps both parts positive: 210 west is -210 east and
  // gives "-0330".
  const unsigned a = static_cast<unsigned>(east >= 0 ? east : -east);
  p = PutNumber(p, a / 60, 2);
  return PutTwo(p, a % 60);
}

ULONG FormatTime(const char* function, const DATETIME* dt, char* text) {
  if (text == nullptr) {
    QL_LOG(5, "%s (OS2): Invalid psz", function);
    return DATETIME_ERR_BUFFER;
  }
  DATETIME now{};
  if (dt == nullptr) {
    if (ULONG rc = ReadClock(&now); rc != 0) return rc;
    // Without a record the current time is written, from a local copy.
    dt = &now;
  }
  const DATETIMESYSVALUES sys = SysValues();
  char* p = text;
  if (dt->hundredths == DATETIME_GUESSED) p = PutText(p, "? ");
  unsigned hours = dt->hours;
  // Only hours above 12 are reduced, so 13 is written as 01 while noon stays 12 and midnight 00.
  if (sys.iTime == 0 && hours > 12) hours -= 12;
  p = PutTwo(p, hours);
  // An empty separator is left out, and the digits then follow each other directly.
  if (sys.sTime[0] != '\0') *p++ = sys.sTime[0];
  p = PutTwo(p, dt->minutes);
  if (sys.sTime[0] != '\0') *p++ = sys.sTime[0];
  p = PutTwo(p, dt->seconds);
  if (sys.iTime == 0) {
    // Chosen by the record's own hour, as the reduced one no longer tells morning from afternoon.
    const char* suffix = dt->hours >= 12 ? sys.s2359 : sys.s1159;
    *p++ = ' ';
    for (int k = 0; k < 2 && suffix[k] != '\0'; ++k) *p++ = suffix[k];
  }
  *p = '\0';
  return NO_ERROR;
}

ULONG FormatDate(const char* function, const DATETIMEDATE* date, bool mark, char* text) {
  if (text == nullptr) {
    QL_LOG(5, "%s (OS2): Invalid psz", function);
    return DATETIME_ERR_BUFFER;
  }
  const DATETIMESYSVALUES sys = SysValues();
  const unsigned first[3] = {date->month, date->day, date->year};  // format 0
  const unsigned dayFirst[3] = {date->day, date->month, date->year};
  const unsigned yearFirst[3] = {date->year, date->month, date->day};
  // 1 puts the day first, 2 the year, and any other value the month.
  const unsigned* f = sys.iDate == 1 ? dayFirst : sys.iDate == 2 ? yearFirst : first;
  char* p = text;
  if (mark) p = PutText(p, "? ");
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && sys.sDate[0] != '\0') *p++ = sys.sDate[0];
    // The year too is cut to its last two digits, so 24 December 2024 in format 0 with a slash is
    // "12/24/24".
    p = PutTwo(p, f[k]);
  }
  *p = '\0';
  return NO_ERROR;
}

DATETIMEDATE DatePart(const DATETIME& dt) { return DATETIMEDATE{dt.day, dt.month, dt.year}; }

// ---- National settings from a locale ----

// Only a printable ASCII character can stand alone in the formats'
// one-byte fields; a locale's multibyte separators are not taken.
bool SingleByte(char c) { return c >= ' ' && c <= '~'; }

// The first conversion letter of an strftime format after its flags,
// width and E/O modifier, and where the text after it starts.
char NextConversion(const char*& p) {
  while (*p != '\0' && *p != '%') ++p;
  if (*p == '\0') return '\0';
  ++p;
  while (*p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#' || (*p >= '1' && *p <= '9'))
    ++p;
  if (*p == 'E' || *p == 'O') ++p;
  // On return p stands just behind the letter, where the callers look for the separator. A percent
  // sign at the very end gives 0 without stepping over the terminator.
  return *p != '\0' ? *p++ : '\0';
}

// Replaces the conversions that stand for a whole date or time by their parts. Without this "%T"
// would show neither an hour conversion nor a separator to the functions below.
std::string Expand(const char* format) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] != '\0') {
      switch (p[1]) {
        case 'T':
          out += "%H:%M:%S";
          // Skips the letter; the loop's own step then passes the percent sign.
          ++p;
          continue;
        case 'R':
          out += "%H:%M";
          ++p;
          continue;
        case 'r':
          out += "%I:%M:%S %p";
          ++p;
          continue;
        case 'D':
          out += "%m/%d/%y";
          ++p;
          continue;
        case 'F':
          out += "%Y-%m-%d";
          ++p;
          continue;
        default:
          break;
      }
    }
    out += *p;
  }
  return out;
}

void TimeSettingsFrom(const char* format, DATETIMESYSVALUES* sys) {
  const std::string f = Expand(format);
  const char* p = f.c_str();
  for (char c; (c = NextConversion(p)) != '\0';) {
    if (c == 'H' || c == 'k' || c == 'I' || c == 'l') {
      sys->iTime = c == 'H' || c == 'k' ? 1 : 0;
      // A percent sign directly behind the hour means that the format has no separator; the one
      // already set is kept.
      if (SingleByte(*p) && *p != '%') sys->sTime[0] = *p;
      return;
    }
  }
}

void DateSettingsFrom(const char* format, DATETIMESYSVALUES* sys) {
  const std::string f = Expand(format);
  const char* p = f.c_str();
  char order[3] = {};
  int n = 0;
  for (char c; n < 3 && (c = NextConversion(p)) != '\0';) {
    // The variants of day and year are folded into one letter each, so that only their order
    // counts below.
    if (c == 'd' || c == 'e') c = 'd';
    if (c == 'y' || c == 'Y') c = 'y';
    if (c != 'd' && c != 'm' && c != 'y') continue;
    // Only the character after the first of the three fields is taken: "%d.%m.%Y" gives "." and,
    // by its order, format 1.
    if (n == 0 && SingleByte(*p) && *p != '%') sys->sDate[0] = *p;
    order[n++] = c;
  }
  // A format that lacks the day, month or year leaves the order of the fields as it was.
  if (n < 3) return;
  sys->iDate = order[0] == 'd' ? 1 : order[0] == 'y' && order[1] == 'm' ? 2 : 0;
}

void SuffixFrom(const char* text, char* suffix) {
  // A locale without suffixes, or with suffixes that are not two
  // single-byte characters, keeps ours.
  if (text == nullptr || !SingleByte(text[0]) || (text[1] != '\0' && !SingleByte(text[1]))) return;
  suffix[0] = text[0];
  // For a suffix of one character this copies its terminator. The target needs room for three
  // bytes.
  suffix[1] = text[1];
  suffix[2] = '\0';
}

// Values of the TIMEZONE tag, as decimal numbers (absent ones 0).
long TagNumber(const char* tag, const char* name) {
  char buffer[32] = {};
  ULONG length = sizeof buffer;
  if (GmlStrParseValue(name, tag, &length, buffer) == nullptr) return 0;
  // strtol sets errno only on an error and never clears it, so an older value would be mistaken
  // for one.
  errno = 0;
  const long v = std::strtol(buffer, nullptr, 10);
  return errno == ERANGE ? LONG_MAX : v;
}

// The day of the month on which the change falls: the which-th (5 the
// last) weekday wd of the month.
int ChangeDay(long year, int month, long wd, long which) {
  // For the last Sunday of April 2024 the first of the month is a Monday (1), so first is 7 and
  // the fifth Sunday would be day 35; one week less gives 28. A which of 0 gives a day before the
  // month begins, so the change then holds for the whole month.
  const int w = WeekdayOf(year, month, 1);
  const int first = 1 + static_cast<int>((wd - w + 7) % 7);
  int day = first + static_cast<int>(which - 1) * 7;
  if (day > DaysInMonth(year, month)) day -= 7;
  return day;
}

}  // namespace

// ---- National settings ----

ULONG DateTimeQuerySysValues() noexcept {
  // The empty name takes the locale from the environment. A locale object of its own leaves the
  // process's current locale untouched.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) {
    // Makes sure that a failure never returns 0, which would mean success.
    const int rc = errno != 0 ? errno : ENOENT;
    QL_LOG(5, "DateTimeQuerySysValues (OS2): DosQueryCtrInfo failed, rc=%d", rc);
    return static_cast<ULONG>(rc);
  }
  // Starts from the settings in force, so whatever the locale does not tell, or tells in multibyte
  // characters, stays as it is.
  DATETIMESYSVALUES sys = SysValues();
  TimeSettingsFrom(nl_langinfo_l(T_FMT, loc), &sys);
  DateSettingsFrom(nl_langinfo_l(D_FMT, loc), &sys);
  SuffixFrom(nl_langinfo_l(AM_STR, loc), sys.s1159);
  SuffixFrom(nl_langinfo_l(PM_STR, loc), sys.s2359);
  // The strings read above belong to the locale, so it is freed only after they have been copied.
  freelocale(loc);
  DateTimeSetSysValues(&sys);
  return NO_ERROR;
}

void DateTimeSetSysValues(const DATETIMESYSVALUES* values) noexcept {
  DATETIMESYSVALUES v = values != nullptr ? *values : kInitialSysValues;
  // Ends each text whatever the caller filled in, so that reading one cannot run past its field.
  // One character is kept of each separator and two of each suffix.
  v.sTime[1] = v.sDate[1] = v.s1159[2] = v.s2359[2] = '\0';
  std::lock_guard<std::mutex> lock(g_sysMutex);
  g_sys = v;
}

void DateTimeGetSysValues(DATETIMESYSVALUES* values) noexcept {
  if (values != nullptr) *values = SysValues();
}

// ---- Clock and conversion ----

ULONG DateTimeQueryCurrentDateTime(DATETIME* dateTime) noexcept {
  if (dateTime == nullptr) {
    QL_LOG(5, "DateTimeQueryCurrentDateTime (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  return ReadClock(dateTime);
}

ULONG DateTimeConvertToLocal(DATETIME* dateTime) noexcept {
  if (dateTime == nullptr) {
    QL_LOG(5, "DateTimeConvertToLocal (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  DATETIME clock{};
  // Only the zone of this reading is used; the time comes from the record.
  const ULONG rc = ReadClock(&clock);
  if (rc != 0 || clock.timezone == DATETIME_ZONE_UNKNOWN) return rc;
  // A record of unknown zone cannot be moved: -1 is no offset.
  if (dateTime->timezone == DATETIME_ZONE_UNKNOWN) return rc;
  // Works on a copy, so the record is unchanged when the year turns out to be out of range.
  DATETIME r = *dateTime;
  // Both offsets count west, so their difference is added: 23:30 at 0 moved to a clock at -60 is
  // 1410 + 60 = 1470 minutes.
  long long total = r.hours * 60LL + r.minutes + (r.timezone - clock.timezone);
  // The number of days crossed: 1470 gives 1 and leaves 00:30. Rounding down matters in the other
  // direction, where -270 gives -1 and leaves 1170 minutes, 19:30 of the day before.
  const long long shift = FloorDiv(total, 1440);
  total -= shift * 1440;
  r.hours = static_cast<UCHAR>(total / 60);
  r.minutes = static_cast<UCHAR>(total % 60);
  // A record without a valid month has no date to move; only its time changes.
  if (shift != 0 && r.month >= 1 && r.month <= 12) {
    // Day by day, so that a day number beyond its month still lands on a
    // real date.
    long year = r.year;
    int month = r.month, day = r.day;
    // The time fields and zones are small, so this runs over a few weeks of days at most.
    for (long long k = 0; k < (shift < 0 ? -shift : shift); ++k) {
      if (shift < 0) {
        if (day > 1) {
          --day;
          continue;
        }
        if (--month == 0) {
          month = 12;
          --year;
        }
        day = DaysInMonth(year, month);
      } else {
        if (day < DaysInMonth(year, month)) {
          ++day;
          continue;
        }
        day = 1;
        if (++month == 13) {
          month = 1;
          ++year;
        }
      }
    }
    // Stepping back from the first day of year 0, or on from the last day of 65535, leaves what
    // the field can hold.
    if (year < 0 || year > 0xFFFF) {
      QL_LOG(5, "DateTimeConvertToLocal (OS2): year %ld out of range", year);
      return DATETIME_ERR_RECORD;
    }
    r.year = static_cast<USHORT>(year);
    r.month = static_cast<UCHAR>(month);
    r.day = static_cast<UCHAR>(day);
    // A weekday above 6 means unknown and stays so. Adding 7 handles steps back: Sunday less one
    // day is -1 and becomes 6.
    if (r.weekday <= 6) r.weekday = static_cast<UCHAR>(((r.weekday + shift) % 7 + 7) % 7);
  }
  *dateTime = r;
  return rc;
}

// ---- Display formats ----

ULONG DateTimeCTime2String(const DATETIME* dateTime, char* text) noexcept {
  return FormatTime("DateTimeCTime2String", dateTime, text);
}

ULONG DateTimeTime2String(const DATETIME* dateTime, char* text) noexcept {
  return FormatTime("DateTimeTime2String", dateTime, text);
}

ULONG DateTimeCDate2String(const DATETIMEDATE* date, char* text) noexcept {
  DATETIMEDATE today{};
  // With no text buffer the clock is not read; FormatDate then reports the error.
  if (date == nullptr && text != nullptr) {
    DATETIME now{};
    if (ULONG rc = ReadClock(&now); rc != 0) return rc;
    today = DatePart(now);
    date = &today;
  }
  // A date without a time has no hundredths to carry the guess, so it is never marked.
  return FormatDate("DateTimeCDate2String", date, false, text);
}

ULONG DateTimeDate2String(const DATETIME* dateTime, char* text) noexcept {
  DATETIME now{};
  if (dateTime == nullptr && text != nullptr) {
    if (ULONG rc = ReadClock(&now); rc != 0) return rc;
    dateTime = &now;
  }
  // The empty date is used only when the buffer is null too, and FormatDate returns before looking
  // at it.
  const DATETIMEDATE date = dateTime != nullptr ? DatePart(*dateTime) : DATETIMEDATE{};
  return FormatDate("DateTimeDate2String", &date,
                    dateTime != nullptr && dateTime->hundredths == DATETIME_GUESSED, text);
}

// ---- RFC 822 ----

int DateTimeScanForm(ULONG form, const char* text, std::size_t length,
                     DATETIMESCAN* scan) noexcept {
  if (text == nullptr || scan == nullptr) return -1;
  // A complete text gives 8 for form 1, 7 for forms 2 to 5 and 6 for forms 6 and 7. A form number
  // outside 1 to 7 gives -1, the same as an empty text.
  switch (form) {
    case 1:
      return ScanNamed(text, length, scan, true);
    case 2:
      return ScanNamed(text, length, scan, false);
    case 3:
      return ScanNoDayName(text, length, scan);
    case 4:
      return ScanMonthFirst(text, length, scan, true);
    case 5:
      return ScanDayFirst(text, length, scan, true);
    case 6:
      return ScanMonthFirst(text, length, scan, false);
    case 7:
      return ScanDayFirst(text, length, scan, false);
    default:
      return -1;
  }
}

ULONG DateTimeFromRFC822(const char* text, DATETIME* dateTime) noexcept {
  // The largest length puts no bound on the text, so it must end with a NUL.
  return DateTimeFromRFC822(text, static_cast<std::size_t>(-1), dateTime);
}

ULONG DateTimeFromRFC822(const char* text, std::size_t length, DATETIME* dateTime) noexcept {
  if (dateTime == nullptr) {
    QL_LOG(5, "DateTimeFromRFC822 (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  if (text == nullptr) return ReadClock(dateTime);
  DATETIME& r = *dateTime;
  // These values lie outside every valid date. They remain only if both the forms and the clock
  // fail, so the record then cannot pass for a real date.
  r.hours = r.minutes = r.seconds = r.hundredths = DATETIME_GUESSED;
  r.day = 0;
  r.month = 13;
  r.year = 0xFFFF;
  r.timezone = 13;
  r.weekday = 7;
  const char* t = text;
  std::size_t n = length;
  // Skips the mark that the writers put before a guessed date-time. The second character is read
  // only after a "?", so a terminated text is not overrun.
  if (n >= 2 && t[0] == '?' && t[1] == ' ') {
    t += 2;
    n -= 2;
  }
  LazyClock clock;
  if (ReadForms(t, n, clock, dateTime)) return NO_ERROR;
  // The bounded copy is needed because the text may have no terminator, and it is made only when
  // the message will be logged.
  if (CheckSeverity(4)) {
    const std::string shown(text, strnlen(text, length < LOG_MSG_MAX ? length : LOG_MSG_MAX));
    QL_LOG(4, "DateTimeFromRFC822 (OS2): unrecognized date string=%s", shown.c_str());
  }
  // An unreadable date becomes the current time marked as guessed. The error is returned as well,
  // so a caller may go on with the record or reject it.
  const ULONG rc = ReadClock(dateTime);
  dateTime->hundredths = DATETIME_GUESSED;
  return rc != 0 ? rc : DATETIME_ERR_RECORD;
}

ULONG DateTimeToRFC822(DATETIME* dateTime, char** text, ULONG* length) noexcept {
  if (text == nullptr) {
    QL_LOG(5, "DateTimeToRFC822 (OS2): Invalid psz");
    return DATETIME_ERR_BUFFER;
  }
  DATETIME now{};
  if (dateTime == nullptr) {
    if (ULONG rc = ReadClock(&now); rc != 0) return rc;
    dateTime = &now;
  }
  DATETIME& r = *dateTime;
  // Also writes the weekday back into the caller's record when it was unknown.
  if (r.weekday > 6 && r.month >= 1 && r.month <= 12) r.weekday = WeekdayOf(r.year, r.month, r.day);
  // A caller's buffer has room for DATETIME_RFC822_BUFFER_SIZE bytes only,
  // which a guessed date-time with its zone marked again would pass: there
  // the zone keeps the five columns of a certain one and goes without its
  // "? " (the text's own mark stays in front).
  const bool callersBuffer = *text != nullptr;
  const bool guessed = r.hundredths == DATETIME_GUESSED;
  const bool zoneMark = guessed && !callersBuffer;
  char full[DATETIME_RFC822_SIZE];
  char* p = full;
  if (guessed) p = PutText(p, "? ");
  p = PutText(p, r.weekday <= 6 ? kDayNames[r.weekday] : "???");
  p = PutText(p, ", ");
  p = PutNumber(p, r.day, 2);
  *p++ = ' ';
  p = PutText(p, r.month >= 1 && r.month <= 12 ? kMonthNames[r.month - 1] : "???");
  *p++ = ' ';
  p = PutNumber(p, r.year, 4);
  *p++ = ' ';
  p = PutNumber(p, r.hours, 2);
  *p++ = ':';
  p = PutNumber(p, r.minutes, 2);
  *p++ = ':';
  p = PutNumber(p, r.seconds, 2);
  *p++ = ' ';
  // The zone right-aligned in five columns, seven with its "? ".
  char zone[16];
  const std::size_t zoneLength =
      static_cast<std::size_t>(DateTimeGMT2String(r, zoneMark, zone) - zone);
  // Fills up from the left, so an unknown zone leaves five blanks and "+0100" needs none. For 1
  // January 2024, 09:05, the whole text is "Mon, 01 Jan 2024 09:05:00 +0100", 31 characters.
  for (std::size_t w = zoneMark ? 7 : 5; w > zoneLength; --w) *p++ = ' ';
  std::memcpy(p, zone, zoneLength);
  p += zoneLength;
  std::size_t n = static_cast<std::size_t>(p - full);
  // Only a damaged record (fields beyond two digits, a five-digit year, a
  // zone of 100 hours) is longer still: it is cut.
  if (callersBuffer && n > DATETIME_RFC822_BUFFER_SIZE - 1) n = DATETIME_RFC822_BUFFER_SIZE - 1;
  // A null *text asks for a new buffer, which then belongs to the caller; *text must therefore be
  // set before the call. It is as large as the local one.
  if (!callersBuffer) {
    *text = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, DATETIME_RFC822_SIZE));
    if (*text == nullptr) {
      QL_LOG(5, "DateTimeToRFC822 (OS2): out of memory");
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  std::memcpy(*text, full, n);
  (*text)[n] = '\0';
  if (length != nullptr) *length = static_cast<ULONG>(n);
  return NO_ERROR;
}

// ---- Differences and the timer ----

namespace {

bool CalendarDate(const DATETIME& d) {
  // Does not look at the length of the month, as DaysFromCivil takes any day number.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31;
}

long long Hundredths(const DATETIME& d) {
  // Hundredths above 99 are not a time, and count as 0.
  return ((d.hours * 60LL + d.minutes) * 60 + d.seconds) * 100 +
         (d.hundredths > 99 ? 0 : d.hundredths);
}

// a minus b in hundredths of a second.
long long Difference(const DATETIME& a, const DATETIME& b) {
  const bool calendar = CalendarDate(a) && CalendarDate(b);
  // If either record has no calendar date, as in a difference made below with month 0, only the
  // day fields are subtracted. The zones are not looked at, so both records must be in the same
  // one.
  const long long days =
      calendar ? DaysFromCivil(a.year, a.month, a.day) - DaysFromCivil(b.year, b.month, b.day)
               : static_cast<long long>(a.day) - b.day;
  return days * 8640000 + Hundredths(a) - Hundredths(b);
}

}  // namespace

ULONG DateTimeSubtractDateTime(DATETIME* difference, DATETIME a, DATETIME b) noexcept {
  if (difference == nullptr) {
    QL_LOG(5, "DateTimeSubtractDateTime (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  long long t = Difference(a, b);
  // The result holds the amount, and its timezone field carries the sign, 1 or -1.
  const SHORT sign = t < 0 ? -1 : 1;
  if (t < 0) t = -t;
  DATETIME& d = *difference;
  d.hundredths = static_cast<UCHAR>(t % 100);
  d.seconds = static_cast<UCHAR>(t / 100 % 60);
  d.minutes = static_cast<UCHAR>(t / 6000 % 60);
  // 9006101 hundredths come out as 1 day, 1 hour, 1 minute, 1 second and 1 hundredth.
  d.hours = static_cast<UCHAR>(t / 360000 % 24);
  const long long days = t / 8640000;
  // The field ends at 255. A longer difference is stored with that day count and also returns an
  // error.
  d.day = static_cast<UCHAR>(days > 255 ? 255 : days);
  d.timezone = sign;
  d.month = 0;
  d.year = 0;
  d.weekday = 0;
  if (days > 255) {
    QL_LOG(5, "DateTimeSubtractDateTime (OS2): difference of %lld days, rc=%d", days,
           static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  return NO_ERROR;
}

const char* DateTimeSetTimerEventName(const char* name) noexcept {
  // Null brings the default name back. The result is the name in force before, so a caller can
  // restore it.
  const char* old = g_timerName.exchange(name);
  return old != nullptr ? old : kTimerName;
}

ULONG DateTimeSetTimerFromDateTime(DATETIME target) noexcept {
  QL_LOG(1, "DateTimeSetTimerFromDateTime:");
  // Stays the result when the target is now or already past, since neither branch below then
  // applies.
  ULONG rc = DATETIME_ERR_RECORD;
  DATETIME now{};
  if (ULONG clockRc = ReadClock(&now); clockRc != 0) {
    rc = clockRc;
  } else if (const long long ms = Difference(target, now) * 10; ms > INT_MAX) {
    // The delay has to fit an int, which is a little under 25 days in milliseconds.
    rc = ERROR_INVALID_PARAMETER;
    QL_LOG(5, "DateTimeSetTimerFromDateTime (OS2): %lld ms is too far ahead, rc=%d", ms,
           static_cast<int>(rc));
  } else if (ms > 0) {
    const char* name = g_timerName.load();
    HEV event = 0;
    rc = SemOpenEventSem(name != nullptr ? name : kTimerName, &event);
    if (rc == 0) {
      ULONG count = 0;
      (void)SemResetEventSem(event, &count);
      QL_LOG(3, "DateTimeSetTimerFromDateTime (OS2): Setting timer for %d ms.",
             static_cast<int>(ms));
      HTIMER timer = 0;
      rc = UtilTimer(static_cast<ULONG>(ms), event, &timer);
      (void)SemCloseEventSem(event);
    } else {
      QL_LOG(5, "DateTimeSetTimerFromDateTime (OS2): Couldn't open timer event semaphore.");
    }
  }
  QL_LOG(2, "DateTimeSetTimerFromDateTime (OS2): rc=%d", static_cast<int>(rc));
  return rc;
}

// ---- Swapped day and month ----

ULONG DateTimeSwapCheck(const DATETIME* reference, DATETIME* date) noexcept {
  if (reference == nullptr || date == nullptr) {
    QL_LOG(5, "DateTimeSwapCheck (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  const DATETIME& ref = *reference;
  DATETIME& d = *date;
  // Only a swap that gives a real date is one.
  if (d.day > 12 || d.day == 0 || d.month == 0 || d.month > DaysInMonth(d.year, d.day)) return 0;
  // Compares month and day only, so it is used just for dates in the reference's year.
  const auto after = [&](int m, int day) {
    return m > ref.month || (m == ref.month && day > ref.day);
  };
  // A month takes 32 places and a day at most 31, so later dates always have larger keys.
  const auto key = [](long y, int m, int day) { return (y * 12 + m - 1) * 32 + day; };
  ULONG result = 0;
  // The month as read cannot be one, so only the swapped date is possible.
  if (d.month > 12) {
    result = 1;
  } else if (d.year == ref.year && after(d.month, d.day) && !after(d.day, d.month)) {
    // The date as read lies after the reference and the swapped one does not. With 5 March as
    // reference, 2 April becomes 4 February.
    result = 2;
  } else {
    const long swapped = key(d.year, d.day, d.month);
    if (swapped < key(ref.year, ref.month, ref.day) && swapped > key(d.year, d.month, d.day)) {
      // The swapped date is still before the reference but nearer to it. With 10 June as
      // reference, 5 January becomes 1 May.
      result = 3;
    }
  }
  if (result == 0) return 0;
  QL_LOG(4, "DateTimeSwapCheck (OS2): rc=%d, %4d/%02d/%02d %2d:%02d", static_cast<int>(result),
         d.year, d.month, d.day, d.hours, d.minutes);
  const UCHAR day = d.day;
  d.day = d.month;
  d.month = day;
  // The old weekday belonged to the other date.
  d.weekday = WeekdayOf(d.year, d.month, d.day);
  return result;
}

// ---- The time zone rule ----

void DateTimeSetZoneTagRoutine(DATETIMEZONETAGFN routine) noexcept {
  g_zoneTagRoutine.store(routine);
}

ULONG DateTimeQueryTagZone(const char* tag, const DATETIME* when, SHORT* zone) noexcept {
  if (tag == nullptr || when == nullptr || zone == nullptr) {
    QL_LOG(5, "DateTimeQueryTagZone (OS2): Invalid pDateTime");
    return DATETIME_ERR_RECORD;
  }
  const long hours = TagNumber(tag, "hours");
  const long minutes = TagNumber(tag, "minutes");
  // The tag counts months from 0, the record from 1. Tags without these values give January twice,
  // which the equal-month case below reads as no summer time.
  const long summerMonth = TagNumber(tag, "summermonth") + 1;
  const long summerDay = TagNumber(tag, "summerday");
  const long summerWhich = TagNumber(tag, "summerwhich");
  const long standardMonth = TagNumber(tag, "standardmonth") + 1;
  const long standardDay = TagNumber(tag, "standardday");
  const long standardWhich = TagNumber(tag, "standardwhich");
  const auto in = [](long v, long lo, long hi) { return v >= lo && v <= hi; };
  // These ranges also protect the month index in DaysInMonth, and they run before any change day
  // is computed.
  if (!in(hours, -23, 23) || !in(minutes, 0, 59) || !in(summerMonth, 1, 12) ||
      !in(standardMonth, 1, 12) || !in(summerDay, 0, 6) || !in(standardDay, 0, 6) ||
      !in(summerWhich, 0, 5) || !in(standardWhich, 0, 5) || !CalendarDate(*when)) {
    QL_LOG(5, "DateTimeSetTimeZone (OS2): TIMEZONE values out of range: %s, rc=%d", tag,
           static_cast<int>(ERROR_INVALID_DATA));
    return ERROR_INVALID_DATA;
  }
  const long year = when->year;
  const int month = when->month, day = when->day;
  bool summer = false;
  // Equal months (a tag without a summer rule) have no summer time.
  if (summerMonth == standardMonth) {
    summer = false;
  } else if (month == summerMonth) {
    // The change takes effect with the whole day; the hour at which clocks move is not considered.
    summer = day >= ChangeDay(year, month, summerDay, summerWhich);
  } else if (month == standardMonth) {
    summer = day < ChangeDay(year, month, standardDay, standardWhich);
  } else {
    const long lo = summerMonth < standardMonth ? summerMonth : standardMonth;
    const long hi = summerMonth < standardMonth ? standardMonth : summerMonth;
    // The two months of change have been dealt with above, so only whole months are left. With
    // summer from October to April, July lies between and is inverted to standard time, while
    // January becomes summer.
    summer = month > lo && month < hi;
    if (standardMonth < summerMonth) summer = !summer;  // southern hemisphere
  }
  // Summer time is one hour further east: -5 becomes -4, which is stored as 240 west. Without it,
  // -3 hours and 30 minutes give 210, and 5 hours and 30 minutes give -330.
  const long h = hours + (summer ? 1 : 0);
  *zone = static_cast<SHORT>(h < 0 ? minutes - h * 60 : -(h * 60 + minutes));
  return NO_ERROR;
}

ULONG DateTimeSetTimeZone(MENGINE* engine) noexcept {
  ULONG rc = ERROR_INVALID_FUNCTION;
  const DATETIMEZONETAGFN routine = g_zoneTagRoutine.load();
  const char* tag = engine != nullptr && routine != nullptr ? routine(engine) : nullptr;
  if (tag == nullptr || tag[0] == '\0') {
    QL_LOG(3, "DateTimeSetTimeZone (OS2): no TIMEZONE tag, rc=%d", static_cast<int>(rc));
    return rc;
  }
  DATETIME now{};
  // The current date decides between summer and standard time. It is read in the zone in force so
  // far.
  if ((rc = ReadClock(&now)) != 0) return rc;
  SHORT zone = 0;
  if ((rc = DateTimeQueryTagZone(tag, &now, &zone)) != 0) return rc;
  // This is a fixed offset. When summer time begins or ends it stays the same until this function
  // is called again.
  g_zone.store(zone, std::memory_order_release);
  return NO_ERROR;
}

// From here on ReadClock follows the system's local time again.
void DateTimeResetTimeZone() noexcept { g_zone.store(kNoZone, std::memory_order_release); }
