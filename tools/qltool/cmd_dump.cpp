// QLBASE - base library of the Quillon mail system.
//
// qltool dump: reads a stream of typed records through a memory pipe and
// prints the dump of each object; stops at the first record it cannot read
// and names its offset.
#include <cstdio>

#include "object/qlany.h"
#include "pipe/pipemem.h"
#include "qltool.h"

int qltool::CmdDump(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool dump FILE\n");
    return kExitUsage;
  }
  std::vector<unsigned char> bytes;
  if (!ReadInput(args[0], &bytes)) return kExitFailure;

  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe) {
    std::fprintf(stderr, "qltool: out of memory\n");
    return kExitFailure;
  }
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  const BYTE* start = pipe->_get_pReadBuffer();
  while (pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer()) {
    const auto offset = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    switch (status) {
      case ObjReadStatus::kOk:
        obj->somDumpSelf(0);
        continue;
      case ObjReadStatus::kNoType:
        std::fprintf(stderr, "qltool: offset %lu: truncated record (incomplete type code)\n",
                     offset);
        break;
      case ObjReadStatus::kNoClass:
        std::fprintf(stderr, "qltool: offset %lu: unknown type code %u (%s)\n", offset, type,
                     ObjQueryTypeName(type));
        break;
      case ObjReadStatus::kNoObject:
        std::fprintf(stderr, "qltool: offset %lu: could not create an object of type code %u\n",
                     offset, type);
        break;
      case ObjReadStatus::kIncomplete:
        std::fprintf(stderr, "qltool: offset %lu: truncated record of type code %u (%s), rc=%u\n",
                     offset, type, ObjQueryTypeName(type), rc);
        break;
    }
    std::fflush(stdout);
    return kExitFailure;
  }
  return kExitOk;
}
