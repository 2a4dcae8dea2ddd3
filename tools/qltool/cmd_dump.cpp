// QLBASE - base library of the Quillon mail system.
//
// qltool dump: reads a stream of typed records through a memory pipe and
// prints the dump of each object; stops at the first record it cannot read
// completely (itself or a record inside it) and names the record's offset.
// Mail objects are built through a server engine whose class table holds
// the library's own base classes, so the tool dumps what any peer sends.
// The parts of a note follow it on a stream as records of their own: they
// are linked below the note, which is dumped with them and then shown as a
// readable tree (headers, parts, sizes and the first bytes of each part).
#include <cctype>
#include <cstdio>

#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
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

// The bytes of a part shown at most.
constexpr ULONG kShownBytes = 24;

// TRUE when the next record on the pipe is a note part.
bool NextIsPart(PIPEMEM* pipe) {
  const BYTE* next = pipe->_get_pNextRead();
  if (pipe->_get_pEndReadBuffer() - next < 2) return false;
  const USHORT type = static_cast<USHORT>(next[0] << 8 | next[1]);
  return type == OBJTYPE_NPHEADER || type == OBJTYPE_NPDATA;
}

const char* Text(const char* s) { return s != nullptr ? s : "(none)"; }

// The first bytes of data: quoted when they are text, else in hex.
void PrintFirstBytes(const BYTE* data, ULONG size) {
  const ULONG shown = size < kShownBytes ? size : kShownBytes;
  bool text = true;
  for (ULONG i = 0; i < shown; ++i) {
    if (!std::isprint(data[i]) && data[i] != '\r' && data[i] != '\n' && data[i] != '\t')
      text = false;
  }
  if (text) {
    std::printf("\"");
    for (ULONG i = 0; i < shown; ++i) {
      switch (data[i]) {
        case '\r':
          std::printf("\\r");
          break;
        case '\n':
          std::printf("\\n");
          break;
        case '\t':
          std::printf("\\t");
          break;
        case '"':
        case '\\':
          std::printf("\\%c", data[i]);
          break;
        default:
          std::printf("%c", data[i]);
      }
    }
    std::printf("\"");
  } else {
    for (ULONG i = 0; i < shown; ++i) std::printf(i == 0 ? "%02X" : " %02X", data[i]);
  }
  std::printf("%s\n", shown < size ? " ..." : "");
}

void PrintHeaders(NPHEADER* header, int indent) {
  std::printf("%*sContent-Type: %s/%s\n", indent, "", Text(header->NpHeaderQueryString(0)),
              Text(header->NpHeaderQueryString(1)));
  std::printf("%*sContent-Transfer-Encoding: %s\n", indent, "",
              Text(header->NpHeaderQueryString(4)));
  if (const char* id = header->NpHeaderQueryString(2)) {
    std::printf("%*sContent-ID: %s\n", indent, "", id);
  }
  if (const char* comment = header->NpHeaderQueryString(3)) {
    std::printf("%*sContent-Description: %s\n", indent, "", comment);
  }
  for (LISTITEM* i = header->NpHeaderListQueryFirstItem(0); i != nullptr;
       i = header->NpHeaderListQueryNextItem(0, i)) {
    if (ObjIsA(i, AVPSTR::ClassObject())) {
      auto* pair = static_cast<AVPSTR*>(i);
      std::printf("%*s%s: %s\n", indent, "", Text(pair->AvpQueryAttr()),
                  Text(pair->AvpStrQueryValue()));
    } else if (ObjIsA(i, AVPULONG::ClassObject())) {
      auto* pair = static_cast<AVPULONG*>(i);
      std::printf("%*s%s: %lu\n", indent, "", Text(pair->AvpQueryAttr()),
                  static_cast<unsigned long>(pair->AvpUlongQueryValue()));
    }
  }
}

void PrintParts(QLOBJ* parent, int indent) {
  int number = 0;
  for (QLOBJ* c = parent->ObjQueryFirstChild(); c != nullptr; c = parent->ObjQueryNextChild(c)) {
    ++number;
    if (ObjIsA(c, NPDATA::ClassObject())) {
      auto* part = static_cast<NPDATA*>(c);
      ULONG size = 0;
      void* data = nullptr;
      (void)part->NpDataQueryData(&size, &data);
      std::printf("%*sPart %d: %lu bytes\n", indent, "", number, static_cast<unsigned long>(size));
      PrintHeaders(part, indent + 2);
      std::printf("%*sData: ", indent + 2, "");
      if (data != nullptr) {
        PrintFirstBytes(static_cast<const BYTE*>(data), size);
      } else {
        std::printf("(none)\n");
      }
    } else if (ObjIsA(c, NPHEADER::ClassObject())) {
      std::printf("%*sPart %d: %lu parts\n", indent, "", number,
                  static_cast<unsigned long>(c->ObjQueryChildCount()));
      PrintHeaders(static_cast<NPHEADER*>(c), indent + 2);
      PrintParts(c, indent + 2);
    }
  }
}

void PrintNote(NOTE* note) {
  std::printf("Note '%s': %lu parts\n", Text(note->ObjQueryName()),
              static_cast<unsigned long>(note->ObjQueryChildCount()));
  PrintHeaders(note, 2);
  const char* subject = note->NpHeaderQueryString(6);
  if (subject != nullptr) std::printf("  String 6: %s\n", subject);
  PrintParts(note, 2);
}

}  // namespace

int qltool::CmdDump(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool dump FILE\n");
    return kExitUsage;
  }
  std::vector<unsigned char> bytes;
  if (!ReadInput(args[0], &bytes)) return kExitFailure;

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
    auto offset = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    if (status == ObjReadStatus::kOk && ObjIsA(obj.get(), NOTE::ClassObject())) {
      auto* note = static_cast<NOTE*>(obj.get());
      ObjPtr<QLANY> part;
      while (status == ObjReadStatus::kOk && NextIsPart(pipe.get())) {
        offset = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
        part.reset(
            QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
        if (status != ObjReadStatus::kOk) break;
        QLOBJ* child = static_cast<QLOBJ*>(part.release());
        (void)note->ObjAppendChild(1, &child);
      }
      if (status == ObjReadStatus::kOk) {
        obj->somDumpSelf(0);
        PrintNote(note);
        continue;
      }
    }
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
