// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary files to the file pipe's read path and reads them with a
// program of raw, typed, line, text and object reads (see pipecompare.h),
// rewinds and positionings: every answer must be the one a memory pipe over
// the same bytes gives, and the position the pipe reports the reference's.
// The program's first byte sizes the pipe's blocks: 1 to 64 bytes, so that
// records end anywhere within a block or between blocks, or with its top bit
// set the sizes the file's own size gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipecompare.h"
#include "qlbase/pipe/pipef.h"
#include "qlbase/util/file.h"
#include "scratch.h"

namespace {

std::string g_path;  // the input's file; removed at exit
int g_fd = -1;       // kept open to rewrite it

void MakeFile() {
  std::string pattern = ScratchBase() + "/pipef-fuzz-XXXXXX";
  g_fd = mkstemp(pattern.data());
  if (g_fd < 0) std::abort();
  g_path = pattern;
  std::atexit([] { (void)unlink(g_path.c_str()); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pipecompare::MakeEngine();
  MakeFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pipecompare::Input input(data, size);
  pipecompare::Program program(input.program, input.programSize);
  const uint8_t shape = program.Byte();
  if (ftruncate(g_fd, 0) != 0 ||
      pwrite(g_fd, input.stream, input.streamSize, 0) != static_cast<ssize_t>(input.streamSize)) {
    std::abort();
  }

  // A new pipe each time: the block size is fixed at its first read.
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  (void)pipe->FilePipeSetFileName(g_path.c_str());
  (void)pipe->FilePipeSetFileMode((shape & 0x40) != 0 ? 'r' : 'R');
  if ((shape & 0x80) == 0) {
    pipe->_set_ulReadBufMin(1);
    pipe->_set_ulReadBufMax(shape % 64 + 1u);
  }
  if (pipe->PipeOpen() != 0) std::abort();

  ObjPtr<PIPEMEM> ref(ObjNew<PIPEMEM>());
  const auto size32 = static_cast<ULONG>(input.streamSize);
  ULONG base = 0;  // where the reference's bytes start in the file
  const auto from = [&](ULONG offset) {
    base = offset;
    (void)ref->PipeMemSetReadBuffer(input.stream + offset, size32 - offset);
  };
  from(0);
  const auto samePosition = [&] {
    const LONG want = static_cast<LONG>(base + (ref->_get_pNextRead() - ref->_get_pReadBuffer()));
    const LONG got = pipe->FilePipeQueryPosition();
    if (got == want) return;
    std::fprintf(stderr, "position %ld, the reference's %ld (read state %u, block %u of %u)\n",
                 static_cast<long>(got), static_cast<long>(want), pipe->_get_usReadState(),
                 pipe->_get_ulReadCount(), pipe->_get_ulReadBufSize());
    pipecompare::Differ();
  };
  pipecompare::Run(program, pipe.get(), ref.get(), [&](uint8_t op, pipecompare::Program& p) {
    switch (op % 13) {
      case 9:
        pipecompare::Same(pipe->FilePipeRewind() == 0);
        from(0);
        return true;
      case 10: {  // anywhere from the start to the end of the file
        const ULONG high = p.Byte();
        const ULONG offset = (high << 8 | p.Byte()) % (size32 + 1);
        pipecompare::Same(pipe->FilePipeSetPosition(static_cast<LONG>(offset), 0) == 0);
        from(offset);
        return true;
      }
      case 11:  // only from the start: any other origin changes nothing
        pipecompare::Same(pipe->FilePipeSetPosition(0, 1 + p.Byte() % 2) == 1);
        [[fallthrough]];
      case 12:
        samePosition();
        return true;
      default:
        return false;
    }
  });
  samePosition();
  pipecompare::Same(pipe->PipeClose() == 0);
  return 0;
}
