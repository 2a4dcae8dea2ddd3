// QLBASE - base library of the Quillon mail system.
//
// The socket pipe module, loaded by name as a session loads it. All traffic
// stays on this machine: socket paths in a temp dir, 127.0.0.1 and ::1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/object/avpstr.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/session/session.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::Bytes;

namespace {

// Drives the PIPESOCK pipe class over Unix-domain sockets and over TCP on both loopback families.
// A listening pipe and a client meet at one address; records go out through WriteAll and come back
// through ReadAll, which keeps the whole ones together with the status and code that ended the
// stream. The peer is a forked child where it must be a separate process or be killed, a thread
// where both sides must move at once, and otherwise a second pipe in the same thread. Listening
// has to start before a client made by Client connects, because such a client tries just once. A
// code that ends a transfer is expected to stay with that connection until the listener
// disconnects or takes another peer.
constexpr ULONG kEof = 38;
constexpr ULONG kTimeout = 640;
// Socket errors are expected as this base plus errno, so a missing socket file is 10000 + ENOENT,
// which is 10002 on Linux.
constexpr ULONG kSockBase = 10000;

// The socket pipe, found by class name in the build's modules folder, which
// the library searches by itself.
M_PIPE* SockClass() {
  // The static is set once, even when several threads get here together, as the client threads
  // below do. A null result is kept as well, so a failed load is not tried again.
  static M_PIPE* const cls = PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
  return cls;
}

// Gives an empty pointer when the class did not load, so a caller can test the pipe instead of the
// class.
ObjPtr<PIPE> SockPipe(const std::string& params) {
  M_PIPE* cls = SockClass();
  return ObjPtr<PIPE>(cls != nullptr ? cls->PipeCreate(params.c_str()) : nullptr);
}

// A TCP port on the loopback address that nothing listens on just now.
int FreePort(int family) {
  const int fd = socket(family, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind lets the system choose a free one; getsockname then tells
  // which it chose.
  sockaddr_storage ss{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  int port = 0;
  // A failure at any step leaves port at 0, which Address turns into an empty string for IPv6.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&ss), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &length) == 0) {
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // Closed before returning, since the listener has to bind this same port itself.
  if (fd >= 0) close(fd);
  return port;
}

enum class Kind { kUnix, kTcp4, kTcp6 };

// An address of the kind; empty when the machine has no such loopback.
std::string Address(Kind kind, const testutil::TempDir& dir) {
  switch (kind) {
    case Kind::kUnix:
      return dir.File("sock");
    case Kind::kTcp4:
      return "127.0.0.1:" + std::to_string(FreePort(AF_INET));
    case Kind::kTcp6: {
      const int port = FreePort(AF_INET6);
      // The brackets set the colons of the address apart from the one before the port; without
      // them the parameter is refused, as the case '::1:7025' below shows.
      return port != 0 ? "[::1]:" + std::to_string(port) : std::string();
    }
  }
  return {};
}

// A listening pipe; with a time-out short enough that a fault fails the test
// rather than hanging it.
ObjPtr<PIPE> Listener(const std::string& address, const char* extra = "timeout=10000") {
  ObjPtr<PIPE> pipe = SockPipe("address='" + address + "' " + extra);
  // A pipe that cannot listen is dropped and its code with it; a case that checks the code calls
  // PipeMake itself.
  if (pipe && pipe->PipeMake() != 0) pipe.reset();
  return pipe;
}

ObjPtr<PIPE> Client(const std::string& address, const char* extra = "timeout=10000") {
  // With retrycount=0 there is a single attempt, so a missing listener shows at once. The value
  // counts the tries after the first.
  ObjPtr<PIPE> pipe = SockPipe("address='" + address + "' retrycount=0 " + extra);
  if (pipe && pipe->PipeConnect() != 0) pipe.reset();
  return pipe;
}

// The records a writer sends: texts of many sizes, some larger than a window.
std::vector<Bytes> Records(int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    // Record 0 has an empty value, record 1 has 37 characters, record 81 has 2997 and record 82
    // wraps round to 34. Records 7, 57, 107 and so on get 100000 + i, so record 7 has 100007.
    const std::size_t size = i % 50 == 7 ? 100000 + i : static_cast<std::size_t>(i * 37 % 3000);
    // The letter changes from one record to the next, so records that are swapped or mixed do not
    // compare equal.
    const std::string value(size, static_cast<char>('a' + i % 26));
    ObjPtr<AVPSTR> pair(
        AVPSTR::ClassObject()->AvpStrCreate(("k" + std::to_string(i)).c_str(), value.c_str()));
    out.push_back(testutil::TypedRecords({pair.get()}));
  }
  return out;
}

// Returns the first code that is not 0 and then skips the flush. Otherwise the single flush at the
// end pushes out what is still buffered, and its code is the result.
ULONG WriteAll(PIPE* pipe, const std::vector<Bytes>& records) {
  for (const Bytes& r : records) {
    ULONG done = 0;
    const ULONG rc = pipe->PipeWrite(r.data(), static_cast<ULONG>(r.size()), &done);
    if (rc != 0) return rc;
  }
  return pipe->PipeFlush();
}

struct Received {
  std::vector<Bytes> records;                 // each whole record, written back out
  ObjReadStatus status = ObjReadStatus::kOk;  // of the read that ended the stream
  ULONG rc = 0;
};

// Reads typed records until one is not whole.
Received ReadAll(PIPE* pipe, std::size_t limit = 100000) {
  Received got;
  while (got.records.size() < limit) {
    ULONG mode = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe, &mode, &got.status, &got.rc, &type));
    // Leaves before the push, so a cut record never counts among the whole ones.
    if (got.status != ObjReadStatus::kOk) break;
    got.records.push_back(testutil::TypedRecords({obj.get()}));
  }
  return got;
}

// A child process that runs body while the test goes on; its exit code is
// body's result.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    // Output still buffered would be copied into the child by fork and, with the flush there,
    // printed twice.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int rc = body();
      std::fflush(nullptr);
      // _exit runs no destructors or exit handlers, so the child does not tear down the fixture
      // and test state it shares a copy of. It does not flush stdio either, hence the flush just
      // before.
      _exit(rc);
    }
  }
  ~Child() {
    // The check matters beyond saving a call: kill with -1 would signal every process this user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  // Two objects with one pid would both kill and reap the same child.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The exit code, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    // A signal may interrupt waitpid before the child ends; only then is the call repeated.
    while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor does not signal a pid the system may have given
    // to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(PipeSock, LoadsByClassName) {
  M_PIPE* cls = SockClass();
  ASSERT_NE(nullptr, cls) << "PIPESOCK.so not found in the build's modules folder";
  ObjPtr<PIPE> pipe(cls->PipeCreate("address=/tmp/x"));
  ASSERT_TRUE(pipe);
  EXPECT_STREQ("PIPESOCK", pipe->somGetClassName());
  EXPECT_TRUE(pipe->somIsA(PIPEBUF::ClassObject()));
}

TEST(PipeSock, ParametersGiveAnAddressOrACode) {
  // rc is the code PipeInit must give. The last path is longer than the 108 bytes sun_path has on
  // Linux and gets a code of its own, 206 instead of 87.
  struct Case {
    const char* params;
    ULONG rc;
  } const cases[] = {
      {"address='/tmp/q.sock'", 0},
      {"address='./q.sock'", 0},
      {"server='127.0.0.1:7025'", 0},
      {"address='[::1]:7025'", 0},
      {"address='127.0.0.1:0'", 0},
      {"address='127.0.0.1:65535'", 0},
      {"address='/tmp/q.sock' server='127.0.0.1:1'", 0},  // address= comes first
      {"", 87},
      {"name=Inbox", 87},
      {"server=127.0.0.1:7025", 87},  // a bare value ends at its first full stop
      {"address='127.0.0.1'", 87},
      {"address='127.0.0.1:'", 87},
      {"address=:7025", 87},
      {"address='127.0.0.1:65536'", 87},
      {"address='127.0.0.1:12x'", 87},
      {"address='::1:7025'", 87},
      {"address='[::1'", 87},
      {"address=/tmp/0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789",
       206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ObjPtr<PIPE> pipe = SockPipe(c.params);
    // Creation succeeds even for parameters without a usable address; the fault shows only in the
    // codes of the calls that follow.
    ASSERT_TRUE(pipe);
    EXPECT_RC(c.rc, pipe->PipeInit(c.params));
    if (c.rc != 0) {
      // A pipe without an address answers every connection with its code.
      EXPECT_RC(c.rc, pipe->PipeMake());
      EXPECT_RC(c.rc, pipe->PipeConnect());
      // Starts at 1 so that the 0 expected below proves the failing call cleared it.
      ULONG connection = 1;
      USHORT number = 1;
      EXPECT_RC(c.rc, pipe->PipeQueryReadConnection(&connection, &number));
      EXPECT_EQ(0U, connection);
    }
  }
}

TEST(PipeSock, UnconnectedPipeRefusesTransfers) {
  // The address is good, but neither PipeMake nor PipeConnect has run. Reads and writes therefore
  // answer with the base plus ENOTCONN, asking for a peer answers 1 instead of an address code,
  // and closing still succeeds.
  ObjPtr<PIPE> pipe = SockPipe("address=/tmp/x");
  ULONG value = 0;
  ULONG done = 0;
  EXPECT_RC(kSockBase + ENOTCONN, pipe->PipeReadULONG(&value, &done));
  EXPECT_RC(kSockBase + ENOTCONN, pipe->PipeWriteULONG(1, &done));
  EXPECT_RC(1, pipe->PipeQueryReadConnection(&value, reinterpret_cast<USHORT*>(&done)));
  EXPECT_RC(1, pipe->PipeReadBlock(0, &value));
  EXPECT_RC(0, pipe->PipeClose());
}

// Runs every case once per address kind, each with a fresh directory, address and listener.
class PipeSockKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    address_ = Address(GetParam(), dir_);
    if (address_.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    // Listening before the body starts lets clients connect at any time: the system queues them
    // until the listener takes them up.
    listener_ = Listener(address_);
    // Failing to listen is excused for IPv6 alone; for the other kinds the assertion below fails
    // the case.
    if (!listener_ && GetParam() == Kind::kTcp6) GTEST_SKIP() << "cannot listen on ::1";
    ASSERT_TRUE(listener_);
  }
  testutil::TempDir dir_;
  std::string address_;
  // Declared after dir_ and so destroyed before it: the socket file's directory is still there
  // when the pipe goes away.
  ObjPtr<PIPE> listener_;
};

// Typed records written by another process arrive whole and in order, and
// the writer's close ends the stream with 38 between two records.
TEST_P(PipeSockKinds, RecordsCrossProcesses) {
  // Built before the fork, so that parent and child hold the same records.
  const std::vector<Bytes> records = Records(300);
  // The exit code names the step that failed: 2 for connecting, 3 for writing, 4 for closing.
  Child writer([&] {
    ObjPtr<PIPE> pipe = Client(address_);
    if (!pipe) return 2;
    if (WriteAll(pipe.get(), records) != 0) return 3;
    return pipe->PipeClose() == 0 ? 0 : 4;
  });
  ASSERT_RC(0, listener_->PipeConnect());
  const Received got = ReadAll(listener_.get());
  EXPECT_EQ(ObjReadStatus::kNoType, got.status);
  EXPECT_RC(kEof, got.rc);
  // Must stop the case on a mismatch, since the loop below indexes both vectors by the same
  // number.
  ASSERT_EQ(records.size(), got.records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], got.records[i]) << i;
  EXPECT_EQ(0, writer.Wait());
}

// Objects go both ways on one connection: the child echoes what it reads.
TEST_P(PipeSockKinds, AnswersComeBackOnTheSameConnection) {
  Child echo([&] {
    ObjPtr<PIPE> pipe = Client(address_);
    if (!pipe) return 2;
    for (;;) {
      ULONG mode = 0;
      ObjReadStatus status{};
      ULONG rc = 0;
      USHORT type = 0;
      ObjPtr<QLANY> obj(
          QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
      // Tested before the general failure: an end between two records is how the parent says it is
      // finished, and the only way to exit code 0.
      if (status == ObjReadStatus::kNoType && rc == kEof) return 0;
      if (status != ObjReadStatus::kOk) return 3;
      // The type goes before the object, in the order the reader takes them. The flush follows
      // every object because the parent waits for this answer before it sends more; with the
      // answer left in a buffer both sides would wait until the time-out.
      if (obj->ObjWriteTypeToPipe(pipe.get()) != 0 || obj->ObjWriteToPipe(pipe.get(), mode) != 0 ||
          pipe->PipeFlush() != 0) {
        return 4;
      }
    }
  });
  ASSERT_RC(0, listener_->PipeConnect());
  const std::vector<Bytes> records = Records(60);
  for (const Bytes& r : records) {
    ULONG done = 0;
    ASSERT_RC(0, listener_->PipeWrite(r.data(), static_cast<ULONG>(r.size()), &done));
    ASSERT_RC(0, listener_->PipeFlush());
    const Received back = ReadAll(listener_.get(), 1);
    ASSERT_EQ(1U, back.records.size());
    EXPECT_EQ(r, back.records[0]);
  }
  // Ends the stream for the child, which is waiting for its next record. It must come before Wait,
  // or the child would sit there until its read timed out.
  EXPECT_RC(0, listener_->PipeDisConnect());
  EXPECT_EQ(0, echo.Wait());
}

// A server hands each peer to a pipe of its own; four writers at once.
TEST_P(PipeSockKinds, EachAcceptedPeerGetsItsOwnPipe) {
  constexpr int kClients = 4;
  // All clients send the same list, so each stream must equal it in full; a byte that strayed
  // between connections would show.
  const std::vector<Bytes> records = Records(120);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    writers.emplace_back([&] {
      ObjPtr<PIPE> pipe = Client(address_);
      if (!pipe || WriteAll(pipe.get(), records) != 0 || pipe->PipeClose() != 0) ++failures;
    });
  }
  std::vector<std::thread> workers;
  // Sized before the workers start. Each one writes only its own element, so no lock is needed and
  // nothing moves under them.
  std::vector<Received> got(kClients);
  for (int i = 0; i < kClients; ++i) {
    ULONG connection = 0;
    // Starts at 9 so that the 0 expected below must have been set by the call.
    USHORT number = 9;
    ASSERT_RC(0, listener_->PipeQueryReadConnection(&connection, &number));
    EXPECT_EQ(0, number);
    // connection and i are copied, because both change or end with this turn of the loop while the
    // worker still runs.
    workers.emplace_back([&, connection, i] {
      ObjPtr<PIPE> pipe = SockPipe("address='" + address_ + "' timeout=10000");
      // Despite its name this also serves reading: the worker reads its peer's records from the
      // connection. If it fails, the empty result is caught by the checks after the joins.
      if (pipe->PipeSetWriteConnection(connection, 0) != 0) return;
      got[static_cast<std::size_t>(i)] = ReadAll(pipe.get());
    });
  }
  // Both groups are joined before failures and got are read.
  for (auto& t : writers) t.join();
  for (auto& t : workers) t.join();
  EXPECT_EQ(0, failures.load());
  for (const Received& r : got) {
    EXPECT_RC(kEof, r.rc);
    EXPECT_EQ(records, r.records);
  }
}

// The writer dies inside a record: the reader gets a code, never the cut
// record as a whole one, and the broken connection keeps answering it.
TEST_P(PipeSockKinds, PeerKilledMidRecord) {
  // The last of eight is record 7, with a value of 100007 characters.
  const Bytes record = Records(8).back();
  // The cuts fall inside the type code, right after it, a few bytes further on, in the middle, and
  // one byte before the end.
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{2}, std::size_t{7}, record.size() / 2, record.size() - 1}) {
    SCOPED_TRACE(cut);
    Child writer([&] {
      ObjPtr<PIPE> pipe = Client(address_);
      if (!pipe) return 2;
      // One whole record goes first, to show that what arrived before the cut is still delivered.
      const Bytes whole = Records(1)[0];
      ULONG done = 0;
      if (pipe->PipeWrite(whole.data(), static_cast<ULONG>(whole.size()), &done) != 0 ||
          pipe->PipeWrite(record.data(), static_cast<ULONG>(cut), &done) != 0 ||
          pipe->PipeFlush() != 0) {
        return 3;
      }
      // Dying by SIGKILL leaves the system to close the socket, with no PipeClose. The flush above
      // has to come first, or the cut bytes might never leave the process.
      raise(SIGKILL);
      return 4;
    });
    // From the second cut on, this also shows that the listener can replace a broken connection
    // without a PipeDisConnect.
    ASSERT_RC(0, listener_->PipeConnect());
    const Received got = ReadAll(listener_.get());
    // Wait gives -1 for a child ended by a signal, so this confirms that it was killed and did not
    // return 2, 3 or 4.
    EXPECT_EQ(-1, writer.Wait());
    EXPECT_EQ(1U, got.records.size());
    EXPECT_NE(ObjReadStatus::kOk, got.status);
    // With a single byte sent the type code itself is incomplete, so kNoType is a fair answer for
    // that cut only.
    if (cut >= 2) {
      EXPECT_NE(ObjReadStatus::kNoType, got.status) << "its type code was sent";
    }
    EXPECT_TRUE(got.rc == kEof || got.rc == kSockBase + ECONNRESET) << got.rc;
    ULONG value = 0;
    ULONG done = 0;
    EXPECT_RC(got.rc, listener_->PipeReadULONG(&value, &done));
    EXPECT_RC(got.rc, listener_->PipeWriteULONG(1, &done));
    EXPECT_RC(got.rc, listener_->PipeFlush());
  }
}

// Writing to a peer that is gone gives a code, not a signal that ends the
// process, and the code stays.
TEST_P(PipeSockKinds, PeerGoneWhileWriting) {
  // The child stays until it has read four bytes, so it dies while the parent is already sending.
  Child reader([&] {
    ObjPtr<PIPE> pipe = Client(address_);
    if (!pipe) return 2;
    ULONG value = 0;
    ULONG done = 0;
    (void)pipe->PipeReadULONG(&value, &done);
    raise(SIGKILL);
    return 3;
  });
  ASSERT_RC(0, listener_->PipeConnect());
  std::vector<BYTE> chunk(1 << 16, 0x5A);
  ULONG rc = 0;
  // Early writes can succeed, because the system buffers them before it learns that the peer is
  // gone. The bound of 10000 chunks of 65536 bytes keeps the loop finite.
  for (int i = 0; i < 10000 && rc == 0; ++i) {
    ULONG done = 0;
    rc = listener_->PipeWrite(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
    if (rc == 0) rc = listener_->PipeFlush();
  }
  // Which of the two codes comes first depends on timing, so both are accepted; the calls below
  // must repeat the one that came.
  EXPECT_TRUE(rc == kSockBase + EPIPE || rc == kSockBase + ECONNRESET) << rc;
  ULONG done = 0;
  EXPECT_RC(rc, listener_->PipeWriteULONG(7, &done));
  EXPECT_EQ(0U, done);
  // Even closing reports the earlier failure.
  EXPECT_RC(rc, listener_->PipeClose());
  EXPECT_EQ(-1, reader.Wait());
}

// Bytes from a peer that speaks no records end the stream with a code.
TEST_P(PipeSockKinds, RandomBytesEndWithACode) {
  // Fixed seeds make a failure repeatable. The lengths run from 20977 to 24885 bytes.
  for (const unsigned seed : {1U, 2U, 3U, 4U, 5U}) {
    SCOPED_TRACE(seed);
    std::mt19937 gen(seed);
    Bytes noise(20000 + seed * 977);
    for (auto& b : noise) b = static_cast<unsigned char>(gen());
    if (seed == 5) noise[0] = 0, noise[1] = 9;  // an AVPSTR with forged lengths
    std::thread writer([&] {
      ObjPtr<PIPE> pipe = Client(address_);
      ULONG done = 0;
      // The writer's own result is not checked; the case is about what the reader makes of the
      // bytes.
      if (pipe && pipe->PipeWrite(noise.data(), static_cast<ULONG>(noise.size()), &done) == 0) {
        (void)pipe->PipeClose();
      }
    });
    ASSERT_RC(0, listener_->PipeConnect());
    const Received got = ReadAll(listener_.get());
    writer.join();
    EXPECT_NE(ObjReadStatus::kOk, got.status);
    EXPECT_NE(0U, got.rc);
    // Disconnecting succeeds after a failed stream and leaves the listener ready for the next
    // seed.
    EXPECT_RC(0, listener_->PipeDisConnect());
  }
}

// The function supplies the last part of each test's name, which must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Loopback, PipeSockKinds,
                         ::testing::Values(Kind::kUnix, Kind::kTcp4, Kind::kTcp6),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                           switch (kind.param) {
                             case Kind::kUnix:
                               return "Unix";
                             case Kind::kTcp4:
                               return "Tcp4";
                             case Kind::kTcp6:
                               return "Tcp6";
                           }
                           return "";
                         });

class PipeSockUnix : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // Initialized from dir_, so it has to be declared after it.
  const std::string path_ = dir_.File("sock");
};

TEST_F(PipeSockUnix, TimeOutsEndWaitsAndBreakTheConnection) {
  // The short limit applies to the listener's waits; the clients below keep their 10 seconds.
  ObjPtr<PIPE> listener = Listener(path_, "timeout=100");
  ASSERT_TRUE(listener);
  ULONG connection = 0;
  USHORT number = 0;
  EXPECT_RC(kTimeout, listener->PipeQueryReadConnection(&connection, &number));
  EXPECT_RC(kTimeout, listener->PipeConnect());

  // A peer that connects and then says nothing, and never reads.
  ObjPtr<PIPE> silent = Client(path_);
  ASSERT_TRUE(silent);
  ASSERT_RC(0, listener->PipeConnect());
  ULONG value = 0;
  ULONG done = 0;
  EXPECT_RC(kTimeout, listener->PipeReadULONG(&value, &done));
  // The second read gives the code again: a timed-out connection stays broken until
  // PipeDisConnect, after which another peer can be taken.
  EXPECT_RC(kTimeout, listener->PipeReadULONG(&value, &done));
  ASSERT_RC(0, listener->PipeDisConnect());

  ObjPtr<PIPE> deaf = Client(path_);
  ASSERT_TRUE(deaf);
  ASSERT_RC(0, listener->PipeConnect());
  std::vector<BYTE> chunk(1 << 16);
  ULONG rc = 0;
  // Nobody reads, so the socket buffers fill up until a write cannot go on and runs into the 100
  // ms limit.
  for (int i = 0; i < 10000 && rc == 0; ++i) {
    rc = listener->PipeWrite(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
  }
  EXPECT_RC(kTimeout, rc);
  EXPECT_RC(kTimeout, listener->PipeFlush());
}

// Bytes that arrive after a read timed out inside a record are the rest of
// that record, not a new one: the connection stays broken.
TEST_F(PipeSockUnix, LateRestOfARecordIsNotReadAsANewOne) {
  ObjPtr<PIPE> listener = Listener(path_, "timeout=100");
  ASSERT_TRUE(listener);
  ObjPtr<PIPE> slow = Client(path_);
  ASSERT_TRUE(slow);
  ASSERT_RC(0, listener->PipeConnect());
  const std::vector<Bytes> records = Records(3);
  // Record 2 has a value of 74 characters, so half of it ends inside the record.
  const Bytes& cut = records[2];
  const std::size_t half = cut.size() / 2;
  ULONG done = 0;
  ASSERT_RC(0, slow->PipeWrite(cut.data(), static_cast<ULONG>(half), &done));
  ASSERT_RC(0, slow->PipeFlush());
  // The half record is there, the rest is not: the read waits 100 ms and reports kIncomplete.
  const Received first = ReadAll(listener.get());
  EXPECT_EQ(ObjReadStatus::kIncomplete, first.status);
  EXPECT_RC(kTimeout, first.rc);
  ASSERT_RC(0, slow->PipeWrite(cut.data() + half, static_cast<ULONG>(cut.size() - half), &done));
  // Three whole records follow the late half. A reader that started again would take the middle of
  // the old record for a type code, so none of these may be returned.
  ASSERT_RC(0, WriteAll(slow.get(), records));
  const Received later = ReadAll(listener.get());
  EXPECT_TRUE(later.records.empty());
  EXPECT_RC(kTimeout, later.rc);
}

TEST_F(PipeSockUnix, ConnectTriesRetryCountTimesMore) {
  testutil::LogCapture log(4);
  // Nothing exists at the path, so every attempt fails with ENOENT. retrycount=2 makes three
  // attempts with two waits of 10 ms between them.
  ObjPtr<PIPE> pipe =
      SockPipe("userid=u password=secret address='" + path_ + "' retrycount=2 retryinterval=10");
  EXPECT_RC(kSockBase + ENOENT, pipe->PipeConnect());
  int retries = 0;
  for (const auto& line : log.lines()) {
    // The comparison adds 1 for each line that announces another try.
    retries += testutil::LogCapture::Message(line.text).find("again in 10 ms") != std::string::npos;
  }
  EXPECT_EQ(2, retries);
  EXPECT_TRUE(log.Contains(5, "after 3 attempts"));
  // The password from the parameters must not turn up in any captured line.
  for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.text.find("secret"));
}

TEST_F(PipeSockUnix, ConnectWaitsForALateServer) {
  ObjPtr<PIPE> listener;
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    listener = Listener(path_);
  });
  // 200 tries 10 ms apart allow about two seconds, well beyond the 150 ms the server sleeps.
  ObjPtr<PIPE> client = SockPipe("address='" + path_ + "' retrycount=200 retryinterval=10");
  EXPECT_RC(0, client->PipeCreateWriteConnection());
  // The thread assigns listener, so it must be joined before this thread looks at it.
  server.join();
  ASSERT_TRUE(listener);
  ASSERT_RC(0, listener->PipeConnect());
  ULONG done = 0;
  ASSERT_RC(0, client->PipeWriteULONG(0x01020304, &done));
  ASSERT_RC(0, client->PipeFlush());
  ULONG value = 0;
  EXPECT_RC(0, listener->PipeReadULONG(&value, &done));
  EXPECT_EQ(0x01020304U, value);
}

// A socket file left by a killed server is taken over; anything else at the
// path, and a live server's socket, are left alone. Closing removes the file.
TEST_F(PipeSockUnix, ListenerPathIsTakenOverOnlyWhenStale) {
  {
    // Plain socket calls stand in for the dead server: closing a bound socket does not remove its
    // file.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, path_.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un));
    close(fd);  // the file stays, as after a crash
  }
  ObjPtr<PIPE> first = Listener(path_);
  ASSERT_TRUE(first);
  ObjPtr<PIPE> second = SockPipe("address='" + path_ + "'");
  // The first pipe still listens at the path, so the second is refused and must not take the file
  // away.
  EXPECT_RC(kSockBase + EADDRINUSE, second->PipeMake());
  EXPECT_RC(0, first->PipeClose());
  EXPECT_NE(0, access(path_.c_str(), F_OK));

  const std::string file = dir_.File("plain");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("keep me", f);
  std::fclose(f);
  ObjPtr<PIPE> onFile = SockPipe("address='" + file + "'");
  EXPECT_RC(kSockBase + EADDRINUSE, onFile->PipeMake());
  EXPECT_EQ("keep me", testutil::ReadFileText(file));
}

TEST_F(PipeSockUnix, SetWriteConnectionTakesOnlySockets) {
  ObjPtr<PIPE> pipe = SockPipe("address='" + path_ + "'");
  // As an int this is -16, which is no open descriptor. The next call passes one that is open but
  // no socket, and gets the same 6.
  EXPECT_RC(6, pipe->PipeSetWriteConnection(0xFFFFFFF0U, 0));
  EXPECT_RC(6, pipe->PipeSetWriteConnection(static_cast<ULONG>(STDERR_FILENO), 0));
}

// Signals that interrupt the waits of both sides lose no byte.
void OnSignal(int) {}

TEST_F(PipeSockUnix, SignalsDoNotCutRecords) {
  struct sigaction action {};
  // Keeps the previous action, which is put back only after both threads are joined, because the
  // default action of SIGUSR1 ends the process.
  struct sigaction old {};
  action.sa_handler = OnSignal;  // no SA_RESTART: calls really see EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));
  ObjPtr<PIPE> listener = Listener(path_);
  ASSERT_TRUE(listener);
  const std::vector<Bytes> records = Records(400);
  std::atomic<bool> done{false};
  std::atomic<ULONG> writeRc{0};
  std::thread writer([&] {
    ObjPtr<PIPE> pipe = Client(path_);
    if (!pipe) return writeRc.store(1);
    for (const Bytes& r : records) {
      ULONG n = 0;
      ULONG rc = pipe->PipeWrite(r.data(), static_cast<ULONG>(r.size()), &n);
      // A flush after every record makes many more calls for the signals to interrupt.
      if (rc == 0) rc = pipe->PipeFlush();
      if (rc != 0) return writeRc.store(rc);
    }
    writeRc.store(pipe->PipeClose());
  });
  Received got;
  std::thread reader([&] {
    if (listener->PipeConnect() == 0) got = ReadAll(listener.get());
    // Set even when connecting failed; otherwise the signal loop below would never end.
    done = true;
  });
  const pthread_t targets[] = {writer.native_handle(), reader.native_handle()};
  // The threads are joined only after this loop, so their handles stay valid for pthread_kill even
  // if the writer finishes first.
  while (!done) {
    for (const pthread_t t : targets) pthread_kill(t, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_RC(0, writeRc.load());
  EXPECT_RC(kEof, got.rc);
  EXPECT_EQ(records, got.records);
}

// A profile's session tag selects the pipe and gives it its own keys.
TEST_F(PipeSockUnix, SessionMakesItsPipeFromItsParameters) {
  ObjPtr<PIPE> listener = Listener(path_);
  ASSERT_TRUE(listener);
  ASSERT_NE(nullptr, SockClass());
  // Session keys and pipe keys share one string: pipeclass selects the class, server gives the
  // pipe its address, and the session itself answers for retrycount.
  const std::string params = "name=Inbox server='" + path_ + "' pipeclass=PIPESOCK retrycount=1";
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("SESSION", params.c_str()));
  ObjPtr<SESSION> session(SESSION::ClassObject()->SessionCreate(pair.get()));
  ASSERT_TRUE(session);
  PIPE* pipe = session->SessionQueryPipe();
  ASSERT_NE(nullptr, pipe);
  EXPECT_STREQ("PIPESOCK", pipe->somGetClassName());
  EXPECT_EQ(1U, session->SessionQueryRetryCount());
  // Both ends run in this one thread. Connecting works before the listener takes the peer up,
  // because the system completes it from the queue.
  ASSERT_RC(0, pipe->PipeConnect());
  ASSERT_RC(0, listener->PipeConnect());
  ObjPtr<AVPSTR> sent(AVPSTR::ClassObject()->AvpStrCreate("subject", "hello"));
  ASSERT_RC(0, sent->ObjWriteTypeToPipe(pipe));
  ASSERT_RC(0, sent->ObjWriteToPipe(pipe, 0));
  ASSERT_RC(0, pipe->PipeFlush());
  // The limit of 1 is needed, as the client is still open and a second read would wait for the
  // time-out.
  const Received got = ReadAll(listener.get(), 1);
  ASSERT_EQ(1U, got.records.size());
  EXPECT_EQ(testutil::TypedRecords({sent.get()}), got.records[0]);
  EXPECT_RC(0, pipe->PipeClose());
}

}  // namespace
