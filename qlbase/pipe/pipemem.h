// QLBASE - base library of the Quillon mail system.
//
// PIPEMEM is the memory pipe. Its read side reads a block that the caller
// hands in (and keeps owning); its write side collects everything written
// into one block that grows by a fixed step (1024 bytes unless changed) and
// that the caller takes out at the end with PipeMemGetWriteBuffer. Objects
// are serialised into a memory pipe to be stored or sent as one block.
//
// One thread at a time; no locks.
#ifndef QLBASE_PIPE_PIPEMEM_H_
#define QLBASE_PIPE_PIPEMEM_H_

#include "qlbase/core/mem.h"
#include "qlbase/pipe/pipebuf.h"

inline constexpr ULONG PIPEMEM_DEFAULT_INCREMENT = 1024;

class QLBASE_EXPORT PIPEMEM : public PIPEBUF {
  QL_CLASS(PIPEMEM, M_PIPE)

  // Slot 1. Reads [data, data + length); the memory must stay valid while it
  // is read.
  virtual ULONG PipeMemSetReadBuffer(const void* data, ULONG length) noexcept;
  // Flushes and hands over the block (free it with MemFreeMem) and the bytes
  // written; the pipe then starts again from empty. Always 0.
  virtual ULONG PipeMemGetWriteBuffer(void** block, ULONG* size) noexcept;
  // An increment of 0 would never make room and is refused (severity 4); the
  // increment stays as it was.
  virtual ULONG PipeMemSetWriteIncrement(ULONG increment) noexcept;

  ULONG PipeInit(const char* params) noexcept override;
  ULONG PipeOpen() noexcept override;
  ULONG PipeMake() noexcept override;
  ULONG PipeConnect() noexcept override;
  ULONG PipeDisConnect() noexcept override;
  ULONG PipeClose() noexcept override;
  // Always 38: the data handed in is all there is.
  ULONG PipeBufReceiveBuffer() noexcept override;
  // Commits count bytes and grows the block when it is full; 8 if memory ran
  // out (block and window then stay as they were).
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override;
  ULONG PipeReadBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeReadAnyBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeReadNextBlock(ULONG block, ULONG* result) noexcept override;
  ULONG PipeWriteBlock(ULONG arg1, ULONG arg2, ULONG arg3) noexcept override;

  ULONG _get_ulMemAllocated() const noexcept { return ulMemAllocated; }
  ULONG _get_ulMemUsed() const noexcept { return ulMemUsed; }
  ULONG _get_ulMemIncrement() const noexcept { return ulMemIncrement; }

 protected:
  PIPEMEM() noexcept;
  ~PIPEMEM() override;

 private:
  MemPtr<BYTE> pMemWrite;                            // owned; the write window is its free tail
  ULONG ulMemAllocated = 0;                          // bytes of pMemWrite
  ULONG ulMemUsed = 0;                               // bytes of pMemWrite holding committed data
  ULONG ulMemIncrement = PIPEMEM_DEFAULT_INCREMENT;  // growth step
  const BYTE* pMemRead = nullptr;                    // the caller's block; not owned
  ULONG ulMemReadLength = 0;                         // its length
};

QL_DECLARE_NEWCLASS(PIPEMEM);

#endif  // QLBASE_PIPE_PIPEMEM_H_
