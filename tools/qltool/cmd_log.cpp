// QLBASE - base library of the Quillon mail system.
//
// qltool log: shows a log file as the log window would, for the processes
// that run without one. Lines are filtered by their severity letter and come
// out in file order, the newest last; lines that do not have the log's line
// head pass through unchanged. --follow then waits for new lines like
// tail -f, by name: the logging service opens and closes the file for every
// line, and the file may be cleared (deleted, then created by the next line)
// or moved away at any time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "logline.h"
#include "qltool.h"

using qltool::LogLine;
using qltool::ParseLogLine;

namespace {

constexpr int kPollMs = 200;  // how often --follow looks at the file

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

struct Viewer {
  int level = 0;
  bool bColour = false;

  void Show(std::string_view line) const {
    const LogLine p = ParseLogLine(line);
    if (p.severity >= 0 && p.severity < level) return;
    if (p.severity < 0 || !bColour) {
      std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
      std::fwrite(line.data(), 1, p.letterAt, stdout);
      std::fputs(LetterColour(line[p.letterAt]), stdout);
      std::fputc(line[p.letterAt], stdout);
      std::fputs("\033[0m", stdout);
      std::fwrite(line.data() + p.letterAt + 1, 1, line.size() - p.letterAt - 1, stdout);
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

int Usage() {
  std::fprintf(stderr, "Usage: qltool log FILE [--level N] [--follow]\n");
  return qltool::kExitUsage;
}

}  // namespace

int qltool::CmdLog(const std::vector<std::string>& args) {
  Viewer viewer;
  bool bFollow = false;
  const std::string* name = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--follow") {
      bFollow = true;
    } else if (args[i] == "--level" && i + 1 < args.size()) {
      char* end = nullptr;
      const long level = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || end == args[i].c_str() || level < 0 || level > 7) {
        std::fprintf(stderr, "qltool: log: the level is a number from 0 to 7\n");
        return kExitUsage;
      }
      viewer.level = static_cast<int>(level);
    } else if (name == nullptr && (args[i] == "-" || args[i].rfind('-', 0) != 0)) {
      name = &args[i];
    } else {
      return Usage();
    }
  }
  if (name == nullptr) return Usage();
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
