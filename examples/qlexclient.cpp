// QLBASE - base library of the Quillon mail system.
//
// qlexclient: a client skeleton. It makes a session from its parameter text
// (e.g. "name=Inbox pipeclass=PIPESOCK server='/tmp/ql.sock' retrycount=5
// retryinterval=200"), connects the session's pipe, with the session's
// retries, and sends one mail object per NAME as a typed record.
//
//   qlexclient PARAMS NAME...
#include <qlbase/core/log.h>
#include <qlbase/mail/qlobj.h>
#include <qlbase/object/avpstr.h>
#include <qlbase/session/session.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qlexclient PARAMS NAME...\n");
    return 2;
  }
  LogSetOutputDestination(0);
  ObjPtr<AVPSTR> params(AVPSTR::ClassObject()->AvpStrCreate("SESSION", argv[1]));
  ObjPtr<SESSION> session(SESSION::ClassObject()->SessionCreate(params.get()));
  PIPE* pipe = session ? session->SessionQueryPipe() : nullptr;
  if (pipe == nullptr) {
    std::fprintf(stderr, "qlexclient: the parameters name no pipe class that loads\n");
    return 1;
  }
  ULONG rc = pipe->PipeConnect();
  if (rc != 0) {
    std::fprintf(stderr, "qlexclient: cannot connect, rc=%u\n", rc);
    return 1;
  }
  (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
  int sent = 0;
  for (int i = 2; i < argc && rc == 0; ++i) {
    ObjPtr<QLOBJ> obj(ObjNew<QLOBJ>());
    rc = obj->ObjSetName(argv[i]);
    if (rc == 0) rc = obj->ObjWriteTypeToPipe(pipe);
    if (rc == 0) rc = obj->ObjWriteToPipe(pipe, 0);
    if (rc == 0) ++sent;
  }
  const ULONG closeRc = pipe->PipeClose();
  if (rc == 0) rc = closeRc;
  std::printf("sent %d objects, rc=%u\n", sent, rc);
  return rc == 0 ? 0 : 1;
}
