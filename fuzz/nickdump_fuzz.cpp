// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes, as a zero-terminated text, to the nickname dump
// reader: creating a nickname from it and replacing a nickname's tags by
// it. A dump that is taken must come back byte for byte from the nickname
// it made, as far as its count of entries goes (lines after them are not
// read); one that is refused must leave the store as it was. The store
// must pass its own check after every call. Any disagreement traps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Dump(NICKDB* db, HNICK nick) {
  char* dump = db->NickDBDumpNick(nick);
  Expect(dump != nullptr);
  std::string text(dump);
  MemFreeMem(__FILE__, __LINE__, dump);
  return text;
}

// The dump as far as its first byte counts lines (from byte 1 on).
std::string Counted(const std::string& given) {
  if (given.empty()) return given;
  std::size_t pos = 1;
  for (unsigned n = static_cast<unsigned char>(given[0]); n > 0; --n) {
    const std::size_t end = given.find('\n', pos);
    if (end == std::string::npos) return given;
    pos = end + 1;
  }
  return given.substr(0, pos);
}

ULONG Nicknames(HNF hnf) {
  NTKNAMESINFO info{};
  Expect(NtkQueryNamesInfo(hnf, &info) == 0);
  return info.ulNickCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LogSetSeverityLevel(7), true);
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  const std::string given = Counted(text);  // up to the first zero byte, and the count

  ObjPtr<NICKDB> db(ObjNew<NICKDB>());
  Expect(db != nullptr);
  const HNF hnf = db->NickDBQueryHNF();
  HNICK bob = 0;
  Expect(db->NickDBCreateNickFromDump(1, "\x02NICK.bob\nEMAIL.bob@example.org\n", &bob) == 0);
  const std::string bobBefore = Dump(db.get(), bob);

  HNICK nick = 0;
  if (db->NickDBCreateNickFromDump(1, text, &nick) == 0) {
    Expect(nick != 0 && Nicknames(hnf) == 2);
    Expect(Dump(db.get(), nick) == given);
  } else {
    Expect(nick == 0 && Nicknames(hnf) == 1);
  }
  Expect(NtkCheckNames(hnf) == 0);

  if (db->NickDBChangeNick(1, bob, text) == 0) {
    // The first tag stays; the rest is the dump's after its first line.
    // (The count byte may itself be a line feed: lines start at byte 1.)
    const std::string after = Dump(db.get(), bob);
    const std::size_t afterEnd = after.find('\n', 1);
    const std::size_t givenEnd = given.find('\n', 1);
    Expect(after[0] == given[0]);
    Expect(after.substr(1, afterEnd) == bobBefore.substr(1, bobBefore.find('\n', 1)));
    Expect(after.substr(afterEnd) == given.substr(givenEnd));
  } else {
    Expect(Dump(db.get(), bob) == bobBefore);
  }
  Expect(NtkCheckNames(hnf) == 0);
  return 0;
}
