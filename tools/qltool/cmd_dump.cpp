// QLBASE - base library of the Quillon mail system.
//
// qltool dump: reads a stream of typed records through a memory pipe and
// prints the dump of each object; stops at the first record it cannot read
// completely (itself or a record inside it) and names the record's offset.
// Mail objects are built through a server engine whose class table holds
// the library's own base classes, so the tool dumps what any peer sends.
#include <cstdio>

#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qltool.h"

ObjPtr<MENGINE> qltool::MakeBaseEngine() {
  // The codes the engine answers for, with the base class of each; a class
  // the library does not hold yet is simply not found.
  static constexpr struct {
    USHORT type;
    const char* name;
  } kBaseClasses[] = {
      {OBJTYPE_QLADDR, "QLADDR"}, {OBJTYPE_USER, "USER"}, {OBJTYPE_INDEX, "INDEX"},
      {OBJTYPE_FOLDER, "FOLDER"}, {OBJTYPE_NOTE, "NOTE"}, {OBJTYPE_NPDATA, "NPDATA"},
      {OBJTYPE_NICKDB, "NICKDB"},
  };
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  if (!engine) return engine;
  for (const auto& c : kBaseClasses) {
    (void)engine->MailEngineSetObjClass(c.type, ObjModelFindClass(c.name));
  }
  // A server engine: identities read are kept as they came, so what is
  // read writes back as it was.
  pServerMailEngine = engine.get();
  return engine;
}

int qltool::ReadRecords(const std::vector<unsigned char>& bytes,
                        const std::function<void(QLANY*)>& each) {
  const ObjPtr<MENGINE> engine = MakeBaseEngine();
  struct EngineGuard {
    ~EngineGuard() { pServerMailEngine = nullptr; }
  } guard;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe || !engine) {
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
        each(obj.get());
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
      case ObjReadStatus::kDamaged:
        std::fprintf(stderr,
                     "qltool: offset %lu: damaged record of type code %u (%s): a record inside "
                     "it is missing, not an item or cut short, rc=%u\n",
                     offset, type, ObjQueryTypeName(type), rc);
        break;
      case ObjReadStatus::kTooDeep:
        std::fprintf(stderr,
                     "qltool: offset %lu: record of type code %u (%s) nests records deeper than "
                     "%u levels\n",
                     offset, type, ObjQueryTypeName(type), OBJ_READ_MAX_DEPTH);
        break;
    }
    std::fflush(stdout);
    return kExitFailure;
  }
  return kExitOk;
}

int qltool::CmdDump(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool dump FILE\n");
    return kExitUsage;
  }
  std::vector<unsigned char> bytes;
  if (!ReadInput(args[0], &bytes)) return kExitFailure;
  return ReadRecords(bytes, [](QLANY* obj) { obj->somDumpSelf(0); });
}
