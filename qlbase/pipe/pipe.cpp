// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipe.h"

#include <bit>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/wire.h"
#include "qlbase/util/utilcp.h"

QL_DEFINE_CLASS(PIPE, SOMObject, M_PIPE, 1, 0)
QL_BIND_CLASS(PIPE);

namespace {

// Received lengths are believed only as far as the bytes really arrive: a
// long text is read in pieces into a buffer that grows with what came, so a
// forged length costs no more memory than the stream holds.
constexpr ULONG kFirstPiece = 64 * 1024;

// Reads total bytes into a new Mem block of total + extra bytes. On failure
// nothing is left allocated and *block is NULL.
ULONG ReadCounted(PIPE* pipe, ULONG total, ULONG extra, char** block) noexcept {
  *block = nullptr;
  ULONG capacity = total < kFirstPiece ? total : kFirstPiece;
  MemPtr<char> buffer(static_cast<char*>(MemAllocMem(__FILE__, __LINE__, capacity + extra)));
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG have = 0;
  while (have < total) {
    if (have == capacity) {
      const ULONG grown = total - capacity > capacity ? 2 * capacity : total;
      void* bigger = MemReallocMem(__FILE__, __LINE__, buffer.get(), grown + extra);
      if (bigger == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      (void)buffer.release();
      buffer.reset(static_cast<char*>(bigger));
      capacity = grown;
    }
    ULONG done = 0;
    const ULONG rc = pipe->PipeRead(buffer.get() + have, capacity - have, &done);
    if (rc != 0) return rc;
    have = capacity;  // a successful read delivers all it was asked for
  }
  *block = buffer.release();
  return 0;
}

}  // namespace

PIPE::PIPE() noexcept = default;

PIPE::~PIPE() { MemFreeMem(__FILE__, __LINE__, pszInitParams); }

ULONG PIPE::PipeSetInitParams(const char* params) noexcept {
  char* copy = MemStrDupMem(__FILE__, __LINE__, params);
  MemFreeMem(__FILE__, __LINE__, pszInitParams);
  pszInitParams = copy;
  return 0;
}

const char* PIPE::PipeQueryInitParams() const noexcept { return pszInitParams; }
ULONG PIPE::PipeInit(const char* /*params*/) noexcept { return 0; }
ULONG PIPE::PipeMake() noexcept { return 0; }
ULONG PIPE::PipeConnect() noexcept { return 0; }
ULONG PIPE::PipeDisConnect() noexcept { return 0; }
ULONG PIPE::PipeOpen() noexcept { return 0; }
ULONG PIPE::PipeClose() noexcept { return PipeFlush(); }
ULONG PIPE::PipeFlush() noexcept { return 0; }

ULONG PIPE::PipeRead(void* /*buffer*/, ULONG /*count*/, ULONG* done) noexcept {
  *done = 0;
  return 0;
}

ULONG PIPE::PipeWrite(const void* /*buffer*/, ULONG /*count*/, ULONG* done) noexcept {
  *done = 0;
  return 0;
}

ULONG PIPE::PipeReadLString(char** text) noexcept {
  MemFreeMem(__FILE__, __LINE__, *text);
  *text = nullptr;
  ULONG done = 0;
  ULONG length = 0;
  ULONG rc = PipeReadULONG(&length, &done);
  if (rc != 0 || length == 0) return rc;
  ULONG codePage = 0;
  rc = PipeReadULONG(&codePage, &done);
  if (rc != 0) return rc;
  if (length == 0xFFFFFFFFU) {
    // The text and the terminator we add would not fit a 32-bit size.
    QL_LOG(5, "PipeReadLString: text length %u is too large", length);
    return ERROR_INVALID_DATA;
  }
  char* received = nullptr;
  // One byte more than the writer sent: a text whose last byte is not zero
  // still ends inside its block.
  rc = ReadCounted(this, length, 1, &received);
  if (rc != 0) return rc;
  received[length] = '\0';
  if (codePage != ulCp) {
    if (char* converted = UtilCodePageConvert(codePage, ulCp, received); converted != nullptr) {
      MemFreeMem(__FILE__, __LINE__, received);
      received = converted;
    } else {
      // Dropping the text would lose it and still report success: the
      // reader gets the bytes as they came.
      QL_LOG(4, "PipeReadLString: no conversion from code page %u to %u; text kept unconverted",
             codePage, ulCp);
    }
  }
  *text = received;
  return 0;
}

ULONG PIPE::PipeWriteLString(const char* text) noexcept {
  ULONG done = 0;
  if (text == nullptr) {
    static constexpr BYTE kNull[4] = {0, 0, 0, 0};
    return PipeWrite(kNull, sizeof kNull, &done);
  }
  const ULONG length = static_cast<ULONG>(std::strlen(text)) + 1;
  ULONG rc = PipeWriteULONG(length, &done);
  if (rc != 0) return rc;
  rc = PipeWriteULONG(ulCp, &done);
  if (rc != 0) return rc;
  return PipeWrite(text, length, &done);
}

ULONG PIPE::PipeReadCSString(CSSTRING** record) noexcept {
  MemFreeMem(__FILE__, __LINE__, *record);
  *record = nullptr;
  ULONG done = 0;
  ULONG size = 0;
  ULONG rc = PipeReadULONG(&size, &done);
  if (rc != 0 || size == 0) return rc;
  if (size < CSSTRING_OVERHEAD) {
    QL_LOG(5, "PipeReadCSString: record size %u is below the record header", size);
    return ERROR_INVALID_DATA;
  }
  char* block = nullptr;
  rc = ReadCounted(this, size, 0, &block);
  if (rc != 0) return rc;
  MemPtr<CSSTRING> received(reinterpret_cast<CSSTRING*>(block));
  wire::CsRecordFromWire(received.get());
  // The record's own counts decide every later access to its text: one that
  // points outside its block is refused, not kept.
  const CSSTRING* r = received.get();
  if (r->ulCapacity != size - CSSTRING_OVERHEAD || r->ulLength > r->ulCapacity ||
      r->ulPosition > r->ulCapacity || r->szText[r->ulLength] != '\0') {
    QL_LOG(5,
           "PipeReadCSString: inconsistent record (size %u, capacity %u, length %u, position %u)",
           size, r->ulCapacity, r->ulLength, r->ulPosition);
    return ERROR_INVALID_DATA;
  }
  *record = received.release();
  return 0;
}

ULONG PIPE::PipeWriteCSString(const CSSTRING* record) noexcept {
  ULONG done = 0;
  if (record == nullptr) return PipeWriteULONG(0, &done);
  const ULONG size = record->ulCapacity + CSSTRING_OVERHEAD;
  const ULONG rc = PipeWriteULONG(size, &done);
  if (rc != 0) return rc;
  if constexpr (std::endian::native == std::endian::little) {
    return PipeWrite(record, size, &done);
  } else {
    BYTE header[CSSTRING_HEADER];
    wire::CsHeaderToWire(record, header);
    const ULONG rc2 = PipeWrite(header, sizeof header, &done);
    if (rc2 != 0) return rc2;
    return PipeWrite(record->szText, size - CSSTRING_HEADER, &done);
  }
}

// The integer slots: a copy of the value in wire order, one raw read or
// write of its size.
template <class T>
ULONG PIPE::ReadInteger(T* value, ULONG* done) noexcept {
  const ULONG rc = PipeRead(value, sizeof(T), done);
  if (rc == 0) *value = wire::FromBig(*value);
  return rc;
}

template <class T>
ULONG PIPE::WriteInteger(T value, ULONG* done) noexcept {
  const T big = wire::ToBig(value);
  return PipeWrite(&big, sizeof(T), done);
}

QL_PIPE_INTEGER_SLOTS(PIPE, ULONG, ReadInteger, WriteInteger)
QL_PIPE_INTEGER_SLOTS(PIPE, USHORT, ReadInteger, WriteInteger)
QL_PIPE_INTEGER_SLOTS(PIPE, LONG, ReadInteger, WriteInteger)
QL_PIPE_INTEGER_SLOTS(PIPE, SHORT, ReadInteger, WriteInteger)

ULONG PIPE::PipeReadDATETIME(DATETIME* value, ULONG* done) noexcept {
  DATETIME wire{};
  const ULONG rc = PipeRead(&wire, sizeof wire, done);
  if (rc != 0) return rc;
  wire.year = wire::FromBig(wire.year);
  wire.timezone = wire::FromBig(wire.timezone);
  *value = wire;
  return 0;
}

ULONG PIPE::PipeWriteDATETIME(const DATETIME* value, ULONG* done) noexcept {
  DATETIME wire = *value;
  wire.year = wire::ToBig(wire.year);
  wire.timezone = wire::ToBig(wire.timezone);
  return PipeWrite(&wire, sizeof wire, done);
}

ULONG PIPE::PipeReadBlock(ULONG /*block*/, ULONG* result) noexcept {
  *result = 0;
  return 0;
}

ULONG PIPE::PipeWriteBlock(ULONG /*arg1*/, ULONG /*arg2*/, ULONG /*arg3*/) noexcept { return 0; }

ULONG PIPE::PipeReadNextBlock(ULONG block, ULONG* result) noexcept {
  return PipeReadBlock(block, result);
}

ULONG PIPE::PipeReadAnyBlock(ULONG block, ULONG* result) noexcept {
  return PipeReadBlock(block, result);
}

ULONG PIPE::PipeCreateWriteConnection() noexcept { return ERROR_INVALID_FUNCTION; }

ULONG PIPE::PipeReadLine(char* /*buffer*/, ULONG /*size*/, ULONG* done) noexcept {
  *done = 0;
  return 0;
}

ULONG PIPE::PipeSetWriteConnection(ULONG /*connection*/, USHORT /*number*/) noexcept {
  return ERROR_INVALID_FUNCTION;
}

ULONG PIPE::PipeQueryReadConnection(ULONG* connection, USHORT* number) noexcept {
  *connection = 0;
  *number = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// M_PIPE

M_PIPE* M_PIPE::PipeLoadClass(const char* className) noexcept {
  SOMClass* cls = className != nullptr ? ObjModelLoadClass(className, 0, 0) : nullptr;
  // Only a pipe class may be handed back: its class object is an M_PIPE.
  if (cls != nullptr && cls->somDescendedFrom(PIPE::ClassObject())) {
    return static_cast<M_PIPE*>(cls);
  }
  QL_LOG(5, "PipeLoadClass: class='%s' not found!", className != nullptr ? className : "(null)");
  return nullptr;
}

PIPE* M_PIPE::PipeCreate(const char* params) noexcept {
  auto* pipe = static_cast<PIPE*>(somNew());
  if (pipe == nullptr) {
    QL_LOG(5, "PipeCreate: Could not create object of class '%s'", somGetName());
    return nullptr;
  }
  (void)pipe->PipeInit(params);
  return pipe;
}

BOOL M_PIPE::PipeHasSettingsDialog() noexcept { return FALSE; }

ULONG M_PIPE::PipeDisplaySettingsDialog(ULONG /*arg1*/, ULONG /*arg2*/, ULONG /*arg3*/,
                                        ULONG /*arg4*/) noexcept {
  return 0;
}
