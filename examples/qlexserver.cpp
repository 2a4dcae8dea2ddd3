// QLBASE - base library of the Quillon mail system.
//
// qlexserver: a server skeleton. It makes a session from its parameter text
// (a profile's session tag, e.g. "name=Server pipeclass=PIPESOCK
// address='/tmp/ql.sock'"), listens on the session's pipe, and runs a worker
// thread per connection with a session of its own. The worker reads typed
// records with the library's typed-object reader and prints one line per
// object; a record that is not whole ends that connection with a line, and
// the server goes on serving the others.
//
//   qlexserver PARAMS [CONNECTIONS]   stop after CONNECTIONS (0: never)
#include <qlbase/core/log.h>
#include <qlbase/mail/qlobj.h>
#include <qlbase/object/avpstr.h>
#include <qlbase/session/session.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kTimeout = 640;  // no peer came in time; wait again
constexpr ULONG kEndOfData = 38;

std::mutex outputLock;  // one line at a time from the workers

ObjPtr<SESSION> MakeSession(AVPSTR* params) {
  return ObjPtr<SESSION>(SESSION::ClassObject()->SessionCreate(params));
}

// Reads the connection's objects until its end; the session and its pipe
// belong to this thread.
void Worker(ObjPtr<SESSION> session, ULONG number) {
  PIPE* pipe = session->SessionQueryPipe();
  ULONG count = 0;
  for (;;) {
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe, &mode, &status, &rc, &type));
    const std::lock_guard<std::mutex> hold(outputLock);
    if (status == ObjReadStatus::kNoType && rc == kEndOfData) {
      std::printf("connection %u: %u objects, closed\n", number, count);
      break;
    }
    if (status != ObjReadStatus::kOk) {
      // An object cut short is never passed on; the stream position is lost.
      std::printf("connection %u: record %u not whole (type %u, rc=%u), ended\n", number, count + 1,
                  type, rc);
      QL_LOG(5, "qlexserver: connection %u ended on a damaged record, rc=%d", number, rc);
      break;
    }
    ++count;
    const char* name = obj->somIsA(QLOBJ::ClassObject())
                           ? static_cast<QLOBJ*>(obj.get())->ObjQueryName()
                           : nullptr;
    std::printf("connection %u: %s '%s'\n", number, obj->somGetClassName(),
                name != nullptr ? name : "");
    std::fflush(stdout);
  }
  std::fflush(stdout);
  (void)pipe->PipeClose();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qlexserver PARAMS [CONNECTIONS]\n");
    return 2;
  }
  LogSetOutputDestination(0);
  const unsigned long limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  ObjPtr<AVPSTR> params(AVPSTR::ClassObject()->AvpStrCreate("SESSION", argv[1]));
  ObjPtr<SESSION> listening = MakeSession(params.get());
  PIPE* pipe = listening ? listening->SessionQueryPipe() : nullptr;
  if (pipe == nullptr) {
    std::fprintf(stderr, "qlexserver: the parameters name no pipe class that loads\n");
    return 1;
  }
  if (const ULONG rc = pipe->PipeMake(); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot listen, rc=%u\n", rc);
    return 1;
  }
  (void)listening->SessionSetSessionStatus(SESSION_STATUS_LISTENING);
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (ULONG number = 1; limit == 0 || number <= limit;) {
    ULONG connection = 0;
    USHORT sub = 0;
    const ULONG rc = pipe->PipeQueryReadConnection(&connection, &sub);
    if (rc == kTimeout) continue;
    if (rc != 0) {
      std::fprintf(stderr, "qlexserver: accept failed, rc=%u\n", rc);
      break;
    }
    ObjPtr<SESSION> session = MakeSession(params.get());
    PIPE* peer = session ? session->SessionQueryPipe() : nullptr;
    if (peer == nullptr || peer->PipeSetWriteConnection(connection, sub) != 0) {
      std::fprintf(stderr, "qlexserver: no session for connection %u\n", number);
      continue;
    }
    (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
    workers.emplace_back(Worker, std::move(session), number);
    ++number;
  }
  for (auto& w : workers) w.join();
  (void)pipe->PipeClose();
  return 0;
}
