// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the reader of stored index records. Every record
// that reads must write itself, and what it writes must read back and
// write the very same bytes again; the record is also unpacked, copied,
// compared, written into a caller's buffer and dumped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/pipe/pipemem.h"

namespace {

// The dump is made for what it touches, not to be read: a run of hours
// would otherwise print gigabytes.
int Discard(char) { return 1; }

MemPtr<BYTE> Pack(INDEX* index, ULONG* size) {
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  if (index->IndexWriteToPipe(out.get()) != 0) std::abort();
  void* block = nullptr;
  (void)out->PipeMemGetWriteBuffer(&block, size);
  return MemPtr<BYTE>(static_cast<BYTE*>(block));
}

ULONG Unpack(INDEX* index, const BYTE* data, ULONG size) {
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  (void)in->PipeMemSetReadBuffer(data, size);
  return index->IndexReadFromPipe(in.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    LogSetOutputDestination(0);
    (void)LogSetSeverityLevel(6);
    (void)ObjModelSetOutCharRoutine(&Discard);
    return true;
  }();
  (void)quiet;
  ObjPtr<INDEX> first(ObjNew<INDEX>());
  const ULONG rc = Unpack(first.get(), data, static_cast<ULONG>(size));
  if ((rc != 0 && rc != ERROR_INDEX_NOT_CURRENT) || first->_get_pIndexEntry() == nullptr) return 0;

  ULONG size1 = 0;
  const MemPtr<BYTE> packed1 = Pack(first.get(), &size1);
  ObjPtr<INDEX> second(ObjNew<INDEX>());
  if (Unpack(second.get(), packed1.get(), size1) != 0) std::abort();
  ULONG size2 = 0;
  const MemPtr<BYTE> packed2 = Pack(second.get(), &size2);
  if (size1 != size2 || std::memcmp(packed1.get(), packed2.get(), size1) != 0) std::abort();

  static const INDEXSORTKEY kKeys[] = {{1, 1},  {2, 1},  {3, 1},  {4, 1},  {5, 1},  {6, 1},
                                       {7, 1},  {8, 1},  {9, 1},  {10, 1}, {11, 1}, {12, 1},
                                       {13, 1}, {14, 1}, {15, 1}, {16, 1}};
  static const INDEXSORT kSort = {16, kKeys};
  (void)first->IndexCompare(second.get(), &kSort);
  ObjPtr<QLANY> copy(first->ObjMemoryCopy(FALSE, nullptr));
  (void)IndexUnpackData(first.get());
  std::uint8_t buffer[INDEXENTRY_HEAD_SIZE + 64];
  (void)second->IndexWriteToEntry(reinterpret_cast<INDEXENTRY*>(buffer), sizeof buffer);
  (void)second->IndexSetPtr(6, "node.example");
  first->somDumpSelf(0);
  return 0;
}
