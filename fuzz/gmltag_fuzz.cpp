// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary files to the tag reader the way the profile loader reads
// them: every tag is normalised, looked into and written out again. The
// first byte picks the size of the tag buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"
#include "scratch.h"

namespace {

char g_scratch[512];  // the file each input is written to; removed at exit

const char* ScratchFile() {
  if (g_scratch[0] == '\0') {
    std::snprintf(g_scratch, sizeof g_scratch, "%s/gmltag-fuzz-XXXXXX", ScratchBase().c_str());
    const int fd = mkstemp(g_scratch);
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(g_scratch); });
  }
  return g_scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILEHANDLE sink = [] {
    LogSetOutputDestination(0);
    return FileOpen("/dev/null", "w");
  }();
  if (size == 0) return 0;
  const ULONG bufferSize = data[0] % 128 + 1;
  const char* path = ScratchFile();
  if (FileWriteMemoryToFile(path, data + 1, static_cast<ULONG>(size - 1), TRUE) != 0) {
    return 0;
  }
  FILEHANDLE file = FileOpen(path, "rb");
  if (file == FILEHANDLE_NONE) return 0;
  // Exactly the buffer's size, so that a byte too far is caught.
  std::vector<char> buffer(bufferSize);
  for (int i = 0; i < 1000; ++i) {
    const ULONG rc = GmlStrGetNextTag(file, bufferSize, buffer.data());
    if (rc != 0) break;
    if (std::strlen(buffer.data()) >= bufferSize || buffer[0] != ':') __builtin_trap();
    (void)GmlStrNormalize(buffer.data(), bufferSize);
    ULONG length = 0;
    MemPtr<char> value(GmlStrParseValue("name", buffer.data(), &length, nullptr));
    (void)GmlStrWriteTag(sink, buffer.data(), 15, 32);
  }
  (void)FileClose(file);
  return 0;
}
