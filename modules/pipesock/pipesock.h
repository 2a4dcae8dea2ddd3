// QLBASE - base library of the Quillon mail system.
//
// PIPESOCK is the pipe that carries a session's bytes to a peer in another
// process, over a stream socket: a Unix-domain socket path or a TCP
// host:port. It lives in a module of its own and is found by its class name
// (a profile's pipeclass=PIPESOCK), so the library itself never opens a
// socket.
//
// Keys of its initialisation text (tag attributes, the session's own text):
//   address=   a path (any value holding a '/') or host:port, [v6]:port;
//              without it the session's server= value is taken
//   timeout=   milliseconds a read, write, accept or connect may wait for
//              the peer [60000]; 0 waits without limit
//   retrycount=, retryinterval=  further connection attempts and the
//              milliseconds between them [3, 10000], as the session has them
//   group=     a listening socket path is mode 0660 and of that group;
//              without it 0600, whatever the umask
//
// The connection hooks: PipeMake listens; PipeConnect accepts one peer on a
// listening pipe and connects to the address on any other; the server hands
// out further peers with PipeQueryReadConnection (the connection is the
// accepted socket descriptor) and gives each to a pipe of its own with
// PipeSetWriteConnection, which takes it over. PipeCreateWriteConnection
// connects. PipeDisConnect flushes and ends the connection; PipeClose also
// stops listening.
//
// A failed transfer (the peer closed: 38; a time-out: 640; any other socket
// failure: PIPESOCK_ERROR_BASE + the system's error number) breaks the
// connection: the stream position inside the record is lost, so every later
// read and write answers the same code until a new connection is made. A
// record cut short is therefore never followed by bytes that could pass for
// the next one.
//
// One thread at a time; no locks. Several pipes may run in parallel.
#ifndef QLBASE_MODULES_PIPESOCK_PIPESOCK_H_
#define QLBASE_MODULES_PIPESOCK_PIPESOCK_H_

#include <sys/socket.h>

#include "qlbase/core/mem.h"
#include "qlbase/pipe/pipebuf.h"

inline constexpr ULONG PIPESOCK_ERROR_BASE = 10000;       // + errno: a socket failure
inline constexpr ULONG PIPESOCK_DEFAULT_TIMEOUT = 60000;  // ms
inline constexpr ULONG PIPESOCK_DEFAULT_RETRYCOUNT = 3;
inline constexpr ULONG PIPESOCK_DEFAULT_RETRYINTERVAL = 10000;  // ms
inline constexpr ULONG PIPESOCK_BUFFER_SIZE = 32768;            // bytes of each window

class PIPESOCK final : public PIPEBUF {
  QL_CLASS(PIPESOCK, M_PIPE)

  // Keeps the text and reads its keys; 87 for a missing or malformed
  // address, 206 for a path too long for a socket. A pipe whose text failed
  // answers every connection operation with that code.
  ULONG PipeInit(const char* params) noexcept override;
  ULONG PipeMake() noexcept override;
  ULONG PipeConnect() noexcept override;
  ULONG PipeDisConnect() noexcept override;
  // Makes the windows' memory; 8 when there is none.
  ULONG PipeOpen() noexcept override;
  ULONG PipeClose() noexcept override;
  ULONG PipeBufReceiveBuffer() noexcept override;
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override;
  // Blocks are not carried: 1.
  ULONG PipeReadBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeReadAnyBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeReadNextBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeWriteBlock(ULONG arg1, ULONG arg2, ULONG arg3) noexcept override;
  ULONG PipeCreateWriteConnection() noexcept override;
  // Takes over the socket descriptor connection (number is not used); 6 if
  // it is not a socket. Any earlier connection is ended first.
  ULONG PipeSetWriteConnection(ULONG connection, USHORT number) noexcept override;
  // On a listening pipe: waits for the next peer and hands out its socket,
  // which the caller must give to a pipe (or close); *number is 0. 640 when
  // none came in time. On other pipes: 1.
  ULONG PipeQueryReadConnection(ULONG* connection, USHORT* number) noexcept override;

 protected:
  PIPESOCK() noexcept;
  ~PIPESOCK() override;

 private:
  ULONG ParseAddress(const char* text) noexcept;
  const char* AddressText() const noexcept { return pszAddress ? pszAddress.get() : "(none)"; }
  ULONG ConnectOnce() noexcept;
  ULONG Accept(int* peer) noexcept;
  // Ends the connection (not the listener) and forgets both windows' bytes.
  void Drop() noexcept;
  void StopListening() noexcept;
  // Gives the listener's socket file its mode (and group); -1 with errno,
  // the file then removed.
  int SetSocketMode(const char* path) noexcept;
  // Records a transfer failure; every later transfer answers it.
  ULONG Break(const char* what, ULONG rc) noexcept;

  ULONG ulInitRc = 0;                                      // code of the last PipeInit
  MemPtr<char> pszAddress;                                 // the address as given, for logs
  MemPtr<char> pszGroup;                                   // group= of a socket path, or NULL
  sockaddr_storage addr{};                                 // where to listen or connect
  socklen_t addrLength = 0;                                // 0: no address
  ULONG ulTimeout = PIPESOCK_DEFAULT_TIMEOUT;              // ms per wait; 0 none
  ULONG ulRetryCount = PIPESOCK_DEFAULT_RETRYCOUNT;        // attempts after the first
  ULONG ulRetryInterval = PIPESOCK_DEFAULT_RETRYINTERVAL;  // ms between attempts
  int sockListen = -1;                                     // owned; -1 when not listening
  int sockConn = -1;                                       // owned; -1 when not connected
  ULONG ulBroken = 0;                                      // code that broke the connection
  BOOL bUnlinkPath = FALSE;                                // the listener's path is ours
  unsigned long long ullPathDev = 0;                       // and the socket file it made,
  unsigned long long ullPathIno = 0;                       // so a newer one is left alone
  MemPtr<BYTE> pRecv;                                      // owned memory of the read window
  MemPtr<BYTE> pSend;                                      // owned memory of the write window
};

#endif  // QLBASE_MODULES_PIPESOCK_PIPESOCK_H_
