// QLBASE - base library of the Quillon mail system.
//
// qltool send and qltool list: a client of the example server, on the
// library's exchange. Both take a client profile whose :SESSION tag names
// the server and the logon; send passes on the notes of a stream file
// (each with the part records that follow it), each confirmed by the
// server once it is durable, and list only asks. Both print the folder's
// index as the server answers it.
#include <cstdio>
#include <cstring>

#include "qlbase/mail/index.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/session/mengine.h"
#include "qlbase/session/session.h"
#include "qlbase/store/exchange.h"
#include "qltool.h"

namespace {

constexpr ULONG kWindow = 32;  // notes sent before the first answer is awaited

SESSION* SessionOfProfile(MENGINE* engine) {
  AVP* entry = engine->MailEngineQueryProfileList()->ListFindAttr("SESSION");
  return ObjIsA(entry, AVPSTR::ClassObject())
             ? SESSION::ClassObject()->SessionCreate(static_cast<AVPSTR*>(entry))
             : nullptr;
}

ULONG Exchange(const char* profile, const char* file, ULONG* sent, QLOBJ* index) {
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  if (!engine) return ERROR_NOT_ENOUGH_MEMORY;
  pClientMailEngine = engine.get();
  struct EngineGuard {
    ~EngineGuard() { pClientMailEngine = nullptr; }
  } guard;
  (void)engine->MailEngineInitObjClass(FALSE);
  (void)ExchangeSetDefaultClasses(engine.get());
  ULONG rc = engine->MailEngineLoadProfile(profile);
  if (rc != 0) return rc;
  ObjPtr<SESSION> session(SessionOfProfile(engine.get()));
  PIPE* pipe = session ? session->SessionQueryPipe() : nullptr;
  if (pipe == nullptr) {
    std::fprintf(stderr, "qltool: the profile's :SESSION tag gives no session with a pipe\n");
    return ERROR_INVALID_PARAMETER;
  }
  rc = pipe->PipeConnect();
  if (rc == 0) {
    rc = ExchangeLogon(pipe, session->SessionQuerySessionName(), session->SessionQueryUserID(),
                       session->_get_pszPassword(), file != nullptr ? EXCHANGE_LOGON_ACK : 0);
  }
  if (rc == 0 && file != nullptr) rc = ExchangeSendStream(pipe, file, TRUE, kWindow, sent);
  ULONG count = 0;
  if (rc == 0) rc = ExchangeRequestIndex(pipe, index, &count);
  const ULONG closeRc = pipe->PipeClose();
  return rc != 0 ? rc : closeRc;
}

int Run(const char* profile, const char* file) {
  ULONG sent = 0;
  ObjPtr<QLOBJ> index(ObjNew<QLOBJ>());
  if (!index) {
    std::fprintf(stderr, "qltool: out of memory\n");
    return qltool::kExitFailure;
  }
  const ULONG rc = Exchange(profile, file, &sent, index.get());
  if (file != nullptr) std::printf("sent %u notes\n", sent);
  if (rc != 0) {
    std::fprintf(stderr, "qltool: the exchange with the server failed, rc=0x%X\n", rc);
    return qltool::kExitFailure;
  }
  unsigned n = 0;
  for (QLOBJ* child = index->ObjQueryFirstChild(); child != nullptr;
       child = index->ObjQueryNextChild(child)) {
    const auto* entry = static_cast<const INDEX*>(child);
    const char* name = entry->ObjQueryName();
    const char* subject = entry->IndexQueryPtr(2);
    std::printf("%u\t%s\t%d parts\t%s\n", ++n, name != nullptr ? name : "",
                entry->IndexQueryItemCount(), subject != nullptr ? subject : "");
  }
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
