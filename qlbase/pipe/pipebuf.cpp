// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipebuf.h"

#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/objmodel/binding.h"

// Serves the PIPE read and write slots from two memory windows, one for input and one for output,
// which the hooks of a subclass refill and send. Each window runs from a start through a next
// pointer to an end, and all the reads and writes move the same next pointers, so the calls can be
// mixed freely. A value that fits in its window is copied at once; otherwise BufRead or BufWrite
// works across as many windows as it takes. Texts have a further shortcut, taken only by objects
// of one exact class.
QL_DEFINE_CLASS(PIPEBUF, PIPE, M_PIPE, 1, 0)
QL_BIND_CLASS(PIPEBUF);

PIPEBUF::PIPEBUF() noexcept {
  pBuffered = this;
  PipeBufUseFastPath();
}
PIPEBUF::~PIPEBUF() = default;

// typeid compares the exact class, so a class derived from the fast one gets kNo and keeps its own
// overrides in play. The answer is taken once, at a text call and not in the constructor, where
// typeid would still name PIPEBUF.
void PIPEBUF::CheckFastPath() noexcept {
  if (eFastPath != FastPath::kUnknown) return;
  eFastPath =
      pFastClass != nullptr && typeid(*this) == *pFastClass ? FastPath::kYes : FastPath::kNo;
}

// Needs start <= end: the free space is computed as an unsigned difference, which would wrap to a
// huge count. Two equal pointers make an empty window, so the next read goes to the receive hook.
ULONG PIPEBUF::PipeBufSetReadBuffer(BYTE* start, BYTE* end) noexcept {
  pReadBuffer = pNextRead = start;
  pEndReadBuffer = end;
  return 0;
}

// Nothing is sent here: bytes still waiting in the old window must be flushed before the switch.
ULONG PIPEBUF::PipeBufSetWriteBuffer(BYTE* start, BYTE* end) noexcept {
  pWriteBuffer = pNextWrite = start;
  pEndWriteBuffer = end;
  return 0;
}

ULONG PIPEBUF::PipeBufReceiveBuffer() noexcept { return 0; }

ULONG PIPEBUF::PipeBufSendBuffer(const void* /*data*/, ULONG /*count*/, ULONG* done) noexcept {
  *done = 0;
  return 0;
}

ULONG PIPEBUF::Refill() noexcept {
  const ULONG rc = PipeBufReceiveBuffer();
  // Success with an empty window would keep BufRead looping, so it becomes end of data.
  if (rc == 0 && pNextRead == pEndReadBuffer) {
    QL_LOG(4, "PipeRead: receive hook of class %s delivered no data", somGetClassName());
    return ERROR_HANDLE_EOF;
  }
  return rc;
}

// Out of line, as BufWrite: the slots and the fast path keep only their
// bounds check and copy, and call here when a window runs out.
[[gnu::noinline]] ULONG PIPEBUF::BufRead(void* buffer, ULONG count, ULONG* done) noexcept {
  auto* out = static_cast<BYTE*>(buffer);
  *done = 0;
  ULONG rc = 0;
  ULONG want = count;
  // With 4 bytes left and 10 wanted, the 4 are copied, the window is refilled and the last 6 come
  // from the new one. If the refill fails, those 4 stay consumed and are counted in *done.
  while (rc == 0 && static_cast<ULONG>(pEndReadBuffer - pNextRead) < want) {
    const auto avail = static_cast<ULONG>(pEndReadBuffer - pNextRead);
    if (avail != 0) std::memcpy(out, pNextRead, avail);
    out += avail;
    want -= avail;
    *done += avail;
    pNextRead = pEndReadBuffer;
    rc = Refill();
  }
  if (rc == 0 && want != 0) {
    std::memcpy(out, pNextRead, want);
    pNextRead += want;
    *done += want;
  }
  return rc;
}

[[gnu::noinline]] ULONG PIPEBUF::BufWrite(const void* buffer, ULONG count, ULONG* done) noexcept {
  const auto* in = static_cast<const BYTE*>(buffer);
  *done = 0;
  ULONG rc = 0;
  ULONG left = count;
  // The window is filled to its end before it is sent: with 2 bytes free and 5 to write, 2 go in,
  // the whole window is sent and 3 open the next. An exact fit is not sent until a later write or
  // flush.
  while (rc == 0 && static_cast<ULONG>(pEndWriteBuffer - pNextWrite) < left) {
    const auto room = static_cast<ULONG>(pEndWriteBuffer - pNextWrite);
    if (room != 0) std::memcpy(pNextWrite, in, room);
    in += room;
    left -= room;
    *done += room;
    pNextWrite = pEndWriteBuffer;
    ULONG sent = 0;
    rc = PipeBufSendBuffer(pWriteBuffer, static_cast<ULONG>(pNextWrite - pWriteBuffer), &sent);
    if (rc == 0 && pNextWrite == pEndWriteBuffer) {
      // A send hook that made no room would make this loop endless.
      QL_LOG(5, "PipeWrite: send hook of class %s left no room", somGetClassName());
      rc = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (rc == 0 && left != 0) {
    std::memcpy(pNextWrite, in, left);
    pNextWrite += left;
    *done += left;
  }
  return rc;
}

ULONG PIPEBUF::PipeClose() noexcept {
  // A pipe with no write window has nothing to flush, so the send hook is not called with NULL.
  const ULONG rc = pWriteBuffer != nullptr ? PipeFlush() : 0;
  pReadBuffer = pNextRead = pEndReadBuffer = nullptr;
  return rc;
}

ULONG PIPEBUF::PipeFlush() noexcept {
  ULONG done = 0;
  // pNextWrite is not moved here; rewinding it is left to the send hook.
  return PipeBufSendBuffer(pWriteBuffer, static_cast<ULONG>(pNextWrite - pWriteBuffer), &done);
}

ULONG PIPEBUF::PipeRead(void* buffer, ULONG count, ULONG* done) noexcept {
  return BufRead(buffer, count, done);
}

ULONG PIPEBUF::PipeWrite(const void* buffer, ULONG count, ULONG* done) noexcept {
  return BufWrite(buffer, count, done);
}

ULONG PIPEBUF::PipeWriteLString(const char* text) noexcept {
  CheckFastPath();
  if (eFastPath == FastPath::kYes) return PipeBufWriteLString(text);
  // The base version writes through the virtual slots, so overrides in a subclass see every piece.
  return PIPE::PipeWriteLString(text);
}

ULONG PIPEBUF::WriteNullTextOutOfLine() noexcept {
  // A NULL text is a zero length with no code page after it; an empty text has length 1, a code
  // page and its zero byte.
  static constexpr BYTE kNull[4] = {0, 0, 0, 0};
  ULONG done = 0;
  return BufWrite(kNull, sizeof kNull, &done);
}

ULONG PIPEBUF::PipeReadLString(char** text) noexcept {
  if (eFastPath == FastPath::kUnknown) CheckFastPath();
  return eFastPath == FastPath::kYes ? PipeBufReadLString(text) : PIPE::PipeReadLString(text);
}

ULONG PIPEBUF::ReadLStringOutOfLine(char** text) noexcept {
  if (eFastPath != FastPath::kYes) {
    CheckFastPath();
    if (eFastPath != FastPath::kYes) return PipeReadLString(text);
  }
  // pNextRead does not move until a text is accepted, so the slot can start again from the length
  // field.
  const auto avail = static_cast<std::size_t>(pEndReadBuffer - pNextRead);
  if (avail < 4) return PIPE::PipeReadLString(text);
  const ULONG length = wire::LoadBig<ULONG>(pNextRead);
  if (length == 0) {
    MemFreeMem(__FILE__, __LINE__, *text);
    *text = nullptr;
    pNextRead += 4;
    return 0;
  }
  // Only a text that lies whole in the window and needs no conversion;
  // every other case, its failures included, is the slot's.
  if (avail < 8 || avail - 8 < length || length == 0xFFFFFFFFU ||
      wire::LoadBig<ULONG>(pNextRead + 4) != ulCp) {
    return PIPE::PipeReadLString(text);
  }
  // The text with its zero byte, its own or one added.
  const BYTE* bytes = pNextRead + 8;
  // Length 3 with "ab" and a zero needs 3 bytes; length 2 with "ab" alone needs 3 as well, the
  // last one added here.
  const std::size_t need = bytes[length - 1] == 0 ? length : std::size_t{length} + 1;
  char* storage = *text;
  if (MemQueryUsableSize(storage) < need) {
    MemFreeMem(__FILE__, __LINE__, storage);
    *text = nullptr;
    storage = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, length + 1));
    if (storage == nullptr) {
      QL_LOG(5, "PipeReadLString: no memory for a text of %u bytes", length);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  wire::CopyBytes(storage, bytes, length);
  storage[need - 1] = '\0';
  pNextRead += 8 + length;
  *text = storage;
  return 0;
}

ULONG PIPEBUF::ReadTextOutOfLine(MemSmallText* text) noexcept {
  // The first text an object reads decides its path.
  if (eFastPath == FastPath::kUnknown) {
    CheckFastPath();
    if (eFastPath == FastPath::kYes) return PipeBufReadText(text);
  }
  // The reader may free or replace the block, so the result is adopted even on failure, when it is
  // NULL.
  char* block = text->ReleaseHeap();
  const ULONG rc = ReadLStringOutOfLine(&block);
  text->Adopt(block);
  return rc;
}

ULONG PIPEBUF::WriteLStringInPieces(const char* text, std::size_t length) noexcept {
  if (length > 0xFFFFFFFFU) return PIPE::PipeWriteLString(text);
  ULONG done = 0;
  // The length is sent as given, so it must count the zero byte, as PIPE::PipeWriteLString does.
  const ULONG header[2] = {wire::ToBig(static_cast<ULONG>(length)), wire::ToBig(ulCp)};
  const ULONG rc = BufWrite(header, sizeof header, &done);
  return rc != 0 ? rc : BufWrite(text, static_cast<ULONG>(length), &done);
}

ULONG PIPEBUF::PipeReadLine(char* buffer, ULONG size, ULONG* done) noexcept {
  *done = 0;
  bool afterCR = false;
  ULONG rc = 0;
  while (rc == 0 && size > 0) {
    if (pNextRead == pEndReadBuffer) {
      rc = Refill();
      if (rc != 0) return rc;
    }
    // The CR may have ended the previous window: "AB" CR, then LF after a refill, still gives one
    // line of 4 bytes. If the CR used up size, the loop ends with success and the LF stays unread.
    if (afterCR) {
      if (*pNextRead == 0x0A) {
        buffer[(*done)++] = static_cast<char>(*pNextRead++);
        return 0;
      }
      afterCR = false;  // the CR stays part of the line
    }
    const auto avail = static_cast<ULONG>(pEndReadBuffer - pNextRead);
    const ULONG n = avail < size ? avail : size;
    const void* cr = std::memchr(pNextRead, 0x0D, n);
    const ULONG take =
        cr != nullptr ? static_cast<ULONG>(static_cast<const BYTE*>(cr) - pNextRead) + 1 : n;
    std::memcpy(buffer + *done, pNextRead, take);
    pNextRead += take;
    size -= take;
    *done += take;
    afterCR = cr != nullptr;
  }
  return rc;
}

// Typed values take their bytes straight from the windows; the fast path is
// a bounds check and one copy.
template <class T>
ULONG PIPEBUF::ReadTyped(T* value, ULONG* done) noexcept {
  if (static_cast<std::size_t>(pEndReadBuffer - pNextRead) >= sizeof(T)) {
    T raw;
    // Copied rather than cast, since pNextRead may have any alignment.
    std::memcpy(&raw, pNextRead, sizeof(T));
    pNextRead += sizeof(T);
    *value = wire::FromBig(raw);
    *done = sizeof(T);
    return 0;
  }
  return ReadTypedSlow(value, done);
}

template <class T>
[[gnu::noinline]] ULONG PIPEBUF::ReadTypedSlow(T* value, ULONG* done) noexcept {
  const ULONG rc = BufRead(value, sizeof(T), done);
  if (rc == 0) *value = wire::FromBig(*value);
  return rc;
}

// The value goes to memory only on the slow path, so that the slot itself
// needs no frame.
template <class T>
[[gnu::noinline]] ULONG PIPEBUF::WriteTypedSlow(T value, ULONG* done) noexcept {
  const T big = wire::ToBig(value);
  return BufWrite(&big, sizeof(T), done);
}

template <class T>
ULONG PIPEBUF::WriteTyped(T value, ULONG* done) noexcept {
  // With 3 bytes free a ULONG takes the slow path, which splits it across two windows.
  if (static_cast<std::size_t>(pEndWriteBuffer - pNextWrite) >= sizeof(T)) {
    wire::StoreBig(pNextWrite, value);
    pNextWrite += sizeof(T);
    *done = sizeof(T);
    return 0;
  }
  return WriteTypedSlow(value, done);
}

// These slots bypass the virtual PipeRead and PipeWrite, so a subclass that overrides only those
// two does not see integer values.
QL_PIPE_INTEGER_SLOTS(PIPEBUF, ULONG, ReadTyped, WriteTyped)
QL_PIPE_INTEGER_SLOTS(PIPEBUF, USHORT, ReadTyped, WriteTyped)
QL_PIPE_INTEGER_SLOTS(PIPEBUF, LONG, ReadTyped, WriteTyped)
QL_PIPE_INTEGER_SLOTS(PIPEBUF, SHORT, ReadTyped, WriteTyped)
