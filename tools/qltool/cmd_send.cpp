// QLBASE - base library of the Quillon mail system.
//
// qltool send and qltool list: a client of the example server. Both take a
// client profile whose :SESSION tag names the server and the logon; send
// passes on the notes of a stream file (each with the part records that
// follow it), list only asks. Both print the folder's index as the server
// answers it.
#include <cstdio>

#include "qlexchange.h"
#include "qltool.h"

namespace {

int Run(const char* profile, const char* file) {
  qlex::ClientResult result;
  qlex::ClientRun(profile, file, &result);
  if (file != nullptr) std::printf("sent %u notes\n", result.sent);
  if (result.rc != 0) {
    std::fprintf(stderr, "qltool: the exchange with the server failed, rc=0x%X\n", result.rc);
    return qltool::kExitFailure;
  }
  qlex::PrintIndex(result.index, stdout);
  return qltool::kExitOk;
}

}  // namespace

int qltool::CmdSend(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("send", args, {}, {"PROFILE", "FILE"}, &a); st != kExitOk) return st;
  // A damaged stream is the file's fault, not the server's: it is named
  // here, record and reason, before anything is sent.
  std::vector<unsigned char> bytes;
  if (!ReadInput(a.operands[1], &bytes)) return kExitFailure;
  if (ReadRecords(bytes, [](QLANY*) {}) != kExitOk) {
    std::fprintf(stderr, "qltool: %s: the stream holds a damaged record; nothing was sent\n",
                 a.operands[1].c_str());
    return kExitFailure;
  }
  return Run(a.operands[0].c_str(), a.operands[1].c_str());
}

int qltool::CmdList(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("list", args, {}, {"PROFILE"}, &a); st != kExitOk) return st;
  return Run(a.operands[0].c_str(), nullptr);
}
