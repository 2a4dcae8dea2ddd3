// QLBASE - base library of the Quillon mail system.
//
// Where the targets that need files per input keep them: in memory when the
// system has a file system there. On a disk every input's file, rewritten
// in place or renamed over the last one, makes the file system write it out
// before the close or the rename returns, which took nine tenths of each
// run; TMPDIR or /tmp otherwise.
#ifndef QLBASE_FUZZ_SCRATCH_H_
#define QLBASE_FUZZ_SCRATCH_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string ScratchBase() {
  struct stat st {};
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? tmp : "/tmp";
}

#endif  // QLBASE_FUZZ_SCRATCH_H_
