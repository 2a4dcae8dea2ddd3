// QLBASE - base library of the Quillon mail system.
//
// A 64 MiB stream of typed records (a ULONG, a USHORT and an LString each,
// with texts of 23 or 1000 bytes) written to a file through the file pipe and
// read back, against write(2) and read(2) of the same bytes in 64 KiB pieces.
// Both use the same directory ($TMPDIR, else /tmp), so both meet the same
// file system. Small records measure the cost per value, large ones the cost
// per byte. Records are read the way objects read their pipe forms (the
// buffered fast path, straight out of the read window, into the text storage
// of the record before); the slots, called for every value, are measured
// beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/pipe/pipef.h"
#include "ratio.h"

namespace {

constexpr std::size_t kStream = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

struct Records {
  explicit Records(const benchmark::State& state)
      : text(static_cast<std::size_t>(state.range(0)), 't'),
        size(4 + 2 + 8 + text.size() + 1),
        count(kStream / size) {}
  std::string text;
  std::size_t size;   // bytes of one record
  std::size_t count;  // records of the stream
  int64_t Bytes() const { return static_cast<int64_t>(size * count); }
};

std::string Path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

void WriteRecords(const std::string& path, const Records& r, benchmark::State& state) {
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  (void)pipe->FilePipeSetFileName(path.c_str());
  (void)pipe->FilePipeSetFileMode('w');
  if (pipe->PipeOpen() != 0) state.SkipWithError("open failed");
  ULONG done = 0;
  for (std::size_t i = 0; i < r.count; ++i) {
    if (pipe->PipeWriteULONG(static_cast<ULONG>(i), &done) != 0 ||
        pipe->PipeWriteUSHORT(static_cast<USHORT>(i), &done) != 0 ||
        pipe->PipeWriteLString(r.text.c_str()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (pipe->PipeClose() != 0) state.SkipWithError("close failed");
}

void BM_PipeFWrite(benchmark::State& state) {
  const std::string path = Path("pipef_bench_w");
  const Records r(state);
  for (auto _ : state) WriteRecords(path, r, state);
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * r.Bytes());
}
BENCHMARK(BM_PipeFWrite)->Arg(23)->Arg(1000)->Unit(benchmark::kMillisecond);

// One record as a pipe form reads it, or through the slots.
template <bool kSlots>
ULONG ReadRecord(PIPE* pipe, ULONG* value, USHORT* half, char** text) noexcept {
  ULONG done = 0;
  if constexpr (kSlots) {
    if (const ULONG rc = pipe->PipeReadULONG(value, &done); rc != 0) return rc;
    if (const ULONG rc = pipe->PipeReadUSHORT(half, &done); rc != 0) return rc;
    return pipe->PipeReadLString(text);
  } else {
    if (const ULONG rc = PipeFormReadULONG(pipe, value, &done); rc != 0) return rc;
    if (const ULONG rc = PipeFormReadUSHORT(pipe, half, &done); rc != 0) return rc;
    return PipeFormReadLString(pipe, text);
  }
}

template <bool kSlots>
void ReadRecords(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  const Records r(state);
  WriteRecords(path, r, state);
  ULONG value = 0;
  USHORT half = 0;
  char* text = nullptr;
  std::size_t sum = 0;
  for (auto _ : state) {
    ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
    (void)pipe->FilePipeSetFileName(path.c_str());
    (void)pipe->FilePipeSetFileMode('r');
    if (pipe->PipeOpen() != 0) state.SkipWithError("open failed");
    for (std::size_t i = 0; i < r.count; ++i) {
      if (ReadRecord<kSlots>(pipe.get(), &value, &half, &text) != 0 || value != i) {
        state.SkipWithError("read failed");
        break;
      }
      sum += half;
    }
    benchmark::DoNotOptimize(sum);
    (void)pipe->PipeClose();
  }
  if (text == nullptr || r.text != text) state.SkipWithError("text read back wrong");
  MemFreeMem(__FILE__, __LINE__, text);
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * r.Bytes());
}

void BM_PipeFRead(benchmark::State& state) { ReadRecords<false>(state, "pipef_bench_r"); }
void BM_PipeFReadSlots(benchmark::State& state) { ReadRecords<true>(state, "pipef_bench_rs"); }
BENCHMARK(BM_PipeFRead)->Arg(23)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeFReadSlots)->Arg(23)->Arg(1000)->Unit(benchmark::kMillisecond);

// The baseline's writing: the stream's bytes in pieces of 64 KiB.
void SysWriteFile(const std::string& path, const Records& r, const std::vector<char>& chunk,
                  benchmark::State& state) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (std::size_t left = static_cast<std::size_t>(r.Bytes()); left > 0;) {
    const std::size_t n = left < kChunk ? left : kChunk;
    if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
    left -= n;
  }
  close(fd);
}

void BM_SysWrite(benchmark::State& state) {
  const std::string path = Path("pipef_bench_sw");
  const Records r(state);
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) SysWriteFile(path, r, chunk, state);
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * r.Bytes());
}
BENCHMARK(BM_SysWrite)->Arg(23)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SysRead(benchmark::State& state) {
  const std::string path = Path("pipef_bench_sr");
  const Records r(state);
  std::vector<char> chunk(kChunk, 'x');
  SysWriteFile(path, r, chunk, state);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (read(fd, chunk.data(), kChunk) > 0) benchmark::DoNotOptimize(chunk.data());
    close(fd);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * r.Bytes());
}
BENCHMARK(BM_SysRead)->Arg(23)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  return bench::RunWithRatios(
      argc, argv,
      {{"file pipe write, 38-byte records / write(2) (bandwidth)", "BM_PipeFWrite/23",
        "BM_SysWrite/23", "bytes_per_second", ">= 0.5"},
       {"file pipe read, 38-byte records / read(2) (bandwidth)", "BM_PipeFRead/23", "BM_SysRead/23",
        "bytes_per_second", ">= 0.5"},
       {"file pipe write, 1015-byte records / write(2) (bandwidth)", "BM_PipeFWrite/1000",
        "BM_SysWrite/1000", "bytes_per_second", ">= 0.5"},
       {"file pipe read, 1015-byte records / read(2) (bandwidth)", "BM_PipeFRead/1000",
        "BM_SysRead/1000", "bytes_per_second", ">= 0.5"},
       {"slot read, 38-byte records / read(2)", "BM_PipeFReadSlots/23", "BM_SysRead/23",
        "bytes_per_second", "(no target)"},
       {"slot read, 1015-byte records / read(2)", "BM_PipeFReadSlots/1000", "BM_SysRead/1000",
        "bytes_per_second", "(no target)"}});
}
