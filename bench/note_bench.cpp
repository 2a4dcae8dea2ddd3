// QLBASE - base library of the Quillon mail system.
//
// A note on the wire: a note with 20 header lines, two date-times and two
// parts of 4 KiB written to a memory pipe as its record and those of its
// parts and read back, against memcpy of the same stream bytes; and a 16 MiB
// part held in a file streamed through a memory pipe, against reading the
// file with read(2) into one buffer; and notes with one part of 1, 16 and
// 64 MiB through memory pipes, per byte against the smallest.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloccount.h"
#include "notestream.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "ratio.h"

namespace {

constexpr int kHeaderLines = 20;
constexpr ULONG kPartSize = 4096;
constexpr ULONG kFileSize = 16U << 20;

struct Engine {
  ObjPtr<MENGINE> engine{ObjNew<MENGINE>()};
  Engine() {
    (void)engine->MailEngineSetObjClass(OBJTYPE_NOTE, NOTE::ClassObject());
    (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, NPDATA::ClassObject());
    pServerMailEngine = engine.get();
  }
  ~Engine() { pServerMailEngine = nullptr; }
};

NOTE* BuildNote() {
  NOTE* note = ObjNew<NOTE>();
  char name[32], value[64];
  for (int i = 0; i < kHeaderLines; ++i) {
    std::snprintf(name, sizeof name, "X-Header-%d", i);
    std::snprintf(value, sizeof value, "value of header line number %d", i);
    (void)note->NpHeaderListAppendItem(0, AVPSTR::ClassObject()->AvpStrCreate(name, value));
  }
  const DATETIME when = {10, 30, 0, 0, 24, 12, 2026, -60, 4, 0};
  (void)note->NoteSetDateTime(NOTE_DATETIME_FIRST | NOTE_DATETIME_SECOND, &when);
  bench::AppendParts(note, 2, kPartSize);
  return note;
}

using bench::RoundTripNote;
using bench::WriteNote;

std::vector<BYTE> Taken(PIPEMEM* pipe) {
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  return std::vector<BYTE>(owned.get(), owned.get() + size);
}

std::vector<BYTE> NoteBytes() {
  ObjPtr<NOTE> note(BuildNote());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  WriteNote(pipe.get(), note.get());
  return Taken(pipe.get());
}

void BM_NoteRoundTrip(benchmark::State& state) {
  Engine engine;
  ObjPtr<NOTE> note(BuildNote());
  std::size_t bytes = 0;
  const std::uint64_t allocationsBefore = bench::AllocationCount();
  for (auto _ : state) {
    ULONG size = 0;
    ObjPtr<NOTE> back(RoundTripNote(note.get(), 16384, &size));
    benchmark::DoNotOptimize(back.get());
    bytes = size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_round_trip"] =
      static_cast<double>(bench::AllocationCount() - allocationsBefore) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_NoteRoundTrip);

void BM_MemcpyNoteBytes(benchmark::State& state) {
  const std::vector<BYTE> bytes = NoteBytes();
  bench::CopyBaseline(state, bytes, true);
}
BENCHMARK(BM_MemcpyNoteBytes);

// A note with one part of the argument's size in memory, written to a
// memory pipe of the default increment, read back and destroyed: the cost
// per byte should not rise with the size of the part.
void BM_LargePartRoundTrip(benchmark::State& state) {
  Engine engine;
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  const auto partSize = static_cast<ULONG>(state.range(0));
  bench::AppendParts(note.get(), 1, partSize);
  for (auto _ : state) {
    ULONG size = 0;
    ObjPtr<NOTE> back(RoundTripNote(note.get(), 0, &size));
    if (!back || back->ObjQueryChildCount() != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * partSize);
}
BENCHMARK(BM_LargePartRoundTrip)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->Unit(benchmark::kMillisecond);

// What bounds the round trip of a large part: its bytes copied twice (into
// the stream, out of it), between blocks kept across iterations.
void BM_CopyPartTwice(benchmark::State& state) {
  const auto partSize = static_cast<std::size_t>(state.range(0));
  std::vector<BYTE> part(partSize, 0x5A), stream(partSize), back(partSize);
  for (auto _ : state) {
    std::memcpy(stream.data(), part.data(), partSize);
    std::memcpy(back.data(), stream.data(), partSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * partSize));
}
BENCHMARK(BM_CopyPartTwice)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The 16 MiB file both file benchmarks read.
const std::string& BigFile() {
  static const std::string path = [] {
    char name[] = "/tmp/qlbase_note_benchXXXXXX";
    const int fd = mkstemp(name);
    std::vector<BYTE> data(kFileSize);
    for (ULONG i = 0; i < kFileSize; ++i) data[i] = static_cast<BYTE>(i * 7);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
    close(fd);
    std::atexit([] { (void)unlink(BigFile().c_str()); });
    return std::string(name);
  }();
  return path;
}

void BM_FilePartStreamed(benchmark::State& state) {
  ObjPtr<NPDATA> part(ObjNew<NPDATA>());
  (void)part->NpDataSetDataFormat(NPDATA_FORMAT_FILE);
  (void)part->NpDataSetData(0, MemStrDupMem(__FILE__, __LINE__, BigFile().c_str()));
  for (auto _ : state) {
    ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
    // One allocation for the whole stream, as the read(2) baseline has.
    (void)out->PipeMemSetWriteIncrement(kFileSize + 4096);
    if (part->ObjWriteToPipe(out.get(), 0) != 0) state.SkipWithError("write failed");
    void* block = nullptr;
    ULONG size = 0;
    (void)out->PipeMemGetWriteBuffer(&block, &size);
    benchmark::DoNotOptimize(block);
    MemFreeMem(__FILE__, __LINE__, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_FilePartStreamed)->Unit(benchmark::kMillisecond);

void ReadWhole(BYTE* buffer) {
  const int fd = open(BigFile().c_str(), O_RDONLY);
  std::size_t got = 0;
  while (got < kFileSize) {
    const ssize_t n = read(fd, buffer + got, kFileSize - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
}

void BM_ReadFileWhole(benchmark::State& state) {
  std::vector<BYTE> buffer(kFileSize);
  for (auto _ : state) {
    ReadWhole(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ReadFileWhole)->Unit(benchmark::kMillisecond);

// The same into a new block each time, as the memory pipe's stream is: what
// first touching 16 MiB of fresh memory costs.
void BM_ReadFileFreshBuffer(benchmark::State& state) {
  for (auto _ : state) {
    auto* buffer = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, kFileSize + 4096));
    ReadWhole(buffer);
    benchmark::DoNotOptimize(buffer);
    MemFreeMem(__FILE__, __LINE__, buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ReadFileFreshBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  return bench::RunWithRatios(
      argc, argv,
      {{"note write+read / memcpy of its bytes (bytes per second)", "BM_NoteRoundTrip",
        "BM_MemcpyNoteBytes", "bytes_per_second", "-"},
       {"note write+read, notes per second", "BM_NoteRoundTrip", nullptr, "items_per_second", "-"},
       {"heap allocations per note round trip (no addresses)", "BM_NoteRoundTrip", nullptr,
        "allocs_per_round_trip", "report"},
       {"16 MiB file part streamed / read(2) into one buffer (MB/s)", "BM_FilePartStreamed",
        "BM_ReadFileWhole", "bytes_per_second", ">= 0.5"},
       {"16 MiB file part streamed / read(2) into a new block (MB/s)", "BM_FilePartStreamed",
        "BM_ReadFileFreshBuffer", "bytes_per_second", "-"},
       {"note with a 16 MiB part / with a 1 MiB part, round trip (bytes per second)",
        "BM_LargePartRoundTrip/16777216", "BM_LargePartRoundTrip/1048576", "bytes_per_second",
        ">= 0.5"},
       {"note with a 64 MiB part / with a 1 MiB part, round trip (bytes per second)",
        "BM_LargePartRoundTrip/67108864", "BM_LargePartRoundTrip/1048576", "bytes_per_second",
        ">= 0.5"},
       {"two copies of 64 MiB / of 1 MiB (bytes per second): the memory's own cliff",
        "BM_CopyPartTwice/67108864", "BM_CopyPartTwice/1048576", "bytes_per_second", "report"},
       {"note with a 64 MiB part, round trip / two copies of its part (bytes per second)",
        "BM_LargePartRoundTrip/67108864", "BM_CopyPartTwice/67108864", "bytes_per_second",
        "report"}});
}
