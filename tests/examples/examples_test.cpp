// QLBASE - base library of the Quillon mail system.
//
// The example server and client as separate processes on a socket path in a
// temp dir: what the client sends, the server reports; a peer that sends
// no records ends only its own connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testutil/testutil.h"

namespace {

std::string Env() { return std::string("QLBASE_MODULE_PATH=") + QLBASE_PIPESOCK_DIR + " "; }

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The rest of a child's standard output, and its exit status.
std::string Finish(FILE* child, int* status) {
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, child)) > 0) out.append(buffer, n);
  *status = pclose(child);
  return out;
}

// The lines of text that start with prefix.
std::string LinesOf(const std::string& text, const std::string& prefix) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, prefix.size(), prefix) == 0) out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

class Examples : public ::testing::Test {
 protected:
  // The server runs in the background until it has served connections.
  FILE* StartServer(int connections) {
    const std::string params =
        "name=Server pipeclass=PIPESOCK address='" + path_ + "' timeout=10000";
    const std::string command =
        Env() + QLEXSERVER_PATH + " " + Quote(params) + " " + std::to_string(connections);
    return popen(command.c_str(), "r");
  }
  std::string Client(const std::string& names, int* status) {
    const std::string params = "name=Inbox pipeclass=PIPESOCK server='" + path_ +
                               "' retrycount=100 retryinterval=20 timeout=10000";
    FILE* client =
        popen((Env() + QLEXCLIENT_PATH + " " + Quote(params) + " " + names).c_str(), "r");
    return client != nullptr ? Finish(client, status) : std::string();
  }

  testutil::TempDir dir_;
  const std::string path_ = dir_.File("ql.sock");
};

TEST_F(Examples, ServerReportsWhatClientsSend) {
  FILE* server = StartServer(2);
  ASSERT_NE(nullptr, server);
  int status = -1;
  EXPECT_EQ("sent 3 objects, rc=0\n", Client("first second 'third one'", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("sent 0 objects, rc=0\n", Client("", &status));
  const std::string out = Finish(server, &status);
  EXPECT_EQ(0, status);
  // The workers run side by side: each connection's lines keep their order.
  EXPECT_EQ("listening\n", out.substr(0, 10));
  EXPECT_EQ(
      "connection 1: QLOBJ 'first'\n"
      "connection 1: QLOBJ 'second'\n"
      "connection 1: QLOBJ 'third one'\n"
      "connection 1: 3 objects, closed\n",
      LinesOf(out, "connection 1: "));
  EXPECT_EQ("connection 2: 0 objects, closed\n", LinesOf(out, "connection 2: "));
  EXPECT_NE(0, access(path_.c_str(), F_OK)) << "the server leaves its socket file behind";
}

TEST_F(Examples, ABrokenPeerEndsOnlyItsOwnConnection) {
  FILE* server = StartServer(2);
  ASSERT_NE(nullptr, server);
  // A raw peer that sends a type code and half a record, then goes.
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path_.c_str(), sizeof un.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      close(fd);
      fd = -1;
      usleep(10000);
    }
  }
  ASSERT_GE(fd, 0);
  const unsigned char partial[] = {0x00, 0x01, 0x00, 0x00};
  ASSERT_EQ(static_cast<ssize_t>(sizeof partial), write(fd, partial, sizeof partial));
  close(fd);
  int status = -1;
  EXPECT_EQ("sent 1 objects, rc=0\n", Client("after", &status));
  const std::string out = Finish(server, &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("connection 1: record 1 not whole")) << out;
  EXPECT_NE(std::string::npos, out.find("connection 2: QLOBJ 'after'")) << out;
}

}  // namespace
