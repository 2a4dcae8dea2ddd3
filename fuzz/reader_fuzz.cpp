// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the typed-object reader, the string readers and
// the line reader. The first byte picks the line buffer size.
#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "object/qlany.h"
#include "pipe/pipemem.h"

namespace {

void ReadObjects(const uint8_t* data, size_t size) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data, static_cast<ULONG>(size));
  while (pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer()) {
    ULONG mode = 0, rc = 0;
    USHORT type = 0;
    ObjReadStatus status{};
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    if (status != ObjReadStatus::kOk) break;
    obj->somDumpSelf(0);
  }
}

void ReadStrings(const uint8_t* data, size_t size) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data, static_cast<ULONG>(size));
  char* text = nullptr;
  CSSTRING* record = nullptr;
  for (int i = 0; i < 64; ++i) {
    const ULONG a = pipe->PipeReadLString(&text);
    const ULONG b = pipe->PipeReadCSString(&record);
    if (a != 0 && b != 0) break;
  }
  MemFreeMem(__FILE__, __LINE__, text);
  MemFreeMem(__FILE__, __LINE__, record);
}

void ReadLines(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const ULONG bufferSize = data[0] % 64 + 1;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data + 1, static_cast<ULONG>(size - 1));
  char buffer[64];
  ULONG done = 0;
  while (pipe->PipeReadLine(buffer, bufferSize, &done) == 0) {
  }
}

int Discard(char) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    ObjModelSetOutCharRoutine(&Discard);
    return true;
  }();
  (void)init;
  ReadObjects(data, size);
  ReadStrings(data, size);
  ReadLines(data, size);
  return 0;
}
