// QLBASE - base library of the Quillon mail system.
//
// qltool tags: prints every tag of a tag file (a profile) normalised, one a
// line, as the profile loader sees them: through a buffer of 1024 bytes, and
// no further than the first tag it cannot read. Tags the loader would take
// damaged (cut by the buffer or by the end of the file) are named on standard
// error and make the exit status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qltool.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"

namespace {
constexpr ULONG kTagBufferSize = 1024;  // the profile loader's buffer
}  // namespace

int qltool::CmdTags(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool tags FILE\n");
    return kExitUsage;
  }
  return ScanTags(args[0], true);
}

int qltool::ScanTags(const std::string& name, bool print) {
  FILEHANDLE file = FileOpen(name == "-" ? "/dev/stdin" : name.c_str(), "rb");
  if (file == FILEHANDLE_NONE) {
    std::fprintf(stderr, "qltool: %s: %s\n", name.c_str(), std::strerror(errno));
    return kExitFailure;
  }
  int status = kExitOk;
  char buffer[kTagBufferSize];
  for (unsigned long number = 1;; ++number) {
    const ULONG rc = GmlStrGetNextTag(file, sizeof buffer, buffer);
    if (rc == GMLSTR_NO_TAG) {
      if (buffer[0] != '\0') {
        std::fprintf(stderr, "qltool: %s: tag %lu is cut off by the end of the file: %s\n",
                     name.c_str(), number, buffer);
        status = kExitFailure;
      }
      break;
    }
    if (rc != 0) {
      std::fprintf(stderr, "qltool: %s: tag %lu has a quoted value too long for %u bytes: %s\n",
                   name.c_str(), number, kTagBufferSize, buffer);
      status = kExitFailure;
      break;
    }
    if (std::strlen(buffer) == sizeof buffer - 1) {
      std::fprintf(stderr, "qltool: %s: tag %lu is longer than %u bytes and is cut\n", name.c_str(),
                   number, kTagBufferSize - 1);
      status = kExitFailure;
    }
    if (!GmlStrNormalize(buffer, sizeof buffer)) {
      std::fprintf(stderr, "qltool: %s: tag %lu: its last attribute is incomplete and dropped\n",
                   name.c_str(), number);
    }
    if (print) std::printf("%s\n", buffer);
  }
  if (FileError(file) != 0) {
    std::fprintf(stderr, "qltool: %s: read error\n", name.c_str());
    status = kExitFailure;
  }
  (void)FileClose(file);
  return status;
}
