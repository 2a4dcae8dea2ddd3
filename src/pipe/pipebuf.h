// QLBASE - base library of the Quillon mail system.
//
// PIPEBUF is a pipe served from two windows over memory, a read window and a
// write window. Every raw read, line read and typed value is copied once
// into or out of a window; when a window is exhausted the class calls a hook:
// PipeBufReceiveBuffer to refill the read window, PipeBufSendBuffer to hand
// over a full write window. Subclasses implement only the hooks and own the
// memory of the windows they set; PIPEBUF never owns it.
//
// One thread at a time; no locks.
#ifndef QLBASE_PIPE_PIPEBUF_H_
#define QLBASE_PIPE_PIPEBUF_H_

#include "qlbase/pipe/pipe.h"

class QLBASE_EXPORT PIPEBUF : public PIPE {
  QL_CLASS(PIPEBUF, M_PIPE)

 private:
  // Slots 1 to 4 are reserved.
  virtual void PipeBufReserved1() noexcept {}
  virtual void PipeBufReserved2() noexcept {}
  virtual void PipeBufReserved3() noexcept {}
  virtual void PipeBufReserved4() noexcept {}

 public:
  // Slot 5. The window [start, end); reading starts at start.
  virtual ULONG PipeBufSetReadBuffer(BYTE* start, BYTE* end) noexcept;
  virtual ULONG PipeBufSetWriteBuffer(BYTE* start, BYTE* end) noexcept;
  // Hook: set a new read window and return 0, or return the code that ends
  // the read (38 at the end of the data). Base: 0.
  [[nodiscard]] virtual ULONG PipeBufReceiveBuffer() noexcept;
  // Hook: take count bytes at data (the written part of the write window, or
  // NULL when nothing was written yet) and set a new write window. Base: 0.
  [[nodiscard]] virtual ULONG PipeBufSendBuffer(const void* data, ULONG count,
                                                ULONG* done) noexcept;
  // Slots 9 to 14.
  BYTE* _get_pReadBuffer() const noexcept { return pReadBuffer; }
  BYTE* _get_pNextRead() const noexcept { return pNextRead; }
  BYTE* _get_pEndReadBuffer() const noexcept { return pEndReadBuffer; }
  BYTE* _get_pWriteBuffer() const noexcept { return pWriteBuffer; }
  BYTE* _get_pNextWrite() const noexcept { return pNextWrite; }
  BYTE* _get_pEndWriteBuffer() const noexcept { return pEndWriteBuffer; }

  // Flushes a write window if there is one, then forgets the read window.
  ULONG PipeClose() noexcept override;
  ULONG PipeFlush() noexcept override;
  // A failed read has delivered and counted the bytes available before it.
  ULONG PipeRead(void* buffer, ULONG count, ULONG* done) noexcept override;
  // Copies through the first CR LF; a lone CR or LF is data. A full buffer
  // returns 0 with the part read; the end of the data returns the last piece
  // with the end code.
  ULONG PipeReadLine(char* buffer, ULONG size, ULONG* done) noexcept override;
  ULONG PipeWrite(const void* buffer, ULONG count, ULONG* done) noexcept override;
  // The same bytes as PIPE's, in one copy when the window has room.
  ULONG PipeWriteLString(const char* text) noexcept override;
  ULONG PipeReadULONG(ULONG* value, ULONG* done) noexcept override;
  ULONG PipeWriteULONG(ULONG value, ULONG* done) noexcept override;
  ULONG PipeReadUSHORT(USHORT* value, ULONG* done) noexcept override;
  ULONG PipeWriteUSHORT(USHORT value, ULONG* done) noexcept override;
  ULONG PipeReadLONG(LONG* value, ULONG* done) noexcept override;
  ULONG PipeWriteLONG(LONG value, ULONG* done) noexcept override;
  ULONG PipeReadSHORT(SHORT* value, ULONG* done) noexcept override;
  ULONG PipeWriteSHORT(SHORT value, ULONG* done) noexcept override;

 protected:
  PIPEBUF() noexcept;
  ~PIPEBUF() override;

  ULONG BufRead(void* buffer, ULONG count, ULONG* done) noexcept;
  ULONG BufWrite(const void* buffer, ULONG count, ULONG* done) noexcept;
  template <class T>
  ULONG ReadTyped(T* value, ULONG* done) noexcept;
  template <class T>
  ULONG WriteTyped(T value, ULONG* done) noexcept;

 private:
  // Refills an exhausted read window; a hook that reports success without
  // delivering a byte ends the read, so a faulty transport cannot hang it.
  ULONG Refill() noexcept;

  BYTE* pReadBuffer = nullptr;      // start of the read window; not owned
  BYTE* pNextRead = nullptr;        // next byte to read
  BYTE* pEndReadBuffer = nullptr;   // one past the read window
  BYTE* pWriteBuffer = nullptr;     // start of the write window; not owned
  BYTE* pNextWrite = nullptr;       // where the next byte goes
  BYTE* pEndWriteBuffer = nullptr;  // one past the write window
};

QL_DECLARE_NEWCLASS(PIPEBUF);

#endif  // QLBASE_PIPE_PIPEBUF_H_
