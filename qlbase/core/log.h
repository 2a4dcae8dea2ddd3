// QLBASE - base library of the Quillon mail system.
//
// The log that every module of the system writes to. A line carries date and
// time, the source file and line, the thread, a severity letter and the
// message, and goes to any of three destinations: standard output (bit 1),
// the log file (bit 2, opened and closed for every line so it can be cleared
// or moved at any time) and the log window (bit 4).
//
// Callers write QL_LOG(5, "FileOpen: '%s' rc=%d", name, rc): a filtered line
// costs one inline comparison, and the arguments are not evaluated.
//
// Severities: 0 D, 1 C (entry, opens an indentation level), 2 C (exit, closes
// it), 3 I, 4 W, 5 E, 6 O. A line is written when its severity is at least the
// level (initially 4).
//
// Threads: each thread formats into a message buffer of its own, so lines of
// concurrent threads never mix or replace each other, and each line reaches a
// destination with one write. The nesting depth of entry and exit traces is
// shared by the process, as the indentation has always been.
#ifndef QLBASE_CORE_LOG_H_
#define QLBASE_CORE_LOG_H_

#include <atomic>

#include "qlbase/core/qltypes.h"

namespace qlbase_detail {
// The severity level, read inline by CheckSeverity: a filtered-out log call
// must cost a comparison, not a call into the library.
QLBASE_EXPORT extern std::atomic<ULONG> g_ulLogLevel;
}  // namespace qlbase_detail

inline constexpr ULONG LOG_DEST_STDOUT = 1;  // standard output
inline constexpr ULONG LOG_DEST_FILE = 2;    // the log file
inline constexpr ULONG LOG_DEST_PM = 4;      // the log window

inline constexpr ULONG LOG_MSG_MAX = 3980;   // characters of one formatted message
inline constexpr ULONG LOG_LINE_MAX = 4255;  // characters of one log line
inline constexpr ULONG LOG_NAME_MAX = 259;   // characters of the log file name

// TRUE if a line of this severity would be written.
QLBASE_EXPORT inline BOOL CheckSeverity(ULONG severity) noexcept {
  return severity >= qlbase_detail::g_ulLogLevel.load(std::memory_order_relaxed) ? TRUE : FALSE;
}

// Formats the message of the next LogWritePrintf of this thread; a text longer
// than 3980 characters is cut. Returns the number of characters kept.
QLBASE_EXPORT int xprintf(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Writes this thread's last xprintf message as one line.
QLBASE_EXPORT BOOL LogWritePrintf(const char* sourceFile, ULONG sourceLine,
                                  ULONG severity) noexcept;

// Writes a line whose message is the time of day, a label ("Start: " for
// stampType 1, "Stop : " for 2, "Stamp: " otherwise) and the last message.
QLBASE_EXPORT BOOL LogWriteTimePrintf(const char* sourceFile, ULONG sourceLine, ULONG severity,
                                      ULONG stampType) noexcept;

// Assembles and writes one line; name and message may be NULL. FALSE if a
// selected destination failed (file not opened, window destination without a
// window); a filtered line returns TRUE.
QLBASE_EXPORT BOOL LogWriteString(const char* sourceFile, ULONG sourceLine, ULONG severity,
                                  const char* name, const char* message) noexcept;

// Keeps at most 259 characters. Always TRUE. The name starts as "DEBUG.LOG",
// in the current directory; a symbolic link of that name is not written
// through (the line is lost for the file, as when it cannot be opened).
QLBASE_EXPORT BOOL LogSetFileName(const char* fileName) noexcept;
// The service's own buffer, valid until the next LogSetFileName.
QLBASE_EXPORT const char* LogQueryFileName() noexcept;
// Deletes the named file, or the current log file for NULL. FALSE if it was
// not deleted (also when it did not exist).
QLBASE_EXPORT BOOL LogClearLogFile(const char* fileName) noexcept;

// Returns the previous level; level 0 sets level 3.
QLBASE_EXPORT ULONG LogSetSeverityLevel(ULONG level) noexcept;
QLBASE_EXPORT ULONG LogQuerySeverityLevel() noexcept;

// Stores the destination set in every case; switching bit 4 on creates the
// log window, switching it off destroys it. FALSE if the window was to be
// created and could not be.
QLBASE_EXPORT BOOL LogSetOutputDestination(ULONG destination) noexcept;
QLBASE_EXPORT ULONG LogQueryOutputDestination() noexcept;

// Character sink for the object model's diagnostic output: install it with
// ObjModelSetOutCharRoutine. Each text line becomes a log line at severity 5
// named "SOM"; a longer line goes out in pieces of 215 characters at severity
// 3 named " ->". Always returns 1.
QLBASE_EXPORT int mySOMOutCharRoutine(char ch) noexcept;

// Receives, besides the destinations, every line that is written (tests and
// embedding programs); NULL removes it. The line has no newline.
using LogLineRoutine = void (*)(const char* line, ULONG severity, void* context);
QLBASE_EXPORT void LogSetLineRoutine(LogLineRoutine routine, void* context) noexcept;

// The message of the process's last error line (severity 5) that passed the
// level, as "name: message" when the line had a name: kept in memory whatever
// the destinations, also with none, so that a program that keeps the log off
// can still say why a call failed. Copies at most size - 1 characters and a
// terminator into buffer (nothing for size 0) and returns the whole
// message's length; 0 if no error line was written since start-up or the
// last LogClearLastError. Any thread may ask, whichever thread wrote it.
QLBASE_EXPORT ULONG LogQueryLastError(char* buffer, ULONG size) noexcept;
QLBASE_EXPORT void LogClearLastError() noexcept;

// The current nesting depth of entry and exit traces.
QLBASE_EXPORT LONG LogQueryNestingDepth() noexcept;

// The check-format-write sequence of every log call, in one place.
#define QL_LOG(severity, ...)                                             \
  do {                                                                    \
    if (CheckSeverity(severity)) {                                        \
      xprintf(__VA_ARGS__);                                               \
      LogWritePrintf(__FILE__, static_cast<ULONG>(__LINE__), (severity)); \
    }                                                                     \
  } while (0)

#endif  // QLBASE_CORE_LOG_H_
