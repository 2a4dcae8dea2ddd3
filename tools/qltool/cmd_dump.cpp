// QLBASE - base library of the Quillon mail system.
//
// qltool dump and qltool check: read a stream of typed records through a
// memory pipe, record by record, and stop at the first record that cannot be
// read completely (itself or a record inside it), naming its offset. dump
// prints each object's dump (or, with --offsets, one line of offset, type
// code and size); check writes each object back and compares the bytes.
// Mail objects are built through a server engine whose class table holds
// the library's own base classes, so the tool reads what any peer sends.
#include <cstdio>
#include <cstring>
#include <functional>

#include "qlbase/core/mem.h"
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

namespace {

// Called with each record that was read whole: the object, its offset and
// its bytes in the stream. Returns an exit status; nonzero stops the walk.
using RecordFn = std::function<int(QLANY* obj, unsigned long offset, const unsigned char* bytes,
                                   unsigned long size)>;

// Says why the record at offset could not be read.
void ReportUnreadable(unsigned long offset, ObjReadStatus status, ULONG rc, USHORT type) {
  const char* name = ObjQueryTypeName(type);
  switch (status) {
    case ObjReadStatus::kOk:
      break;
    case ObjReadStatus::kNoType:
      std::fprintf(stderr, "qltool: offset %lu: truncated record (incomplete type code)\n", offset);
      break;
    case ObjReadStatus::kNoClass:
      if (std::strcmp(name, "unknown") != 0) {
        std::fprintf(stderr,
                     "qltool: offset %lu: type code %u (%s) is known, but no class for it is "
                     "loaded in this process\n",
                     offset, type, name);
      } else {
        std::fprintf(stderr, "qltool: offset %lu: unknown type code %u\n", offset, type);
      }
      break;
    case ObjReadStatus::kNoObject:
      std::fprintf(stderr, "qltool: offset %lu: could not create an object of type code %u\n",
                   offset, type);
      break;
    case ObjReadStatus::kIncomplete:
      std::fprintf(stderr, "qltool: offset %lu: truncated record of type code %u (%s), rc=%u\n",
                   offset, type, name, rc);
      break;
    case ObjReadStatus::kDamaged:
      std::fprintf(stderr,
                   "qltool: offset %lu: damaged record of type code %u (%s): a record inside "
                   "it is missing, not an item or cut short, rc=%u\n",
                   offset, type, name, rc);
      break;
    case ObjReadStatus::kTooDeep:
      std::fprintf(stderr,
                   "qltool: offset %lu: record of type code %u (%s) nests records deeper than "
                   "%u levels\n",
                   offset, type, name, OBJ_READ_MAX_DEPTH);
      break;
  }
}

int WalkRecords(const std::string& input, const RecordFn& onRecord) {
  std::vector<unsigned char> bytes;
  if (!qltool::ReadInput(input, &bytes)) return qltool::kExitFailure;

  const ObjPtr<MENGINE> engine = qltool::MakeBaseEngine();
  struct EngineGuard {
    ~EngineGuard() { pServerMailEngine = nullptr; }
  } guard;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe || !engine) {
    std::fprintf(stderr, "qltool: out of memory\n");
    return qltool::kExitFailure;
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
    if (status != ObjReadStatus::kOk) {
      std::fflush(stdout);
      ReportUnreadable(offset, status, rc, type);
      return qltool::kExitFailure;
    }
    const auto end = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
    if (int st = onRecord(obj.get(), offset, bytes.data() + offset, end - offset); st != 0) {
      return st;
    }
  }
  return qltool::kExitOk;
}

}  // namespace

int qltool::CmdDump(const std::vector<std::string>& args) {
  const bool offsets = !args.empty() && args[0] == "--offsets";
  if (args.size() != (offsets ? 2U : 1U)) {
    std::fprintf(stderr, "Usage: qltool dump [--offsets] FILE\n");
    return kExitUsage;
  }
  return WalkRecords(
      args.back(), [&](QLANY* obj, unsigned long offset, const unsigned char*, unsigned long size) {
        if (offsets) {
          const USHORT type = obj->ObjQueryObjType();
          std::printf("offset %lu: type code %u (%s), %lu bytes\n", offset, type,
                      ObjQueryTypeName(type), size);
        } else {
          obj->somDumpSelf(0);
        }
        return kExitOk;
      });
}

int qltool::CmdCheck(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool check FILE\n");
    return kExitUsage;
  }
  unsigned long records = 0;
  const int status = WalkRecords(args[0], [&](QLANY* obj, unsigned long offset,
                                              const unsigned char* bytes, unsigned long size) {
    ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
    ULONG rc = out ? obj->ObjWriteTypeToPipe(out.get()) : ERROR_NOT_ENOUGH_MEMORY;
    if (rc == 0) rc = obj->ObjWriteToPipe(out.get(), 0);
    void* block = nullptr;
    ULONG written = 0;
    if (rc == 0) rc = out->PipeMemGetWriteBuffer(&block, &written);
    MemPtr<unsigned char> copy(static_cast<unsigned char*>(block));
    if (rc != 0) {
      std::fprintf(stderr, "qltool: offset %lu: the record could not be written back, rc=%u\n",
                   offset, rc);
      return kExitFailure;
    }
    const unsigned long common = written < size ? written : size;
    unsigned long at = 0;
    while (at < common && copy.get()[at] == bytes[at]) ++at;
    if (at < common || written != size) {
      std::fprintf(stderr,
                   "qltool: offset %lu: the record written back differs from the stream "
                   "(%lu bytes read, %u written)\n",
                   offset + at, size, written);
      return kExitFailure;
    }
    ++records;
    return kExitOk;
  });
  if (status == kExitOk)
    std::printf("%lu records, every one written back byte for byte\n", records);
  return status;
}
