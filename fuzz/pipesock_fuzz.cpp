// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the socket pipe's receive path, as a peer would
// send them, and reads them with a program of raw, typed, line, text and
// object reads (see pipecompare.h): every answer must be the one a memory
// pipe over the same bytes gives. The peer is the other end of a socket
// pair in this process. Its bytes arrive in pieces whose sizes the program's
// first two bytes give, as packets of a packet socket, so that every
// receive of the pipe gets exactly one piece and records end anywhere
// within a window or between windows; with the top bit of the first byte
// set they go as one write on a stream socket instead. After the last piece
// the peer closes its end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "pipecompare.h"

namespace {

M_PIPE* g_class = nullptr;

constexpr std::size_t kMaxPieces = 64;  // the rest goes as the last one

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pipecompare::MakeEngine();
  g_class = PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
  if (g_class == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pipecompare::Input input(data, size);
  pipecompare::Program program(input.program, input.programSize);
  const uint8_t shape = program.Byte();
  const uint8_t second = program.Byte();
  const bool stream = (shape & 0x80) != 0;
  const std::size_t pieceA = shape % 64 + 1, pieceB = second + 1u;

  int fds[2];
  if (socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0, fds) != 0) {
    return 0;
  }
  // What the socket takes is what is read; a stream too large for its
  // buffer is read as far as it went.
  std::size_t sent = 0;
  for (std::size_t piece = 0; sent < input.streamSize; ++piece) {
    std::size_t n = stream ? input.streamSize : piece % 2 == 0 ? pieceA : pieceB;
    if (n > input.streamSize - sent || piece + 1 == kMaxPieces) n = input.streamSize - sent;
    const ssize_t put = send(fds[1], input.stream + sent, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  close(fds[1]);

  ObjPtr<PIPE> pipe(g_class->PipeCreate("address=/fuzz/none timeout=1000"));
  if (!pipe || pipe->PipeSetWriteConnection(static_cast<ULONG>(fds[0]), 0) != 0) {
    __builtin_trap();
  }
  ObjPtr<PIPEMEM> ref(ObjNew<PIPEMEM>());
  (void)ref->PipeMemSetReadBuffer(input.stream, static_cast<ULONG>(sent));
  pipecompare::Run(program, pipe.get(), ref.get());
  (void)pipe->PipeClose();
  return 0;
}
