// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/logon.h"

#include "qlbase/core/log.h"
#include "qlbase/mail/user.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Builds logon objects and moves their three texts and flag word through a pipe. LogonCreate makes
// the object through the class object and hands it to LogonInitialize, which fills it through the
// virtual setters, so a subclass override of a setter takes part. Text storage is left to
// UserReplaceText, and the query methods return the object's own pointers. Both pipe methods go
// through base part, texts and flags in the same order.
QL_DEFINE_CLASS(LOGON, QLOBJ, M_LOGON, 1, 0)
QL_BIND_CLASS(LOGON);

LOGON* M_LOGON::LogonCreate(const char* name, const char* userID, const char* password,
                            ULONG flags) noexcept {
  // The class object may stand for another class; the cast holds only when that class descends
  // from LOGON, so anything else ends as NULL.
  LOGON* logon = somDescendedFrom(LOGON::ClassObject()) ? static_cast<LOGON*>(somNew()) : nullptr;
  if (logon == nullptr) {
    QL_LOG(5, "LogonCreate: could not create object");
    return nullptr;
  }
  return logon->LogonInitialize(name, userID, password, flags);
}

LOGON::LOGON() noexcept = default;
LOGON::~LOGON() = default;

LOGON* LOGON::LogonInitialize(const char* name, const char* userID, const char* password,
                              ULONG flags) noexcept {
  (void)LogonSetName(name);
  (void)LogonSetID(userID);
  (void)LogonSetPassWord(password);
  (void)LogonSetFlags(flags);
  return this;
}

const char* LOGON::LogonSetName(const char* name) noexcept {
  return UserReplaceText(&pszUserName, name, "LogonSetName");
}
const char* LOGON::LogonQueryName() const noexcept { return pszUserName.get(); }
const char* LOGON::LogonSetID(const char* userID) noexcept {
  return UserReplaceText(&pszUserID, userID, "LogonSetID");
}
const char* LOGON::LogonQueryID() const noexcept { return pszUserID.get(); }
const char* LOGON::LogonSetPassWord(const char* password) noexcept {
  return UserReplaceText(&pszPassWord, password, "LogonSetPassWord");
}
const char* LOGON::LogonQueryPassWord() const noexcept { return pszPassWord.get(); }

ULONG LOGON::LogonSetFlags(ULONG flags) noexcept {
  flLogon = flags;
  return flags;
}
ULONG LOGON::LogonQueryFlags() const noexcept { return flLogon; }

USHORT LOGON::ObjQueryObjType() const noexcept { return OBJTYPE_LOGON; }

ULONG LOGON::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = QLOBJ::ObjWriteToPipe(pipe, ulMode);
  if (rc == 0) rc = UserWriteTexts(pipe, &pszUserName, &pszUserID, &pszPassWord);
  ULONG done = 0;
  // A nonzero code from an earlier step is returned as it is, and the flags are not written.
  return rc != 0 ? rc : PipeFormWriteULONG(pipe, flLogon, &done);
}

// Must take the pieces in exactly the order ObjWriteToPipe puts them; flLogon is read only after
// both earlier steps returned 0.
ULONG LOGON::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = QLOBJ::ObjReadFromPipe(pipe, pulMode);
  if (rc == 0) rc = UserReadTexts(pipe, &pszUserName, &pszUserID, &pszPassWord);
  ULONG done = 0;
  return rc != 0 ? rc : PipeFormReadULONG(pipe, &flLogon, &done);
}
