// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "qlbase/core/cstr.h"
#include "qlbase/core/loghook.h"

namespace qlbase_detail {
// A line passes when its severity is at least this value, so at the initial 4 the entry, exit and
// information lines are dropped. It is atomic because CheckSeverity reads it without a lock on any
// thread while LogSetSeverityLevel may exchange it.
std::atomic<ULONG> g_ulLogLevel{4};
}  // namespace qlbase_detail

namespace {

// Emit the inline function once in the library too, for callers that bind by
// name.
[[gnu::used]] BOOL (*const kCheckSeverityEntry)(ULONG) noexcept = &CheckSeverity;

// The 19 reserved bytes leave 3981 for the text, which is LOG_MSG_MAX characters and a terminator.
// Change these sizes together.
constexpr std::size_t kMsgBufferSize = 4000;   // bytes 0..18 hold the time-stamp prefix
constexpr std::size_t kMsgTextOffset = 19;     // xprintf writes from here
constexpr std::size_t kLineBufferSize = 4256;  // one line and its terminator
constexpr std::size_t kSomBufferSize = 215;    // object-model output piece
constexpr LONG kMaxIndent = 126;
// Indexed by severity: 0 gives D, 5 gives E, 6 gives O.
constexpr char kLetters[] = "DCCIWEO";

std::atomic<ULONG> g_destination{LOG_DEST_FILE};
// Counts only lines that pass the level and have a destination; filtered entry and exit traces
// leave it unchanged.
std::atomic<LONG> g_depth{0};

std::mutex g_nameMutex;
constexpr char kDefaultFileName[] = "DEBUG.LOG";
char g_fileName[LOG_NAME_MAX + 1] = "DEBUG.LOG";  // GUARDED_BY(g_nameMutex) for writers

std::atomic<const LOGSERVICES*> g_services{nullptr};

constexpr ULONG kErrorSeverity = 5;
std::mutex g_errorMutex;
char g_lastError[kLineBufferSize] = "";  // GUARDED_BY(g_errorMutex)

std::atomic<LogLineRoutine> g_lineRoutine{nullptr};
std::atomic<void*> g_lineContext{nullptr};

// The message buffer and the line buffer are separate because LogWriteString reads the message
// from t_message while it builds t_line.
thread_local char t_message[kMsgBufferSize];
thread_local char t_line[kLineBufferSize];
thread_local char t_som[kSomBufferSize + 1];
thread_local std::size_t t_somFill = 0;

// The subtraction leaves out the string's terminator, so severity 7 and above give '?'.
char SeverityLetter(ULONG severity) {
  return severity < sizeof kLetters - 1 ? kLetters[severity] : '?';
}

void KeepLastError(const char* name, const char* message) {
  std::lock_guard<std::mutex> guard(g_errorMutex);
  // The parts are appended, so the previous error has to be emptied first.
  g_lastError[0] = '\0';
  if (name != nullptr) {
    CStrMaxCat(g_lastError, name, kLineBufferSize);
    CStrMaxCat(g_lastError, ": ", kLineBufferSize);
  }
  if (message != nullptr) CStrMaxCat(g_lastError, message, kLineBufferSize);
}

bool AppendToFile(const char* line, std::size_t length) {
  // The name is copied under the lock, so the file is opened and written without holding it and a
  // concurrent LogSetFileName cannot change the name halfway.
  char name[LOG_NAME_MAX + 1];
  {
    std::lock_guard<std::mutex> guard(g_nameMutex);
    std::memcpy(name, g_fileName, sizeof name);
  }
  // The default name lies in whatever directory the process was started in,
  // which others may write to: a link planted there is refused rather than
  // appended through. A name the program set is its own choice (it may well
  // be a link such as /dev/stderr) and is followed.
  const int noFollow = std::strcmp(name, kDefaultFileName) == 0 ? O_NOFOLLOW : 0;
  const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | noFollow, 0666);
  if (fd < 0) return false;
  // One write per line: appends of concurrent threads and processes stay whole.
  bool ok = true;
  std::size_t done = 0;
  // A write may take only part of the line; the loop then goes on from done. An interrupted call
  // wrote nothing and is repeated, while another error gives up the rest of the line.
  while (done < length) {
    const ssize_t n = write(fd, line + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok;
}

}  // namespace

int xprintf(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int n =
      std::vsnprintf(t_message + kMsgTextOffset, kMsgBufferSize - kMsgTextOffset, format, args);
  va_end(args);
  // After a format error the text is emptied, or the next LogWritePrintf would write the previous
  // message again.
  if (n < 0) {
    t_message[kMsgTextOffset] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would have had: for 5000 characters the buffer
  // holds 3980, and 3980 is returned.
  return n > static_cast<int>(LOG_MSG_MAX) ? static_cast<int>(LOG_MSG_MAX) : n;
}

BOOL LogWritePrintf(const char* sourceFile, ULONG sourceLine, ULONG severity) noexcept {
  return LogWriteString(sourceFile, sourceLine, severity, nullptr, t_message + kMsgTextOffset);
}

// Puts the prefix directly in front of the text that xprintf left at offset 19, so the message
// itself is not moved. The stamp takes 12 bytes and the label 7, together exactly 19.
BOOL LogWriteTimePrintf(const char* sourceFile, ULONG sourceLine, ULONG severity,
                        ULONG stampType) noexcept {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%2.2d:%2.2d:%2.2d.%2.2d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 10000));
  // Only the 12 visible characters are copied; the terminator of stamp would end the message
  // before its label. For the same reason each label must stay 7 characters long.
  std::memcpy(t_message, stamp, 12);
  const char* label = stampType == 1 ? "Start: " : stampType == 2 ? "Stop : " : "Stamp: ";
  std::memcpy(t_message + 12, label, 7);
  return LogWriteString(sourceFile, sourceLine, severity, nullptr, t_message);
}

BOOL LogWriteString(const char* sourceFile, ULONG sourceLine, ULONG severity, const char* name,
                    const char* message) noexcept {
  // Read once, so a destination change during the call does not affect this line.
  const ULONG destination = g_destination.load(std::memory_order_relaxed);
  if (!CheckSeverity(severity)) return TRUE;
  // Comes before the destination test, so an error is remembered even when the log is off.
  // Severity 6 does not replace it.
  if (severity == kErrorSeverity) KeepLastError(name, message);
  if (destination == 0) return TRUE;

  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  // Pairs with the release store in LogSetServices, so the table's contents are visible along with
  // its pointer.
  const LOGSERVICES* services = g_services.load(std::memory_order_acquire);
  char base[LOG_NAME_MAX + 1];
  std::snprintf(base, sizeof base, "%s", CStrBaseName(sourceFile));

  char* line = t_line;
  int head = std::snprintf(
      line, kLineBufferSize, "%2.2d/%2.2d-%2.2d:%2.2d:%2.2d:%2.2d [%10s:%4lu] %2lu %c ",
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(tv.tv_usec / 10000), base, static_cast<unsigned long>(sourceLine),
      static_cast<unsigned long>(services != nullptr ? services->pfnThreadOrdinal() : 0),
      SeverityLetter(severity));
  // The later appends need a terminated text to start from.
  if (head < 0) line[0] = '\0';

  // An entry line is indented like its exit line, the lines between them two
  // blanks further.
  LONG depth = severity == 2 ? g_depth.fetch_sub(1, std::memory_order_relaxed) - 1
                             : g_depth.load(std::memory_order_relaxed);
  // Raised after depth was read, so the entry line keeps the outer indentation. From depth 0, the
  // entry has indent 0, the lines inside it 2, and the exit, which subtracts first, 0 again.
  if (severity == 1) g_depth.fetch_add(1, std::memory_order_relaxed);
  // A depth below zero, from exits without a counted entry, indents by nothing; from depth 63 on
  // the indentation stays at 126, which is what blanks can hold.
  const LONG indent = depth <= 0 ? 0 : (2 * depth >= kMaxIndent ? kMaxIndent : 2 * depth);
  char blanks[kMaxIndent + 1];
  std::memset(blanks, ' ', static_cast<std::size_t>(indent));
  blanks[indent] = '\0';
  CStrMaxCat(line, blanks, kLineBufferSize);
  if (severity == 2) CStrMaxCat(line, "<-", kLineBufferSize);
  if (severity == 1) CStrMaxCat(line, "->", kLineBufferSize);
  if (name != nullptr) {
    CStrMaxCat(line, name, kLineBufferSize);
    CStrMaxCat(line, ": ", kLineBufferSize);
  }
  if (message != nullptr) CStrMaxCat(line, message, kLineBufferSize);
  const std::size_t length = std::strlen(line);

  BOOL result = TRUE;
  // Called while the line still ends in its terminator. The text lies in this thread's t_line,
  // which the next line overwrites, so a routine that keeps it must copy it.
  if (LogLineRoutine routine = g_lineRoutine.load(); routine != nullptr) {
    routine(line, severity, g_lineContext.load());
  }
  // The newline goes out with the line, so each destination gets one write.
  line[length] = '\n';
  if ((destination & LOG_DEST_STDOUT) != 0) {
    std::fwrite(line, 1, length + 1, stdout);
  }
  // A failed file write only marks the result; the window is still tried.
  if ((destination & LOG_DEST_FILE) != 0 && !AppendToFile(line, length + 1)) result = FALSE;
  line[length] = '\0';
  if ((destination & LOG_DEST_PM) != 0 &&
      (services == nullptr || !services->pfnWindowAddLine(line))) {
    result = FALSE;
  }
  return result;
}

BOOL LogSetFileName(const char* fileName) noexcept {
  std::lock_guard<std::mutex> guard(g_nameMutex);
  std::snprintf(g_fileName, sizeof g_fileName, "%s", fileName != nullptr ? fileName : "");
  return TRUE;
}

const char* LogQueryFileName() noexcept { return g_fileName; }

BOOL LogClearLogFile(const char* fileName) noexcept {
  char name[LOG_NAME_MAX + 1];
  if (fileName != nullptr) {
    std::snprintf(name, sizeof name, "%s", fileName);
  } else {
    std::lock_guard<std::mutex> guard(g_nameMutex);
    std::memcpy(name, g_fileName, sizeof name);
  }
  // With services installed their delete routine replaces unlink; both report success as 0.
  if (const LOGSERVICES* services = g_services.load(std::memory_order_acquire);
      services != nullptr) {
    return services->pfnDeleteFile(name) == 0 ? TRUE : FALSE;
  }
  return unlink(name) == 0 ? TRUE : FALSE;
}

ULONG LogSetSeverityLevel(ULONG level) noexcept {
  return qlbase_detail::g_ulLogLevel.exchange(level == 0 ? 3 : level);
}

ULONG LogQuerySeverityLevel() noexcept { return qlbase_detail::g_ulLogLevel.load(); }

BOOL LogSetOutputDestination(ULONG destination) noexcept {
  const ULONG previous = g_destination.load();
  const LOGSERVICES* services = g_services.load(std::memory_order_acquire);
  BOOL result = TRUE;
  // Only a change of the window bit acts: from 1 to 5 creates the window, from 5 to 1 destroys it,
  // from 4 to 6 does neither. As the bit is stored even after a failed creation, another attempt
  // needs the bit switched off first.
  if ((previous & LOG_DEST_PM) != 0 && (destination & LOG_DEST_PM) == 0) {
    if (services != nullptr) services->pfnWindowDestroy();
  } else if ((previous & LOG_DEST_PM) == 0 && (destination & LOG_DEST_PM) != 0) {
    result = services != nullptr ? services->pfnWindowCreate() : FALSE;
  }
  g_destination.store(destination);
  return result;
}

ULONG LogQueryOutputDestination() noexcept { return g_destination.load(); }

// Collects characters per thread until a newline or a full buffer. A text of 300 characters and a
// newline gives a piece of 215 at severity 3, then the remaining 85 at severity 5.
int mySOMOutCharRoutine(char ch) noexcept {
  if (ch == '\n') {
    t_som[t_somFill] = '\0';
    t_somFill = 0;
    LogWriteString(__FILE__, __LINE__, 5, "SOM", t_som);
  } else {
    t_som[t_somFill++] = ch;
    // Tested right after storing, so the fill never passes 215 and the extra byte of t_som stays
    // free for the terminator.
    if (t_somFill == kSomBufferSize) {
      t_som[kSomBufferSize] = '\0';
      t_somFill = 0;
      LogWriteString(__FILE__, __LINE__, 3, " ->", t_som);
    }
  }
  t_som[t_somFill] = '\0';
  return 1;
}

void LogSetLineRoutine(LogLineRoutine routine, void* context) noexcept {
  // The context is stored first, so a thread that already sees the new routine does not pass it
  // the old context.
  g_lineContext.store(context);
  g_lineRoutine.store(routine);
}

ULONG LogQueryLastError(char* buffer, ULONG size) noexcept {
  std::lock_guard<std::mutex> guard(g_errorMutex);
  const std::size_t length = std::strlen(g_lastError);
  // The size test also keeps size - 1 from wrapping around at 0. With size 5 and the message "A:
  // full", the buffer gets "A: f" and 7 is returned; a result of size or more tells the caller
  // that the text was cut.
  if (buffer != nullptr && size > 0) {
    const std::size_t copied = std::min<std::size_t>(length, size - 1);
    std::memcpy(buffer, g_lastError, copied);
    buffer[copied] = '\0';
  }
  return static_cast<ULONG>(length);
}

void LogClearLastError() noexcept {
  std::lock_guard<std::mutex> guard(g_errorMutex);
  g_lastError[0] = '\0';
}

LONG LogQueryNestingDepth() noexcept { return g_depth.load(); }

// Keeps the pointer, not a copy, so the table must stay valid while lines may be written.
void LogSetServices(const LOGSERVICES* services) noexcept {
  g_services.store(services, std::memory_order_release);
}
