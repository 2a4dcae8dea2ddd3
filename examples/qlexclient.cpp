// QLBASE - base library of the Quillon mail system.
//
// qlexclient: a small mail client on the library's installed interface. It
// loads its profile, creates its session from the profile's :SESSION tag
// and runs the session's worker thread, which owns the session's message
// queue and pipe: it connects (with the session's retries), logs on with
// the tag's userid and password, writes each note it is sent, and at the
// end asks the server for the folder's index. The main thread reads the
// notes of a stream file and sends each, with its parts, through
// SessionSendMsg. The exchange is described in qlexchange.h.
//
//   qlexclient PROFILE [FILE]   sends the notes of FILE, then lists the folder
//
// The profile, for example:
//   :SESSION name=Inbox pipeclass=PIPESOCK server='/tmp/ql.sock'
//            userid=alice password=secret retrycount=5 retryinterval=200.
#include <qlbase/core/log.h>

#include <cstdio>

#include "qlexchange.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qlexclient PROFILE [FILE]\n");
    return 2;
  }
  LogSetOutputDestination(0);
  qlex::ClientResult result;
  qlex::ClientRun(argv[1], argc > 2 ? argv[2] : nullptr, &result);
  std::printf("sent %u notes, rc=0x%X\n", result.sent, result.rc);
  qlex::PrintIndex(result.index, stdout);
  return result.rc == 0 ? 0 : 1;
}
