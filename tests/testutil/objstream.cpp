// QLBASE - base library of the Quillon mail system.
#include "testutil/objstream.h"

#include <cstdarg>
#include <cstdio>

#include "qlbase/core/mem.h"
#include "testutil/testutil.h"

namespace testutil {

namespace {

// Moves objects to bytes and back through memory pipes, and captures printed text for comparison.
// The writers fill a fresh PIPEMEM and pass it to TakeWritten, which takes over the block, copies
// it out and frees it through MemPtr; a null block gives an empty vector. Dumps reach their string
// through the global g_sink, so two captures must not overlap.
Bytes TakeWritten(PIPEMEM* pipe) {
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<unsigned char> owned(static_cast<unsigned char*>(block));
  return owned ? Bytes(owned.get(), owned.get() + size) : Bytes();
}

std::string* g_sink = nullptr;
int SinkChar(char c) {
  g_sink->push_back(c);
  return 1;
}

}  // namespace

Bytes TypedRecords(std::initializer_list<QLANY*> objects, ULONG mode) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  for (QLANY* obj : objects) {
    EXPECT_RC(0, obj->ObjWriteTypeToPipe(pipe.get()));
    EXPECT_RC(0, obj->ObjWriteToPipe(pipe.get(), mode));
  }
  return TakeWritten(pipe.get());
}

Bytes PipeForm(QLANY* object, ULONG mode) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  EXPECT_RC(0, object->ObjWriteToPipe(pipe.get(), mode));
  return TakeWritten(pipe.get());
}

// The pipe is pointed at bytes_ because the argument has been moved from; bytes_ is declared
// before pipe_ and so outlives it.
RecordReader::RecordReader(Bytes bytes) : bytes_(std::move(bytes)) {
  (void)pipe_->PipeMemSetReadBuffer(bytes_.data(), static_cast<ULONG>(bytes_.size()));
}

RecordReader::Result RecordReader::Next() {
  Result r;
  ULONG mode = 0;
  r.object.reset(QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe_.get(), &mode, &r.status,
                                                               &r.rc, &r.type));
  return r;
}

std::size_t RecordReader::Consumed() const {
  return static_cast<std::size_t>(pipe_->_get_pNextRead() - pipe_->_get_pReadBuffer());
}

std::string DumpOf(SOMObject* object, LONG level) {
  std::string text;
  g_sink = &text;
  // SinkChar writes through g_sink unchecked, so the string is set before the routine goes in and
  // cleared after the old one is back.
  const ObjOutCharRoutine old = ObjModelSetOutCharRoutine(&SinkChar);
  object->somDumpSelf(level);
  ObjModelSetOutCharRoutine(old);
  g_sink = nullptr;
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The extra one is for the terminating zero: "ab" measures 2 and is written with limit 3.
  std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace testutil
