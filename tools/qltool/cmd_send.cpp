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
    std::fprintf(stderr, "qltool: the exchange with the server failed, rc=%u\n", result.rc);
    return qltool::kExitFailure;
  }
  qlex::PrintIndex(result.index, stdout);
  return qltool::kExitOk;
}

}  // namespace

int qltool::CmdSend(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "Usage: qltool send PROFILE FILE\n");
    return kExitUsage;
  }
  return Run(args[0].c_str(), args[1].c_str());
}

int qltool::CmdList(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: qltool list PROFILE\n");
    return kExitUsage;
  }
  return Run(args[0].c_str(), nullptr);
}
