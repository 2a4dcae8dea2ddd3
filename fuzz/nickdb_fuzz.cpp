// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the nickname database's pipe reader. A stream
// that is refused must leave the store empty; one that is taken must write
// back and read into a second database as the same nicknames. The store
// must pass its own check either way. Any disagreement traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/pipe/pipemem.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> Texts(HNF hnf) {
  std::vector<NTKNICKCOPY> nicks;
  Expect(NtkCopyNames(hnf, &nicks) == 0);
  std::vector<std::string> texts;
  for (const NTKNICKCOPY& n : nicks) {
    std::string t;
    for (const auto& tag : n.tags) t += tag.strName + "." + tag.strValue + "\n";
    texts.push_back(t);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LogSetSeverityLevel(7), true);
  (void)quiet;
  ObjPtr<NICKDB> db(ObjNew<NICKDB>());
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  Expect(db != nullptr && in != nullptr);
  (void)in->PipeMemSetReadBuffer(data, static_cast<ULONG>(size));
  ULONG mode = 0;
  const ULONG rc = db->ObjReadFromPipe(in.get(), &mode);
  const HNF hnf = db->NickDBQueryHNF();
  Expect(NtkCheckNames(hnf) == 0);
  if (rc != 0 || mode != 0) {
    Expect(NtkGetFirstNick(hnf) == 0);
    return 0;
  }
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  Expect(db->ObjWriteToPipe(out.get(), 0) == 0);
  void* block = nullptr;
  ULONG written = 0;
  (void)out->PipeMemGetWriteBuffer(&block, &written);
  const MemPtr<BYTE> bytes(static_cast<BYTE*>(block));
  ObjPtr<NICKDB> again(ObjNew<NICKDB>());
  ObjPtr<PIPEMEM> back(ObjNew<PIPEMEM>());
  (void)back->PipeMemSetReadBuffer(bytes.get(), written);
  Expect(again->ObjReadFromPipe(back.get(), &mode) == 0);
  Expect(Texts(again->NickDBQueryHNF()) == Texts(hnf));
  return 0;
}
