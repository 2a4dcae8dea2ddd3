// QLBASE - base library of the Quillon mail system.
//
// qltool dump and qltool check: read a stream of typed records through a
// memory pipe, record by record, and stop at the first record that cannot be
// read completely (itself or a record inside it), naming its offset. dump
// prints each object's dump (or, with --offsets, one line of offset, type
// code and size); check writes each object back and compares the bytes.
// Mail objects are built through a server engine whose class table holds
// the library's own base classes, so the tool reads what any peer sends.
// The parts of a note follow it on a stream as records of their own: dump
// links them below the note, dumps it with them and then shows it as a
// readable tree (headers, parts, sizes and the first bytes of each part).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"
#include "qltool.h"

qltool::BaseEngine::BaseEngine(bool everyClass) : engine_(ObjNew<MENGINE>()) {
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
  if (!engine_) return;
  for (const auto& c : kBaseClasses) {
    (void)engine_->MailEngineSetObjClass(c.type, ObjModelFindClass(c.name));
  }
  if (everyClass) (void)ExchangeSetDefaultClasses(engine_.get());
  // A server engine: identities read are kept as they came, so what is
  // read writes back as it was.
  pServerMailEngine = engine_.get();
}

qltool::BaseEngine::~BaseEngine() {
  if (pServerMailEngine == engine_.get()) pServerMailEngine = nullptr;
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
      std::printf("%*sChild %d, data: %lu bytes\n", indent, "", number,
                  static_cast<unsigned long>(size));
      PrintHeaders(part, indent + 2);
      std::printf("%*sData: ", indent + 2, "");
      if (data != nullptr) {
        PrintFirstBytes(static_cast<const BYTE*>(data), size);
      } else {
        std::printf("(none)\n");
      }
    } else if (ObjIsA(c, NPHEADER::ClassObject())) {
      std::printf("%*sChild %d, header: %lu children\n", indent, "", number,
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
  // After the parts, so that a reader of the lines above finds them as
  // they have always been.
  for (ULONG id = 7; id <= 11; ++id) {
    if (const char* text = note->NpHeaderQueryString(id)) {
      std::printf("  String %lu: %s\n", static_cast<unsigned long>(id), text);
    }
  }
  for (ULONG selector : {0x01U, 0x04U}) {
    DATETIME d{};
    if (note->NoteQueryDateTime(static_cast<UCHAR>(selector), &d) == 0) {
      std::printf("  Date %d: %04u-%02u-%02u %02u:%02u:%02u.%02u zone %d\n", selector == 1 ? 1 : 2,
                  d.year, d.month, d.day, d.hours, d.minutes, d.seconds, d.hundredths, d.timezone);
    }
  }
  static constexpr const char* kListNames[] = {"", "", " (To)", " (Cc)", " (Bcc)", "", "", ""};
  for (ULONG list = 1; list <= 7; ++list) {
    for (LISTITEM* i = note->NpHeaderListQueryFirstItem(list); i != nullptr;
         i = note->NpHeaderListQueryNextItem(list, i)) {
      if (!ObjIsA(i, QLADDR::ClassObject())) continue;
      MemPtr<char> readable(static_cast<QLADDR*>(static_cast<QLANY*>(i))->AddressGetUserReadableString());
      std::printf("  List %lu%s: %s\n", static_cast<unsigned long>(list), kListNames[list],
                  readable ? readable.get() : "(none)");
    }
  }
}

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
      // Only the end of the data cuts a record short; any other code is its
      // class refusing what it read.
      if (rc == ERROR_HANDLE_EOF) {
        std::fprintf(stderr, "qltool: offset %lu: truncated record of type code %u (%s), rc=0x%X\n",
                     offset, type, name, rc);
      } else if (type == OBJTYPE_NICKDB && rc == NICKDB_TOO_MANY_TAGS) {
        std::fprintf(stderr,
                     "qltool: offset %lu: record of type code %u (%s) refused: a nickname has "
                     "more than %u tags, rc=0x%X\n",
                     offset, type, name, static_cast<unsigned>(NTK_TAGS_MAX), rc);
      } else {
        std::fprintf(stderr,
                     "qltool: offset %lu: record of type code %u (%s) refused by its class, "
                     "rc=0x%X\n",
                     offset, type, name, rc);
      }
      break;
    case ObjReadStatus::kDamaged:
      std::fprintf(stderr,
                   "qltool: offset %lu: damaged record of type code %u (%s): a record inside "
                   "it is missing, not an item or cut short, rc=0x%X\n",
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

// With linkParts, the part records that follow a note are read into it and
// the note is handed on with them, as one record.
int WalkBytes(const std::vector<unsigned char>& bytes, bool linkParts, const RecordFn& onRecord) {
  const qltool::BaseEngine engine;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe || !engine) {
    std::fprintf(stderr, "qltool: out of memory\n");
    return qltool::kExitFailure;
  }
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  const BYTE* start = pipe->_get_pReadBuffer();
  while (pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer()) {
    const auto offset = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
    auto at = offset;
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    if (linkParts && status == ObjReadStatus::kOk && ObjIsA(obj.get(), NOTE::ClassObject())) {
      auto* note = static_cast<NOTE*>(obj.get());
      while (status == ObjReadStatus::kOk && NextIsPart(pipe.get())) {
        at = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
        ObjPtr<QLANY> part(
            QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
        if (status != ObjReadStatus::kOk) break;
        QLOBJ* child = static_cast<QLOBJ*>(part.release());
        (void)note->ObjAppendChild(1, &child);
      }
    }
    if (status != ObjReadStatus::kOk) {
      std::fflush(stdout);
      ReportUnreadable(at, status, rc, type);
      return qltool::kExitFailure;
    }
    const auto end = static_cast<unsigned long>(pipe->_get_pNextRead() - start);
    if (int st = onRecord(obj.get(), offset, bytes.data() + offset, end - offset); st != 0) {
      return st;
    }
  }
  return qltool::kExitOk;
}

int WalkRecords(const std::string& input, bool linkParts, const RecordFn& onRecord) {
  std::vector<unsigned char> bytes;
  if (!qltool::ReadInput(input, &bytes)) return qltool::kExitFailure;
  return WalkBytes(bytes, linkParts, onRecord);
}

}  // namespace

int qltool::ReadRecords(const std::vector<unsigned char>& bytes,
                        const std::function<void(QLANY*)>& each) {
  return WalkBytes(bytes, false,
                   [&](QLANY* obj, unsigned long, const unsigned char*, unsigned long) {
                     each(obj);
                     return kExitOk;
                   });
}

int qltool::CmdDump(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("dump", args, {"--offsets"}, {"FILE"}, &a); st != kExitOk) return st;
  const bool offsets = a.Has("--offsets");
  return WalkRecords(
      a.operands[0], !offsets,
      [&](QLANY* obj, unsigned long offset, const unsigned char*, unsigned long size) {
        if (offsets) {
          const USHORT type = obj->ObjQueryObjType();
          std::printf("offset %lu: type code %u (%s), %lu bytes\n", offset, type,
                      ObjQueryTypeName(type), size);
        } else {
          obj->somDumpSelf(0);
          if (ObjIsA(obj, NOTE::ClassObject())) PrintNote(static_cast<NOTE*>(obj));
        }
        return kExitOk;
      });
}

int qltool::CmdCheck(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("check", args, {}, {"FILE"}, &a); st != kExitOk) return st;
  unsigned long records = 0;
  const int status = WalkRecords(
      a.operands[0], false,
      [&](QLANY* obj, unsigned long offset, const unsigned char* bytes, unsigned long size) {
        ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
        ULONG rc = out ? obj->ObjWriteTypeToPipe(out.get()) : ERROR_NOT_ENOUGH_MEMORY;
        if (rc == 0) rc = obj->ObjWriteToPipe(out.get(), 0);
        void* block = nullptr;
        ULONG written = 0;
        if (rc == 0) rc = out->PipeMemGetWriteBuffer(&block, &written);
        MemPtr<unsigned char> copy(static_cast<unsigned char*>(block));
        if (rc != 0) {
          std::fprintf(stderr,
                       "qltool: offset %lu: the record could not be written back, rc=0x%X\n",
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
