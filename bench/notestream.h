// QLBASE - base library of the Quillon mail system.
//
// A note and its parts on a pipe, for the benchmarks: written as the
// note's typed record followed by one for each part, and read back the same
// way into a new note.
#ifndef QLBASE_BENCH_NOTESTREAM_H_
#define QLBASE_BENCH_NOTESTREAM_H_

#include "qlbase/notes/note.h"
#include "qlbase/pipe/pipemem.h"

namespace bench {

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

}  // namespace bench

#endif  // QLBASE_BENCH_NOTESTREAM_H_
