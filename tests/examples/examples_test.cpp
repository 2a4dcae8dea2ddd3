// QLBASE - base library of the Quillon mail system.
//
// The example server and its clients as separate processes, on a socket
// path in a temp dir or on loopback TCP: notes sent arrive byte for byte in
// the folder file, survive a restart, and what a broken or hostile peer
// sends ends only its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlbase/mail/logon.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every child is bounded in time: a hang fails the test instead of holding it.
// No module path: the programs find the socket pipe in the build's modules
// folder by themselves.
std::string Env() { return "env -u QLBASE_MODULE_PATH timeout 60 "; }

// The rest of a child's standard output, and its exit status.
std::string Finish(FILE* child, int* status) {
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) out.append(buffer, n);
  *status = pclose(child);
  return out;
}

// The typed records of the objects, as a pipe carries them.
Bytes Records(std::initializer_list<QLANY*> objects) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  for (QLANY* obj : objects) {
    EXPECT_EQ(0u, obj->ObjWriteTypeToPipe(pipe.get()));
    EXPECT_EQ(0u, obj->ObjWriteToPipe(pipe.get(), 0));
  }
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  Bytes bytes(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + size);
  MemFreeMem(__FILE__, __LINE__, block);
  return bytes;
}

// Note i of client c with one part: its records, unique to (c, i), with a
// body whose length and bytes vary.
Bytes NoteRecords(int c, int i) {
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  ObjPtr<NPDATA> part(ObjNew<NPDATA>());
  const std::string name = "note " + std::to_string(c) + "." + std::to_string(i);
  (void)note->ObjSetName(name.c_str());
  (void)note->NpHeaderSetString(6, ("subject " + std::to_string(i)).c_str());
  (void)note->NoteSetNoteFlags(NOTE_FLAG_NOTE);
  const ULONG size = 1 + static_cast<ULONG>((c * 131 + i * 7) % 700);
  auto* body = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size));
  for (ULONG k = 0; k < size; ++k) body[k] = static_cast<BYTE>(k * 31 + i + c);
  (void)part->NpDataSetData(size, body);
  return Records({note.get(), part.get()});
}

void Append(Bytes* to, const Bytes& bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }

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

// A TCP port on loopback that was free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(in.sin_port);
}

enum class Transport { kUnix, kTcp };

class Examples : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kTcp) {
      port_ = FreePort();
      ASSERT_GT(port_, 0);
      address_ = "127.0.0.1:" + std::to_string(port_);
    } else {
      address_ = dir_.File("ql.sock");
    }
    // Time-outs long enough for the sanitizer builds, where the server is
    // ten times slower; the test of a stalled client sets its own.
    ServerProfile(30000);
    Client("client.qlp", "secret");
  }
  void ServerProfile(int timeout) {
    Profile("server.qlp", ":SESSION name=Server pipeclass=PIPESOCK address='" + address_ +
                              "' timeout=" + std::to_string(timeout) +
                              ".\n:ACCESS userid=bob password=other.\n"
                              ":ACCESS userid=alice password=secret.\n:FOLDER name=Inbox file='" +
                              folder_ + "'.\n");
  }
  void Profile(const std::string& name, const std::string& text) {
    WriteFile(dir_.File(name), Bytes(text.begin(), text.end()));
  }
  void Client(const std::string& name, const std::string& password) {
    Profile(name, ":SESSION name=Inbox pipeclass=PIPESOCK server='" + address_ +
                      "' userid=alice password='" + password +
                      "' retrycount=200 retryinterval=25 timeout=30000.\n");
  }

  // The server runs in the background until it has served connections; it
  // is listening once it has said so.
  FILE* StartServer(int connections, std::string* first) {
    const std::string command =
        Env() + QLEXSERVER_PATH + " " + dir_.File("server.qlp") + " " + std::to_string(connections);
    FILE* server = popen(command.c_str(), "r");
    char line[256] = "";
    if (server != nullptr && std::fgets(line, sizeof line, server) == nullptr) line[0] = '\0';
    *first = line;
    return server;
  }
  FILE* StartClient(const std::string& profile, const std::string& file) {
    return popen((Env() + QLEXCLIENT_PATH + " " + dir_.File(profile) + " " + file).c_str(), "r");
  }
  std::string RunClient(const std::string& profile, const std::string& file, int* status) {
    FILE* client = StartClient(profile, file);
    return client != nullptr ? Finish(client, status) : std::string();
  }

  // A raw peer that sends bytes and stops sending; it goes once the server
  // has ended the connection, so what the server answers finds it there.
  void Raw(const Bytes& bytes) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    (void)shutdown(fd, SHUT_WR);
    timeval wait{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }
  // The server's address as the socket calls take it.
  socklen_t Address(sockaddr_storage* ss) const {
    *ss = sockaddr_storage{};
    if (GetParam() == Transport::kTcp) {
      auto* in = reinterpret_cast<sockaddr_in*>(ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port_));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return sizeof *in;
    }
    auto* un = reinterpret_cast<sockaddr_un*>(ss);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, address_.c_str(), sizeof un->sun_path - 1);
    return sizeof *un;
  }
  // A socket connected to the server, or -1 when it did not come up in 5 s.
  int Connect() {
    sockaddr_storage ss;
    const socklen_t length = Address(&ss);
    for (int i = 0; i < 500; ++i) {
      const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&ss), length) == 0) return fd;
      close(fd);
      usleep(10000);
    }
    return -1;
  }
  // A listening socket at the server's address, in place of the server.
  int Listen() {
    sockaddr_storage ss;
    const socklen_t length = Address(&ss);
    const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  Bytes LogonRecord() {
    ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Inbox", "alice", "secret", 0));
    return Records({logon.get()});
  }

  testutil::TempDir dir_;
  const std::string folder_ = dir_.File("inbox.qlf");
  std::string address_;
  int port_ = 0;
};

// Clients that send at once: every note lands in the folder file whole and
// byte for byte as its client's stream held it, each client's in its order.
TEST_P(Examples, NotesOfClientsAtOnceArriveByteIdentical) {
  constexpr int kClients = 4;
  constexpr int kNotes = 1000;
  std::vector<std::vector<Bytes>> notes(kClients);
  for (int c = 0; c < kClients; ++c) {
    Bytes stream;
    for (int i = 0; i < kNotes; ++i) {
      notes[c].push_back(NoteRecords(c, i));
      Append(&stream, notes[c].back());
    }
    WriteFile(dir_.File("notes" + std::to_string(c) + ".qls"), stream);
  }
  std::string first;
  FILE* server = StartServer(kClients, &first);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ("listening, 0 notes held\n", first);
  std::vector<FILE*> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(StartClient("client.qlp", dir_.File("notes" + std::to_string(c) + ".qls")));
    ASSERT_NE(nullptr, clients.back());
  }
  for (FILE* client : clients) {
    int status = -1;
    const std::string out = Finish(client, &status);
    EXPECT_EQ(0, status) << out.substr(0, 200);
    EXPECT_EQ("sent 1000 notes, rc=0x0\n", out.substr(0, out.find('\n') + 1));
  }
  int status = -1;
  const std::string out = Finish(server, &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("stopped, 4000 notes held\n")) << out;

  const Bytes stored = ReadFile(folder_);
  std::vector<std::size_t> next(kClients, 0);
  std::size_t at = 0;
  while (at < stored.size()) {
    int found = -1;
    for (int c = 0; c < kClients && found < 0; ++c) {
      if (next[c] == notes[c].size()) continue;
      const Bytes& note = notes[c][next[c]];
      if (stored.size() - at >= note.size() &&
          std::memcmp(stored.data() + at, note.data(), note.size()) == 0) {
        found = c;
      }
    }
    ASSERT_GE(found, 0) << "bytes at offset " << at << " are no client's next note";
    at += notes[found][next[found]++].size();
  }
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(notes[c].size(), next[c]) << "client " << c;
}

// What one server took in, the next reads back from its folder file; a
// refused logon stores and shows nothing.
TEST_P(Examples, TheFolderOutlivesTheServer) {
  Bytes stream;
  for (int i = 0; i < 3; ++i) Append(&stream, NoteRecords(9, i));
  WriteFile(dir_.File("three.qls"), stream);
  Client("wrong.qlp", "secreT");
  std::string first;
  FILE* server = StartServer(2, &first);
  ASSERT_NE(nullptr, server);
  int status = -1;
  EXPECT_EQ(
      "sent 3 notes, rc=0x0\n"
      "1\tnote 9.0\t1 parts\tsubject 0\n"
      "2\tnote 9.1\t1 parts\tsubject 1\n"
      "3\tnote 9.2\t1 parts\tsubject 2\n",
      RunClient("client.qlp", dir_.File("three.qls"), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("sent 0 notes, rc=0x5\n", RunClient("wrong.qlp", dir_.File("three.qls"), &status));
  EXPECT_NE(0, status);
  std::string out = Finish(server, &status);
  EXPECT_NE(std::string::npos, out.find("logon of 'alice' refused")) << out;
  EXPECT_EQ(std::string::npos, out.find("secre")) << "a password in the output";

  server = StartServer(1, &first);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ("listening, 3 notes held\n", first);
  EXPECT_EQ(
      "sent 0 notes, rc=0x0\n"
      "1\tnote 9.0\t1 parts\tsubject 0\n"
      "2\tnote 9.1\t1 parts\tsubject 1\n"
      "3\tnote 9.2\t1 parts\tsubject 2\n",
      RunClient("client.qlp", "", &status));
  out = Finish(server, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(stream, ReadFile(folder_));
}

// qltool speaks the same exchange: send prints the index that follows the
// notes, list only the index; a refused logon is a failure.
TEST_P(Examples, QltoolSendsAndLists) {
  WriteFile(dir_.File("one.qls"), NoteRecords(6, 0));
  Client("wrong.qlp", "nope");
  std::string first;
  FILE* server = StartServer(3, &first);
  ASSERT_NE(nullptr, server);
  const auto qltool = [&](const std::string& args, int* status) {
    FILE* child = popen((Env() + QLTOOL_PATH + " " + args + " 2>&1").c_str(), "r");
    return child != nullptr ? Finish(child, status) : std::string();
  };
  const std::string listing = "1\tnote 6.0\t1 parts\tsubject 0\n";
  int status = -1;
  EXPECT_EQ("sent 1 notes\n" + listing,
            qltool("send " + dir_.File("client.qlp") + " " + dir_.File("one.qls"), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(listing, qltool("list " + dir_.File("client.qlp"), &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("qltool: the exchange with the server failed, rc=0x5\n"
            "qltool: library error: ExchangeLogon: the server refused the logon of 'alice', rc=5\n",
            qltool("list " + dir_.File("wrong.qlp"), &status));
  EXPECT_NE(0, status);
  (void)Finish(server, &status);
}

// A client that goes in the middle of a note: the notes before it are kept,
// the one cut short is not, and the server serves the next client.
TEST_P(Examples, AClientGoneMidNoteLosesOnlyThatNote) {
  const Bytes whole = NoteRecords(1, 1);
  const Bytes cut = NoteRecords(1, 2);
  Bytes bytes = LogonRecord();
  Append(&bytes, whole);
  bytes.insert(bytes.end(), cut.begin(), cut.begin() + static_cast<long>(cut.size() / 2));
  std::string first;
  FILE* server = StartServer(2, &first);
  ASSERT_NE(nullptr, server);
  Raw(bytes);
  int status = -1;
  EXPECT_EQ("sent 0 notes, rc=0x0\n1\tnote 1.1\t1 parts\tsubject 1\n",
            RunClient("client.qlp", "", &status));
  const std::string out = Finish(server, &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("connection 1: 1 notes stored, then a record not whole"))
      << out;
  EXPECT_EQ(whole, ReadFile(folder_));
}

// A client that stops mid-record holds only its own worker, and that only
// until the pipe's time-out: the server serves the next client meanwhile.
TEST_P(Examples, AStalledClientHoldsOnlyItsOwnConnection) {
  ServerProfile(400);
  std::string first;
  FILE* server = StartServer(2, &first);
  ASSERT_NE(nullptr, server);
  const int stalled = Connect();
  ASSERT_GE(stalled, 0);
  const Bytes logon = LogonRecord();
  const Bytes note = NoteRecords(4, 0);
  Bytes bytes = logon;
  bytes.insert(bytes.end(), note.begin(), note.begin() + 10);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(stalled, bytes.data(), bytes.size()));
  WriteFile(dir_.File("one.qls"), NoteRecords(4, 1));
  int status = -1;
  EXPECT_EQ("sent 1 notes, rc=0x0\n1\tnote 4.1\t1 parts\tsubject 1\n",
            RunClient("client.qlp", dir_.File("one.qls"), &status));
  const std::string out = Finish(server, &status);
  close(stalled);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("connection 1: 0 notes stored, then a record not whole "
                                        "(rc=0x280), ended\n"))
      << out;
}

// A server that goes in the middle of the exchange leaves its client with a
// code, not a hang and not a success.
TEST_P(Examples, AServerGoneMidStreamGivesTheClientACode) {
  const int listening = Listen();
  ASSERT_GE(listening, 0);
  Bytes stream;
  for (int i = 0; i < 50; ++i) Append(&stream, NoteRecords(5, i));
  WriteFile(dir_.File("many.qls"), stream);
  FILE* client = StartClient("client.qlp", dir_.File("many.qls"));
  ASSERT_NE(nullptr, client);
  const int peer = accept(listening, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  unsigned char some[64];
  EXPECT_GT(read(peer, some, sizeof some), 0);
  close(peer);
  close(listening);
  int status = -1;
  const std::string out = Finish(client, &status);
  EXPECT_NE(0, status);
  EXPECT_EQ(0u, out.find("sent 0 notes, rc=")) << out;
  EXPECT_EQ(std::string::npos, out.find("rc=0x0\n")) << out;
}

// Random bytes, alone or after a good logon, end their own connection only.
TEST_P(Examples, RandomBytesEndOnlyTheirConnection) {
  constexpr int kPeers = 12;
  std::mt19937 random(19);
  std::string first;
  FILE* server = StartServer(kPeers + 1, &first);
  ASSERT_NE(nullptr, server);
  for (int p = 0; p < kPeers; ++p) {
    Bytes bytes = p % 2 == 0 ? Bytes() : LogonRecord();
    const std::size_t n = 1 + random() % 3000;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<unsigned char>(random()));
    Raw(bytes);
  }
  Bytes one = NoteRecords(2, 0);
  WriteFile(dir_.File("one.qls"), one);
  int status = -1;
  EXPECT_EQ("sent 1 notes, rc=0x0\n1\tnote 2.0\t1 parts\tsubject 0\n",
            RunClient("client.qlp", dir_.File("one.qls"), &status));
  const std::string out = Finish(server, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_NE(std::string::npos, out.find("stopped, 1 notes held\n")) << out;
}

// A folder file that ends in a note cut short (the server stopped while
// writing it) is cut back to its last whole note at start-up, so that the
// notes appended after it can be read again.
TEST_P(Examples, AFolderFileCutShortIsCutBackToItsLastWholeNote) {
  const Bytes whole = NoteRecords(3, 0);
  const Bytes cut = NoteRecords(3, 1);
  Bytes file = whole;
  file.insert(file.end(), cut.begin(), cut.end() - 5);
  WriteFile(folder_, file);
  const Bytes next = NoteRecords(3, 2);
  WriteFile(dir_.File("next.qls"), next);
  std::string first;
  FILE* server = StartServer(1, &first);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ("listening, 1 notes held\n", first);
  int status = -1;
  EXPECT_EQ(
      "sent 1 notes, rc=0x0\n"
      "1\tnote 3.0\t1 parts\tsubject 0\n"
      "2\tnote 3.2\t1 parts\tsubject 2\n",
      RunClient("client.qlp", dir_.File("next.qls"), &status));
  (void)Finish(server, &status);
  Bytes expected = whole;
  Append(&expected, next);
  EXPECT_EQ(expected, ReadFile(folder_));
}

INSTANTIATE_TEST_SUITE_P(Sockets, Examples, ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& param) {
                           return param.param == Transport::kUnix ? "Unix" : "Tcp";
                         });

}  // namespace
