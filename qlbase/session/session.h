// QLBASE - base library of the Quillon mail system.
//
// SESSION is the base of every connection between a mail client and a mail
// store or server. It holds the connection's parameters, parsed from one
// attribute-value pair whose value is a tag's attributes ("name=Inbox
// server=HOST1 pipeclass=PIPEF ..."), the pipe over which objects travel,
// the session lock, a progress callback, and the bookkeeping of the one
// worker thread that the client or server program runs for it with its
// message queue. Derived session classes of those programs override the
// operations that talk to a peer; this class gives their defaults.
//
// Ownership: the session owns its texts and its pipe; it does not own the
// parameter pair, which stays its caller's. Queries return the session's own
// texts, valid until the next change.
//
// Threads: the session lock (SessionLock / SessionUnlock, recursive per
// thread) serialises the threads that use one session. SessionSendMsg may be
// called from any thread and never blocks; SessionReceiveMsg runs on the
// thread that owns the session's queue. The accessors take no lock; the
// queue handle, which senders read while the worker records or clears it,
// is atomic.
//
// The array copy of a message still queued when the worker's queue goes
// away is freed, unless the queue has a drop routine of its own, which then
// takes it as every other message.
#ifndef QLBASE_SESSION_SESSION_H_
#define QLBASE_SESSION_SESSION_H_

#include <atomic>

#include "qlbase/core/mem.h"
#include "qlbase/core/qltypes.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/listitem.h"
#include "qlbase/objmodel/accessors.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/platform/msgqueue.h"
#include "qlbase/platform/systypes.h"

class SESSION;

// Progress callback of sessions and the mail engine: (window, message,
// sender, text). The text is a heap copy (or NULL) that the callback owns
// and frees with MemFreeMem. Its result is not examined.
using PFNPROGRESS = ULONG (*)(ULONG hwnd, ULONG msg, void* sender, char* text);

// Session status values.
inline constexpr USHORT SESSION_STATUS_CREATED = 0;
inline constexpr USHORT SESSION_STATUS_INITIALIZED = 1;  // initialised, logged off
inline constexpr USHORT SESSION_STATUS_DISCONNECTED = 2;
inline constexpr USHORT SESSION_STATUS_LISTENING = 3;
inline constexpr USHORT SESSION_STATUS_LOGGED_ON = 4;
inline constexpr USHORT SESSION_STATUS_CLOSING = 6;

// The message type that SessionReceiveMsg answers with 1.
inline constexpr USHORT SESSION_MSG_TYPE_END = 4;
// tidThread of a session without a worker thread.
inline constexpr ULONG SESSION_NO_THREAD = 0xFFFFFFFFU;
// How long SessionLock waits for the lock.
inline constexpr ULONG SESSION_LOCK_TIMEOUT = 60000;

class QLBASE_EXPORT M_SESSION : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // The registered session class of that name, else the one that the module
  // named like the class registers when it is loaded. NULL (logged) when
  // there is none or the class found is not a session class.
  virtual M_SESSION* SessionLoadClass(const char* className) noexcept;
  // A new session of the class this is called on, initialised with the pair
  // (which stays the caller's); NULL when none could be made.
  virtual SESSION* SessionCreate(AVPSTR* initParams) noexcept;
  // The pipe class sessions of this class require; the base requires none.
  virtual M_PIPE* SessionQueryRequiredPipe() noexcept;
};

class QLBASE_EXPORT SESSION : public LISTITEM {
  QL_CLASS(SESSION, M_SESSION)

  // Status 1, parameters stored and parsed, pipe made from pipeclass (a name
  // that gives no pipe class leaves the session without a pipe), lock
  // created (a failure is logged and leaves the lock 0). Returns the session.
  virtual SESSION* SessionInitialize(AVPSTR* initParams) noexcept;
  // Reads the keys from the pair's value; a key that is absent clears its
  // text (retrycount and retryinterval keep their values). Always 0.
  virtual ULONG SessionParseInitParams() noexcept;
  // Status 0, lock closed. Always 0.
  virtual ULONG SessionTerminate() noexcept;
  virtual ULONG SessionCloseAllObjects() noexcept;
  // "(unnamed)" when no name is set.
  virtual const char* SessionQuerySessionName() const noexcept;
  virtual const char* SessionQueryServerName() const noexcept;
  // Keeps a copy (NULL stays NULL). 0, or ERROR_NOT_ENOUGH_MEMORY with the
  // old id kept.
  virtual ULONG SessionSetUserID(const char* userID) noexcept;
  virtual const char* SessionQueryUserID() const noexcept;
  // Keeps the full path of root ("" for NULL) and returns it; NULL when it
  // could not be stored (the old root stays).
  virtual const char* SessionSetRootName(const char* root) noexcept;
  virtual const char* SessionQueryRootName() const noexcept;
  virtual ULONG SessionSetRootHandle(ULONG handle) noexcept;
  virtual ULONG SessionQueryRootHandle() const noexcept;
  // Returns the previous status.
  virtual USHORT SessionSetSessionStatus(USHORT status) noexcept;
  virtual USHORT SessionQuerySessionStatus() const noexcept;
  // Stores the reference only: the pair stays the caller's.
  virtual ULONG SessionSetInitParams(AVPSTR* initParams) noexcept;
  virtual AVPSTR* SessionQueryInitParams() const noexcept;
  // Destroys the current pipe and takes over the new one; returns it.
  virtual PIPE* SessionSetPipe(PIPE* pipe) noexcept;
  virtual PIPE* SessionQueryPipe() const noexcept;
  virtual ULONG SessionSetRetryCount(ULONG count) noexcept;
  virtual ULONG SessionQueryRetryCount() const noexcept;
  virtual ULONG SessionSetRetryInterval(ULONG interval) noexcept;
  virtual ULONG SessionQueryRetryInterval() const noexcept;
  virtual ULONG SessionSetColor(LONG color) noexcept;
  virtual LONG SessionQueryColor() const noexcept;
  virtual ULONG SessionRegisterProgressMethod(PFNPROGRESS progress, ULONG hwnd, ULONG msg) noexcept;
  // Calls the callback with a heap copy of text that the callback owns. 0
  // when it was called, 1 when none is registered (no copy is made).
  virtual ULONG SessionCallProgressMethod(const char* text) noexcept;
  // Posts a heap copy of the count references to the worker thread's queue;
  // the copy belongs to the receiver (a message that cannot be posted frees
  // it, and so does a queue that goes away without a drop routine of its
  // own while the message waits). The caller keeps its own array. Without a queue the message is
  // dropped with a "Message Lost!" line. Always 0; the last argument is for
  // derived classes.
  virtual ULONG SessionSendMsg(USHORT msgType, USHORT msgErr, QLANY** paObj, ULONG count,
                               ULONG reserved) noexcept;
  virtual ULONG SessionSendObjTree(USHORT arg1, ULONG arg2, ULONG arg3, ULONG arg4) noexcept;
  // Waits for the next message of the calling thread's queue; the array
  // received is the caller's to free (MemFreeMem). 1 when the type is 4,
  // else 0 (also when the thread has no queue: the outputs are zero then).
  virtual ULONG SessionReceiveMsg(USHORT* msgType, USHORT* msgErr, QLANY*** paObj,
                                  ULONG* count) noexcept;
  virtual ULONG SessionProcessMsg(USHORT msgType, USHORT msgErr, QLANY** paObj,
                                  ULONG count) noexcept;
  // 1 when the lock was obtained within 60000 ms, else 0 (logged).
  virtual ULONG SessionLock() noexcept;
  // 0, or the semaphore's code (logged).
  virtual ULONG SessionUnlock() noexcept;
  virtual ULONG SessionLogon(ULONG arg1, ULONG arg2) noexcept;
  virtual ULONG SessionLogoff() noexcept;
  virtual ULONG SessionStartServer() noexcept;
  virtual ULONG SessionStopServer() noexcept;
  virtual ULONG SessionSetFlags(ULONG flags) noexcept;
  virtual ULONG SessionQueryFlags() const noexcept;

  void somUninit() noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

  // Raw accessors: no copy, no free, no check.
  QL_ACCESSORS(USHORT, flSessionStatus)
  QL_ACCESSORS(AVPSTR*, pavpInitParams)
  QL_TEXT_ACCESSORS(pszPipeClass)
  PIPE* _get_pPipe() const noexcept { return pPipe.get(); }
  void _set_pPipe(PIPE* pipe) noexcept {
    (void)pPipe.release();
    pPipe.reset(pipe);
  }
  QL_ACCESSORS(PFNPROGRESS, pfnProgress)
  QL_ACCESSORS(ULONG, hwndProgress)
  QL_ACCESSORS(ULONG, msgProgress)
  QL_TEXT_ACCESSORS(pszSessionName)
  QL_TEXT_ACCESSORS(pszServerName)
  QL_TEXT_ACCESSORS(pszUserID)
  QL_TEXT_ACCESSORS(pszPassword)
  QL_TEXT_ACCESSORS(pszRootName)
  QL_TEXT_ACCESSORS(pszType)
  QL_TEXT_ACCESSORS(pszPersistence)
  QL_ACCESSORS(ULONG, pRootHandle)
  QL_ACCESSORS(ULONG, ulRetryInterval)
  QL_ACCESSORS(ULONG, ulRetryCount)
  QL_ACCESSORS(LONG, ulColor)
  QL_ACCESSORS(HMTX, hmtxSessionLock)
  QL_ACCESSORS(ULONG, tidThread)
  QL_ACCESSORS(BOOL, bFreeSession)
  QL_ACCESSORS(BOOL, bKillThread)
  QL_ACCESSORS(HEV, hevThreadWait)
  QL_ACCESSORS(HEV, hevThreadEnded)
  QL_ACCESSORS(ULONG, habThread)
  HMQ _get_hmqThread() const noexcept { return hmqThread.load(std::memory_order_acquire); }
  void _set_hmqThread(HMQ hmq) noexcept { hmqThread.store(hmq, std::memory_order_release); }
  QL_ACCESSORS(ULONG, flFlags)

 protected:
  SESSION() noexcept;
  ~SESSION() override;

 private:
  // Replaces *field with a copy of value (NULL stays NULL); 0 or
  // ERROR_NOT_ENOUGH_MEMORY with *field unchanged.
  static ULONG SessionReplaceText(MemPtr<char>* field, const char* value,
                                  const char* caller) noexcept;
  void SessionParseKey(const char* key, MemPtr<char>* field) noexcept;
  // The drop routine of the messages SessionSendMsg posts: frees the copy.
  static void SessionDropMsg(const QMSG* message, void* context) noexcept;

  USHORT flSessionStatus = SESSION_STATUS_CREATED;  // one of SESSION_STATUS_*
  AVPSTR* pavpInitParams = nullptr;                 // not owned: the parameter pair
  MemPtr<char> pszPipeClass;                        // key pipeclass
  ObjPtr<PIPE> pPipe;                               // made from pszPipeClass
  PFNPROGRESS pfnProgress = nullptr;                // progress callback, or NULL
  ULONG hwndProgress = 0;                           // first value for the callback
  ULONG msgProgress = 0;                            // second value for the callback
  MemPtr<char> pszSessionName;                      // key name
  MemPtr<char> pszServerName;                       // key server
  MemPtr<char> pszUserID;                           // key userid
  MemPtr<char> pszPassword;                         // key password; never logged or dumped
  MemPtr<char> pszRootName;                         // key root as a full path; "" when absent
  MemPtr<char> pszType;                             // key type
  MemPtr<char> pszPersistence;                      // key persistence
  ULONG pRootHandle = 0;                            // handle of the root folder
  ULONG ulRetryInterval = 10000;                    // key retryinterval
  ULONG ulRetryCount = 3;                           // key retrycount
  LONG ulColor = -35;                               // display colour
  HMTX hmtxSessionLock = 0;                         // the session lock; 0 none
  ULONG tidThread = SESSION_NO_THREAD;              // the worker thread
  BOOL bFreeSession = FALSE;                        // for the worker thread's owner
  BOOL bKillThread = FALSE;                         // for the worker thread's owner
  HEV hevThreadWait = 0;                            // worker thread's wait event
  HEV hevThreadEnded = 0;                           // worker thread's end event
  ULONG habThread = 0;                              // anchor of the worker thread
  std::atomic<HMQ> hmqThread{0};                    // queue of the worker thread; 0 none
  ULONG flFlags = 0;                                // flags of the derived class
};

QL_DECLARE_NEWCLASS(SESSION);

#endif  // QLBASE_SESSION_SESSION_H_
