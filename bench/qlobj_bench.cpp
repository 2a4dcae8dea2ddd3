// QLBASE - base library of the Quillon mail system.
//
// A mail store's tree on the wire: a folder of 1,000 index entries with 9
// children each (10,000 objects below the folder) written to a memory pipe
// and read back, against copying the same bytes with memcpy; and building
// and destroying the tree, against the allocations alone. Children do not
// travel in an object's pipe form, so the tree goes as a sender walks it:
// each object as a typed record followed by its child count.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/qlobj.h"
#include "qlbase/pipe/pipemem.h"
#include "ratio.h"

namespace {

constexpr int kEntries = 1000;
constexpr int kChildren = 9;

QLOBJ* BuildTree() {
  QLOBJ* folder = ObjNew<QLOBJ>();
  (void)folder->ObjSetName("Inbox");
  folder->ObjSetHandle(1);
  folder->ObjSetParentHandle(1);  // a folder in a store has a parent
  char name[32];
  for (int i = 0; i < kEntries; ++i) {
    QLOBJ* entry = ObjNew<QLOBJ>();
    std::snprintf(name, sizeof name, "entry %d", i);
    (void)entry->ObjSetName(name);
    entry->ObjSetHandle(static_cast<ULONG>(1000 + i));
    // Into the tree first, so its children find a parent handle.
    (void)folder->ObjAppendChild(1, &entry);
    for (int j = 0; j < kChildren; ++j) {
      QLOBJ* child = ObjNew<QLOBJ>();
      std::snprintf(name, sizeof name, "part %d.%d", i, j);
      (void)child->ObjSetName(name);
      child->ObjSetHandleCookie(static_cast<ULONG>(100000 + i * kChildren + j));
      (void)entry->ObjAppendChild(1, &child);
    }
  }
  return folder;
}

ULONG WriteTree(PIPE* pipe, QLOBJ* obj) {
  ULONG rc = obj->ObjWriteTypeToPipe(pipe);
  if (rc == 0) rc = obj->ObjWriteToPipe(pipe, 0);
  ULONG done = 0;
  if (rc == 0) rc = pipe->PipeWriteULONG(obj->ObjQueryChildCount(), &done);
  for (QLOBJ* c = obj->ObjQueryFirstChild(); rc == 0 && c != nullptr;
       c = obj->ObjQueryNextChild(c)) {
    rc = WriteTree(pipe, c);
  }
  return rc;
}

QLOBJ* ReadTree(PIPE* pipe) {
  ULONG mode = 0;
  QLANY* any = QLANY::ClassObject()->ObjReadObjectFromPipe(pipe, &mode);
  if (any == nullptr) return nullptr;
  auto* obj = static_cast<QLOBJ*>(any);
  ULONG count = 0, done = 0;
  if (pipe->PipeReadULONG(&count, &done) != 0) return obj;
  for (ULONG i = 0; i < count; ++i) {
    QLOBJ* child = ReadTree(pipe);
    if (child == nullptr) break;
    (void)obj->ObjAppendChild(1, &child);
  }
  return obj;
}

std::vector<BYTE> TreeBytes() {
  ObjPtr<QLOBJ> tree(BuildTree());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)WriteTree(pipe.get(), tree.get());
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  return std::vector<BYTE>(owned.get(), owned.get() + size);
}

// Writes the tree to a memory pipe and reads it back, destroying the copy
// read back inside the timing or outside it.
void TreeRoundTrip(benchmark::State& state, bool timeDestruction) {
  ObjPtr<QLOBJ> tree(BuildTree());
  std::size_t bytes = 0;
  for (auto _ : state) {
    ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
    (void)out->PipeMemSetWriteIncrement(1 << 20);
    (void)WriteTree(out.get(), tree.get());
    void* block = nullptr;
    ULONG size = 0;
    (void)out->PipeMemGetWriteBuffer(&block, &size);
    MemPtr<BYTE> owned(static_cast<BYTE*>(block));
    ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
    (void)in->PipeMemSetReadBuffer(owned.get(), size);
    ObjPtr<QLOBJ> back(ReadTree(in.get()));
    benchmark::DoNotOptimize(back.get());
    bytes = size;
    if (!timeDestruction) state.PauseTiming();
    back.reset();
    if (!timeDestruction) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * (1 + kEntries * (1 + kChildren)));
}

void BM_TreeRoundTrip(benchmark::State& state) { TreeRoundTrip(state, true); }
BENCHMARK(BM_TreeRoundTrip)->Unit(benchmark::kMillisecond);

// Every destruction first gives up the thread's time slice, which under load
// costs more than all the rest: the same without destroying what was read.
void BM_TreeWriteRead(benchmark::State& state) { TreeRoundTrip(state, false); }
BENCHMARK(BM_TreeWriteRead)->Unit(benchmark::kMillisecond);

void BM_MemcpyTreeBytes(benchmark::State& state) {
  const std::vector<BYTE> bytes = TreeBytes();
  bench::CopyBaseline(state, bytes, false);
}
BENCHMARK(BM_MemcpyTreeBytes);

void BM_TreeBuildDestroy(benchmark::State& state) {
  for (auto _ : state) {
    QLOBJ* tree = BuildTree();
    benchmark::DoNotOptimize(tree);
    tree->somFree();
  }
  state.SetItemsProcessed(state.iterations() * (1 + kEntries * (1 + kChildren)));
}
BENCHMARK(BM_TreeBuildDestroy)->Unit(benchmark::kMillisecond);

// The allocations of the same tree alone: each object, its two lists and
// its name.
void BM_TreeAllocations(benchmark::State& state) {
  constexpr int kObjects = 1 + kEntries * (1 + kChildren);
  std::vector<void*> blocks(4 * kObjects);
  for (auto _ : state) {
    for (int i = 0; i < kObjects; ++i) {
      blocks[4 * i] = std::calloc(1, sizeof(void*) * 16);
      blocks[4 * i + 1] = std::calloc(1, 48);
      blocks[4 * i + 2] = std::calloc(1, 48);
      blocks[4 * i + 3] = std::malloc(12);
    }
    benchmark::DoNotOptimize(blocks.data());
    for (void* p : blocks) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_TreeAllocations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"tree write+read+destroy / memcpy of its bytes (bytes per second)",
                                "BM_TreeRoundTrip", "BM_MemcpyTreeBytes", "bytes_per_second", "-"},
                               {"tree write+read / memcpy of its bytes (bytes per second)",
                                "BM_TreeWriteRead", "BM_MemcpyTreeBytes", "bytes_per_second", "-"},
                               {"tree write+read, objects per second", "BM_TreeWriteRead", nullptr,
                                "items_per_second", "-"},
                               {"tree build+destroy / its allocations alone (time)",
                                "BM_TreeBuildDestroy", "BM_TreeAllocations", "time", "-"},
                               {"tree build+destroy, objects per second", "BM_TreeBuildDestroy",
                                nullptr, "items_per_second", "-"}});
}
