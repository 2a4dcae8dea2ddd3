// QLBASE - base library of the Quillon mail system.
//
// The example server pushed as an operator would push it: many connections
// in a row leave its threads and memory flat; past its maximum a client is
// told it is busy; a logon that takes too long is ended; its files are
// private; a note with addresses and parts passes through and reads back
// field by field; killed at any moment, or on a full disk, it loses no
// note it confirmed.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/mail/index.h"
#include "qlbase/mail/logon.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/folderstore.h"
#include "store/storenotes.h"
#include "testutil/testutil.h"

namespace {

using storetest::Bytes;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  ASSERT_EQ(0, std::fclose(f));
}

Bytes ReadFile(const std::string& path) {
  const std::string text = testutil::ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

Bytes LogonRecord(ULONG flags) {
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Inbox", "alice", "secret", flags));
  return storetest::Records({logon.get()});
}

Bytes ReplyRecord(const char* name, ULONG value) {
  ObjPtr<AVPULONG> reply(AVPULONG::ClassObject()->AvpUlongCreate(name, value));
  return storetest::Records({reply.get()});
}

// The notes of a folder file, each as its bytes.
std::set<Bytes> NotesOf(const Bytes& file) {
  std::set<Bytes> notes;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(file.data(), static_cast<ULONG>(file.size()));
  const BYTE* start = pipe->_get_pReadBuffer();
  std::size_t noteStart = 0;
  for (;;) {
    const auto at = static_cast<std::size_t>(pipe->_get_pNextRead() - start);
    ULONG rc = 0;
    ObjPtr<QLANY> obj(ExchangeReadRecord(pipe.get(), &rc));
    if (!obj || obj->ObjQueryObjType() == OBJTYPE_NOTE) {
      if (at > noteStart) notes.emplace(file.begin() + static_cast<long>(noteStart),
                                        file.begin() + static_cast<long>(at));
      noteStart = at;
    }
    if (!obj) break;
  }
  return notes;
}

// A server process of the test: its pid and its standard output, which a
// thread reads as it comes, so that the server never waits on a full pipe.
// It ends itself after two minutes whatever happens (an alarm survives
// exec).
struct Server {
  pid_t pid = -1;
  std::string first;  // its first line

  void Read(int fd) {
    out_ = fdopen(fd, "r");
    char line[256] = "";
    if (std::fgets(line, sizeof line, out_) == nullptr) line[0] = '\0';
    first = line;
    reader_ = std::thread([this] {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) {
        const std::lock_guard<std::mutex> hold(lock_);
        text_.append(buffer, n);
      }
    });
  }
  // The rest of its output, once it has ended; its exit status in *status.
  std::string Finish(int* status) {
    *status = -1;
    if (pid < 0) return std::string();
    (void)waitpid(pid, status, 0);
    pid = -1;
    if (reader_.joinable()) reader_.join();
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    return text_;
  }
  void Kill() {
    if (pid >= 0) (void)kill(pid, SIGKILL);
    int status = 0;
    (void)Finish(&status);
  }
  ~Server() { Kill(); }

 private:
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server killed under a client's write must not take the test along.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(nullptr, PIPE::ClassObject()->PipeLoadClass("PIPESOCK"));
    Profile("");
  }
  void Profile(const std::string& extra, const std::string& folder = "") {
    folder_ = folder.empty() ? dir_.File("inbox.qlf") : folder;
    WriteFile(dir_.File("server.qlp"),
              Text(":SESSION name=Server pipeclass=PIPESOCK address='" + address_ +
                   "' timeout=30000 " + extra + ".\n:ACCESS userid=alice password=secret.\n"
                   ":FOLDER name=Inbox file='" + folder_ + "'.\n"));
    WriteFile(dir_.File("client.qlp"),
              Text(":SESSION name=Inbox pipeclass=PIPESOCK server='" + address_ +
                   "' userid=alice password=secret retrycount=200 retryinterval=25 "
                   "timeout=30000.\n"));
  }
  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

  void Start(Server* server, int connections = 0, mode_t mask = 022) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const std::string profile = dir_.File("server.qlp");
    const std::string limit = std::to_string(connections);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(120);
      umask(mask);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(QLEXSERVER_PATH, QLEXSERVER_PATH, profile.c_str(), limit.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    server->pid = pid;
    server->Read(fds[0]);
  }

  // A raw socket connected to the server, or -1.
  int Connect() const {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, address_.c_str(), sizeof un.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Reads exactly the bytes of an expected answer.
  static Bytes ReadBytes(int fd, std::size_t count) {
    Bytes got(count);
    std::size_t have = 0;
    while (have < count) {
      const ssize_t n = read(fd, got.data() + have, count - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
  // A pipe of the library connected to the server, or NULL.
  ObjPtr<PIPE> Client(ULONG timeout = 30000) const {
    M_PIPE* cls = PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
    const std::string params =
        "address='" + address_ + "' timeout=" + std::to_string(timeout) +
        " retrycount=100 retryinterval=20";
    ObjPtr<PIPE> pipe(cls != nullptr ? cls->PipeCreate(params.c_str()) : nullptr);
    if (pipe && pipe->PipeConnect() != 0) pipe.reset();
    return pipe;
  }

  // A line of /proc/PID/status, as its number ("VmRSS:" in kB).
  static long Status(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return -1;
  }

  storetest::Engine engine_;
  testutil::TempDir dir_;
  const std::string address_ = dir_.File("ql.sock");
  std::string folder_;
};

// Connections one after the other, each logging on and going: the number
// of the server's threads stays at its pool's, and its memory flat.
TEST_F(ServerTest, ManyConnectionsLeaveThreadsAndMemoryFlat) {
  constexpr int kWarm = 500;
  constexpr int kMore = 4000;
  Profile("maxclients=4");
  Server server;
  Start(&server);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  const Bytes logon = LogonRecord(0);
  const Bytes welcome = ReplyRecord(EXCHANGE_LOGON_REPLY, 0);
  const Bytes busy = ReplyRecord(EXCHANGE_LOGON_REPLY, EXCHANGE_BUSY);
  int refused = 0;
  // Each peer goes once the server has ended its side.
  std::string why;  // what the last failed connection met
  const auto connectOnce = [&] {
    const int fd = Connect();
    if (fd < 0) {
      why = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    bool ok = write(fd, logon.data(), logon.size()) == static_cast<ssize_t>(logon.size());
    if (!ok) why = std::string("write: ") + std::strerror(errno);
    errno = 0;
    const Bytes answer = ok ? ReadBytes(fd, welcome.size()) : Bytes();
    if (answer == busy) ++refused;
    if (ok && answer != welcome && answer != busy) {
      why = "answer of " + std::to_string(answer.size()) + " bytes, " + std::strerror(errno);
    }
    ok = ok && (answer == welcome || answer == busy);
    (void)shutdown(fd, SHUT_WR);
    unsigned char sink[64];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
    return ok;
  };
  for (int i = 0; i < kWarm; ++i) ASSERT_TRUE(connectOnce()) << i << ": " << why;
  const long threads = Status(server.pid, "Threads:");
  const long rss = Status(server.pid, "VmRSS:");
  for (int i = 0; i < kMore; ++i) ASSERT_TRUE(connectOnce()) << i << ": " << why;
  // Every peer was answered, and a peer that comes after the one before
  // it went finds a place.
  EXPECT_LT(refused, (kWarm + kMore) / 100);
  const long threadsAfter = Status(server.pid, "Threads:");
  const long rssAfter = Status(server.pid, "VmRSS:");
  std::printf("after %d connections: %ld threads, %ld kB; after %d more: %ld threads, %ld kB\n",
              kWarm, threads, rss, kMore, threadsAfter, rssAfter);
  // The main thread, the logon watch and at most the pool's four (and the
  // thread sanitizer's own).
#if defined(__SANITIZE_THREAD__)
  constexpr long kThreads = 7;
#else
  constexpr long kThreads = 6;
#endif
  EXPECT_LE(threads, kThreads);
  EXPECT_LE(threadsAfter, kThreads);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside for a while: resident memory
  // says nothing there.
  (void)rssAfter;
#else
  EXPECT_LT(rssAfter - rss, 1024) << "kB grown over " << kMore << " connections";
#endif
  server.Kill();
}

// Past the maximum a client is told the server is busy, by the library's
// own code, and is closed; when a place frees, the next gets in.
TEST_F(ServerTest, PastItsMaximumAClientIsToldBusy) {
  Profile("maxclients=2");
  Server server;
  Start(&server);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  std::vector<ObjPtr<PIPE>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Client());
    ASSERT_TRUE(held.back());
    ASSERT_RC(0, ExchangeLogon(held.back().get(), "Inbox", "alice", "secret", 0));
  }
  ObjPtr<PIPE> third = Client();
  ASSERT_TRUE(third);
  EXPECT_RC(EXCHANGE_BUSY, ExchangeLogon(third.get(), "Inbox", "alice", "secret", 0));
  (void)held[0]->PipeClose();
  // The place is free once the server has seen the close.
  ULONG rc = EXCHANGE_BUSY;
  for (int i = 0; i < 200 && rc == EXCHANGE_BUSY; ++i) {
    ObjPtr<PIPE> next = Client();
    ASSERT_TRUE(next);
    rc = ExchangeLogon(next.get(), "Inbox", "alice", "secret", 0);
    if (rc == EXCHANGE_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_RC(0, rc);
  held.clear();
  server.Kill();
}

// A peer that has not logged on by the deadline is ended, whether it says
// nothing or drips its logon a byte at a time; the pipe's own time-out is
// far longer.
TEST_F(ServerTest, ALogonNotCompleteInTimeEndsTheConnection) {
  Profile("logontimeout=400");
  Server server;
  Start(&server, 2);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  const Bytes logon = LogonRecord(0);
  const auto ended = [&](bool drip) {
    const int fd = Connect();
    if (fd < 0) return -1.0;
    const Clock::time_point start = Clock::now();
    std::atomic<bool> done{false};
    std::thread dripper([&] {
      for (std::size_t i = 0; drip && !done && i + 1 < logon.size(); ++i) {
        if (write(fd, &logon[i], 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    unsigned char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    done = true;
    dripper.join();
    close(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return n == 0 ? seconds : -1.0;
  };
  const double silent = ended(false);
  const double dripping = ended(true);
  EXPECT_GE(silent, 0.3);
  EXPECT_LT(silent, 5.0);
  EXPECT_GE(dripping, 0.3);
  EXPECT_LT(dripping, 5.0);
  int status = -1;
  const std::string out = server.Finish(&status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("connection 1: no logon within 400 ms, ended")) << out;
  EXPECT_NE(std::string::npos, out.find("connection 2: no logon within 400 ms, ended")) << out;
}

// The socket and the folder file are the server user's alone, even when
// the server starts with a umask that lets everyone in.
TEST_F(ServerTest, TheSocketAndTheFolderFileArePrivate) {
  Server server;
  Start(&server, 0, 0);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  struct stat st {};
  ASSERT_EQ(0, stat(address_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(folder_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  server.Kill();
}

// A socket path for a group is the group's too, and no one else's.
TEST_F(ServerTest, ASocketForAGroupIsOpenToThatGroupOnly) {
  const group* daemon = getgrnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no group 'daemon' here";
  Profile("group=daemon");
  Server server;
  Start(&server, 0, 0);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  struct stat st {};
  ASSERT_EQ(0, stat(address_.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(daemon->gr_gid, st.st_gid);
  server.Kill();
  Profile("group=no-such-group-here");
  Server refused;
  Start(&refused);
  EXPECT_EQ("", refused.first);
  int status = -1;
  (void)refused.Finish(&status);
  EXPECT_NE(0, status);
}

// A folder file damaged before its end keeps the server from starting,
// and is left as it is for a person to look at.
TEST_F(ServerTest, AFolderFileDamagedInTheMiddleIsRefused) {
  Bytes file = storetest::Records(storetest::MakeNote(8, 0));
  storetest::Append(&file, Bytes{0x00, 0x63, 1, 2, 3, 4});
  storetest::Append(&file, storetest::Records(storetest::MakeNote(8, 1)));
  WriteFile(folder_, file);
  Server server;
  Start(&server);
  EXPECT_EQ("", server.first);
  int status = -1;
  (void)server.Finish(&status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(file, ReadFile(folder_));
}

// A note as mail carries it goes to the server through qltool send and
// comes back: its index entry over the exchange, and every field of it
// from the folder file, through qltool dump and qltool index.
TEST_F(ServerTest, ANoteWithAddressesPassesAndReadsBackFieldByField) {
  const Bytes mail = storetest::Records(storetest::MailNote());
  WriteFile(dir_.File("mail.qls"), mail);
  Server server;
  Start(&server, 2);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  const auto qltool = [&](const std::string& args, int* status) {
    const std::string command = std::string("env -u QLBASE_MODULE_PATH timeout 60 ") +
                                QLTOOL_PATH + " " + args + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while (child != nullptr && (n = std::fread(buffer, 1, sizeof buffer, child)) > 0) {
      out.append(buffer, n);
    }
    *status = child != nullptr ? pclose(child) : -1;
    return out;
  };
  int status = -1;
  EXPECT_EQ("sent 1 notes\n1\tmail 1\t2 parts\tMinutes of the meeting\n",
            qltool("send " + dir_.File("client.qlp") + " " + dir_.File("mail.qls"), &status));
  EXPECT_EQ(0, status);
  // The index entry as the exchange brings it to a client.
  ObjPtr<PIPE> pipe = Client();
  ASSERT_TRUE(pipe);
  ASSERT_RC(0, ExchangeLogon(pipe.get(), "Inbox", "alice", "secret", 0));
  ObjPtr<QLOBJ> into(ObjNew<QLOBJ>());
  ULONG count = 0;
  ASSERT_RC(0, ExchangeRequestIndex(pipe.get(), into.get(), &count));
  ASSERT_EQ(1u, count);
  const auto* entry = static_cast<const INDEX*>(into->ObjQueryFirstChild());
  EXPECT_STREQ("mail 1", entry->ObjQueryName());
  EXPECT_EQ(2, entry->IndexQueryItemCount());
  ASSERT_NE(nullptr, entry->IndexQueryPtr(0));
  ASSERT_NE(nullptr, entry->IndexQueryPtr(1));
  EXPECT_NE(nullptr, std::strstr(entry->IndexQueryPtr(0), "ann@example.org"));
  EXPECT_NE(nullptr, std::strstr(entry->IndexQueryPtr(1), "bob@example.org"));
  EXPECT_STREQ("Minutes of the meeting", entry->IndexQueryPtr(2));
  (void)pipe->PipeClose();
  (void)server.Finish(&status);
  EXPECT_EQ(0, status);

  // The folder file holds the note byte for byte as qltool sent it.
  EXPECT_EQ(mail, ReadFile(folder_));
  const std::string dump = qltool("dump " + folder_, &status);
  EXPECT_EQ(0, status) << dump;
  for (const char* field :
       {"Note 'mail 1': 2 parts\n", "  String 6: Minutes of the meeting\n",
        "  Child 1, data: 40 bytes\n", "  Child 2, data: 300 bytes\n    Content-Type: image/png\n"
        "    Content-Transfer-Encoding: base64\n",
        "  Date 1: 2026-12-24 09:30:15.00 zone -60\n", "  Date 2: 2026-12-24 10:01:02.50 zone 300\n",
        "  List 1: \"Ann Sender\" <ann@example.org>\n", "  List 2 (To): \"Bob\" <bob@example.org>\n",
        "  List 2 (To): \"Carl\" <carl@example.net>\n", "  List 3 (Cc): \"Dora\" <dora@example.com>\n",
        "  List 4 (Bcc): \"Eve Hidden\" <eve@example.com>\n"}) {
    EXPECT_NE(std::string::npos, dump.find(field)) << field << " in\n" << dump;
  }
  const std::string index = qltool("index " + folder_, &status);
  EXPECT_EQ(0, status) << index;
  for (const char* field : {"note 1: index entry", "item count    : 2",
                            "first         : 2026-12-24 09:30:15.00 zone -60",
                            "second        : 2026-12-24 10:01:02.50 zone 300",
                            "pointer 2     : 'Minutes of the meeting'"}) {
    EXPECT_NE(std::string::npos, index.find(field)) << field << " in\n" << index;
  }
}

// Four clients send, each note confirmed before the next; the server is
// killed at a random moment, three times over. After each restart every
// note that was confirmed is in the folder file byte for byte, and the
// file loads whole.
TEST_F(ServerTest, EveryConfirmedNoteOutlivesAKill) {
  constexpr int kClients = 4;
  constexpr int kRounds = 3;
  constexpr int kMaxNotes = 3000;  // per client and round, far more than a round lasts
  std::mt19937 random(25);
  std::vector<std::vector<Bytes>> confirmed(kClients);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Server server;
    Start(&server);
    ASSERT_EQ(0u, server.first.find("listening, ")) << server.first;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        ObjPtr<PIPE> pipe = Client(5000);
        if (!pipe || ExchangeLogon(pipe.get(), "Inbox", "alice", "secret", EXCHANGE_LOGON_ACK) != 0) {
          return;
        }
        for (int i = 0; i < kMaxNotes && !stop; ++i) {
          storetest::Note note = storetest::MakeNote(c, round * kMaxNotes + i);
          const Bytes bytes = storetest::Records(note);
          std::vector<QLANY*> records;
          for (auto& r : note.records) records.push_back(r.get());
          ULONG rc = ExchangeSendNote(pipe.get(), records.data(), 2, TRUE);
          if (rc == 0) rc = pipe->PipeFlush();
          if (rc == 0) rc = ExchangeReadNoteReply(pipe.get());
          if (rc != 0) break;
          confirmed[c].push_back(bytes);
        }
        (void)pipe->PipeClose();
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    server.Kill();
    stop = true;
    for (auto& t : clients) t.join();

    // The folder loads (a note cut short at the end goes) and holds every
    // confirmed note.
    Server again;
    Start(&again);
    ASSERT_EQ(0u, again.first.find("listening, ")) << again.first;
    again.Kill();
    const std::set<Bytes> held = NotesOf(ReadFile(folder_));
    std::size_t total = 0;
    for (int c = 0; c < kClients; ++c) {
      total += confirmed[c].size();
      for (std::size_t i = 0; i < confirmed[c].size(); ++i) {
        ASSERT_EQ(1u, held.count(confirmed[c][i])) << "client " << c << " note " << i;
      }
    }
    EXPECT_GE(held.size(), total);
    std::printf("round %d: %zu notes confirmed so far, %zu held\n", round, total, held.size());
  }
}

// On a disk that fills up, the note that does not fit is refused and the
// file keeps its whole notes; once there is room again, notes are taken
// again, and after a restart every confirmed note is there, in order.
TEST_F(ServerTest, AFullDiskLosesNoConfirmedNote) {
  const std::string disk = dir_.File("disk");
  ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "no small tmpfs can be mounted here (" << std::strerror(errno)
                 << "); the full disk is not tried";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string filler = disk + "/filler";
  WriteFile(filler, Bytes(24 * 1024, 0xAA));
  Profile("", disk + "/inbox.qlf");
  Server server;
  Start(&server);
  ASSERT_EQ("listening, 0 notes held\n", server.first);
  ObjPtr<PIPE> pipe = Client();
  ASSERT_TRUE(pipe);
  ASSERT_RC(0, ExchangeLogon(pipe.get(), "Inbox", "alice", "secret", EXCHANGE_LOGON_ACK));
  Bytes expected;
  const auto send = [&](int i) {
    storetest::Note note = storetest::MakeNote(7, i, 900);
    const Bytes bytes = storetest::Records(note);
    std::vector<QLANY*> records;
    for (auto& r : note.records) records.push_back(r.get());
    ULONG rc = ExchangeSendNote(pipe.get(), records.data(), 2, TRUE);
    if (rc == 0) rc = pipe->PipeFlush();
    if (rc == 0) rc = ExchangeReadNoteReply(pipe.get());
    if (rc == 0) storetest::Append(&expected, bytes);
    return rc;
  };
  int i = 0;
  ULONG rc = 0;
  for (; i < 200 && (rc = send(i)) == 0; ++i) {
  }
  ASSERT_RC(ERROR_DISK_FULL, rc) << "after " << i << " notes";
  const std::size_t before = expected.size();
  EXPECT_EQ(expected, ReadFile(folder_));
  EXPECT_RC(ERROR_DISK_FULL, send(++i));
  ASSERT_EQ(0, unlink(filler.c_str()));
  for (int k = 0; k < 5; ++k) EXPECT_RC(0, send(++i));
  EXPECT_EQ(before + 5 * (expected.size() - before) / 5, expected.size());
  (void)pipe->PipeClose();
  server.Kill();

  Server again;
  Start(&again);
  const std::size_t notes = NotesOf(expected).size();
  EXPECT_EQ("listening, " + std::to_string(notes) + " notes held\n", again.first);
  again.Kill();
  EXPECT_EQ(expected, ReadFile(folder_));
}

}  // namespace
