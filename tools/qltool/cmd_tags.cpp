// QLBASE - base library of the Quillon mail system.
//
// qltool tags: prints every tag of a tag file (a profile) normalised, one a
// line, as the profile loader sees them: through a buffer of 1024 bytes, and
// no further than the first tag it cannot read. Tags the loader would take
// damaged (cut by the buffer or by the end of the file) are named on standard
// error and make the exit status 1. Password values are shown as '********',
// on either output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qlbase/core/mem.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"
#include "qltool.h"

namespace {
constexpr ULONG kTagBufferSize = 1024;  // the profile loader's buffer

// The line on which the tag after position from starts: the first ":" that
// is not inside a "//" comment.
unsigned long LineOfTag(const std::vector<unsigned char>& text, long from) {
  std::size_t i = from < 0 ? 0 : static_cast<std::size_t>(from);
  while (i < text.size() && text[i] != ':') {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      ++i;
    }
  }
  unsigned long line = 1;
  for (std::size_t k = 0; k < i && k < text.size(); ++k) line += text[k] == '\n' ? 1 : 0;
  return line;
}

// Standard input goes through a scratch file: the tag reader wants a file,
// and the line numbers want the text a second time.
std::string SpoolStdin(const std::vector<unsigned char>& text) {
  char name[] = "/tmp/qltool-tags-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok) {
    unlink(name);
    return "";
  }
  return name;
}

}  // namespace

std::string qltool::ShownTag(const char* tag) {
  MemPtr<char> hidden(GmlStrHidePasswords(tag));
  return hidden ? std::string(hidden.get()) : std::string("(not shown)");
}

int qltool::CmdTags(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("tags", args, {}, {"FILE"}, &a); st != kExitOk) return st;
  return ScanTags(a.operands[0], true);
}

int qltool::ScanTags(const std::string& name, bool print) {
  std::vector<unsigned char> text;
  if (!ReadInput(name, &text)) return kExitFailure;
  std::string path = name;
  if (name == "-") {
    path = SpoolStdin(text);
    if (path.empty()) {
      std::fprintf(stderr, "qltool: -: cannot keep standard input: %s\n", std::strerror(errno));
      return kExitFailure;
    }
  }
  FILEHANDLE file = FileOpen(path.c_str(), "rb");
  const int openErr = errno;
  if (name == "-") unlink(path.c_str());
  if (file == FILEHANDLE_NONE) {
    std::fprintf(stderr, "qltool: %s: %s\n", name.c_str(), std::strerror(openErr));
    return kExitFailure;
  }
  const char* shown = name.c_str();
  int status = kExitOk;
  char buffer[kTagBufferSize];
  for (unsigned long number = 1;; ++number) {
    const unsigned long line = LineOfTag(text, FileQueryPosition(file));
    const ULONG rc = GmlStrGetNextTag(file, sizeof buffer, buffer);
    if (rc == GMLSTR_NO_TAG) {
      if (buffer[0] != '\0') {
        std::fprintf(stderr,
                     "qltool: %s: line %lu: tag %lu is cut off by the end of the file: %s\n", shown,
                     line, number, ShownTag(buffer).c_str());
        status = kExitFailure;
      }
      break;
    }
    if (rc != 0) {
      std::fprintf(stderr,
                   "qltool: %s: line %lu: tag %lu has a quoted value too long for %u bytes: %s\n",
                   shown, line, number, kTagBufferSize, ShownTag(buffer).c_str());
      status = kExitFailure;
      break;
    }
    if (std::strlen(buffer) == sizeof buffer - 1) {
      std::fprintf(stderr, "qltool: %s: line %lu: tag %lu is longer than %u bytes and is cut\n",
                   shown, line, number, kTagBufferSize - 1);
      status = kExitFailure;
    }
    if (!GmlStrNormalize(buffer, sizeof buffer)) {
      std::fprintf(stderr,
                   "qltool: %s: line %lu: tag %lu: its last attribute is incomplete and dropped\n",
                   shown, line, number);
    }
    if (print) std::printf("%s\n", ShownTag(buffer).c_str());
  }
  if (FileError(file) != 0) {
    std::fprintf(stderr, "qltool: %s: read error\n", shown);
    status = kExitFailure;
  }
  (void)FileClose(file);
  return status;
}
