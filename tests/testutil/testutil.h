// QLBASE - base library of the Quillon mail system.
//
// Test helpers: a captured log, result-code assertions, byte-vector helpers.
#ifndef QLBASE_TESTS_TESTUTIL_TESTUTIL_H_
#define QLBASE_TESTS_TESTUTIL_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/memtest.h"
#include "qlbase/core/qltypes.h"
#include "qlbase/objmodel/objtest.h"

namespace testutil {

struct LogLine {
  std::string text;  // the whole line, without its newline
  ULONG severity;
};

// Captures every log line written while it lives. The lines also go to a
// scratch log file (destination File), so the full line assembly runs; the
// level, destination and file name are restored afterwards.
class LogCapture {
 public:
  explicit LogCapture(ULONG level = 1);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  // The message part of a line: what follows the head "... [file:line] tt L ".
  static std::string Message(const std::string& line);
  // TRUE if some line of this severity has a message containing text.
  bool Contains(ULONG severity, const std::string& text) const;
  std::string Last() const { return lines_.empty() ? std::string() : lines_.back().text; }
  void Clear() { lines_.clear(); }
  const std::string& file() const { return file_; }

 private:
  static void Collect(const char* line, ULONG severity, void* self);
  std::vector<LogLine> lines_;
  std::string file_;
  ULONG oldLevel_;
  ULONG oldDestination_;
  std::string oldName_;
};

// Bytes from a hex text such as "00 01 0a".
std::vector<unsigned char> Hex(const char* text);
// Hex text of bytes, "00 01 0A".
std::string ToHex(const void* data, std::size_t size);
inline std::string ToHex(const std::vector<unsigned char>& v) { return ToHex(v.data(), v.size()); }

// A fresh directory under the test temp dir, removed with its contents at
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileText(const std::string& path);

// Runs body in a forked child process and returns its exit code, or -1 if
// it did not exit normally. The child leaves with _exit, so nothing of the
// test framework runs twice. body returns 0, or the number of the check
// that failed (CHILD_CHECK).
int RunInChild(const std::function<int()>& body);

}  // namespace testutil

// In a RunInChild body: returns n, naming the check on standard error.
#define CHILD_CHECK(n, cond)                                           \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "child check %d failed: %s\n", (n), #cond); \
      return (n);                                                      \
    }                                                                  \
  } while (0)

namespace testutil {
// Compares result codes and prints both in hex; each argument is evaluated once.
inline ::testing::AssertionResult RcEqual(const char* expectedText, const char* actualText,
                                          ULONG expected, ULONG actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%X, got 0x%X", expected, actual);
  return ::testing::AssertionFailure()
         << actualText << " should be " << expectedText << ": expected " << buf;
}
}  // namespace testutil

#define EXPECT_RC(expected, actual) \
  EXPECT_PRED_FORMAT2(::testutil::RcEqual, static_cast<ULONG>(expected), static_cast<ULONG>(actual))
#define ASSERT_RC(expected, actual) \
  ASSERT_PRED_FORMAT2(::testutil::RcEqual, static_cast<ULONG>(expected), static_cast<ULONG>(actual))

#endif  // QLBASE_TESTS_TESTUTIL_TESTUTIL_H_
