// QLBASE - base library of the Quillon mail system.
//
// A note and its parts on a pipe, for the benchmarks: parts of a pattern,
// the note written as its typed record followed by one for each part, and
// read back the same way into a new note.
#ifndef QLBASE_BENCH_NOTESTREAM_H_
#define QLBASE_BENCH_NOTESTREAM_H_

#include "qlbase/core/mem.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/pipe/pipemem.h"

namespace bench {

// Appends count parts of size bytes in memory, each of its own pattern.
inline void AppendParts(NOTE* note, int count, ULONG size) {
  for (int p = 0; p < count; ++p) {
    NPDATA* part = ObjNew<NPDATA>();
    auto* data = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size + 1));
    for (ULONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 13 + p);
    data[size] = 0;
    (void)part->NpDataSetData(size, data);
    QLOBJ* child = part;
    (void)note->ObjAppendChild(1, &child);
  }
}

inline void WriteNote(PIPE* pipe, NOTE* note) {
  (void)note->ObjWriteTypeToPipe(pipe);
  (void)note->ObjWriteToPipe(pipe, 0);
  for (QLOBJ* c = note->ObjQueryFirstChild(); c != nullptr; c = note->ObjQueryNextChild(c)) {
    (void)c->ObjWriteTypeToPipe(pipe);
    (void)c->ObjWriteToPipe(pipe, 0);
  }
}

inline NOTE* ReadNote(PIPEMEM* pipe) {
  ULONG mode = 0;
  auto* note = static_cast<NOTE*>(QLANY::ClassObject()->ObjReadObjectFromPipe(pipe, &mode));
  while (note != nullptr && pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer()) {
    QLANY* part = QLANY::ClassObject()->ObjReadObjectFromPipe(pipe, &mode);
    if (part == nullptr) break;
    QLOBJ* child = static_cast<QLOBJ*>(part);
    (void)note->ObjAppendChild(1, &child);
  }
  return note;
}

// The note written to a new memory pipe (growing by increment, or by the
// pipe's own step for 0) and read back from its bytes into a new note;
// *bytes gets the stream's size. Both pipes and the stream go before it
// returns, as they would in a round trip of a client's.
inline NOTE* RoundTripNote(NOTE* note, ULONG increment, ULONG* bytes) {
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  if (increment != 0) (void)out->PipeMemSetWriteIncrement(increment);
  WriteNote(out.get(), note);
  void* block = nullptr;
  *bytes = 0;
  (void)out->PipeMemGetWriteBuffer(&block, bytes);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  (void)in->PipeMemSetReadBuffer(owned.get(), *bytes);
  return ReadNote(in.get());
}

}  // namespace bench

#endif  // QLBASE_BENCH_NOTESTREAM_H_
