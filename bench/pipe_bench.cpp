// QLBASE - base library of the Quillon mail system.
//
// Typed writes and reads through a memory pipe against memcpy of the same
// bytes. Each iteration moves 64 KiB (the data stays in the L2 cache, where
// memcpy is fastest); the pipe's block is taken and freed every time, the
// baseline copies into a buffer it keeps.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/pipe/pipemem.h"
#include "ratio.h"

namespace {

constexpr ULONG kBytes = 64 * 1024;
constexpr ULONG kTextLength = 64;
constexpr ULONG kLStringBytes = 8 + kTextLength + 1;
constexpr ULONG kTexts = kBytes / kLStringBytes;

void BM_Memcpy(benchmark::State& state) {
  const ULONG bytes = static_cast<ULONG>(state.range(0));
  std::vector<unsigned char> src(bytes, 0x5A);
  // Offset by a cache line: source and destination 4 KiB apart would make
  // the copy pay false store-forwarding stalls, a baseline far too slow.
  std::vector<unsigned char> dst(bytes + 64);
  for (auto _ : state) {
    std::memcpy(dst.data() + 64, src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Memcpy)->Arg(kBytes)->Arg(kTexts * kLStringBytes);

void BM_PipeWriteULONG(benchmark::State& state) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetWriteIncrement(kBytes + 1024);
  ULONG done = 0;
  for (auto _ : state) {
    for (ULONG i = 0; i < kBytes / 4; ++i) {
      if (pipe->PipeWriteULONG(i, &done) != 0) state.SkipWithError("write failed");
    }
    void* block = nullptr;
    ULONG size = 0;
    pipe->PipeMemGetWriteBuffer(&block, &size);
    benchmark::DoNotOptimize(block);
    MemFreeMem(__FILE__, __LINE__, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_PipeWriteULONG);

void BM_PipeReadULONG(benchmark::State& state) {
  std::vector<unsigned char> data(kBytes, 0x11);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  ULONG done = 0, value = 0, sum = 0;
  for (auto _ : state) {
    pipe->PipeMemSetReadBuffer(data.data(), kBytes);
    for (ULONG i = 0; i < kBytes / 4; ++i) {
      if (pipe->PipeReadULONG(&value, &done) != 0) state.SkipWithError("read failed");
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}
BENCHMARK(BM_PipeReadULONG);

void BM_PipeWriteLString64(benchmark::State& state) {
  const std::string text(kTextLength, 'm');
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetWriteIncrement(kBytes + 1024);
  for (auto _ : state) {
    for (ULONG i = 0; i < kTexts; ++i) {
      if (pipe->PipeWriteLString(text.c_str()) != 0) state.SkipWithError("write failed");
    }
    void* block = nullptr;
    ULONG size = 0;
    pipe->PipeMemGetWriteBuffer(&block, &size);
    benchmark::DoNotOptimize(block);
    MemFreeMem(__FILE__, __LINE__, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTexts * kLStringBytes);
}
BENCHMARK(BM_PipeWriteLString64);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  const std::string big = "BM_Memcpy/" + std::to_string(kBytes);
  static const std::string texts = "BM_Memcpy/" + std::to_string(kTexts * kLStringBytes);
  static const std::string bigName = big;
  return bench::RunWithRatios(
      argc, argv,
      {{"typed ULONG write / memcpy (bandwidth)", "BM_PipeWriteULONG", bigName.c_str(),
        "bytes_per_second", ">= 0.15"},
       {"typed ULONG read / memcpy (bandwidth)", "BM_PipeReadULONG", bigName.c_str(),
        "bytes_per_second", ">= 0.15"},
       {"LString write of 64-byte texts / memcpy (bandwidth)", "BM_PipeWriteLString64",
        texts.c_str(), "bytes_per_second", ">= 0.3"}});
}
