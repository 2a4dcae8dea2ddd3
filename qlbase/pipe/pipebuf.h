// QLBASE - base library of the Quillon mail system.
//
// PIPEBUF is a pipe served from two windows over memory, a read window and a
// write window. Every raw read, line read and typed value is copied once
// into or out of a window; when a window is exhausted the class calls a hook:
// PipeBufReceiveBuffer to refill the read window, PipeBufSendBuffer to hand
// over a full write window. Subclasses implement only the hooks and own the
// memory of the windows they set; PIPEBUF never owns it.
//
// Fast path. A caller that holds a buffered pipe writes and reads typed
// values and texts with the inline PipeBufWrite... and PipeBufRead...
// functions: when the window has room they store or load the bytes in
// place, without a call; otherwise they call the slot (PipeWriteULONG,
// PipeWriteLString, ...). They bypass the slots only for objects of a class
// that declared, with PipeBufUseFastPath in its constructor, that it
// overrides none of the slots that move data (PipeRead, PipeWrite, the
// typed values and the texts); PIPEBUF, PIPEMEM and PIPEF do. Any other class,
// also a subclass of those two, has its slots called for every value. The
// check is made once per object, on its first call that takes the slot.
//
// One thread at a time; no locks.
#ifndef QLBASE_PIPE_PIPEBUF_H_
#define QLBASE_PIPE_PIPEBUF_H_

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "qlbase/core/mem.h"
#include "qlbase/core/memsmalltext.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/wire.h"
#include "qlbase/util/utilcp.h"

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
  // The same bytes as PIPE's. Objects of the fast path's classes place
  // header and text with one copy when the window has room; any other
  // object writes every text the way PIPE does (PipeWriteULONG twice, then
  // PipeWrite), so an override of PipeWrite sees the bytes of every text.
  ULONG PipeWriteLString(const char* text) noexcept override;
  // The same as PIPE's; objects of the fast path's classes take a text that
  // lies whole in the window straight out of it (PipeBufReadLString).
  ULONG PipeReadLString(char** text) noexcept override;
  ULONG PipeReadULONG(ULONG* value, ULONG* done) noexcept override;
  ULONG PipeWriteULONG(ULONG value, ULONG* done) noexcept override;
  ULONG PipeReadUSHORT(USHORT* value, ULONG* done) noexcept override;
  ULONG PipeWriteUSHORT(USHORT value, ULONG* done) noexcept override;
  ULONG PipeReadLONG(LONG* value, ULONG* done) noexcept override;
  ULONG PipeWriteLONG(LONG value, ULONG* done) noexcept override;
  ULONG PipeReadSHORT(SHORT* value, ULONG* done) noexcept override;
  ULONG PipeWriteSHORT(SHORT value, ULONG* done) noexcept override;

  // The fast path (see above); results and bytes as the slots of the same
  // names give them.
  ULONG PipeBufWriteULONG(ULONG value, ULONG* done) noexcept { return PutTyped(value, done); }
  ULONG PipeBufWriteUSHORT(USHORT value, ULONG* done) noexcept { return PutTyped(value, done); }
  ULONG PipeBufWriteLONG(LONG value, ULONG* done) noexcept { return PutTyped(value, done); }
  ULONG PipeBufWriteSHORT(SHORT value, ULONG* done) noexcept { return PutTyped(value, done); }
  ULONG PipeBufReadULONG(ULONG* value, ULONG* done) noexcept { return GetTyped(value, done); }
  ULONG PipeBufReadUSHORT(USHORT* value, ULONG* done) noexcept { return GetTyped(value, done); }
  ULONG PipeBufReadLONG(LONG* value, ULONG* done) noexcept { return GetTyped(value, done); }
  ULONG PipeBufReadSHORT(SHORT* value, ULONG* done) noexcept { return GetTyped(value, done); }
  // A text that lies whole in the read window, in this process's code page,
  // is taken out of it with one copy into storage of its size (the old
  // text's storage when that is large enough); any other goes through
  // PipeReadLString. Results as PipeReadLString's.
  ULONG PipeBufReadLString(char** text) noexcept {
    // The old text is a heap block: its usable size says whether the text,
    // with a zero byte of its own or one added, fits there. The size comes
    // from the heap's header, not from the old text's bytes, which were
    // mostly written just before and would stall a scan for their end.
    char* old = *text;
    const auto avail = static_cast<std::size_t>(pEndReadBuffer - pNextRead);
    if (eFastPath == FastPath::kYes && avail >= 4) {
      const ULONG length = wire::LoadBig<ULONG>(pNextRead);
      // A NULL text is its length alone; most objects carry a few of them.
      if (length == 0) {
        if (old != nullptr) MemFreeMem(__FILE__, __LINE__, old);
        *text = nullptr;
        pNextRead += 4;
        return 0;
      }
      const BYTE* bytes = pNextRead + 8;
      if (old != nullptr && avail >= 8 && length <= avail - 8 &&
          wire::LoadBig<ULONG>(pNextRead + 4) == ulCp) {
        const std::size_t need = bytes[length - 1] == 0 ? length : std::size_t{length} + 1;
        if (MemQueryUsableSize(old) >= need) {
          wire::CopyBytes(old, bytes, length);
          old[need - 1] = '\0';
          pNextRead += 8 + length;
          return 0;
        }
      }
    }
    return ReadLStringOutOfLine(text);
  }
  // PipeBufReadLString into a text holder: a text that lies whole in the
  // window and fits inside the holder is copied there without a call; any
  // other goes the way PipeBufReadLString takes it, into the holder's heap
  // block when it has one. Results as PipeReadLString's.
  ULONG PipeBufReadText(MemSmallText* text) noexcept {
    if (eFastPath == FastPath::kYes) {
      const auto avail = static_cast<std::size_t>(pEndReadBuffer - pNextRead);
      const ULONG length = avail >= 4 ? wire::LoadBig<ULONG>(pNextRead) : 0xFFFFFFFFU;
      if (length == 0) {
        text->Reset();
        pNextRead += 4;
        return 0;
      }
      const BYTE* bytes = pNextRead + 8;
      if (avail >= 8 && length <= avail - 8 && length <= MemSmallText::kInline &&
          wire::LoadBig<ULONG>(pNextRead + 4) == ulCp) {
        const std::size_t need = bytes[length - 1] == 0 ? length : std::size_t{length} + 1;
        if (need <= MemSmallText::kInline) {
          char* storage = text->Reserve(need);
          wire::CopyBytes(storage, bytes, length);
          storage[need - 1] = '\0';
          pNextRead += 8 + length;
          return 0;
        }
      }
    }
    return ReadTextOutOfLine(text);
  }
  // Header and text placed with one pass over the text when it fits the
  // window; a longer one is counted once more and written in pieces.
  ULONG PipeBufWriteLString(const char* text) noexcept {
    if (eFastPath == FastPath::kYes) {
      const auto room = static_cast<std::size_t>(pEndWriteBuffer - pNextWrite);
      // A NULL text goes out as a zero length and nothing else.
      if (text == nullptr) {
        if (room < 4) return WriteNullTextOutOfLine();
        wire::StoreBig(pNextWrite, ULONG{0});
        pNextWrite += 4;
        return 0;
      }
      const std::size_t length = room > 8 ? wire::CopyText(pNextWrite + 8, room - 8, text) : 0;
      if (length != 0 && length <= 0xFFFFFFFFU) {
        wire::StoreBig(pNextWrite, static_cast<ULONG>(length));
        wire::StoreBig(pNextWrite + 4, ulCp);
        pNextWrite += 8 + length;
        return 0;
      }
      return WriteLStringInPieces(text, std::strlen(text) + 1);
    }
    return PipeWriteLString(text);
  }

 protected:
  PIPEBUF() noexcept;
  ~PIPEBUF() override;

  // For the constructor of a class whose objects may take the fast path:
  // it overrides none of PipeRead, PipeWrite, the typed reads and writes,
  // PipeReadLString and PipeWriteLString (or only calls PIPEBUF's from
  // them with the same arguments and result). Objects of a subclass that
  // does not call it again take the slots.
  void PipeBufUseFastPath() noexcept { pFastClass = &typeid(*this); }

  ULONG BufRead(void* buffer, ULONG count, ULONG* done) noexcept;
  ULONG BufWrite(const void* buffer, ULONG count, ULONG* done) noexcept;
  template <class T>
  ULONG ReadTyped(T* value, ULONG* done) noexcept;
  template <class T>
  ULONG WriteTyped(T value, ULONG* done) noexcept;
  template <class T>
  ULONG WriteTypedSlow(T value, ULONG* done) noexcept;
  template <class T>
  ULONG ReadTypedSlow(T* value, ULONG* done) noexcept;

 private:
  enum class FastPath : BYTE { kUnknown, kYes, kNo };

  template <class T>
  ULONG PutTyped(T value, ULONG* done) noexcept {
    if (eFastPath == FastPath::kYes &&
        static_cast<std::size_t>(pEndWriteBuffer - pNextWrite) >= sizeof(T)) {
      wire::StoreBig(pNextWrite, value);
      pNextWrite += sizeof(T);
      *done = sizeof(T);
      return 0;
    }
    CheckFastPath();
    if constexpr (std::is_same_v<T, ULONG>) return PipeWriteULONG(value, done);
    if constexpr (std::is_same_v<T, USHORT>) return PipeWriteUSHORT(value, done);
    if constexpr (std::is_same_v<T, LONG>) return PipeWriteLONG(value, done);
    if constexpr (std::is_same_v<T, SHORT>) return PipeWriteSHORT(value, done);
  }

  template <class T>
  ULONG GetTyped(T* value, ULONG* done) noexcept {
    if (eFastPath == FastPath::kYes &&
        static_cast<std::size_t>(pEndReadBuffer - pNextRead) >= sizeof(T)) {
      *value = wire::LoadBig<T>(pNextRead);
      pNextRead += sizeof(T);
      *done = sizeof(T);
      return 0;
    }
    CheckFastPath();
    if constexpr (std::is_same_v<T, ULONG>) return PipeReadULONG(value, done);
    if constexpr (std::is_same_v<T, USHORT>) return PipeReadUSHORT(value, done);
    if constexpr (std::is_same_v<T, LONG>) return PipeReadLONG(value, done);
    if constexpr (std::is_same_v<T, SHORT>) return PipeReadSHORT(value, done);
  }

  // Decides, once, whether this object takes the fast path.
  void CheckFastPath() noexcept;
  // PipeBufReadLString for a text that needs storage, or that does not lie
  // whole in the window, or is in another code page.
  ULONG ReadLStringOutOfLine(char** text) noexcept;
  // PipeBufReadText for every text it does not copy itself.
  ULONG ReadTextOutOfLine(MemSmallText* text) noexcept;
  // A NULL text of the fast path when its length does not fit the window.
  ULONG WriteNullTextOutOfLine() noexcept;
  // A text of the fast path that does not fit the window: header and text
  // through the buffered write, in as many windows as it takes.
  ULONG WriteLStringInPieces(const char* text, std::size_t length) noexcept;
  // Refills an exhausted read window; a hook that reports success without
  // delivering a byte ends the read, so a faulty transport cannot hang it.
  ULONG Refill() noexcept;

  const std::type_info* pFastClass = nullptr;  // the class that may take the fast path
  FastPath eFastPath = FastPath::kUnknown;

  BYTE* pReadBuffer = nullptr;      // start of the read window; not owned
  BYTE* pNextRead = nullptr;        // next byte to read
  BYTE* pEndReadBuffer = nullptr;   // one past the read window
  BYTE* pWriteBuffer = nullptr;     // start of the write window; not owned
  BYTE* pNextWrite = nullptr;       // where the next byte goes
  BYTE* pEndWriteBuffer = nullptr;  // one past the write window
};

QL_DECLARE_NEWCLASS(PIPEBUF);

// The typed values and texts of objects' pipe forms: the fast path of a
// buffered pipe when the pipe is one, the slots of any other.
inline ULONG PipeFormWriteULONG(PIPE* pipe, ULONG value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufWriteULONG(value, done);
  return pipe->PipeWriteULONG(value, done);
}
inline ULONG PipeFormWriteUSHORT(PIPE* pipe, USHORT value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufWriteUSHORT(value, done);
  return pipe->PipeWriteUSHORT(value, done);
}
inline ULONG PipeFormWriteLONG(PIPE* pipe, LONG value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufWriteLONG(value, done);
  return pipe->PipeWriteLONG(value, done);
}
inline ULONG PipeFormWriteSHORT(PIPE* pipe, SHORT value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufWriteSHORT(value, done);
  return pipe->PipeWriteSHORT(value, done);
}
inline ULONG PipeFormReadULONG(PIPE* pipe, ULONG* value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadULONG(value, done);
  return pipe->PipeReadULONG(value, done);
}
inline ULONG PipeFormReadUSHORT(PIPE* pipe, USHORT* value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadUSHORT(value, done);
  return pipe->PipeReadUSHORT(value, done);
}
inline ULONG PipeFormReadLONG(PIPE* pipe, LONG* value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadLONG(value, done);
  return pipe->PipeReadLONG(value, done);
}
inline ULONG PipeFormReadSHORT(PIPE* pipe, SHORT* value, ULONG* done) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadSHORT(value, done);
  return pipe->PipeReadSHORT(value, done);
}
inline ULONG PipeFormWriteLString(PIPE* pipe, const char* text) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufWriteLString(text);
  return pipe->PipeWriteLString(text);
}
inline ULONG PipeFormReadLString(PIPE* pipe, char** text) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadLString(text);
  return pipe->PipeReadLString(text);
}
// A text into a holder, as PipeFormReadLString reads one into a Mem text.
inline ULONG PipeFormReadText(PIPE* pipe, MemSmallText* text) noexcept {
  if (PIPEBUF* b = pipe->PipeQueryBuffered()) return b->PipeBufReadText(text);
  char* block = text->ReleaseHeap();
  const ULONG rc = pipe->PipeReadLString(&block);
  text->Adopt(block);
  return rc;
}

#endif  // QLBASE_PIPE_PIPEBUF_H_
