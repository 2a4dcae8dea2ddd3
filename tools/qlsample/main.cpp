// QLBASE - base library of the Quillon mail system.
//
// qlsample FILE: writes the sample stream that qltool's "run" example dumps,
// through the library's own serialisation.
#include <cstdio>

#include "core/log.h"
#include "object/qlany.h"
#include "pipe/pipemem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: qlsample FILE\n");
    return 2;
  }
  LogSetOutputDestination(0);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  ULONG rc = pipe ? 0 : 8;
  auto put = [&](QLANY* obj) {
    if (rc == 0) rc = obj->ObjWriteTypeToPipe(pipe.get());
    if (rc == 0) rc = obj->ObjWriteToPipe(pipe.get(), 0);
  };

  ObjPtr<QLANY> plain(ObjNew<QLANY>());
  ObjPtr<QLANY> readonly(ObjNew<QLANY>());
  if (plain && readonly) {
    readonly->ObjSetReadonly(TRUE);
    put(plain.get());
    put(readonly.get());
  } else {
    rc = 8;
  }

  void* block = nullptr;
  ULONG size = 0;
  if (rc == 0) (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  FILE* f = rc == 0 ? std::fopen(argv[1], "wb") : nullptr;
  const bool ok = f != nullptr && std::fwrite(block, 1, size, f) == size && std::fclose(f) == 0;
  MemFreeMem(__FILE__, __LINE__, block);
  if (!ok) {
    std::fprintf(stderr, "qlsample: could not write %s (rc=%u)\n", argv[1], rc);
    return 1;
  }
  return 0;
}
