// QLBASE - base library of the Quillon mail system.
//
// Code page conversion of 850 to 819 against a plain 256-byte table loop
// and glibc iconv on the same bytes, in the same run. The text is 1 MiB of
// the 223 non-zero bytes of 850 that Latin-1 has, so iconv converts every
// byte as well. A 32-byte text shows the per-call cost (allocation, pair
// look-up) next to the loop over the same 32 bytes; the iconv path of the
// library (850 to 437: a table made from iconv once) runs next to glibc.
// Run with --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// for medians; single runs vary by a third on a busy machine.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "ratio.h"
#include "qlbase/util/utilcp.h"

namespace {

constexpr std::size_t kBig = 1 << 20;
constexpr std::size_t kShort = 32;

// Bytes of 850 that glibc converts to Latin-1 without complaint.
std::vector<unsigned char> ConvertibleBytes() {
  iconv_t cd = iconv_open("ISO-8859-1", "IBM850");
  std::vector<unsigned char> ok;
  for (int b = 1; b < 256; ++b) {
    char in = static_cast<char>(b), out = 0;
    char* ip = &in;
    char* op = &out;
    std::size_t il = 1, ol = 1;
    if (iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1)) {
      ok.push_back(static_cast<unsigned char>(b));
    }
  }
  iconv_close(cd);
  return ok;
}

const std::string& Text(std::size_t size) {
  static const std::vector<unsigned char> bytes = ConvertibleBytes();
  static std::string big, small;
  std::string& s = size == kBig ? big : small;
  if (s.empty()) {
    for (std::size_t i = 0; i < size; ++i) s.push_back(static_cast<char>(bytes[i % bytes.size()]));
  }
  return s;
}

// The same mapping as a plain table, taken from the library once.
const unsigned char* Table() {
  static unsigned char table[256];
  static const bool made = [] {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    MemPtr<char> out(UtilCodePageConvert(850, 819, all.c_str()));
    std::memcpy(table + 1, out.get(), 255);
    return true;
  }();
  (void)made;
  return table;
}

// The plain loop. GCC's vectorizer would assemble it sixteen bytes at a
// time through shifts and spills, which is slower than the loop itself.
__attribute__((noinline, optimize("no-tree-vectorize"))) void TableLoop(
    const unsigned char* in, unsigned char* out, std::size_t size, const unsigned char* table) {
  for (std::size_t i = 0; i <= size; ++i) out[i] = table[in[i]];
}

void BM_TableLoop(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& text = Text(size);
  const unsigned char* table = Table();
  // Offset by a cache line: input and output 4 KiB apart would make the
  // loop pay false store-forwarding stalls, a baseline too slow.
  std::vector<unsigned char> buffer(size + 1 + 64);
  for (auto _ : state) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char* out = buffer.data() + 64;
    TableLoop(in, out, size, table);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TableLoop)->Arg(kBig)->Arg(kShort);

void BM_UtilCodePageConvert(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& text = Text(size);
  for (auto _ : state) {
    char* out = UtilCodePageConvert(850, 819, text.c_str());
    benchmark::DoNotOptimize(out);
    MemFreeMem(__FILE__, __LINE__, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_UtilCodePageConvert)->Arg(kBig)->Arg(kShort);

void BM_UtilCodePageConvertIconvPath(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& text = Text(size);
  for (auto _ : state) {
    char* out = UtilCodePageConvert(850, 437, text.c_str());
    benchmark::DoNotOptimize(out);
    MemFreeMem(__FILE__, __LINE__, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_UtilCodePageConvertIconvPath)->Arg(kBig)->Arg(kShort);

void BM_GlibcIconv(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& text = Text(size);
  iconv_t cd = iconv_open("ISO-8859-1", "IBM850");
  std::vector<char> out(size + 1);
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(text.data());
    char* op = out.data();
    std::size_t il = size, ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
      state.SkipWithError("iconv failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GlibcIconv)->Arg(kBig)->Arg(kShort);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  static const std::string big = "/" + std::to_string(kBig);
  static const std::string small = "/" + std::to_string(kShort);
  static const std::string util = "BM_UtilCodePageConvert" + big;
  static const std::string loop = "BM_TableLoop" + big;
  static const std::string glibc = "BM_GlibcIconv" + big;
  static const std::string iconvPath = "BM_UtilCodePageConvertIconvPath" + big;
  static const std::string utilShort = "BM_UtilCodePageConvert" + small;
  static const std::string loopShort = "BM_TableLoop" + small;
  static const std::string glibcShort = "BM_GlibcIconv" + small;
  static const std::string iconvPathShort = "BM_UtilCodePageConvertIconvPath" + small;
  return bench::RunWithRatios(
      argc, argv,
      {{"850->819 1 MiB: UtilCodePageConvert / table loop", util.c_str(), loop.c_str(),
        "bytes_per_second", ">= 0.7"},
       {"850->819 1 MiB: UtilCodePageConvert / glibc iconv", util.c_str(), glibc.c_str(),
        "bytes_per_second", ">= 2"},
       {"850->819 32 B: UtilCodePageConvert / table loop", utilShort.c_str(), loopShort.c_str(),
        "bytes_per_second", ">= 0.3"},
       {"850->819 32 B: UtilCodePageConvert / glibc iconv", utilShort.c_str(), glibcShort.c_str(),
        "bytes_per_second", ">= 2"},
       {"iconv path 850->437 1 MiB / glibc iconv 850->819", iconvPath.c_str(), glibc.c_str(),
        "bytes_per_second", ">= 2"},
       {"iconv path 850->437 32 B / glibc iconv 850->819", iconvPathShort.c_str(),
        glibcShort.c_str(), "bytes_per_second", ">= 1"}});
}
