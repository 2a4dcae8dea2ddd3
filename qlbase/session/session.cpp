// QLBASE - base library of the Quillon mail system.
#include "qlbase/session/session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/util/file.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/strgml.h"

// Creates, configures and tears down a session, and hands messages to its worker thread.
// SessionCreate makes the object and SessionInitialize stores the parameter pair, parses it into
// fields, builds the pipe from the parsed class name and then makes the lock; each of these steps
// feeds on what came before. SessionSendMsg packs type and error into one queue word and posts a
// copied array, and SessionReceiveMsg unpacks it on the thread that owns the queue. On destruction
// somUninit logs off first, then the destructor releases pipe and semaphores. Logon, log-off and
// the server calls only return fixed values here.
QL_DEFINE_CLASS(SESSION, LISTITEM, M_SESSION, 1, 0)
QL_BIND_CLASS(SESSION);

namespace {

// The run-time's decimal conversion (strtoul) as it is with a 32-bit
// unsigned long: blanks, a sign, the leading digits, 0 when there are none,
// a minus sign negating the value. A value beyond 32 bits saturates at
// 0xFFFFFFFF instead of losing its high bits to the 64-bit long of this
// platform.
ULONG DecimalULONG(const char* text) noexcept {
  // Examples: " 12abc" gives 12, "abc" gives 0, "-5" gives 4294967291, and "4294967296" gives
  // 0xFFFFFFFF.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Checked after every digit, so value is at most 0xFFFFFFFF before the next step and value *
    // 10 + 9 cannot overflow 64 bits. The early return skips the sign, so an oversized negative
    // number also yields 0xFFFFFFFF.
    if (value > 0xFFFFFFFFU) return 0xFFFFFFFFU;
  }
  const auto v = static_cast<ULONG>(value);
  return negative ? 0U - v : v;
}

}  // namespace

// ---------------------------------------------------------------------------
// M_SESSION

M_SESSION* M_SESSION::SessionLoadClass(const char* className) noexcept {
  SOMClass* cls = className != nullptr ? ObjModelLoadClass(className, 0, 0) : nullptr;
  // Only a session class may be handed back: its class object is an M_SESSION.
  if (cls != nullptr && cls->somDescendedFrom(SESSION::ClassObject())) {
    return static_cast<M_SESSION*>(cls);
  }
  QL_LOG(5, "SessionLoadClass: class='%s' not found!", className != nullptr ? className : "(null)");
  return nullptr;
}

// The descent check comes before the cast because somNew makes an object of whatever class this
// class object stands for. The result is what SessionInitialize returns, so an override of that
// method decides which pointer the caller gets.
SESSION* M_SESSION::SessionCreate(AVPSTR* initParams) noexcept {
  SESSION* session =
      somDescendedFrom(SESSION::ClassObject()) != FALSE ? static_cast<SESSION*>(somNew()) : nullptr;
  if (session == nullptr) {
    QL_LOG(5, "SessionCreate: Could not create object of class '%s'", somGetName());
    return nullptr;
  }
  return session->SessionInitialize(initParams);
}

M_PIPE* M_SESSION::SessionQueryRequiredPipe() noexcept { return nullptr; }

// ---------------------------------------------------------------------------
// SESSION

SESSION::SESSION() noexcept : pszRootName(MemStrDupMem(__FILE__, __LINE__, "")) {}

SESSION::~SESSION() {
  // Reset explicitly so that the pipe is gone before the semaphore handles below are closed; left
  // to member destruction it would outlive them.
  pPipe.reset();
  // The lock too: a session destroyed without SessionTerminate would
  // otherwise leave its semaphore behind for the life of the process.
  if (hmtxSessionLock != 0) (void)SemCloseMutexSem(hmtxSessionLock);
  if (hevThreadWait != 0) (void)SemCloseEventSem(hevThreadWait);
  if (hevThreadEnded != 0) (void)SemCloseEventSem(hevThreadEnded);
}

// The log-off must reach the derived class's override, which the destructor
// can no longer call.
void SESSION::somUninit() noexcept {
  // Needs both a pipe and a recorded worker thread, so a session that was merely initialised is
  // not logged off. It runs before the base class's somUninit, while the pipe and the parsed texts
  // are still in place.
  if (pPipe && tidThread != SESSION_NO_THREAD) (void)SessionLogoff();
  LISTITEM::somUninit();
}

ULONG SESSION::SessionReplaceText(MemPtr<char>* field, const char* value,
                                  const char* caller) noexcept {
  if (value == nullptr) {
    field->reset();
    return NO_ERROR;
  }
  // The copy is made before the old text is released. That keeps the old text when memory runs
  // out, and lets value point at the field's own current text, as in
  // SessionSetUserID(SessionQueryUserID()).
  char* copy = MemStrDupMem(__FILE__, __LINE__, value);
  if (copy == nullptr) {
    QL_LOG(5, "%s: no memory for a copy of %lu bytes", caller,
           static_cast<unsigned long>(std::strlen(value) + 1));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  field->reset(copy);
  return NO_ERROR;
}

SESSION* SESSION::SessionInitialize(AVPSTR* initParams) noexcept {
  flSessionStatus = SESSION_STATUS_INITIALIZED;
  (void)SessionSetInitParams(initParams);
  (void)SessionParseInitParams();
  // The pipe receives the whole attribute text, not just the pipeclass value, so it can read its
  // own keys from the same string the session was parsed from.
  const char* pipeParams = initParams != nullptr ? initParams->AvpStrQueryValue() : nullptr;
  // This must follow the parsing, which fills pszPipeClass. When no class is named, a pipe that
  // was set earlier stays in place.
  if (pszPipeClass) {
    M_PIPE* pipeClass = PIPE::ClassObject()->PipeLoadClass(pszPipeClass.get());
    if (pipeClass != nullptr) (void)SessionSetPipe(pipeClass->PipeCreate(pipeParams));
  }
  // Initialising a second time would lose the handle of the earlier lock, so that one is closed
  // before a new one is made.
  if (hmtxSessionLock != 0) {
    (void)SemCloseMutexSem(hmtxSessionLock);
    hmtxSessionLock = 0;
  }
  HMTX lock = 0;
  const ULONG rc = SemCreateMutexSem(nullptr, &lock, 0, FALSE);
  if (rc != NO_ERROR) {
    QL_LOG(5, "SessionInitialize: SemCreateMutexSem failed, rc=%d", static_cast<int>(rc));
    lock = 0;
  }
  hmtxSessionLock = lock;
  return this;
}

// Reads the pair without checking it; SessionParseInitParams has already made sure that the pair
// and its value exist. The reset frees the field's previous text and takes ownership of the parsed
// one.
void SESSION::SessionParseKey(const char* key, MemPtr<char>* field) noexcept {
  ULONG length = 0;
  field->reset(GmlStrParseValue(key, pavpInitParams->AvpStrQueryValue(), &length, nullptr));
}

ULONG SESSION::SessionParseInitParams() noexcept {
  // Without a pair or a value nothing is touched: the texts of an earlier parse remain, whereas a
  // pair that merely lacks a key clears that key's text.
  if (pavpInitParams == nullptr || pavpInitParams->AvpStrQueryValue() == nullptr) return 0;
  SessionParseKey("name", &pszSessionName);
  SessionParseKey("server", &pszServerName);
  SessionParseKey("userid", &pszUserID);
  SessionParseKey("password", &pszPassword);
  SessionParseKey("type", &pszType);
  SessionParseKey("persistence", &pszPersistence);
  // One scratch text serves three keys. Each SessionParseKey replaces it, so a root value cannot
  // be taken for a retry count when retrycount is absent.
  MemPtr<char> value;
  SessionParseKey("root", &value);
  (void)SessionSetRootName(value.get());
  SessionParseKey("pipeclass", &pszPipeClass);
  SessionParseKey("retrycount", &value);
  // The test separates absent from unreadable: without the key the default of 3 stays, while
  // "retrycount=abc" sets 0.
  if (value) ulRetryCount = DecimalULONG(value.get());
  SessionParseKey("retryinterval", &value);
  if (value) ulRetryInterval = DecimalULONG(value.get());
  return 0;
}

ULONG SESSION::SessionTerminate() noexcept {
  flSessionStatus = SESSION_STATUS_CREATED;
  if (hmtxSessionLock != 0) (void)SemCloseMutexSem(hmtxSessionLock);
  // Zeroed so that the destructor or a later SessionInitialize does not close the same handle
  // again. Pipe, texts and parameter reference survive termination.
  hmtxSessionLock = 0;
  return 0;
}

ULONG SESSION::SessionCloseAllObjects() noexcept { return 0; }

const char* SESSION::SessionQuerySessionName() const noexcept {
  return pszSessionName ? pszSessionName.get() : "(unnamed)";
}

// NULL when no server is set, unlike the session name, which has a substitute text.
const char* SESSION::SessionQueryServerName() const noexcept { return pszServerName.get(); }

ULONG SESSION::SessionSetUserID(const char* userID) noexcept {
  return SessionReplaceText(&pszUserID, userID, "SessionSetUserID");
}

const char* SESSION::SessionQueryUserID() const noexcept { return pszUserID.get(); }

const char* SESSION::SessionSetRootName(const char* root) noexcept {
  // An empty root is stored as "" and not resolved to a full path, so "no root" stays
  // recognisable. The new text is obtained before the old one is released, and the returned
  // pointer belongs to the session.
  char* full = root != nullptr && root[0] != '\0' ? FileGetFullName(root)
                                                  : MemStrDupMem(__FILE__, __LINE__, "");
  if (full == nullptr) {
    QL_LOG(5, "SessionSetRootName: no full path for '%s'", root);
    return nullptr;
  }
  pszRootName.reset(full);
  return full;
}

const char* SESSION::SessionQueryRootName() const noexcept { return pszRootName.get(); }

ULONG SESSION::SessionSetRootHandle(ULONG handle) noexcept {
  pRootHandle = handle;
  return 0;
}

ULONG SESSION::SessionQueryRootHandle() const noexcept { return pRootHandle; }

USHORT SESSION::SessionSetSessionStatus(USHORT status) noexcept {
  const USHORT previous = flSessionStatus;
  flSessionStatus = status;
  return previous;
}

USHORT SESSION::SessionQuerySessionStatus() const noexcept { return flSessionStatus; }

// Does not parse: the fields change only when SessionParseInitParams runs. The pair must outlive
// that call, since only its address is kept.
ULONG SESSION::SessionSetInitParams(AVPSTR* initParams) noexcept {
  pavpInitParams = initParams;
  return 0;
}

AVPSTR* SESSION::SessionQueryInitParams() const noexcept { return pavpInitParams; }

PIPE* SESSION::SessionSetPipe(PIPE* pipe) noexcept {
  // Setting the current pipe again must do nothing, because a reset would destroy the very object
  // being handed in. A null argument removes the pipe.
  if (pipe != pPipe.get()) pPipe.reset(pipe);
  return pipe;
}

PIPE* SESSION::SessionQueryPipe() const noexcept { return pPipe.get(); }

ULONG SESSION::SessionSetRetryCount(ULONG count) noexcept {
  ulRetryCount = count;
  return 0;
}

ULONG SESSION::SessionQueryRetryCount() const noexcept { return ulRetryCount; }

ULONG SESSION::SessionSetRetryInterval(ULONG interval) noexcept {
  ulRetryInterval = interval;
  return 0;
}

ULONG SESSION::SessionQueryRetryInterval() const noexcept { return ulRetryInterval; }

ULONG SESSION::SessionSetColor(LONG color) noexcept {
  ulColor = color;
  return 0;
}

LONG SESSION::SessionQueryColor() const noexcept { return ulColor; }

ULONG SESSION::SessionRegisterProgressMethod(PFNPROGRESS progress, ULONG hwnd, ULONG msg) noexcept {
  pfnProgress = progress;
  hwndProgress = hwnd;
  msgProgress = msg;
  return 0;
}

ULONG SESSION::SessionCallProgressMethod(const char* text) noexcept {
  if (pfnProgress == nullptr) return 1;
  // A null text and a failed copy both reach the callback as NULL; the notification itself still
  // goes out and the result is still 0.
  char* copy = text != nullptr ? MemStrDupMem(__FILE__, __LINE__, text) : nullptr;
  if (text != nullptr && copy == nullptr) {
    QL_LOG(5, "SessionCallProgressMethod: no memory for the text; the callback gets none");
  }
  (void)pfnProgress(hwndProgress, msgProgress, this, copy);
  return 0;
}

ULONG SESSION::SessionSendMsg(USHORT msgType, USHORT msgErr, QLANY** paObj, ULONG count,
                              ULONG /*reserved*/) noexcept {
  const auto lost = [&] {
    QL_LOG(5, "SessionSendMsg: (%s) Message Lost! msgType=0x%lX, paObj=%p, count=%lu",
           somGetClassName(), static_cast<unsigned long>(msgType), static_cast<void*>(paObj),
           static_cast<unsigned long>(count));
    return 0U;
  };
  // Read once: the worker may clear it at any moment.
  const HMQ hmq = _get_hmqThread();
  if (hmq == 0) return lost();
  // A count that the caller's array cannot hold, or one too large to copy,
  // loses the message rather than reading past the array.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(QLANY*);
  // The product is formed in 64 bits, since in 32 it could wrap to a small size. With 8-byte
  // pointers a count of 0x1FFFFFFF gives 0xFFFFFFF8 bytes and passes, while 0x20000000 gives
  // 0x100000000 and is lost.
  if ((count != 0 && paObj == nullptr) || bytes > 0xFFFFFFFFU) return lost();
  QLANY** copy = nullptr;
  if (count != 0) {
    copy = static_cast<QLANY**>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(bytes)));
    if (copy == nullptr) return lost();
    // Only the references are copied, not the objects, so these must stay alive until the receiver
    // has dealt with them.
    std::memcpy(copy, paObj, static_cast<std::size_t>(bytes));
  }
  // Error in the high half, type in the low half: type 4 with error 2 travels as 0x00020004, and
  // SessionReceiveMsg splits it back.
  const ULONG msg = (static_cast<ULONG>(msgErr) << 16) | msgType;
  if (MsgQueuePostWithDrop(hmq, msg, reinterpret_cast<MPARAM>(copy), count, &SessionDropMsg) !=
      NO_ERROR) {
    // Nobody will receive the copy, so it is freed here.
    MemFreeMem(__FILE__, __LINE__, copy);
    return lost();
  }
  // Logs the caller's array and not the copy: once posted, the copy belongs to the receiver, which
  // may already have freed it.
  QL_LOG(3, "SessionSendMsg (%s): msgType=0x%lX, msgErr=0x%lX, paObj=%p, count=%lu",
         somGetClassName(), static_cast<unsigned long>(msgType), static_cast<unsigned long>(msgErr),
         static_cast<void*>(paObj), static_cast<unsigned long>(count));
  return 0;
}

void SESSION::SessionDropMsg(const QMSG* message, void* /*context*/) noexcept {
  MemFreeMem(__FILE__, __LINE__, reinterpret_cast<void*>(message->mp1));
}

ULONG SESSION::SessionSendObjTree(USHORT /*arg1*/, ULONG /*arg2*/, ULONG /*arg3*/,
                                  ULONG /*arg4*/) noexcept {
  QL_LOG(4,
         "SessionSendObjTree: self=%p; ** This method should be overridden.  You should "
         "probably call the client version **",
         static_cast<void*>(this));
  return 0;
}

ULONG SESSION::SessionReceiveMsg(USHORT* msgType, USHORT* msgErr, QLANY*** paObj,
                                 ULONG* count) noexcept {
  // Zero-filled because the result of the get is not examined. If no message is delivered, the
  // decoding below yields type 0, no array and count 0, and the method returns 0.
  QMSG message{};
  (void)MsgQueueGet(MsgQueueQueryCurrent(), &message, MSGQUEUE_WAIT_FOREVER);
  const auto type = static_cast<USHORT>(message.msg & 0xFFFF);
  const auto err = static_cast<USHORT>(message.msg >> 16);
  auto* objects = reinterpret_cast<QLANY**>(message.mp1);
  const auto received = static_cast<ULONG>(message.mp2);
  if (msgType != nullptr) *msgType = type;
  if (msgErr != nullptr) *msgErr = err;
  if (paObj != nullptr) *paObj = objects;
  if (count != nullptr) *count = received;
  QL_LOG(3, "SessionReceiveMsg (%s): msgType=0x%lX, msgErr=0x%lX, pObj=%p, count=%lu",
         somGetClassName(), static_cast<unsigned long>(type), static_cast<unsigned long>(err),
         static_cast<void*>(objects), static_cast<unsigned long>(received));
  return type == SESSION_MSG_TYPE_END ? 1 : 0;
}

// The default takes no ownership of the array, so freeing it stays with whoever received the
// message.
ULONG SESSION::SessionProcessMsg(USHORT /*msgType*/, USHORT /*msgErr*/, QLANY** /*paObj*/,
                                 ULONG /*count*/) noexcept {
  return 0;
}

// Success is 1 here but 0 in SessionUnlock, so the two results must be tested in opposite senses.
// Release the lock only after a 1.
ULONG SESSION::SessionLock() noexcept {
  const ULONG rc = SemRequestMutexSem(hmtxSessionLock, SESSION_LOCK_TIMEOUT);
  if (rc != NO_ERROR) {
    QL_LOG(5, "SessionLock: SemRequestMutex failed, rc=%d", static_cast<int>(rc));
    return 0;
  }
  return 1;
}

ULONG SESSION::SessionUnlock() noexcept {
  const ULONG rc = SemReleaseMutexSem(hmtxSessionLock);
  if (rc != NO_ERROR) {
    // The message has always named SessionLock for both directions.
    QL_LOG(5, "SessionLock: SemReleaseMutex failed, rc=%d", static_cast<int>(rc));
  }
  return rc;
}

ULONG SESSION::SessionLogon(ULONG /*arg1*/, ULONG /*arg2*/) noexcept { return 1; }

// somUninit discards this result; what matters there is the work an override does.
ULONG SESSION::SessionLogoff() noexcept { return 5; }

ULONG SESSION::SessionStartServer() noexcept { return 1; }

ULONG SESSION::SessionStopServer() noexcept { return 0; }

ULONG SESSION::SessionSetFlags(ULONG flags) noexcept {
  flFlags = flags;
  return 0;
}

ULONG SESSION::SessionQueryFlags() const noexcept { return flFlags; }

void SESSION::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ Session Information:\n");
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void SESSION::somDumpSelfInt(LONG level) noexcept {
  LISTITEM::somDumpSelfInt(level);
  // Only this class's own lines are capped: a level of 50 prints them at 39, while the base class
  // above still gets 50.
  const LONG indent = std::min<LONG>(level, 39);
  const auto text = [](const MemPtr<char>& field) { return field ? field.get() : "(null)"; };
  const char* status = nullptr;
  switch (flSessionStatus) {
    case SESSION_STATUS_CREATED:
      status = "created\n";
      break;
    case SESSION_STATUS_INITIALIZED:
      status = "Initialized, Logged OFF\n";
      break;
    case SESSION_STATUS_DISCONNECTED:
      status = "DisConnected\n";
      break;
    case SESSION_STATUS_LISTENING:
      status = "Listening\n";
      break;
    case SESSION_STATUS_LOGGED_ON:
      status = "Logged ON\n";
      break;
    case SESSION_STATUS_CLOSING:
      status = "Closing\n";
      break;
    // Values without a constant, such as 5, end up here, as the setter accepts any number.
    default:
      status = "Unknown status flag\n";
      break;
  }
  ObjModelDumpLine(indent, "//--- SESSION instance data:\n");
  // The status texts carry their own line end, which is why this format has none.
  ObjModelDumpLine(indent, "Status  : %s", status);
  ObjModelDumpLine(indent, "Server  : %s\n", text(pszServerName));
  ObjModelDumpLine(indent, "UserID  : %s\n", text(pszUserID));
  // Never the password itself: only whether there is one.
  ObjModelDumpLine(indent, "Password: %s\n", pszPassword ? "********" : "(null)");
  ObjModelDumpLine(indent, "Type: %s\n", text(pszType));
  ObjModelDumpLine(indent, "Persistence: %s\n", text(pszPersistence));
}
