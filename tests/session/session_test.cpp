// QLBASE - base library of the Quillon mail system.
#include "qlbase/session/session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/platform/semshm.h"
#include "qlbase/util/file.h"
#include "qlbase/util/sem.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator answers for the heap (gcc ships no header of it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Checks sessions from construction to destruction: how a parameter string becomes fields and a
// pipe, how the lock behaves, and how messages travel to a worker. Most tests wrap the string in a
// pair, make the session from it and query the result; captured log lines are compared too, so log
// wording is part of what is checked. In the message tests a worker thread records its queue
// handle in the session, senders post copies of pointer arrays through it, and the receiver frees
// each copy. The file-scope counters and the progress record are reset before each measurement,
// while the fast clock is measured by difference.
std::atomic<int> g_logoffs{0};

// A derived session whose log-off is counted: destruction must reach it.
class LOGOFFSESSION : public SESSION {
  QL_CLASS(LOGOFFSESSION, M_SESSION)

  ULONG SessionLogoff() noexcept override {
    // Counted in an atomic and answered with 0, where the base class answers 5.
    ++g_logoffs;
    return 0;
  }

 protected:
  // With both of these protected, a session cannot be a local variable of a test; it is made
  // through its class object and held by an ObjPtr.
  LOGOFFSESSION() noexcept = default;
  ~LOGOFFSESSION() override = default;
};

QL_DEFINE_CLASS_EX(LOGOFFSESSION, SESSION, M_SESSION, 1, 0, static)

using PairPtr = ObjPtr<AVPSTR>;
using SessionPtr = ObjPtr<SESSION>;

// The result owns the pair. A session keeps the pointer it is given, so the pair should be held
// for as long as the session may parse it again.
PairPtr Params(const char* value) {
  return PairPtr(AVPSTR::ClassObject()->AvpStrCreate("SESSION", value));
}

// Goes through the class object, which also initializes the session; a bare ObjNew leaves it in
// status created, without a lock. Passing another class object makes a derived session by the same
// path.
SessionPtr Create(AVPSTR* pair, M_SESSION* cls = SESSION::ClassObject()) {
  return SessionPtr(cls->SessionCreate(pair));
}

// A std::string must not be built from a null pointer, so null becomes a visible word. This lets
// absent and present texts be compared with one EXPECT_EQ.
std::string Text(const char* text) { return text != nullptr ? text : "(NULL)"; }

// The library itself works out the expected path, so relative names such as "mail" need no fixed
// working directory. The text is copied into the string before MemPtr releases the buffer.
std::string FullPath(const char* name) {
  MemPtr<char> full(FileGetFullName(name));
  return full.get();
}

TEST(Session, ConstructionDefaults) {
  SessionPtr s(ObjNew<SESSION>());
  ASSERT_TRUE(s);
  EXPECT_EQ(SESSION_STATUS_CREATED, s->SessionQuerySessionStatus());
  EXPECT_STREQ("", s->SessionQueryRootName());
  EXPECT_STREQ("(unnamed)", s->SessionQuerySessionName());
  EXPECT_EQ(10000U, s->SessionQueryRetryInterval());
  EXPECT_EQ(3U, s->SessionQueryRetryCount());
  EXPECT_EQ(-35, s->SessionQueryColor());
  EXPECT_EQ(SESSION_NO_THREAD, s->_get_tidThread());
  EXPECT_EQ(0U, s->_get_hmqThread());
  EXPECT_EQ(0U, s->_get_hmtxSessionLock());
  EXPECT_EQ(nullptr, s->SessionQueryPipe());
  EXPECT_EQ(OBJTYPE_LISTITEM, s->ObjQueryObjType());
}

TEST(Session, ParsesItsParameters) {
  struct Case {
    const char* params;
    const char* name;  // SessionQuerySessionName
    const char* server;
    const char* user;
    const char* root;  // made a full path; "" when absent
    ULONG retryCount;
    ULONG retryInterval;
  };
  // Text that does not start with a number gives 0, not the default: "abc" yields 0, while "12x"
  // stops at the x and yields 12. The default 3 stays when the key is absent. 18446744073709551617
  // is 2^64 + 1 and saturates to 0xFFFFFFFF instead of wrapping to 1; -5 becomes 2^32 - 5, which
  // is 0xFFFFFFFB.
  const Case cases[] = {
      {"name=Inbox root=mail retrycount=7", "Inbox", nullptr, nullptr, "mail", 7, 10000},
      {"server=HOST1 userid=joe", "(unnamed)", "HOST1", "joe", "", 3, 10000},
      {"name='Local mail' retrycount=abc retryinterval=250", "Local mail", nullptr, nullptr, "", 0,
       250},
      {"retrycount=12x root='/var/mail/../spool'", "(unnamed)", nullptr, nullptr, "/var/spool", 12,
       10000},
      {"", "(unnamed)", nullptr, nullptr, "", 3, 10000},
      // Numbers are converted as into a 32-bit unsigned long: beyond 32
      // bits they saturate rather than keep their low bits (99999999999
      // gave 1215752191), and a minus sign negates.
      {"retrycount=99999999999 retryinterval=18446744073709551617", "(unnamed)", nullptr, nullptr,
       "", 0xFFFFFFFFU, 0xFFFFFFFFU},
      {"retrycount=4294967296 retryinterval=4294967295", "(unnamed)", nullptr, nullptr, "",
       0xFFFFFFFFU, 0xFFFFFFFFU},
      {"retrycount='  +42' retryinterval=00000000000000000000007", "(unnamed)", nullptr, nullptr,
       "", 42, 7},
      {"retrycount=-1 retryinterval=-5", "(unnamed)", nullptr, nullptr, "", 0xFFFFFFFFU,
       0xFFFFFFFBU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Declared before the session, so it is destroyed after it: the session still refers to this
    // very pair, as the check of SessionQueryInitParams shows.
    PairPtr pair = Params(c.params);
    SessionPtr s = Create(pair.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(SESSION_STATUS_INITIALIZED, s->SessionQuerySessionStatus());
    EXPECT_EQ(pair.get(), s->SessionQueryInitParams());
    EXPECT_STREQ(c.name, s->SessionQuerySessionName());
    EXPECT_EQ(Text(c.server), Text(s->SessionQueryServerName()));
    EXPECT_EQ(Text(c.user), Text(s->SessionQueryUserID()));
    // An absent root is expected as an empty string and is not passed through FullPath.
    EXPECT_EQ(c.root[0] != '\0' ? FullPath(c.root) : std::string(), s->SessionQueryRootName());
    EXPECT_EQ(c.retryCount, s->SessionQueryRetryCount());
    EXPECT_EQ(c.retryInterval, s->SessionQueryRetryInterval());
    EXPECT_EQ(nullptr, s->SessionQueryPipe());
    EXPECT_NE(0U, s->_get_hmtxSessionLock());
  }
}

TEST(Session, ReparsingReplacesEveryTextAndClearsAbsentOnes) {
  PairPtr pair = Params("name=A server=S userid=U password=P type=T persistence=lasting");
  SessionPtr s = Create(pair.get());
  EXPECT_STREQ("lasting", s->_get_pszPersistence());
  EXPECT_STREQ("T", s->_get_pszType());
  ASSERT_RC(0, s->SessionParseInitParams());  // the same pair again: no text leaks
  EXPECT_STREQ("A", s->SessionQuerySessionName());
  // The value changes inside the pair the session already points to, so parsing again is enough to
  // pick it up. Server, password and type are missing from the new string and must become null,
  // not keep S, P and T.
  ASSERT_RC(0, pair->AvpStrSetValue("name=B retrycount=9"));
  ASSERT_RC(0, s->SessionParseInitParams());
  EXPECT_STREQ("B", s->SessionQuerySessionName());
  EXPECT_EQ(nullptr, s->SessionQueryServerName());
  EXPECT_EQ(nullptr, s->_get_pszPassword());
  EXPECT_EQ(nullptr, s->_get_pszType());
  EXPECT_EQ(9U, s->SessionQueryRetryCount());
}

TEST(Session, WithoutParametersEverythingKeepsItsConstructedValue) {
  SessionPtr s = Create(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(SESSION_STATUS_INITIALIZED, s->SessionQuerySessionStatus());
  EXPECT_STREQ("(unnamed)", s->SessionQuerySessionName());
  EXPECT_STREQ("", s->SessionQueryRootName());
  EXPECT_EQ(3U, s->SessionQueryRetryCount());
  // A pair that holds no string counts the same as no pair at all: the retry count stays at 3.
  PairPtr empty = Params(nullptr);
  s = Create(empty.get());
  EXPECT_EQ(3U, s->SessionQueryRetryCount());
}

TEST(Session, MakesItsPipeByClassNameFromTheSameString) {
  const char* params = "name=x pipeclass=TESTPIPE filename=/tmp/q";
  PairPtr pair = Params(params);
  SessionPtr s = Create(pair.get());
  ASSERT_NE(nullptr, s->SessionQueryPipe());
  EXPECT_STREQ("TESTPIPE", s->SessionQueryPipe()->somGetClassName());
  // The pipe receives the whole parameter string, not just the keys meant for it, so the session
  // and its pipe read their settings from one text.
  EXPECT_STREQ(params, s->SessionQueryPipe()->PipeQueryInitParams());
  EXPECT_STREQ("TESTPIPE", s->_get_pszPipeClass());

  testutil::LogCapture log;
  // An unknown pipe class does not make creation fail. The session is still initialized, has no
  // pipe, and the log carries the reason.
  PairPtr bad = Params("name=y pipeclass=NOSUCHPIPE");
  SessionPtr t = Create(bad.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(nullptr, t->SessionQueryPipe());
  EXPECT_EQ(SESSION_STATUS_INITIALIZED, t->SessionQuerySessionStatus());
  EXPECT_TRUE(log.Contains(5, "PipeLoadClass: class='NOSUCHPIPE' not found!"));
}

TEST(Session, SettersAndStatus) {
  SessionPtr s(ObjNew<SESSION>());
  // The setter returns the status it replaces: 0 from construction, then 4 for logged on. The
  // query afterwards gives 6, the closing status.
  EXPECT_EQ(0U, s->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON));
  EXPECT_EQ(4U, s->SessionSetSessionStatus(SESSION_STATUS_CLOSING));
  EXPECT_EQ(6U, s->SessionQuerySessionStatus());
  EXPECT_RC(0, s->SessionSetUserID("joe"));
  EXPECT_STREQ("joe", s->SessionQueryUserID());
  EXPECT_RC(0, s->SessionSetUserID(nullptr));
  EXPECT_EQ(nullptr, s->SessionQueryUserID());
  // The setter returns the stored root, already made a full path; a null name empties it, so the
  // result is "" and not null.
  EXPECT_EQ(FullPath("a/b"), s->SessionSetRootName("a/b"));
  EXPECT_STREQ("", s->SessionSetRootName(nullptr));
  EXPECT_RC(0, s->SessionSetRootHandle(0x1234));
  EXPECT_EQ(0x1234U, s->SessionQueryRootHandle());
  EXPECT_RC(0, s->SessionSetColor(7));
  EXPECT_EQ(7, s->SessionQueryColor());
  EXPECT_RC(0, s->SessionSetFlags(0x80));
  EXPECT_EQ(0x80U, s->SessionQueryFlags());
  // The session takes over the pipe it is given. Replacing it, here with null, destroys the old
  // one, so the caller must not use the pointer afterwards; below it serves just for the liveness
  // check.
  PIPE* pipe = PIPE::ClassObject()->PipeLoadClass("PIPEMEM")->PipeCreate(nullptr);
  EXPECT_EQ(pipe, s->SessionSetPipe(pipe));
  EXPECT_EQ(pipe, s->SessionSetPipe(pipe));  // the same pipe is kept, not destroyed
  EXPECT_TRUE(ObjModelIsLive(pipe));
  EXPECT_EQ(nullptr, s->SessionSetPipe(nullptr));
  EXPECT_FALSE(ObjModelIsLive(pipe));
}

TEST(Session, PeerOperationsHaveTheirDefaults) {
  testutil::LogCapture log;
  SessionPtr s(ObjNew<SESSION>());
  // The base class does no peer work and answers with fixed values: 1 for logon and server start,
  // 5 for log-off, 0 for the rest. Derived classes replace them, as TESTSESSION does when its
  // logon gives 0.
  EXPECT_EQ(1U, s->SessionLogon(0, 0));
  EXPECT_EQ(5U, s->SessionLogoff());
  EXPECT_EQ(1U, s->SessionStartServer());
  EXPECT_EQ(0U, s->SessionStopServer());
  EXPECT_EQ(0U, s->SessionCloseAllObjects());
  EXPECT_EQ(0U, s->SessionProcessMsg(1, 2, nullptr, 0));
  EXPECT_EQ(nullptr, SESSION::ClassObject()->SessionQueryRequiredPipe());
  EXPECT_EQ(0U, s->SessionSendObjTree(1, 2, 3, 4));
  EXPECT_TRUE(log.Contains(4, testutil::Format("SessionSendObjTree: self=%p; ** This method should "
                                               "be overridden.  You should probably call the "
                                               "client version **",
                                               static_cast<void*>(s.get()))));
}

TEST(Session, LoadsSessionClassesByName) {
  (void)LOGOFFSESSIONNewClass(1, 0);
  M_SESSION* meta = SESSION::ClassObject();
  // The class was created just above, so the lookup finds it by name and must return the very same
  // class object.
  EXPECT_EQ(LOGOFFSESSION::ClassObject(), meta->SessionLoadClass("LOGOFFSESSION"));
  // From the module named like the class.
  M_SESSION* loaded = meta->SessionLoadClass("TESTSESSION");
  ASSERT_NE(nullptr, loaded);
  EXPECT_STREQ("TESTSESSION", loaded->somGetName());
  EXPECT_NE(nullptr, loaded->SessionQueryRequiredPipe());
  SessionPtr s = Create(nullptr, loaded);
  ASSERT_TRUE(s);
  EXPECT_EQ(0U, s->SessionLogon(0, 0));

  testutil::LogCapture log;
  // Being a known class is not enough: a name that is not a session class gives null, so the
  // caller never gets a class object of the wrong kind.
  EXPECT_EQ(nullptr, meta->SessionLoadClass("AVPSTR"));  // not a session class
  EXPECT_EQ(nullptr, meta->SessionLoadClass("NOSUCHSESSION"));
  EXPECT_EQ(nullptr, meta->SessionLoadClass(nullptr));
  EXPECT_TRUE(log.Contains(5, "SessionLoadClass: class='NOSUCHSESSION' not found!"));
}

TEST(Session, DestructionLogsOffOnlyWithAPipeAndAThread) {
  struct Case {
    bool pipe;
    ULONG thread;
    int logoffs;
  };
  // Log-off needs both a pipe and a recorded thread. The first two cases each lack one and expect
  // 0 calls; the third has both and expects exactly 1.
  const Case cases[] = {{true, SESSION_NO_THREAD, 0}, {false, 5, 0}, {true, 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logoffs);
    PairPtr pair = Params(c.pipe ? "pipeclass=PIPEMEM" : "name=x");
    SessionPtr s = Create(pair.get(), LOGOFFSESSION::ClassObject());
    ASSERT_TRUE(s);
    ASSERT_EQ(c.pipe, s->SessionQueryPipe() != nullptr);
    // Fetched while the session still exists, because its destruction also destroys the pipe.
    // Afterwards the pointer is tested for liveness and never dereferenced.
    PIPE* pipe = s->SessionQueryPipe();
    // The 5 is just a value other than SESSION_NO_THREAD; no thread is started for it.
    s->_set_tidThread(c.thread);
    g_logoffs = 0;
    s.reset();
    EXPECT_EQ(c.logoffs, g_logoffs.load());
    if (pipe != nullptr) {
      EXPECT_FALSE(ObjModelIsLive(pipe));
    }
    // The pair belongs to the caller and survives.
    EXPECT_TRUE(ObjModelIsLive(pair.get()));
  }
}

TEST(Session, LockIsRecursiveAndExcludesOtherThreads) {
  SessionPtr s = Create(nullptr);
  // The session's lock answers 1 for success and 0 for failure, the reverse of the semaphore
  // calls, where 0 is success.
  ASSERT_EQ(1U, s->SessionLock());
  ASSERT_EQ(1U, s->SessionLock());
  ULONG other = 0;
  // A zero timeout makes the other thread's request return at once. The join comes before the
  // unlocks, so the request surely meets a held lock.
  std::thread([&] { other = SemRequestMutexSem(s->_get_hmtxSessionLock(), 0); }).join();
  EXPECT_RC(ERROR_TIMEOUT, other);
  EXPECT_RC(0, s->SessionUnlock());
  EXPECT_RC(0, s->SessionUnlock());
  testutil::LogCapture log;
  // Two locks are undone by two unlocks; a third has nothing to release, returns an error and logs
  // it, under the SessionLock name.
  EXPECT_NE(0U, s->SessionUnlock());
  EXPECT_TRUE(log.Contains(5, "SessionLock: SemReleaseMutex failed, rc="));
}

std::atomic<std::uint64_t> g_fastClockMs{0};
// fetch_add returns the old value, so 50 is added again to give the new one: the first reading is
// 50, the second 100. A minute thus passes in 1200 readings.
std::uint64_t FastClock() { return g_fastClockMs.fetch_add(50) + 50; }

// A lock another thread holds on to is given up after 60 seconds, read on a
// clock that runs 50 ms a reading.
TEST(Session, LockGivesUpAfterAMinute) {
  SessionPtr s = Create(nullptr);
  std::atomic<bool> owned{false};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    // If the owner could not get the lock, owned would stay false and the main thread would spin
    // for ever; aborting ends the run instead.
    if (s->SessionLock() != 1) std::abort();
    owned = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)s->SessionUnlock();
  });
  while (!owned) std::this_thread::yield();
  testutil::LogCapture log;
  // Set after the owner holds the lock and put back before it is released, so the fast clock
  // serves just the one wait being measured.
  SemTestSetClock(FastClock);
  const std::uint64_t start = g_fastClockMs.load();
  const ULONG got = s->SessionLock();
  const std::uint64_t waited = g_fastClockMs.load() - start;
  SemTestSetClock(nullptr);
  // The owner is released and joined ahead of the checks, so a failed check cannot leave it
  // running.
  done = true;
  owner.join();
  EXPECT_EQ(0U, got);
  EXPECT_GE(waited, 60000U);
  // The upper bound allows 1000 ms past the minute, which is 20 readings of 50 ms.
  EXPECT_LT(waited, 61000U);
  EXPECT_TRUE(log.Contains(5, "SessionLock: SemRequestMutex failed, rc=640")) << log.Last();
}

TEST(Session, TerminateClosesTheLock) {
  SessionPtr s = Create(nullptr);
  // Moves the status away from created, so that its return to created shows Terminate resetting
  // it.
  s->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
  EXPECT_RC(0, s->SessionTerminate());
  EXPECT_EQ(SESSION_STATUS_CREATED, s->SessionQuerySessionStatus());
  EXPECT_EQ(0U, s->_get_hmtxSessionLock());
  testutil::LogCapture log;
  // With the handle at 0 the lock fails and logs; it does not wait.
  EXPECT_EQ(0U, s->SessionLock());
  EXPECT_TRUE(log.Contains(5, "SessionLock: SemRequestMutex failed, rc="));
}

// A std::string cannot hold null, so textWasNull keeps a null text apart from an empty one.
struct ProgressCall {
  ULONG hwnd = 0;
  ULONG msg = 0;
  void* sender = nullptr;
  std::string text;
  bool textWasNull = false;
  int calls = 0;
};
ProgressCall g_progress;

ULONG RecordProgress(ULONG hwnd, ULONG msg, void* sender, char* text) {
  g_progress.hwnd = hwnd;
  g_progress.msg = msg;
  g_progress.sender = sender;
  g_progress.textWasNull = text == nullptr;
  g_progress.text = text != nullptr ? text : "";
  ++g_progress.calls;
  MemFreeMem(__FILE__, __LINE__, text);  // the callback owns the copy
  // An unlikely value on purpose of the check: SessionCallProgressMethod still answers 0, so the
  // callback's result is not passed on.
  return 99;
}

TEST(Session, ProgressCallbackGetsItsOwnCopy) {
  SessionPtr s(ObjNew<SESSION>());
  EXPECT_EQ(1U, s->SessionCallProgressMethod("no callback"));
  g_progress = {};
  ASSERT_RC(0, s->SessionRegisterProgressMethod(&RecordProgress, 0x11, 0x22));
  // A local array, which the callback could not free: what it receives has to be a heap copy. The
  // percent sign must arrive unchanged, so the text is not taken as a format.
  char text[] = "50% done";
  EXPECT_EQ(0U, s->SessionCallProgressMethod(text));
  EXPECT_EQ(0x11U, g_progress.hwnd);
  EXPECT_EQ(0x22U, g_progress.msg);
  EXPECT_EQ(s.get(), g_progress.sender);
  EXPECT_EQ("50% done", g_progress.text);
  EXPECT_EQ(0U, s->SessionCallProgressMethod(nullptr));
  EXPECT_TRUE(g_progress.textWasNull);
  EXPECT_EQ(2, g_progress.calls);
}

// Runs body on a worker thread that owns a queue recorded in the session,
// as a derived session's worker does.
class Worker {
 public:
  // Returns once the queue handle is in the session, so a test can send at once. The body must end
  // by itself, since nothing here stops it.
  template <class Body>
  Worker(SESSION* session, Body body)
      : thread_([this, session, body] {
          HMQ hmq = 0;
          (void)MsgQueueCreate(&hmq, nullptr, nullptr);
          // Stored before ready_ is set; the other way round, a sender could still find no queue
          // and its message would be lost. The handle stays in the session after the thread ends.
          session->_set_hmqThread(hmq);
          ready_ = true;
          body();
        }) {
    while (!ready_.load()) std::this_thread::yield();
  }
  // Leaving the block that holds the worker waits for the body to finish, so what the body wrote
  // through references can then be read without a lock.
  ~Worker() { thread_.join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  // Must stay ahead of thread_: members are initialized in order of declaration, and the thread
  // uses this flag as soon as it starts.
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

TEST(Session, SendMsgPostsAFreshCopyOfTheArray) {
  testutil::LogCapture log;
  SessionPtr s = Create(nullptr);
  // The three addresses are mere markers; the session copies the pointers and nothing looks behind
  // them.
  QLANY* a = reinterpret_cast<QLANY*>(0x10);
  QLANY* b = reinterpret_cast<QLANY*>(0x20);
  QLANY* c = reinterpret_cast<QLANY*>(0x30);
  QLANY* objects[] = {a, b, c};
  QMSG raw{};
  std::vector<QLANY*> received;
  {
    Worker worker(s.get(), [&] {
      (void)MsgQueueGet(MsgQueueQueryCurrent(), &raw, 5000);
      // mp1 carries the address of the copied array and mp2 the number of pointers in it.
      auto* copy = reinterpret_cast<QLANY**>(raw.mp1);
      received.assign(copy, copy + raw.mp2);
      MemFreeMem(__FILE__, __LINE__, copy);  // the receiver's
    });
    EXPECT_EQ(0U, s->SessionSendMsg(2, 1, objects, 3, 0));
    objects[0] = nullptr;  // the caller's array is its own again
  }
  // The error goes in the high 16 bits and the type in the low 16: error 1 and type 2 give (1 <<
  // 16) | 2 = 0x00010002.
  EXPECT_EQ(0x00010002U, raw.msg);
  EXPECT_NE(reinterpret_cast<MPARAM>(objects), raw.mp1);
  EXPECT_EQ((std::vector<QLANY*>{a, b, c}), received);
  EXPECT_TRUE(log.Contains(3, testutil::Format("SessionSendMsg (SESSION): msgType=0x2, "
                                               "msgErr=0x1, paObj=%p, count=3",
                                               static_cast<void*>(objects))))
      << log.Last();
}

TEST(Session, ReceiveMsgSplitsTheNumberAndAnswersTypeFour) {
  struct Case {
    USHORT type;
    USHORT err;
    ULONG result;
  };
  // The result is 1 for type 4 whatever the error word holds. The pair {2, 4} shows that a 4 in
  // the error half does not count, and 0xFFFF in either half checks that neither spills into the
  // other.
  const Case cases[] = {{4, 0, 1}, {4, 0xFFFF, 1}, {2, 4, 0}, {0, 0, 0}, {0xFFFF, 1, 0}};
  testutil::LogCapture log;
  SessionPtr s = Create(nullptr);
  std::vector<Case> got;
  std::vector<ULONG> counts;
  std::vector<QLANY**> arrays;
  // The log capture takes one thread at a time: the worker receives (and
  // logs) only once every message is sent.
  std::atomic<bool> sent{false};
  {
    Worker worker(s.get(), [&] {
      while (!sent.load()) std::this_thread::yield();
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        USHORT type = 0;
        USHORT err = 0;
        QLANY** array = nullptr;
        ULONG count = 0;
        const ULONG result = s->SessionReceiveMsg(&type, &err, &array, &count);
        got.push_back({type, err, result});
        counts.push_back(count);
        // Kept for its address, which the expected log line prints; the array itself is freed
        // right after.
        arrays.push_back(array);
        MemFreeMem(__FILE__, __LINE__, array);
      }
    });
    QLANY* one[] = {nullptr};
    for (const Case& c : cases) EXPECT_EQ(0U, s->SessionSendMsg(c.type, c.err, one, 1, 0));
    sent = true;
  }
  // Stops the test here if messages are missing, since the loop indexes cases, counts and arrays
  // alike.
  ASSERT_EQ(std::size(cases), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].type, got[i].type);
    EXPECT_EQ(cases[i].err, got[i].err);
    EXPECT_EQ(cases[i].result, got[i].result);
    EXPECT_EQ(1U, counts[i]);
    EXPECT_TRUE(log.Contains(
        3, testutil::Format("SessionReceiveMsg (SESSION): msgType=0x%X, msgErr=0x%X, pObj=%p, "
                            "count=1",
                            cases[i].type, cases[i].err, static_cast<void*>(arrays[i]))));
  }
}

TEST(Session, MessagesThatCannotBePostedAreLostAndLogged) {
  testutil::LogCapture log;
  SessionPtr s = Create(nullptr);
  QLANY* objects[] = {nullptr, nullptr};
  // No queue.
  EXPECT_EQ(0U, s->SessionSendMsg(3, 0, objects, 2, 0));
  EXPECT_TRUE(log.Contains(5, testutil::Format("SessionSendMsg: (SESSION) Message Lost! "
                                               "msgType=0x3, paObj=%p, count=2",
                                               static_cast<void*>(objects))))
      << log.Last();
  // A queue that is gone: the copy is freed (the leak checker would tell).
  HMQ gone = 0;
  // The queue goes away with the thread that created it, so after the join the handle is stale
  // though not 0.
  std::thread([&] { (void)MsgQueueCreate(&gone, nullptr, nullptr); }).join();
  s->_set_hmqThread(gone);
  log.Clear();
  EXPECT_EQ(0U, s->SessionSendMsg(3, 0, objects, 2, 0));
  EXPECT_TRUE(log.Contains(5, "Message Lost!"));
  // A count the array cannot back.
  log.Clear();
  // The send still returns 0, as for a posted message; the log line is what tells of the loss.
  EXPECT_EQ(0U, s->SessionSendMsg(3, 0, nullptr, 2, 0));
  EXPECT_TRUE(log.Contains(5, "Message Lost!"));
}

// Bytes the heap has handed out and not had back.
std::size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, whose blocks the C library's figures would not show.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Silences the log while threads race, each line being an answer anyway.
class NoLog {
 public:
  // Keeps the previous level, which the destructor restores on each way out of the test.
  NoLog() : old_(LogSetSeverityLevel(7)) {}
  ~NoLog() { (void)LogSetSeverityLevel(old_); }
  NoLog(const NoLog&) = delete;
  NoLog& operator=(const NoLog&) = delete;

 private:
  ULONG old_;
};

std::atomic<int> g_ownDrops{0};
// Stands in for a queue owner's routine: it frees the array held in mp1 and counts the message, so
// the test can tell who did the freeing.
void OwnDrop(const QMSG* message, void* /*context*/) {
  ++g_ownDrops;
  MemFreeMem(__FILE__, __LINE__, reinterpret_cast<void*>(message->mp1));
}

// The array copies of messages still queued when the worker's queue went
// away leaked unless the queue had a drop routine: the session frees them,
// and leaves them to a queue's own routine where there is one.
TEST(Session, ArraysOfMessagesLeftInAGoneQueueAreFreed) {
  constexpr ULONG kMessages = 256;
  constexpr ULONG kObjects = 1024;  // an 8 KiB copy each
  std::vector<QLANY*> objects(kObjects, nullptr);
  // What a first queue and thread cost once (the queue table, the thread
  // sanitizer's own state) is not counted.
  std::thread([] {
    HMQ hmq = 0;
    (void)MsgQueueCreate(&hmq, nullptr, nullptr);
    (void)MsgQueueDestroy(hmq);
  }).join();
  const char* ends[] = {"destroyed", "thread ended", "own drop routine"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    const bool ownRoutine = std::strcmp(end, "own drop routine") == 0;
    g_ownDrops = 0;
    SessionPtr s = Create(nullptr);
    // Taken after the session and the source array exist, so that their memory does not count as
    // left over.
    const std::size_t before = AllocatedBytes();
    std::atomic<bool> recorded{false};
    std::atomic<bool> sent{false};
    std::thread worker([&] {
      HMQ hmq = 0;
      (void)MsgQueueCreate(&hmq, ownRoutine ? &OwnDrop : nullptr, nullptr);
      s->_set_hmqThread(hmq);
      recorded = true;
      while (!sent.load()) std::this_thread::yield();
      // Cleared before the queue disappears, so the session no longer offers a handle to a queue
      // that is going away.
      s->_set_hmqThread(0);
      if (std::strcmp(end, "thread ended") != 0) (void)MsgQueueDestroy(hmq);
    });
    while (!recorded.load()) std::this_thread::yield();
    // A copy of the handle, because the worker clears the session's own before the second count is
    // taken.
    const HMQ hmq = s->_get_hmqThread();
    for (ULONG i = 0; i < kMessages; ++i) {
      EXPECT_EQ(0U, s->SessionSendMsg(2, 0, objects.data(), kObjects, 0));
    }
    EXPECT_EQ(kMessages, MsgQueueQueryCount(hmq));
    sent = true;
    worker.join();
    EXPECT_EQ(0U, MsgQueueQueryCount(hmq));
    // The queue's own routine must see each of the 256 messages, and in the other two rounds it is
    // not installed, so its count stays 0.
    EXPECT_EQ(ownRoutine ? static_cast<int>(kMessages) : 0, g_ownDrops.load());
    // What was left before was 2 MiB.
    EXPECT_LT(AllocatedBytes(), before + kMessages * kObjects * sizeof(QLANY*) / 8);
  }
}

// A sender read the queue handle while the worker recorded and cleared it,
// a data race for the thread sanitizer: the handle is atomic, and a sender
// reads it once per message.
TEST(Session, SendersMayRaceTheWorkerRecordingAndClearingItsQueue) {
  NoLog quiet;
  SessionPtr s = Create(nullptr);
  std::atomic<bool> done{false};
  std::atomic<ULONG> received{0};
  std::thread worker([&] {
    for (int round = 0; round < 200; ++round) {
      HMQ hmq = 0;
      // Leaving the loop early still reaches done = true, without which the senders would never
      // stop.
      if (MsgQueueCreate(&hmq, nullptr, nullptr) != 0) break;
      s->_set_hmqThread(hmq);
      QMSG m{};
      // Takes at most five messages and then tears the queue down, usually with senders still
      // active, so that posts meet the queue at any stage of its life.
      for (int i = 0; i < 5 && MsgQueueGet(hmq, &m, 1) == 0; ++i) {
        MemFreeMem(__FILE__, __LINE__, reinterpret_cast<void*>(m.mp1));
        ++received;
      }
      s->_set_hmqThread(0);
      (void)MsgQueueDestroy(hmq);  // what is left is the session's to free
    }
    done = true;
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      QLANY* one[] = {nullptr};
      while (!done.load()) (void)s->SessionSendMsg(2, 0, one, 1, 0);
    });
  }
  // The worker is joined first, since the senders run until it sets done.
  worker.join();
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(0U, s->_get_hmqThread());
}

TEST(Session, ReceiveWithoutAQueueGivesZeroes) {
  testutil::LogCapture log;
  SessionPtr s = Create(nullptr);
  // The outputs start with values other than zero, so the zeros checked below must have been
  // written by the call.
  USHORT type = 9;
  USHORT err = 9;
  QLANY** array = reinterpret_cast<QLANY**>(0x1);
  ULONG count = 9;
  EXPECT_EQ(0U, s->SessionReceiveMsg(&type, &err, &array, &count));
  EXPECT_EQ(0U, type);
  EXPECT_EQ(0U, err);
  EXPECT_EQ(nullptr, array);
  EXPECT_EQ(0U, count);
}

TEST(Session, DumpShowsStatusWordsAndHidesThePassword) {
  PairPtr pair = Params("name=x server=HOST1 userid=joe password=s3cr3t type=local");
  SessionPtr s = Create(pair.get());
  // One level indents by two spaces, and the fields by one level more. The six-character password
  // shows as eight stars, so the dump does not give away its length.
  const std::string expected = testutil::Format(
      "  { Session Information:\n"
      "    //--- LISTITEM instance data:\n"
      "    pliNext: (nil)\n"
      "    pliPrev: (nil)\n"
      "    //--- SESSION instance data:\n"
      "    Status  : Initialized, Logged OFF\n"
      "    Server  : HOST1\n"
      "    UserID  : joe\n"
      "    Password: ********\n"
      "    Type: local\n"
      "    Persistence: (null)\n"
      "  }\n");
  EXPECT_EQ(expected, testutil::DumpOf(s.get(), 1));
  struct Word {
    USHORT status;
    const char* line;
  };
  const Word words[] = {{0, "Status  : created\n"},
                        {2, "Status  : DisConnected\n"},
                        {3, "Status  : Listening\n"},
                        {4, "Status  : Logged ON\n"},
                        {6, "Status  : Closing\n"},
                        {5, "Status  : Unknown status flag\n"},
                        {0xFFFF, "Status  : Unknown status flag\n"}};
  for (const Word& w : words) {
    s->SessionSetSessionStatus(w.status);
    EXPECT_NE(std::string::npos, testutil::DumpOf(s.get()).find(w.line)) << w.status;
  }
  // Without a password the dump says (null), so the stars also tell that one is set.
  SessionPtr bare(ObjNew<SESSION>());
  EXPECT_NE(std::string::npos, testutil::DumpOf(bare.get()).find("Password: (null)\n"));
}

// Deep nesting: the indentation stops growing at 39 levels.
TEST(Session, DumpIndentStopsAt39Levels) {
  SessionPtr s(ObjNew<SESSION>());
  const std::string dump = testutil::DumpOf(s.get(), 50);
  // At level 50 a field would stand 51 * 2 = 102 spaces in; the limit holds it at 39 * 2 = 78. The
  // leading newline makes the count exact, as a longer indent would not match.
  EXPECT_NE(std::string::npos, dump.find("\n" + std::string(78, ' ') + "Server  : (null)\n"));
}

TEST(Session, PasswordReachesNoLogLine) {
  testutil::LogCapture log(1);
  PairPtr pair = Params("name=x password=hunter2 pipeclass=NOSUCHPIPE");
  SessionPtr s = Create(pair.get());
  QLANY* one[] = {nullptr};
  (void)s->SessionSendMsg(1, 0, one, 1, 0);
  (void)testutil::DumpOf(s.get());
  // Destroyed while the log is still captured, so lines written on the way out are searched as
  // well.
  s.reset();
  // An empty log would let the search below pass without checking anything.
  ASSERT_FALSE(log.lines().empty());
  for (const testutil::LogLine& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find("hunter2")) << line.text;
  }
}

// Eight threads send through one session, taking its lock around a shared
// counter; the worker receives everything, in each sender's order.
TEST(SessionStress, EightSendersThroughTheQueueAndTheLock) {
  constexpr ULONG kThreads = 8;
  constexpr ULONG kMessages = 100000;
  SessionPtr s = Create(nullptr);
  // A plain integer, so the exact total at the end depends on the lock keeping the senders apart.
  ULONG counter = 0;  // under the session lock
  std::vector<ULONG> next(kThreads, 0);
  bool inOrder = true;
  ULONG received = 0;
  {
    Worker worker(s.get(), [&] {
      for (ULONG n = 0; n < kThreads * kMessages; ++n) {
        USHORT type = 0;
        USHORT sender = 0;
        QLANY** array = nullptr;
        ULONG count = 0;
        (void)s->SessionReceiveMsg(&type, &sender, &array, &count);
        // The error word names the sender and the one pointer holds its message number: the fifth
        // message of sender 3 arrives as 3 and 4, and next[3] must then be 4. The range and count
        // are tested first, so next and array are not read out of bounds.
        if (sender >= kThreads || count != 1 ||
            reinterpret_cast<std::uintptr_t>(array[0]) != next[sender]) {
          inOrder = false;
        } else {
          ++next[sender];
        }
        ++received;
        MemFreeMem(__FILE__, __LINE__, array);
      }
    });
    std::vector<std::thread> senders;
    for (ULONG t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (ULONG i = 0; i < kMessages; ++i) {
          if (s->SessionLock() != 1) std::abort();
          ++counter;
          QLANY* one[] = {reinterpret_cast<QLANY*>(static_cast<std::uintptr_t>(i))};
          (void)s->SessionSendMsg(1, static_cast<USHORT>(t), one, 1, 0);
          (void)s->SessionUnlock();
        }
      });
    }
    // The senders finish while the worker still receives; leaving the block then joins the worker,
    // after which its results can be read.
    for (std::thread& t : senders) t.join();
  }
  EXPECT_EQ(kThreads * kMessages, received);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(kThreads * kMessages, counter);
}

}  // namespace
