// QLBASE - base library of the Quillon mail system.
//
// The DateTime functions: the clock with its time zone and weekday,
// conversion of a DATETIME record to the local zone, the national time and
// date formats for display, reading the date texts of mail headers (RFC 822
// and four local forms) and writing RFC 822 dates, the difference of two
// records, a one-shot timer that posts the shared event semaphore
// "QUILLON\TIMER", the check for dates read with day and month swapped, and
// the time zone rule of a profile's TIMEZONE tag.
//
// The clock on Linux:
//   - Until DateTimeSetTimeZone sets a zone, the clock is the process's
//     local time as TZ describes it (localtime_r), and its zone is that
//     local time's offset. A process cannot change the system's zone, so
//     DateTimeSetTimeZone sets a process-wide zone instead: from then on
//     every clock read (and so every conversion to local time, every
//     default zone of a date text) is universal time shifted by that zone.
//   - The calendar is the Gregorian one: 1900 and 2100 are not leap years.
//
// The national settings come from the user's locale: DateTimeQuerySysValues
// reads LC_TIME of the environment (LC_ALL, LC_TIME, LANG, as setlocale(..,
// "") would) through nl_langinfo, whatever locale the program itself has
// set. A program that keeps its own settings gives them with
// DateTimeSetSysValues instead. Until either is called the settings are a
// 12-hour clock with ":" and "AM"/"PM" and month/day/year with "/".
//
// Texts returned by DateTimeToRFC822 without a caller's buffer are new Mem
// texts that the caller frees with MemFreeMem.
//
// Threads: every function may be called from any thread. The national
// settings and the process-wide zone are each read and written as a whole.
#ifndef QLBASE_UTIL_DATETIME_H_
#define QLBASE_UTIL_DATETIME_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"

class MENGINE;  // the mail engine; only passed through to the zone tag routine

inline constexpr ULONG DATETIME_ERR_RECORD = 0xE00000A1;  // no record, or the date-time was guessed
inline constexpr ULONG DATETIME_ERR_BUFFER = 0xE00000A2;  // no output text buffer

inline constexpr UCHAR DATETIME_GUESSED = 255;  // hundredths of an uncertain date-time
inline constexpr SHORT DATETIME_ZONE_UNKNOWN = -1;

// Bytes DateTimeToRFC822 allocates for a text of its own: the longest text
// any record can give ("? " marks, a five-digit year, fields beyond two
// digits) and its terminator.
inline constexpr ULONG DATETIME_RFC822_SIZE = 48;
// Bytes DateTimeToRFC822 writes at most into a caller's buffer, terminator
// included.
inline constexpr ULONG DATETIME_RFC822_BUFFER_SIZE = 34;
inline constexpr ULONG DATETIME_TIME_SIZE = 14;  // DateTimeCTime2String, DateTimeTime2String
inline constexpr ULONG DATETIME_DATE_SIZE = 11;  // DateTimeDate2String
inline constexpr ULONG DATETIME_CDATE_SIZE = 9;  // DateTimeCDate2String

// The date part of a record, laid out like day, month and year of DATETIME.
struct DATETIMEDATE {
  UCHAR day;
  UCHAR month;
  USHORT year;
};

// The national settings of the display formatters.
struct DATETIMESYSVALUES {
  ULONG iTime;    // 0 12-hour clock, otherwise 24-hour
  char sTime[2];  // time separator, one character
  char s1159[3];  // morning suffix, up to two characters
  char s2359[3];  // afternoon suffix, up to two characters
  ULONG iDate;    // 0 month-day-year, 1 day-month-year, 2 year-month-day
  char sDate[2];  // date separator, one character
};

// Loads the national settings from the user's locale (see above). 0, or the
// error number when the locale cannot be loaded (logged; the settings stay).
QLBASE_EXPORT ULONG DateTimeQuerySysValues() noexcept;
// Sets the national settings; NULL restores the initial ones.
QLBASE_EXPORT void DateTimeSetSysValues(const DATETIMESYSVALUES* values) noexcept;
QLBASE_EXPORT void DateTimeGetSysValues(DATETIMESYSVALUES* values) noexcept;

// The clock in its zone, with weekday and hundredths.
QLBASE_EXPORT ULONG DateTimeQueryCurrentDateTime(DATETIME* dateTime) noexcept;

// Moves the record into the clock's zone (its timezone field stays as it
// was). A record whose zone is unknown, or whose month is not 1 to 12 in
// its date part, keeps its date; the time of day still moves for the
// latter. A move that would leave the years 0 to 65535 changes nothing and
// gives DATETIME_ERR_RECORD.
QLBASE_EXPORT ULONG DateTimeConvertToLocal(DATETIME* dateTime) noexcept;

// The time after the national settings (at least DATETIME_TIME_SIZE bytes);
// a NULL record means the clock's time. Each field is two digits (of its
// value modulo 100, so a damaged record cannot overrun the buffer).
QLBASE_EXPORT ULONG DateTimeCTime2String(const DATETIME* dateTime, char* text) noexcept;
QLBASE_EXPORT ULONG DateTimeTime2String(const DATETIME* dateTime, char* text) noexcept;
// The date after the national settings: DATETIME_CDATE_SIZE bytes for a
// date part, DATETIME_DATE_SIZE for a record (which may carry the "? " mark).
QLBASE_EXPORT ULONG DateTimeCDate2String(const DATETIMEDATE* date, char* text) noexcept;
QLBASE_EXPORT ULONG DateTimeDate2String(const DATETIME* dateTime, char* text) noexcept;

// Reads a date text in one of the seven forms (see DateTimeScanForm). 0 when
// one was taken; DATETIME_ERR_RECORD when none was (logged), the record then
// holding the clock's date-time marked as guessed. A NULL text gives the
// clock's date-time. The second form reads at most length bytes of a text
// that need not be terminated. Years of one or two digits are 2000-2049
// (00-49) or 1950-1999 (50-99), three digits count from 1900, four are the
// year as written ("0005" is 5), as RFC 5322 reads them.
QLBASE_EXPORT ULONG DateTimeFromRFC822(const char* text, DATETIME* dateTime) noexcept;
QLBASE_EXPORT ULONG DateTimeFromRFC822(const char* text, std::size_t length,
                                       DATETIME* dateTime) noexcept;

// Writes "Mon, 02 Jan 1995 10:30:00 +0100" (an unknown zone as five
// blanks). *text NULL: a new Mem text of DATETIME_RFC822_SIZE bytes is made
// and stored there, a guessed record written "? Mon, 02 Jan 1995 10:30:00
// ? +0100". Otherwise *text is the caller's buffer of
// DATETIME_RFC822_BUFFER_SIZE bytes, and no more is written: a guessed
// record's zone goes without its own "? " ("? Mon, 02 Jan 1995 10:30:00
// +0100"), and the text of a damaged record is cut. A NULL record means the
// clock; a record's weekday above 6 is computed and stored back. *length
// (when given) receives the text's length. 8 when out of memory.
QLBASE_EXPORT ULONG DateTimeToRFC822(DATETIME* dateTime, char** text, ULONG* length) noexcept;

// a minus b: the time fields hold the time difference, day the days,
// timezone the sign (+1 or -1; the other fields the magnitude), month, year
// and weekday 0. Dates with a real month and day count by the calendar;
// others by their day of the month alone. A difference of more than 255
// days keeps 255 and gives ERROR_INVALID_PARAMETER. Zones are not looked at.
QLBASE_EXPORT ULONG DateTimeSubtractDateTime(DATETIME* difference, DATETIME a, DATETIME b) noexcept;

// Posts the shared event "QUILLON\TIMER" once at the target (a timer of
// this process: it must live until then). The event is created by the
// program that waits for it. DATETIME_ERR_RECORD for a target that is not
// in the future; ERROR_INVALID_PARAMETER for one more than 24 days ahead
// (beyond the timer's milliseconds).
QLBASE_EXPORT ULONG DateTimeSetTimerFromDateTime(DATETIME target) noexcept;
// For tests: the relative name of the timer event; returns the previous one.
// NULL restores "QUILLON\TIMER". The name is kept, not copied.
QLBASE_EXPORT const char* DateTimeSetTimerEventName(const char* name) noexcept;

// Swaps day and month of date when they were read the wrong way round, as
// judged against reference: 0 unchanged, 1 (month above 12), 2 (a date
// later than the reference in its year whose swap is not) or 3 (the swap
// lies between the date and the reference).
QLBASE_EXPORT ULONG DateTimeSwapCheck(const DATETIME* reference, DATETIME* date) noexcept;

// The routine that gives DateTimeSetTimeZone the text of the TIMEZONE tag
// of the engine's profile list: the entry's value, or NULL when the engine
// has no profile list, no such entry, or the entry no value. The text is
// the engine's and is only read during the call. The mail engine installs
// it (the engine lives above this layer); without one DateTimeSetTimeZone
// finds no tag.
using DATETIMEZONETAGFN = const char* (*)(MENGINE* engine);
QLBASE_EXPORT void DateTimeSetZoneTagRoutine(DATETIMEZONETAGFN routine) noexcept;

// Sets the process-wide zone from the engine's TIMEZONE tag: hours and
// minutes, and summer time (one hour more) between the summer and the
// standard change, each given by month (0 January), weekday (0 Sunday) and
// which one in the month (5 the last). 1 when there is no engine or no tag
// with a value; ERROR_INVALID_DATA (logged) for values out of range.
QLBASE_EXPORT ULONG DateTimeSetTimeZone(MENGINE* engine) noexcept;
// The rule alone: the zone (minutes west) that the TIMEZONE tag text gives
// at the date-time when (its day, month and year). ERROR_INVALID_DATA
// (logged) for values out of range, *zone unchanged.
QLBASE_EXPORT ULONG DateTimeQueryTagZone(const char* tag, const DATETIME* when,
                                         SHORT* zone) noexcept;
// For tests and programs without an engine: forgets the zone set, so that
// the clock is TZ's local time again.
QLBASE_EXPORT void DateTimeResetTimeZone() noexcept;

// What the conversions of one form's pattern leave, as sscanf would store
// them (texts terminated, numbers as converted).
struct DATETIMESCAN {
  char szDayName[4];  // %3s of forms 1, 2
  char szDay[3];      // %2s
  char szMonth[4];    // %3s month name (forms 1-3), %2s month number (4-7)
  USHORT usYear;      // %4hu
  int iHours;         // %2d
  int iMinutes;       // %2d
  int iSeconds;       // %2d
  char szZone[6];     // %5s zone (forms 1, 3), %2s suffix (forms 4, 5)
};

// The patterns of the seven date forms, form 1 first. They are the
// definition: DateTimeScanForm reads exactly what sscanf with them reads.
inline constexpr const char* DATETIME_FORM_PATTERNS[7] = {
    "%3s, %2s %3s %4hu %2d:%2d:%2d %5s",
    "%3s, %2s %3s %4hu %2d:%2d:%2d",
    "%2s %3s %4hu %2d:%2d:%2d %5s",
    "%2s%*1[/-]%2s%*1[/-]%4hu %2d:%2d:%2d %2s",
    "%2s%*1[/-.]%2s%*1[/-.]%4hu %2d%*1[:.]%2d%*1[:.]%2d %2s",
    "%2s%*1[/-]%2s%*1[/-]%4hu %2d:%2d:%2d",
    "%2s%*1[/-.]%2s%*1[/-.]%4hu %2d%*1[:.]%2d%*1[:.]%2d",
};

// Scans text (at most length bytes, ending earlier at a zero byte) with
// form 1 to 7 and returns what sscanf would: the number of fields filled,
// or -1 when the text ended before the first one. Blanks are those of the
// C locale. Fields not filled keep their values. A form number outside 1
// to 7 gives -1 too.
QLBASE_EXPORT int DateTimeScanForm(ULONG form, const char* text, std::size_t length,
                                   DATETIMESCAN* scan) noexcept;

#endif  // QLBASE_UTIL_DATETIME_H_
