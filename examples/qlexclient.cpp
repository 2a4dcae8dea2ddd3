// QLBASE - base library of the Quillon mail system.
//
// qlexclient: a client skeleton. It makes a session from its parameter text
// (e.g. "name=Inbox pipeclass=PIPESOCK server='/tmp/ql.sock' retrycount=5
// retryinterval=200") and runs the session's worker thread, which owns the
// session's message queue and pipe: it connects, with the session's retries,
// and writes each object it is sent as a typed record. The main thread sends
// it one mail object per NAME through SessionSendMsg, then the end message.
//
//   qlexclient PARAMS NAME...
#include <qlbase/core/log.h>
#include <qlbase/core/mem.h>
#include <qlbase/mail/qlobj.h>
#include <qlbase/object/avpstr.h>
#include <qlbase/platform/msgqueue.h>
#include <qlbase/session/session.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr USHORT kMsgSend = 1;  // objects to send; the worker destroys them

struct Outcome {
  ULONG rc = 0;  // the first failure of connecting, writing or closing
  int sent = 0;  // objects written whole
};

void Worker(SESSION* session, std::atomic<bool>* ready, Outcome* out) {
  HMQ hmq = 0;
  out->rc = MsgQueueCreate(&hmq, nullptr, nullptr);
  session->_set_hmqThread(hmq);
  ready->store(true);
  if (out->rc != 0) return;
  PIPE* pipe = session->SessionQueryPipe();
  out->rc = pipe->PipeConnect();
  if (out->rc == 0) (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
  for (;;) {
    USHORT type = 0;
    USHORT err = 0;
    QLANY** objects = nullptr;
    ULONG count = 0;
    const ULONG end = session->SessionReceiveMsg(&type, &err, &objects, &count);
    for (ULONG i = 0; i < count; ++i) {
      ObjPtr<QLANY> obj(objects[i]);
      if (type != kMsgSend || out->rc != 0) continue;  // dropped with the message
      out->rc = obj->ObjWriteTypeToPipe(pipe);
      if (out->rc == 0) out->rc = obj->ObjWriteToPipe(pipe, 0);
      if (out->rc == 0) ++out->sent;
    }
    MemFreeMem(__FILE__, __LINE__, objects);
    if (end != 0) break;
  }
  (void)session->SessionSetSessionStatus(SESSION_STATUS_CLOSING);
  const ULONG closeRc = pipe->PipeClose();
  if (out->rc == 0) out->rc = closeRc;
  session->_set_hmqThread(0);
  (void)MsgQueueDestroy(hmq);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qlexclient PARAMS NAME...\n");
    return 2;
  }
  LogSetOutputDestination(0);
  ObjPtr<AVPSTR> params(AVPSTR::ClassObject()->AvpStrCreate("SESSION", argv[1]));
  ObjPtr<SESSION> session(SESSION::ClassObject()->SessionCreate(params.get()));
  if (!session || session->SessionQueryPipe() == nullptr) {
    std::fprintf(stderr, "qlexclient: the parameters name no pipe class that loads\n");
    return 1;
  }
  std::atomic<bool> ready{false};
  Outcome out;
  std::thread worker(Worker, session.get(), &ready, &out);
  while (!ready.load()) std::this_thread::yield();
  for (int i = 2; i < argc; ++i) {
    QLANY* obj = ObjNew<QLOBJ>();
    if (obj == nullptr || static_cast<QLOBJ*>(obj)->ObjSetName(argv[i]) != 0) {
      std::fprintf(stderr, "qlexclient: no object for '%s'\n", argv[i]);
      if (obj != nullptr) obj->somFree();
      continue;
    }
    (void)session->SessionSendMsg(kMsgSend, 0, &obj, 1, 0);
  }
  (void)session->SessionSendMsg(SESSION_MSG_TYPE_END, 0, nullptr, 0, 0);
  worker.join();
  if (out.rc != 0) std::fprintf(stderr, "qlexclient: failed, rc=%u\n", out.rc);
  std::printf("sent %d objects, rc=%u\n", out.sent, out.rc);
  return out.rc == 0 ? 0 : 1;
}
