// QLBASE - base library of the Quillon mail system.
#include "testutil/testutil.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testutil {

// Helpers that keep a test's side effects contained: captured logging, temporary directories and
// forked children, with hex and file readers beside them. LogCapture saves the log settings,
// points the log at a new file and registers Collect with itself as context; its destructor
// restores the settings and removes the file.
LogCapture::LogCapture(ULONG level)
    : oldLevel_(LogQuerySeverityLevel()),
      oldDestination_(LogQueryOutputDestination()),
      oldName_(LogQueryFileName()) {
  char tmpl[] = "/tmp/qlbase-log-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  file_ = tmpl;
  LogSetFileName(file_.c_str());
  LogSetOutputDestination(LOG_DEST_FILE);
  LogSetSeverityLevel(level);
  LogSetLineRoutine(&LogCapture::Collect, this);
}

LogCapture::~LogCapture() {
  // The routine is taken out first, so the calls below cannot reach this object through it.
  LogSetLineRoutine(nullptr, nullptr);
  LogSetSeverityLevel(oldLevel_);
  LogSetOutputDestination(oldDestination_);
  LogSetFileName(oldName_.c_str());
  unlink(file_.c_str());
}

void LogCapture::Collect(const char* line, ULONG severity, void* self) {
  static_cast<LogCapture*>(self)->lines_.push_back({line, severity});
}

std::string LogCapture::Message(const std::string& line) {
  // The head ends with "] tt L ": find the bracket, then skip thread and letter.
  const std::size_t bracket = line.find("] ");
  // In "] 01 E text" the text starts 7 characters after the bracket; a line too short for that is
  // returned whole.
  if (bracket == std::string::npos || bracket + 7 > line.size()) return line;
  return line.substr(bracket + 7);
}

bool LogCapture::Contains(ULONG severity, const std::string& text) const {
  for (const LogLine& l : lines_) {
    if (l.severity == severity && Message(l.text).find(text) != std::string::npos) return true;
  }
  return false;
}

// Bytes are split at white space, so "0A ff" gives two; a word that does not start as a number
// makes stoul throw.
std::vector<unsigned char> Hex(const char* text) {
  std::vector<unsigned char> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<unsigned char>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string ToHex(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/qlbase-test-XXXXXX";
  // On failure path_ stays empty, which tells the destructor to remove nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symbolic links.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int RunInChild(const std::function<int()>& body) {
  // Output still buffered here would be copied by fork and printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the parent, hence the
    // flush by hand.
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Death by a signal gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testutil
