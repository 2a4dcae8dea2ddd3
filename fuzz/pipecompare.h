// QLBASE - base library of the Quillon mail system.
//
// For the targets of the buffered pipes' transports: runs one program of
// reads on a pipe under test and on a memory pipe over the same bytes, and
// requires the same answers of both, call by call: the same code, count and
// bytes for raw reads, typed values, lines and texts, and for typed objects
// the same status, type and write mode, and an object that writes the same
// bytes. The transport decides only where its windows end, which no reader
// may notice.
//
// An input is a program and the bytes it reads: its first byte gives the
// program's length, then come the program's bytes, then the stream.
#ifndef QLBASE_FUZZ_PIPECOMPARE_H_
#define QLBASE_FUZZ_PIPECOMPARE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/charstr.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/folder.h"
#include "qlbase/mail/index.h"
#include "qlbase/mail/user.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/nick/ntk.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"

namespace pipecompare {

[[noreturn]] inline void Differ() { __builtin_trap(); }
inline void Same(bool same) {
  if (!same) Differ();
}

// The program's bytes, then zeros.
class Program {
 public:
  Program(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

// Splits an input into its program and its stream.
struct Input {
  Input(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    programSize = data[0] < size - 1 ? data[0] : size - 1;
    program = data + 1;
    stream = program + programSize;
    streamSize = size - 1 - programSize;
  }
  const uint8_t* program = nullptr;
  std::size_t programSize = 0;
  const uint8_t* stream = nullptr;
  std::size_t streamSize = 0;
};

// A server's engine with every mail class of the library, so that each
// kind of record is read by its own class; identities read are kept as they
// came, so both pipes' objects write the same bytes.
inline void MakeEngine() {
  static const bool made = [] {
    LogSetOutputDestination(0);
    pServerMailEngine = ObjNew<MENGINE>();  // lives as long as the process
    const struct {
      USHORT type;
      SOMClass* cls;
    } kClasses[] = {
        {OBJTYPE_QLADDR, QLADDR::ClassObject()}, {OBJTYPE_USER, USER::ClassObject()},
        {OBJTYPE_INDEX, INDEX::ClassObject()},   {OBJTYPE_FOLDER, FOLDER::ClassObject()},
        {OBJTYPE_NOTE, NOTE::ClassObject()},     {OBJTYPE_NPDATA, NPDATA::ClassObject()},
        {OBJTYPE_NICKDB, NICKDB::ClassObject()},
    };
    for (const auto& c : kClasses) (void)pServerMailEngine->MailEngineSetObjClass(c.type, c.cls);
    return true;
  }();
  (void)made;
}

// The next object of the pipe as its own bytes: type and pipe form.
struct Record {
  ULONG mode = 0, rc = 0;
  USHORT type = 0;
  ObjReadStatus status{};
  bool object = false;
  ULONG writeRc = 0;
  std::string bytes;
};

inline Record ReadRecord(PIPE* pipe) {
  Record r;
  ObjPtr<QLANY> obj(
      QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe, &r.mode, &r.status, &r.rc, &r.type));
  if (!obj) return r;
  r.object = true;
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  r.writeRc = obj->ObjWriteTypeToPipe(out.get());
  // A nickname database writes the handles its own store gave the
  // nicknames, which differ from store to store: its nicknames are
  // compared by their texts.
  auto* db = obj->somIsA(NICKDB::ClassObject()) ? static_cast<NICKDB*>(obj.get()) : nullptr;
  if (r.writeRc == 0) {
    r.writeRc = db != nullptr ? db->QLOBJ::ObjWriteToPipe(out.get(), r.mode)
                              : obj->ObjWriteToPipe(out.get(), r.mode);
  }
  void* block = nullptr;
  ULONG written = 0;
  (void)out->PipeMemGetWriteBuffer(&block, &written);
  const MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  if (owned) r.bytes.assign(reinterpret_cast<const char*>(owned.get()), written);
  if (db != nullptr) {
    std::vector<NTKNICKCOPY> nicks;
    Same(NtkCopyNames(db->NickDBQueryHNF(), &nicks) == 0);
    for (const NTKNICKCOPY& n : nicks) {
      r.bytes += "\n" + std::to_string(n.ulUser);
      for (const auto& t : n.tags) r.bytes += "\n" + t.strName + "." + t.strValue;
    }
  }
  return r;
}

// An object cut short keeps the values its construction gave the fields it
// did not read, the clock's among them, which two reads need not share; a
// nickname database inside an object writes its store's handles, as above.
// Their bytes are compared only by their count.
inline void SameRecord(const Record& a, const Record& b, bool innerDatabase) {
  const bool whole = a.status == ObjReadStatus::kOk && !innerDatabase;
  if (a.mode == b.mode && a.rc == b.rc && a.type == b.type && a.status == b.status &&
      a.object == b.object && a.writeRc == b.writeRc &&
      (whole ? a.bytes == b.bytes : a.bytes.size() == b.bytes.size())) {
    return;
  }
  for (const Record* r : {&a, &b}) {
    std::fprintf(stderr, "%s: type %u, status %d, rc %u, mode %u, %s, written rc %u, %zu bytes\n",
                 r == &a ? "pipe" : "memory pipe", r->type, static_cast<int>(r->status), r->rc,
                 r->mode, r->object ? "object" : "no object", r->writeRc, r->bytes.size());
  }
  if (std::getenv("PIPECOMPARE_HEX") != nullptr) {
    for (const Record* r : {&a, &b}) {
      for (unsigned char c : r->bytes) std::fprintf(stderr, "%02x", c);
      std::fprintf(stderr, "\n");
    }
  }
  Differ();
}

// The next record of both pipes, compared. The reference's bytes tell
// whether the record may hold a nickname database below its top.
inline ObjReadStatus CompareRecords(PIPE* test, PIPEMEM* ref) {
  const Record a = ReadRecord(test);
  const BYTE* start = ref->_get_pNextRead();
  const Record b = ReadRecord(ref);
  const BYTE* end = ref->_get_pNextRead();
  bool inner = false;
  for (const BYTE* p = start != nullptr ? start + 2 : nullptr; p != nullptr && p + 1 < end; ++p) {
    inner = inner || (p[0] == 0 && p[1] == OBJTYPE_NICKDB);
  }
  SameRecord(a, b, inner);
  return b.status;
}

inline std::string Text(const char* text) {
  return text == nullptr ? std::string("\xFF(null)") : std::string(text);
}

inline std::string CsBytes(const CSSTRING* record) {
  if (record == nullptr) return "\xFF(null)";
  return std::string(reinterpret_cast<const char*>(record), CSSTRING_OVERHEAD + record->ulCapacity);
}

// One read of the program on both pipes (op picks it, further bytes its
// sizes), compared. The reference's next byte is where the pipe under test
// must stand too.
inline void ReadStep(uint8_t op, Program& program, PIPE* test, PIPEMEM* ref) {
  ULONG doneA = 0xAAAAAAAAU, doneB = 0xBBBBBBBBU;
  switch (op % 9) {
    case 0: {
      ULONG a = 0, b = 0;
      Same(test->PipeReadULONG(&a, &doneA) == ref->PipeReadULONG(&b, &doneB));
      Same(doneA == doneB && (doneA != 4 || a == b));
      break;
    }
    case 1: {
      USHORT a = 0, b = 0;
      Same(test->PipeReadUSHORT(&a, &doneA) == ref->PipeReadUSHORT(&b, &doneB));
      Same(doneA == doneB && (doneA != 2 || a == b));
      break;
    }
    case 2: {
      SHORT a = 0, b = 0;
      LONG c = 0, d = 0;
      Same(test->PipeReadSHORT(&a, &doneA) == ref->PipeReadSHORT(&b, &doneB));
      Same(doneA == doneB && (doneA != 2 || a == b));
      Same(test->PipeReadLONG(&c, &doneA) == ref->PipeReadLONG(&d, &doneB));
      Same(doneA == doneB && (doneA != 4 || c == d));
      break;
    }
    case 3: {
      DATETIME a{}, b{};
      Same(test->PipeReadDATETIME(&a, &doneA) == ref->PipeReadDATETIME(&b, &doneB));
      Same(doneA == doneB && (doneA != sizeof a || std::memcmp(&a, &b, sizeof a) == 0));
      break;
    }
    case 4: {  // raw bytes, up to a few windows' worth
      const ULONG count = program.Byte() * 4u + (op >> 4);
      std::string a(count, '\0'), b(count, '\0');
      Same(test->PipeRead(a.data(), count, &doneA) == ref->PipeRead(b.data(), count, &doneB));
      Same(doneA == doneB && doneA <= count && a.compare(0, doneA, b, 0, doneB) == 0);
      break;
    }
    case 5: {  // a line into a buffer of 1 to 256 bytes
      const ULONG size = program.Byte() + 1u;
      char a[256], b[256];
      Same(test->PipeReadLine(a, size, &doneA) == ref->PipeReadLine(b, size, &doneB));
      Same(doneA == doneB && doneA <= size && std::memcmp(a, b, doneA) == 0);
      break;
    }
    case 6: {
      char* a = nullptr;
      char* b = nullptr;
      Same(test->PipeReadLString(&a) == ref->PipeReadLString(&b));
      Same(Text(a) == Text(b));
      MemFreeMem(__FILE__, __LINE__, a);
      MemFreeMem(__FILE__, __LINE__, b);
      break;
    }
    case 7: {
      CSSTRING* a = nullptr;
      CSSTRING* b = nullptr;
      Same(test->PipeReadCSString(&a) == ref->PipeReadCSString(&b));
      Same(CsBytes(a) == CsBytes(b));
      MemFreeMem(__FILE__, __LINE__, a);
      MemFreeMem(__FILE__, __LINE__, b);
      break;
    }
    default: {  // typed objects, one after the other: the first makes no difference to the second
      (void)CompareRecords(test, ref);
      break;
    }
  }
}

// The program, then typed objects until the reference's stream ends or one
// does not read whole: a short program still reads its whole stream. A
// target's own operations (own(op, program) TRUE when it took the op) come
// first.
template <class Own>
void Run(Program& program, PIPE* test, PIPEMEM* ref, Own own) {
  static const bool trace = std::getenv("PIPECOMPARE_TRACE") != nullptr;
  for (int steps = 0; !program.empty() && steps < 256; ++steps) {
    const uint8_t op = program.Byte();
    if (trace) {
      std::fprintf(stderr, "op %u at %td\n", op, ref->_get_pNextRead() - ref->_get_pReadBuffer());
    }
    if (!own(op, program)) ReadStep(op, program, test, ref);
  }
  for (int records = 0; records < 64 && ref->_get_pNextRead() != ref->_get_pEndReadBuffer();
       ++records) {
    if (CompareRecords(test, ref) != ObjReadStatus::kOk) break;
  }
}

inline void Run(Program& program, PIPE* test, PIPEMEM* ref) {
  Run(program, test, ref, [](uint8_t, Program&) { return false; });
}

}  // namespace pipecompare

#endif  // QLBASE_FUZZ_PIPECOMPARE_H_
