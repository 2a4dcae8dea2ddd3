// QLBASE - base library of the Quillon mail system.
//
// Typed writes and reads through a memory pipe against memcpy of the same
// bytes. Each iteration moves 64 KiB (the data stays in the L2 cache, where
// memcpy is fastest); the pipe's block is taken and freed every time, the
// baseline copies into a buffer it keeps. The fast path (PipeBufWrite...)
// is what the targets are for; the slots, called through a PIPE pointer as
// objects call them, are measured beside it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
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
BENCHMARK(BM_Memcpy)->Arg(kBytes)->Arg(kTexts* kLStringBytes);

template <class Pipe>
void WriteULONGs(benchmark::State& state, Pipe* pipe, PIPEMEM* mem) {
  mem->PipeMemSetWriteIncrement(kBytes + 1024);
  ULONG done = 0;
  for (auto _ : state) {
    for (ULONG i = 0; i < kBytes / 4; ++i) {
      ULONG rc = 0;
      if constexpr (std::is_same_v<Pipe, PIPEMEM>) {
        rc = pipe->PipeBufWriteULONG(i, &done);
      } else {
        rc = pipe->PipeWriteULONG(i, &done);
      }
      if (rc != 0) state.SkipWithError("write failed");
    }
    void* block = nullptr;
    ULONG size = 0;
    mem->PipeMemGetWriteBuffer(&block, &size);
    benchmark::DoNotOptimize(block);
    MemFreeMem(__FILE__, __LINE__, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

template <class Pipe>
void ReadULONGs(benchmark::State& state, Pipe* pipe, PIPEMEM* mem) {
  std::vector<unsigned char> data(kBytes, 0x11);
  ULONG done = 0, value = 0, sum = 0;
  for (auto _ : state) {
    mem->PipeMemSetReadBuffer(data.data(), kBytes);
    for (ULONG i = 0; i < kBytes / 4; ++i) {
      ULONG rc = 0;
      if constexpr (std::is_same_v<Pipe, PIPEMEM>) {
        rc = pipe->PipeBufReadULONG(&value, &done);
      } else {
        rc = pipe->PipeReadULONG(&value, &done);
      }
      if (rc != 0) state.SkipWithError("read failed");
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

template <class Pipe>
void WriteLStrings(benchmark::State& state, Pipe* pipe, PIPEMEM* mem) {
  const std::string text(kTextLength, 'm');
  mem->PipeMemSetWriteIncrement(kBytes + 1024);
  for (auto _ : state) {
    for (ULONG i = 0; i < kTexts; ++i) {
      ULONG rc = 0;
      if constexpr (std::is_same_v<Pipe, PIPEMEM>) {
        rc = pipe->PipeBufWriteLString(text.c_str());
      } else {
        rc = pipe->PipeWriteLString(text.c_str());
      }
      if (rc != 0) state.SkipWithError("write failed");
    }
    void* block = nullptr;
    ULONG size = 0;
    mem->PipeMemGetWriteBuffer(&block, &size);
    benchmark::DoNotOptimize(block);
    MemFreeMem(__FILE__, __LINE__, block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTexts * kLStringBytes);
}

// The pipe as the fast path's caller holds it, or as a PIPE pointer.
template <bool kSlot, void (*Run)(benchmark::State&, PIPEMEM*, PIPEMEM*),
          void (*RunSlot)(benchmark::State&, PIPE*, PIPEMEM*)>
void WithPipe(benchmark::State& state) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  // Kept in memory, so the compiler cannot know the class behind it.
  PIPE* volatile slots = pipe.get();
  if constexpr (kSlot) {
    RunSlot(state, slots, pipe.get());
  } else {
    Run(state, pipe.get(), pipe.get());
  }
}

void BM_PipeWriteULONG(benchmark::State& state) {
  WithPipe<false, WriteULONGs<PIPEMEM>, WriteULONGs<PIPE>>(state);
}
void BM_PipeReadULONG(benchmark::State& state) {
  WithPipe<false, ReadULONGs<PIPEMEM>, ReadULONGs<PIPE>>(state);
}
void BM_PipeWriteLString64(benchmark::State& state) {
  WithPipe<false, WriteLStrings<PIPEMEM>, WriteLStrings<PIPE>>(state);
}
void BM_SlotWriteULONG(benchmark::State& state) {
  WithPipe<true, WriteULONGs<PIPEMEM>, WriteULONGs<PIPE>>(state);
}
void BM_SlotReadULONG(benchmark::State& state) {
  WithPipe<true, ReadULONGs<PIPEMEM>, ReadULONGs<PIPE>>(state);
}
void BM_SlotWriteLString64(benchmark::State& state) {
  WithPipe<true, WriteLStrings<PIPEMEM>, WriteLStrings<PIPE>>(state);
}
BENCHMARK(BM_PipeWriteULONG);
BENCHMARK(BM_PipeReadULONG);
BENCHMARK(BM_PipeWriteLString64);
BENCHMARK(BM_SlotWriteULONG);
BENCHMARK(BM_SlotReadULONG);
BENCHMARK(BM_SlotWriteLString64);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  const std::string big = "BM_Memcpy/" + std::to_string(kBytes);
  static const std::string texts = "BM_Memcpy/" + std::to_string(kTexts * kLStringBytes);
  static const std::string bigName = big;
  return bench::RunWithRatios(
      argc, argv,
      {{"typed ULONG write / memcpy (bandwidth)", "BM_PipeWriteULONG", bigName.c_str(),
        "bytes_per_second", ">= 0.12"},
       {"typed ULONG read / memcpy (bandwidth)", "BM_PipeReadULONG", bigName.c_str(),
        "bytes_per_second", ">= 0.12"},
       {"LString write of 64-byte texts / memcpy (bandwidth)", "BM_PipeWriteLString64",
        texts.c_str(), "bytes_per_second", ">= 0.25"},
       {"slot ULONG write through PIPE* / memcpy", "BM_SlotWriteULONG", bigName.c_str(),
        "bytes_per_second", "(no target)"},
       {"slot ULONG read through PIPE* / memcpy", "BM_SlotReadULONG", bigName.c_str(),
        "bytes_per_second", "(no target)"},
       {"slot LString write through PIPE* / memcpy", "BM_SlotWriteLString64", texts.c_str(),
        "bytes_per_second", "(no target)"}});
}
