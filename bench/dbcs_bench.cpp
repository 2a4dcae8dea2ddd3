// QLBASE - base library of the Quillon mail system.
//
// mc_strlen and ms_strchr over 1 MiB of code page 932 text (one third
// two-byte characters) against a plain byte loop over the same text.
#include <cstring>
#include <random>
#include <string>

#include "qlbase/core/dbcs.h"
#include "qlbase/core/log.h"
#include "ratio.h"

namespace {

constexpr std::size_t kBytes = 1u << 20;

const std::string& Text() {
  static const std::string text = [] {
    std::mt19937 rng(932);
    std::string t;
    t.reserve(kBytes + 2);
    while (t.size() < kBytes - 1) {
      if (rng() % 3 == 0) {
        t.push_back(static_cast<char>(0x81 + rng() % 0x1F));  // lead 81..9F
        t.push_back(static_cast<char>(0x40 + rng() % 0x3F));  // trail 40..7E
      } else {
        t.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
    return t;
  }();
  return text;
}

// The byte loop the double-byte walk is measured against.
__attribute__((noinline)) std::size_t ByteLoopLength(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') {
    ++n;
    asm volatile("" : "+r"(n));  // keeps the loop a loop, not a call of strlen
  }
  return n;
}
__attribute__((noinline)) const char* ByteLoopFind(const char* s, char c) {
  for (; *s != '\0'; ++s) {
    if (*s == c) return s;
  }
  return c == '\0' ? s : nullptr;
}

void BM_ByteLoopLength(benchmark::State& state) {
  const char* s = Text().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(ByteLoopLength(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ByteLoopLength);

void BM_McStrlen(benchmark::State& state) {
  const char* s = Text().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(mc_strlen(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_McStrlen);

void BM_ByteLoopFind(benchmark::State& state) {
  const char* s = Text().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(ByteLoopFind(s, '!'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ByteLoopFind);

void BM_MsStrchr(benchmark::State& state) {
  const char* s = Text().c_str();
  for (auto _ : state) benchmark::DoNotOptimize(ms_strchr(s, "!"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_MsStrchr);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  (void)DbcsSetCodePage(932);
  return bench::RunWithRatios(
      argc, argv,
      {{"mc_strlen / byte loop, 1 MiB of code page 932 (bandwidth)", "BM_McStrlen",
        "BM_ByteLoopLength", "bytes_per_second", "(none set)"},
       {"ms_strchr / byte loop, 1 MiB of code page 932 (bandwidth)", "BM_MsStrchr",
        "BM_ByteLoopFind", "bytes_per_second", "(none set)"}});
}
