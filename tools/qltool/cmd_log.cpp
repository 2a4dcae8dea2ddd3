// QLBASE - base library of the Quillon mail system.
//
// qltool log: shows a log file as the log window would, for the processes
// that run without one. Lines are filtered by their severity letter and come
// out in file order, the newest last; lines that do not have the log's line
// head pass through unchanged. --follow then waits for new lines like
// tail -f, by name: the logging service opens and closes the file for every
// line, and the file may be cleared (deleted, then created by the next line)
// or moved away at any time. Control characters in a line are shown
// escaped, never sent to the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qltool.h"

namespace {

constexpr int kPollMs = 200;  // how often --follow looks at the file

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The severity of a log line and where its letter is, or -1 for a line
// without the head "MM/DD-hh:mm:ss:hh [      name:line] tt L ". The letter
// C stands for both entry (1) and exit (2) traces; an exit shows "<-".
struct Parsed {
  int severity = -1;
  std::size_t letterAt = 0;
};

Parsed ParseLine(std::string_view line) {
  Parsed p;
  // "MM/DD-hh:mm:ss:hh " is fixed: 18 characters, then the bracket.
  static constexpr char kShape[] = "dd/dd-dd:dd:dd:dd [";
  if (line.size() < sizeof kShape - 1) return p;
  for (std::size_t i = 0; i < sizeof kShape - 1; ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return p;
  }
  // The name is right-aligned and never cut, so it may be long and hold
  // anything; the bracket closes at the first "] " after ":" and a number.
  std::size_t close = std::string_view::npos;
  for (std::size_t at = line.find("] ", 19); at != std::string_view::npos;
       at = line.find("] ", at + 1)) {
    std::size_t i = at;
    while (i > 19 && IsDigit(line[i - 1])) --i;
    if (i == at) continue;
    while (i > 19 && line[i - 1] == ' ') --i;
    if (i > 19 && line[i - 1] == ':') {
      close = at;
      break;
    }
  }
  if (close == std::string_view::npos) return p;
  std::size_t i = close + 2;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i == digits || i + 2 > line.size() || line[i] != ' ') return p;
  const char letter = line[i + 1];
  if (i + 2 < line.size() && line[i + 2] != ' ') return p;
  static constexpr std::string_view kLetters = "DCIWEO";
  static constexpr int kSeverities[] = {0, 1, 3, 4, 5, 6};
  if (letter == '?') {
    p.severity = 7;  // above the letter table
  } else if (std::size_t k = kLetters.find(letter); k != std::string_view::npos) {
    p.severity = kSeverities[k];
  } else {
    return p;
  }
  if (letter == 'C') {
    const std::size_t text = line.find_first_not_of(' ', i + 3);
    if (text != std::string_view::npos && line.substr(text, 2) == "<-") p.severity = 2;
  }
  p.letterAt = i + 1;
  return p;
}

const char* LetterColour(char letter) {
  switch (letter) {
    case 'D':
    case 'C':
      return "\033[2m";  // faint
    case 'I':
      return "\033[32m";  // green
    case 'W':
      return "\033[33m";  // yellow
    case 'E':
      return "\033[1;31m";  // bold red
    case 'O':
      return "\033[1;35m";  // bold magenta
    default:
      return "\033[1m";
  }
}

// Log lines carry text from outside (the parsers log whole header lines),
// and a terminal takes control characters as commands: they are shown as
// \xNN. So are the C1 controls in their UTF-8 form (C2 80 to C2 9F), which
// terminals also obey; every other byte, a tab and the characters of any
// code page included, passes as it is.
void WriteEscaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      std::fprintf(stdout, "\\x%02X", c);
    } else if (c1) {
      std::fprintf(stdout, "\\x%02X\\x%02X", c, static_cast<unsigned char>(text[++i]));
    } else {
      std::fputc(c, stdout);
    }
  }
}

struct Viewer {
  int level = 0;
  bool bColour = false;

  void Show(std::string_view line) const {
    const Parsed p = ParseLine(line);
    if (p.severity >= 0 && p.severity < level) return;
    if (p.severity < 0 || !bColour) {
      WriteEscaped(line);
    } else {
      WriteEscaped(line.substr(0, p.letterAt));
      std::fputs(LetterColour(line[p.letterAt]), stdout);
      std::fputc(line[p.letterAt], stdout);
      std::fputs("\033[0m", stdout);
      WriteEscaped(line.substr(p.letterAt + 1));
    }
    std::fputc('\n', stdout);
  }
};

// Reads a file from where it was left, by name.
class Reader {
 public:
  explicit Reader(const std::string& name) : name_(name), bStdin_(name == "-") {}
  ~Reader() {
    if (fd_ >= 0) close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the file if it is not open. False (errno set) if it is not there.
  bool Open() {
    if (fd_ >= 0) return true;
    fd_ = bStdin_ ? dup(STDIN_FILENO) : open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    offset_ = 0;
    return true;
  }

  // Shows every complete line that has arrived. False on a read error.
  bool Drain(const Viewer& viewer) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      offset_ += n;
      pending_.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl = pending_.find('\n'); nl != std::string::npos;
           nl = pending_.find('\n', start)) {
        viewer.Show(std::string_view(pending_).substr(start, nl - start));
        start = nl + 1;
      }
      pending_.erase(0, start);
    }
  }

  // A last line without its newline.
  void Flush(const Viewer& viewer) {
    if (!pending_.empty()) viewer.Show(pending_);
    pending_.clear();
  }

  // After the end of the file: has the name come to mean another file (the
  // log was cleared and written anew), or was the file cut short? Then read
  // the new content from its start.
  void Recheck(const Viewer& viewer) {
    struct stat st {};
    if (bStdin_ || stat(name_.c_str(), &st) != 0) return;  // gone for now: wait
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      Drain(viewer);  // what reached the old file before it was replaced
      Flush(viewer);
      close(fd_);
      fd_ = -1;
      Open();
    } else if (st.st_size < offset_) {
      Flush(viewer);
      lseek(fd_, 0, SEEK_SET);
      offset_ = 0;
    }
  }

 private:
  const std::string name_;
  const bool bStdin_;  // "-": standard input, which cannot be reopened
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string pending_;  // the start of a line whose newline has not come yet
};

}  // namespace

int qltool::CmdLog(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("log", args, {"--level N", "--follow"}, {"FILE"}, &a); st != kExitOk) {
    return st;
  }
  Viewer viewer;
  const bool bFollow = a.Has("--follow");
  const std::string* name = &a.operands[0];
  if (a.Has("--level")) {
    const std::string& text = a.options["--level"];
    char* end = nullptr;
    const long level = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || end == text.c_str() || level < 0 || level > 7) {
      return UsageError("log", "--level: '%s' is not a level from 0 to 7", text.c_str());
    }
    viewer.level = static_cast<int>(level);
  }
  viewer.bColour = isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;

  Reader reader(*name);
  if (!reader.Open()) {
    if (!bFollow || *name == "-") {
      std::fprintf(stderr, "qltool: %s: %s\n", name->c_str(), std::strerror(errno));
      return kExitFailure;
    }
    // The log is created by its first line: wait for it.
    while (!reader.Open()) usleep(kPollMs * 1000);
  }
  for (;;) {
    if (!reader.Drain(viewer)) {
      std::fprintf(stderr, "qltool: %s: %s\n", name->c_str(), std::strerror(errno));
      return kExitFailure;
    }
    if (!bFollow) break;
    std::fflush(stdout);
    usleep(kPollMs * 1000);
    reader.Recheck(viewer);
  }
  reader.Flush(viewer);
  return kExitOk;
}
