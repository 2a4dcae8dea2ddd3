// QLBASE - base library of the Quillon mail system.
//
// qltool nick: prints the nicknames of every nickname database in a stream,
// one a line: the nickname, then each further tag as a tab and NAME=VALUE.
// Records of other classes are read and passed over.
#include <cstdio>

#include "qlbase/nick/nickdb.h"
#include "qlbase/object/qlany.h"
#include "qltool.h"

int qltool::CmdNick(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("nick", args, {}, {"FILE"}, &a); st != kExitOk) return st;
  std::vector<unsigned char> bytes;
  if (!ReadInput(a.operands[0], &bytes)) return kExitFailure;
  return ReadRecords(bytes, [](QLANY* obj) {
    if (!ObjIsA(obj, NICKDB::ClassObject())) return;
    std::vector<NTKNICKCOPY> nicks;
    if (NtkCopyNames(static_cast<NICKDB*>(obj)->NickDBQueryHNF(), &nicks) != 0) return;
    for (const NTKNICKCOPY& n : nicks) {
      std::string line = n.tags.empty() ? std::string() : n.tags[0].strValue;
      for (std::size_t i = 1; i < n.tags.size(); ++i) {
        line += "\t" + n.tags[i].strName + "=" + n.tags[i].strValue;
      }
      std::printf("%s\n", line.c_str());
    }
  });
}
