// QLBASE - base library of the Quillon mail system.
//
// The client of the example server: the client's variants, its engine, and
// the session worker that carries the notes.
#include "qlexchange.h"

#include <qlbase/core/log.h>
#include <qlbase/mail/folder.h>
#include <qlbase/mail/logon.h>
#include <qlbase/notes/note.h>
#include <qlbase/object/avpulong.h>
#include <qlbase/object/startup.h>
#include <qlbase/pipe/pipef.h>
#include <qlbase/platform/msgqueue.h>
#include <qlbase/session/mengine.h>
#include <qlbase/session/session.h>
#include <qlbase/store/exchange.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The client's variants of the folder and the note: the engine builds
// these for every folder and note record the client reads.
class CFOLDER : public FOLDER {
  QL_CLASS(CFOLDER, M_QLANY)

 protected:
  CFOLDER() noexcept = default;
  ~CFOLDER() override = default;
};
QL_DEFINE_CLASS_EX(CFOLDER, FOLDER, M_QLANY, 1, 0, static)

class CNOTE : public NOTE {
  QL_CLASS(CNOTE, M_NOTE)

 protected:
  CNOTE() noexcept = default;
  ~CNOTE() override = default;
};
QL_DEFINE_CLASS_EX(CNOTE, NOTE, M_NOTE, 1, 0, static)

constexpr USHORT kMsgNote = 1;  // a note and its parts; the worker destroys them

ULONG Logon(SESSION* session, PIPE* pipe) {
  return ExchangeLogon(pipe, session->SessionQuerySessionName(), session->SessionQueryUserID(),
                       session->_get_pszPassword(), 0);
}

// Asks for the folder's index and keeps the answer.
ULONG Request(PIPE* pipe, std::vector<ObjPtr<INDEX>>* index) {
  index->clear();
  ObjPtr<QLOBJ> into(ObjNew<QLOBJ>());
  if (!into) return 8;
  ULONG count = 0;
  const ULONG rc = ExchangeRequestIndex(pipe, into.get(), &count);
  while (QLOBJ* entry = into->ObjQueryFirstChild()) {
    (void)into->ObjRemoveChild(1, &entry);
    index->emplace_back(static_cast<INDEX*>(entry));
  }
  return rc;
}

struct Worker {
  SESSION* session;
  qlex::ClientResult* result;
  std::atomic<bool> ready{false};

  void Run() {
    HMQ hmq = 0;
    result->rc = MsgQueueCreate(&hmq, nullptr, nullptr);
    session->_set_hmqThread(hmq);
    ready.store(true);
    if (result->rc != 0) return;
    PIPE* pipe = session->SessionQueryPipe();
    ULONG rc = pipe->PipeConnect();
    if (rc == 0) {
      (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
      rc = Logon(session, pipe);
    }
    for (;;) {
      USHORT type = 0;
      USHORT err = 0;
      QLANY** objects = nullptr;
      ULONG count = 0;
      const ULONG end = session->SessionReceiveMsg(&type, &err, &objects, &count);
      for (ULONG i = 0; i < count; ++i) {
        ObjPtr<QLANY> obj(objects[i]);
        if (type == kMsgNote && rc == 0) rc = ExchangeWriteRecord(pipe, obj.get());
      }
      if (type == kMsgNote && rc == 0) ++result->sent;
      MemFreeMem(__FILE__, __LINE__, objects);
      if (end != 0) break;
    }
    if (rc == 0) rc = Request(pipe, &result->index);
    (void)session->SessionSetSessionStatus(SESSION_STATUS_CLOSING);
    const ULONG closeRc = pipe->PipeClose();
    result->rc = rc != 0 ? rc : closeRc;
    session->_set_hmqThread(0);
    (void)MsgQueueDestroy(hmq);
  }
};

// Sends each note of the stream file with the part records that follow it;
// records of other kinds are passed over. A damaged record ends the file:
// the note it belongs to is not sent.
ULONG SendFile(SESSION* session, const char* file) {
  ObjPtr<PIPEF> in(ObjNew<PIPEF>());
  if (!in) return 8;
  (void)in->FilePipeSetFileName(file);
  (void)in->FilePipeSetFileMode('R');
  if (in->PipeOpen() != 0) {
    QL_LOG(4, "qlexclient: cannot open '%s'", file);
    return 110;  // ERROR_OPEN_FAILED
  }
  std::vector<QLANY*> note;
  const auto post = [&] {
    if (!note.empty()) {
      (void)session->SessionSendMsg(kMsgNote, 0, note.data(), static_cast<ULONG>(note.size()), 0);
    }
    note.clear();
  };
  ULONG rc = 0;
  for (;;) {
    QLANY* obj = ExchangeReadRecord(in.get(), &rc);
    if (obj == nullptr) break;
    if (obj->ObjQueryObjType() == OBJTYPE_NOTE) {
      post();
      note.push_back(obj);
    } else if (ExchangeIsPart(obj) != FALSE && !note.empty()) {
      note.push_back(obj);
    } else {
      obj->somFree();
    }
  }
  if (rc == EXCHANGE_END_OF_DATA) {
    rc = 0;
    post();
  } else {
    QL_LOG(4, "qlexclient: '%s' holds a damaged record, rc=0x%X", file, rc);
    for (QLANY* obj : note) obj->somFree();
  }
  (void)in->PipeClose();
  return rc;
}

SESSION* SessionOfProfile(MENGINE* engine) {
  for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem(); item != nullptr;
       item = item->ListItemQueryNext()) {
    auto* tag = static_cast<AVPSTR*>(item);
    if (std::strcmp(tag->AvpQueryAttr(), "SESSION") == 0) {
      return SESSION::ClassObject()->SessionCreate(tag);
    }
  }
  return nullptr;
}

}  // namespace

namespace qlex {

void ClientRun(const char* profile, const char* file, ClientResult* result) noexcept {
  if (CFOLDERNewClass(1, 0) == nullptr || CNOTENewClass(1, 0) == nullptr) {
    result->rc = 8;
    return;
  }
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  if (!engine) {
    result->rc = 8;
    return;
  }
  pClientMailEngine = engine.get();
  (void)engine->MailEngineInitObjClass(FALSE);
  // Every class without a client variant here is read as its base class.
  (void)ExchangeSetDefaultClasses(engine.get());
  result->rc = engine->MailEngineLoadProfile(profile);
  ObjPtr<SESSION> session(result->rc == 0 ? SessionOfProfile(engine.get()) : nullptr);
  if (result->rc == 0 && (!session || session->SessionQueryPipe() == nullptr)) {
    QL_LOG(4, "qlexclient: the profile's :SESSION tag gives no session with a pipe");
    result->rc = 87;  // ERROR_INVALID_PARAMETER
  }
  if (result->rc == 0) {
    Worker worker{session.get(), result};
    std::thread thread(&Worker::Run, &worker);
    while (!worker.ready.load()) std::this_thread::yield();
    const ULONG fileRc = file != nullptr ? SendFile(session.get(), file) : 0;
    (void)session->SessionSendMsg(SESSION_MSG_TYPE_END, 0, nullptr, 0, 0);
    thread.join();
    if (result->rc == 0) result->rc = fileRc;
  }
  session.reset();
  pClientMailEngine = nullptr;
}

void PrintIndex(const std::vector<ObjPtr<INDEX>>& index, std::FILE* out) noexcept {
  unsigned n = 0;
  for (const ObjPtr<INDEX>& entry : index) {
    const char* name = entry->ObjQueryName();
    const char* subject = entry->IndexQueryPtr(2);
    std::fprintf(out, "%u\t%s\t%d parts\t%s\n", ++n, name != nullptr ? name : "",
                 entry->IndexQueryItemCount(), subject != nullptr ? subject : "");
  }
}

}  // namespace qlex
