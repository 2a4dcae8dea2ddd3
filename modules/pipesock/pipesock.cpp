// QLBASE - base library of the Quillon mail system.
#include "pipesock.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qlbase/core/log.h"
#include "qlbase/util/strgml.h"

// Carries the pipe's buffered reads and writes over a stream socket, either a Unix socket file or
// TCP. PipeInit comes first: it turns the parameter text into addr and keeps its result in
// ulInitRc, which the methods that listen or connect return at once when it is not 0. After
// PipeMake the pipe is a server and PipeConnect accepts a peer; otherwise PipeConnect dials out.
// Data then moves through two windows, filled by PipeBufReceiveBuffer and emptied by
// PipeBufSendBuffer. A failure in either is kept in ulBroken and returned from then on, until Drop
// gives up the connection.
QL_DEFINE_CLASS(PIPESOCK, PIPEBUF, M_PIPE, 1, 0)

namespace {

using Clock = std::chrono::steady_clock;

// Shifts an errno by a fixed base, so subtracting PIPESOCK_ERROR_BASE from such a code gives the
// errno back.
ULONG SockCode(int err) noexcept { return PIPESOCK_ERROR_BASE + static_cast<ULONG>(err); }

// Waits until fd is ready for events or the time-out (ms, 0 none) passes; a
// signal only shortens the sleep, never the time-out. An error or hang-up
// on the socket counts as ready: the call that follows reports it.
ULONG SockWait(int fd, short events, ULONG timeout) noexcept {
  // The deadline is fixed once, so a sleep cut short by a signal resumes with what is left: of
  // 1000 ms, an interruption after 300 leaves about 700.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    int wait = -1;
    if (timeout != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ERROR_TIMEOUT;
      // poll takes an int, so a longer wait is cut to the largest int and the loop goes round
      // again for the rest.
      wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, wait);
    if (n > 0) return 0;
    if (n == 0) continue;  // the deadline check above ends the wait
    if (errno != EINTR) return SockCode(errno);
  }
}

// Non-blocking mode is what makes the time-outs work: recv and send must come back with EAGAIN so
// that the wait happens in SockWait and not inside the call. Other descriptor flags are kept.
void SockSetOptions(int fd, int family) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (family == AF_INET || family == AF_INET6) {
    // Records go out as one flush each; waiting to fill a segment would only
    // add a round trip to every answer.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// The decimal number at the start of text, 0 when there is none; a value
// past 32 bits stays at the largest.
ULONG LeadingNumber(const char* text) noexcept {
  unsigned long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<unsigned>(*text - '0');
    // Stopping here also keeps value from overflowing on a long row of digits; 4294967296 gives
    // 4294967295.
    if (value > 0xFFFFFFFFULL) return 0xFFFFFFFFU;
  }
  return static_cast<ULONG>(value);
}

// The key's value as a Mem text, or NULL when the key is absent.
MemPtr<char> KeyValue(const char* key, const char* params) noexcept {
  ULONG length = 0;
  return MemPtr<char>(GmlStrParseValue(key, params, &length, nullptr));
}

// An absent key leaves the field at its default, while a key whose value starts with no digit sets
// it to 0. For timeout, 0 means waiting without limit.
void KeyNumber(const char* key, const char* params, ULONG* field) noexcept {
  const MemPtr<char> value = KeyValue(key, params);
  if (value) *field = LeadingNumber(value.get());
}

}  // namespace

PIPESOCK::PIPESOCK() noexcept = default;

// Bytes still in the write window are not sent here; PipeDisConnect is the call that flushes
// before it drops.
PIPESOCK::~PIPESOCK() {
  Drop();
  StopListening();
}

// Fills addr and addrLength from the address text. Both are cleared first, so a refused text
// leaves length 0 and no remains of an earlier address.
ULONG PIPESOCK::ParseAddress(const char* text) noexcept {
  addrLength = 0;
  std::memset(&addr, 0, sizeof addr);
  if (text == nullptr || *text == '\0') {
    QL_LOG(5, "PipeInit: no address (address= or server=), rc=%d", ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  // A slash anywhere makes the text a socket path, so a file in the current directory has to be
  // written as ./name; a bare name is taken for host:port and refused for want of a colon.
  if (std::strchr(text, '/') != nullptr) {
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    const std::size_t length = std::strlen(text);
    // The path must fit with its closing zero, because bind, lstat and unlink later use sun_path
    // as an ordinary C string.
    if (length >= sizeof un->sun_path) {
      QL_LOG(5, "PipeInit: socket path '%s' too long, rc=%d", text, ERROR_FILENAME_EXCED_RANGE);
      return ERROR_FILENAME_EXCED_RANGE;
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, text, length + 1);
    addrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    return 0;
  }
  // host:port, or [v6 address]:port; the port is a plain decimal number.
  char host[256];
  const char* colon = nullptr;
  const char* hostStart = text;
  std::size_t hostLength = 0;
  // For [::1]:25 the host is the 3 characters between the brackets and colon points at the one
  // after the closing bracket. A missing bracket or colon leaves colon null, which is refused
  // below.
  if (*text == '[') {
    const char* close = std::strchr(text, ']');
    if (close != nullptr && close[1] == ':') {
      hostStart = text + 1;
      hostLength = static_cast<std::size_t>(close - hostStart);
      colon = close + 1;
    }
  } else if ((colon = std::strrchr(text, ':')) != nullptr) {
    hostLength = static_cast<std::size_t>(colon - text);
    if (std::memchr(text, ':', hostLength) != nullptr) colon = nullptr;  // v6 needs brackets
  }
  const char* port = colon != nullptr ? colon + 1 : "";
  // Five digits are the most a port can have; 70000 passes this test and is caught by the
  // comparison with 65535.
  bool portOk = *port != '\0' && std::strlen(port) <= 5;
  for (const char* c = port; portOk && *c != '\0'; ++c) portOk = *c >= '0' && *c <= '9';
  if (colon == nullptr || hostLength == 0 || hostLength >= sizeof host || !portOk ||
      LeadingNumber(port) > 65535) {
    QL_LOG(5, "PipeInit: address '%s' is neither a path nor host:port, rc=%d", text,
           ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::memcpy(host, hostStart, hostLength);
  host[hostLength] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port was checked to be digits, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host, port, &hints, &found);
  if (gai != 0 || found == nullptr || found->ai_addrlen > sizeof addr) {
    QL_LOG(5, "PipeInit: host '%s' not found (%s), rc=%d", host, gai_strerror(gai),
           ERROR_INVALID_PARAMETER);
    if (found != nullptr) freeaddrinfo(found);
    return ERROR_INVALID_PARAMETER;
  }
  // The first address found is the one used, and it is resolved just this once: later connection
  // attempts reuse addr without asking for the host again.
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  addrLength = found->ai_addrlen;
  freeaddrinfo(found);
  return 0;
}

ULONG PIPESOCK::PipeInit(const char* params) noexcept {
  (void)PipeSetInitParams(params);
  // Defaults are set before the keys are read, so a second PipeInit does not inherit numbers from
  // the first.
  ulTimeout = PIPESOCK_DEFAULT_TIMEOUT;
  ulRetryCount = PIPESOCK_DEFAULT_RETRYCOUNT;
  ulRetryInterval = PIPESOCK_DEFAULT_RETRYINTERVAL;
  const char* text = params != nullptr ? params : "";
  KeyNumber("timeout", text, &ulTimeout);
  KeyNumber("retrycount", text, &ulRetryCount);
  KeyNumber("retryinterval", text, &ulRetryInterval);
  pszGroup = KeyValue("group", text);
  // address= wins over server=, which is looked at only when address= is absent; an address= that
  // is present but empty is refused by ParseAddress.
  MemPtr<char> address = KeyValue("address", text);
  if (!address) address = KeyValue("server", text);
  ulInitRc = ParseAddress(address.get());
  // Logs name the address alone: the text also holds the session's password.
  pszAddress = std::move(address);
  return ulInitRc;
}

// Creates the listening socket: bind, then the file's mode, then listen. An earlier listener of
// this pipe is closed first, so its own address does not stand in the way.
ULONG PIPESOCK::PipeMake() noexcept {
  if (ulInitRc != 0) return ulInitRc;
  StopListening();
  const int family = addr.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const ULONG rc = SockCode(errno);
    QL_LOG(5, "PipeMake: socket failed, rc=%d", rc);
    return rc;
  }
  const int one = 1;
  // Lets a restarted server bind its TCP port while connections of the previous run still linger
  // in TIME_WAIT.
  if (family != AF_UNIX) (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const char* path = reinterpret_cast<const sockaddr_un*>(&addr)->sun_path;
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength);
  if (bound != 0 && errno == EADDRINUSE && family == AF_UNIX) {
    // A socket file that nobody answers on is what a killed server leaves
    // behind; take its place. Anything else at that path is not ours.
    struct stat st {};
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: the path must be a socket, a trial connect must be refused, and only then
    // is the file removed and bind tried again. A live server accepts the trial connect, so its
    // file stays.
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && probe >= 0 &&
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0 &&
        errno == ECONNREFUSED && unlink(path) == 0) {
      bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength);
    } else {
      // The tests above may have changed errno; the caller is to see the reason bind gave.
      errno = EADDRINUSE;
    }
    if (probe >= 0) close(probe);
  }
  // The socket file is the server's door: only its user (and the group
  // named, if any) may knock. It is set before listen, so nobody connects
  // while it is still open to all.
  if (bound == 0 && family == AF_UNIX && SetSocketMode(path) != 0) bound = -1;
  if (bound != 0 || listen(fd, SOMAXCONN) != 0) {
    const ULONG rc = SockCode(errno);
    close(fd);
    QL_LOG(5, "PipeMake: cannot listen on '%s', rc=%d", AddressText(), rc);
    return rc;
  }
  sockListen = fd;
  if (family == AF_UNIX) {
    struct stat st {};
    // Device and inode identify the very file made here, so StopListening can tell it from one
    // that has since taken the same path. If lstat fails, the file is left in place at the end.
    bUnlinkPath = lstat(path, &st) == 0 ? TRUE : FALSE;
    ullPathDev = st.st_dev;
    ullPathIno = st.st_ino;
  }
  QL_LOG(3, "PipeMake: listening, socket %d", fd);
  return 0;
}

// Returns 0, or -1 with errno set for PipeMake to report. Each failure removes the socket file,
// and errno is saved around unlink, which may overwrite it.
int PIPESOCK::SetSocketMode(const char* path) noexcept {
  mode_t mode = 0600;
  if (pszGroup) {
    group entry {};
    group* found = nullptr;
    char buffer[4096];
    // An unknown group is no error to getgrnam_r: it returns 0 and leaves found null, so both are
    // tested.
    if (getgrnam_r(pszGroup.get(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
      QL_LOG(5, "PipeMake: no group '%s' for the socket, rc=%d", pszGroup.get(),
             ERROR_INVALID_PARAMETER);
      (void)unlink(path);
      errno = EINVAL;
      return -1;
    }
    // The uid of -1 leaves the owner as it is. The group is changed before chmod, so that mode
    // 0660 lets in the named group and not the one the file was created with.
    if (chown(path, static_cast<uid_t>(-1), found->gr_gid) != 0) {
      const int err = errno;
      (void)unlink(path);
      errno = err;
      return -1;
    }
    mode = 0660;
  }
  if (chmod(path, mode) != 0) {
    const int err = errno;
    (void)unlink(path);
    errno = err;
    return -1;
  }
  return 0;
}

// Does nothing when the pipe is not listening, so PipeMake, PipeClose and the destructor can call
// it at any time. An accepted connection is not touched.
void PIPESOCK::StopListening() noexcept {
  if (sockListen < 0) return;
  close(sockListen);
  sockListen = -1;
  if (bUnlinkPath) {
    // Only the file this pipe made: a server started since owns the path now.
    const char* path = reinterpret_cast<const sockaddr_un*>(&addr)->sun_path;
    struct stat st {};
    if (lstat(path, &st) == 0 && st.st_dev == ullPathDev && st.st_ino == ullPathIno) {
      (void)unlink(path);
    }
    bUnlinkPath = FALSE;
  }
}

// Closes the connection, forgets its failure and empties both windows, since their contents belong
// to the old peer. The memory in pRecv and pSend stays for the next connection.
void PIPESOCK::Drop() noexcept {
  if (sockConn >= 0) close(sockConn);
  sockConn = -1;
  ulBroken = 0;
  (void)PipeBufSetReadBuffer(nullptr, nullptr);
  (void)PipeBufSetWriteBuffer(nullptr, nullptr);
}

// Remembers the failure but leaves the socket open; Drop closes it. After a time-out or a partial
// send the position in the stream is uncertain, so later reads and writes get the same code
// instead of continuing.
ULONG PIPESOCK::Break(const char* what, ULONG rc) noexcept {
  ulBroken = rc;
  if (rc == ERROR_HANDLE_EOF) {
    QL_LOG(3, "%s: the peer closed the connection, rc=%d", what, rc);
  } else {
    QL_LOG(5, "%s: connection failed, rc=%d", what, rc);
  }
  return rc;
}

ULONG PIPESOCK::Accept(int* peer) noexcept {
  *peer = -1;
  if (sockListen < 0) {
    QL_LOG(5, "PipeConnect: the pipe is not listening, rc=%d", ERROR_INVALID_FUNCTION);
    return ERROR_INVALID_FUNCTION;
  }
  for (;;) {
    // Each round starts a new time-out, so a peer that vanishes before it is accepted gives the
    // next one the full ulTimeout again.
    ULONG rc = SockWait(sockListen, POLLIN, ulTimeout);
    if (rc == ERROR_TIMEOUT) {
      QL_LOG(3, "PipeConnect: no peer within %u ms, rc=%d", ulTimeout, rc);
      return rc;
    }
    if (rc != 0) {
      QL_LOG(5, "PipeConnect: waiting for a peer failed, rc=%d", rc);
      return rc;
    }
    // The listening socket is non-blocking, so a peer gone between poll and this call yields
    // EAGAIN and not an unlimited wait.
    const int fd = accept4(sockListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      SockSetOptions(fd, addr.ss_family);
      *peer = fd;
      return 0;
    }
    // A peer that gave up before it was taken, or a signal: wait for the next.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    rc = SockCode(errno);
    QL_LOG(5, "PipeConnect: accept failed, rc=%d", rc);
    return rc;
  }
}

ULONG PIPESOCK::ConnectOnce() noexcept {
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SockCode(errno);
  ULONG rc = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0) {
    // The connection goes on in the background in both cases. Becoming writable only says that it
    // is decided; SO_ERROR below tells whether it succeeded.
    if (errno == EINPROGRESS || errno == EINTR) {
      rc = SockWait(fd, POLLOUT, ulTimeout);
      int err = 0;
      socklen_t length = sizeof err;
      if (rc == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      if (rc == 0 && err != 0) rc = SockCode(err);
    } else {
      rc = SockCode(errno);
    }
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  SockSetOptions(fd, addr.ss_family);
  sockConn = fd;
  return 0;
}

// Tries once and then up to ulRetryCount times more. With 2 retries, a time-out of 1000 ms and an
// interval of 500 ms, the worst case is 3 * 1000 + 2 * 500 = 4000 ms.
ULONG PIPESOCK::PipeCreateWriteConnection() noexcept {
  if (ulInitRc != 0) return ulInitRc;
  Drop();
  ULONG rc = 0;
  for (ULONG attempt = 0;; ++attempt) {
    rc = ConnectOnce();
    if (rc == 0) return 0;
    if (attempt >= ulRetryCount) break;
    QL_LOG(4, "PipeConnect: attempt %u failed, rc=%d; again in %u ms", attempt + 1, rc,
           ulRetryInterval);
    std::this_thread::sleep_for(std::chrono::milliseconds(ulRetryInterval));
  }
  QL_LOG(5, "PipeConnect: cannot connect to '%s' after %u attempts, rc=%d", AddressText(),
         ulRetryCount + 1, rc);
  return rc;
}

ULONG PIPESOCK::PipeConnect() noexcept {
  if (ulInitRc != 0) return ulInitRc;
  if (sockListen < 0) return PipeCreateWriteConnection();
  int peer = -1;
  const ULONG rc = Accept(&peer);
  if (rc != 0) return rc;
  // The old connection is dropped only once a new peer is there; a time-out in Accept leaves it
  // usable.
  Drop();
  sockConn = peer;
  return 0;
}

// Accepts a peer but hands its descriptor to the caller instead of keeping it in sockConn. The
// caller then owns it, and can give it to a pipe through PipeSetWriteConnection.
ULONG PIPESOCK::PipeQueryReadConnection(ULONG* connection, USHORT* number) noexcept {
  *connection = 0;
  *number = 0;
  if (ulInitRc != 0) return ulInitRc;
  int peer = -1;
  const ULONG rc = Accept(&peer);
  if (rc == 0) *connection = static_cast<ULONG>(peer);
  return rc;
}

ULONG PIPESOCK::PipeSetWriteConnection(ULONG connection, USHORT /*number*/) noexcept {
  const int fd = static_cast<int>(connection);
  struct stat st {};
  // Checked before Drop, so a bad handle costs the pipe nothing of its present connection. From
  // sockConn = fd on, the pipe owns the descriptor and closes it.
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    QL_LOG(5, "PipeSetWriteConnection: %u is not a socket, rc=%d", connection,
           ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  Drop();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The family comes from the socket itself, as addr need not describe a connection that was
  // handed in.
  const int family =
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? local.ss_family : 0;
  SockSetOptions(fd, family);
  sockConn = fd;
  return 0;
}

ULONG PIPESOCK::PipeDisConnect() noexcept {
  // The connection is closed even when the flush fails; the flush's code is returned so that the
  // caller learns of lost data.
  const ULONG rc = sockConn >= 0 && _get_pWriteBuffer() != nullptr ? PipeFlush() : 0;
  Drop();
  return rc;
}

// Allocates what is still missing, so repeated calls are harmless. The receive and send routines
// call it themselves when their buffer is not there yet.
ULONG PIPESOCK::PipeOpen() noexcept {
  if (!pRecv)
    pRecv.reset(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, PIPESOCK_BUFFER_SIZE)));
  if (!pSend)
    pSend.reset(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, PIPESOCK_BUFFER_SIZE)));
  if (!pRecv || !pSend) {
    QL_LOG(5, "PipeOpen: no memory for the windows, rc=%d", ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

ULONG PIPESOCK::PipeClose() noexcept {
  // The base class closes first, while the socket is still open; Drop would take the connection
  // away from anything it has left to send.
  const ULONG rc = sockConn >= 0 ? PIPEBUF::PipeClose() : 0;
  Drop();
  StopListening();
  return rc;
}

// Refills the read window with whatever one recv delivers, even a single byte. It waits only when
// nothing has arrived yet, and a time-out breaks the connection like any other error.
ULONG PIPESOCK::PipeBufReceiveBuffer() noexcept {
  if (ulBroken != 0) return ulBroken;
  if (sockConn < 0) {
    QL_LOG(5, "PipeRead: the pipe is not connected, rc=%d", SockCode(ENOTCONN));
    return SockCode(ENOTCONN);
  }
  if (!pRecv) {
    const ULONG rc = PipeOpen();
    if (rc != 0) return rc;
  }
  for (;;) {
    const ssize_t got = recv(sockConn, pRecv.get(), PIPESOCK_BUFFER_SIZE, 0);
    if (got > 0) {
      return PipeBufSetReadBuffer(pRecv.get(), pRecv.get() + got);
    }
    if (got == 0) return Break("PipeRead", ERROR_HANDLE_EOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Break("PipeRead", SockCode(errno));
    const ULONG rc = SockWait(sockConn, POLLIN, ulTimeout);
    if (rc != 0) return Break("PipeRead", rc);
  }
}

ULONG PIPESOCK::PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept {
  *done = 0;
  if (ulBroken != 0) return ulBroken;
  if (sockConn < 0) {
    QL_LOG(5, "PipeWrite: the pipe is not connected, rc=%d", SockCode(ENOTCONN));
    return SockCode(ENOTCONN);
  }
  if (!pSend) {
    const ULONG rc = PipeOpen();
    if (rc != 0) return rc;
  }
  const auto* next = static_cast<const BYTE*>(data);
  // send may take only a part: of 1000 bytes with 600 taken, next moves on by 600 and 400 remain.
  // Null data skips the loop and just sets up an empty window. On failure, done still tells how
  // much went out.
  while (next != nullptr && *done < count) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t sent = send(sockConn, next, count - *done, MSG_NOSIGNAL);
    if (sent > 0) {
      next += sent;
      *done += static_cast<ULONG>(sent);
      continue;
    }
    ULONG rc = 0;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      rc = SockCode(errno);
    } else {
      // The time-out covers each wait, not the whole buffer, so a slow peer that keeps taking
      // bytes is not cut off.
      rc = SockWait(sockConn, POLLOUT, ulTimeout);
    }
    if (rc != 0) {
      // A window without room sends every later write here, to this code.
      (void)PipeBufSetWriteBuffer(pSend.get(), pSend.get());
      return Break("PipeWrite", rc);
    }
  }
  // The kernel has its own copy of all the bytes by now, so the whole buffer can be filled again.
  return PipeBufSetWriteBuffer(pSend.get(), pSend.get() + PIPESOCK_BUFFER_SIZE);
}

// A socket is a plain byte stream without blocks to address, so the block calls are refused and
// the result is set to 0.
ULONG PIPESOCK::PipeReadBlock(ULONG /*block*/, ULONG* result) noexcept {
  *result = 0;
  return ERROR_INVALID_FUNCTION;
}
ULONG PIPESOCK::PipeReadAnyBlock(ULONG block, ULONG* result) noexcept {
  return PipeReadBlock(block, result);
}
ULONG PIPESOCK::PipeReadNextBlock(ULONG block, ULONG* result) noexcept {
  return PipeReadBlock(block, result);
}
ULONG PIPESOCK::PipeWriteBlock(ULONG /*arg1*/, ULONG /*arg2*/, ULONG /*arg3*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}
