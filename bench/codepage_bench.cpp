// QLBASE - base library of the Quillon mail system.
//
// Code page conversion of 850 to 819 against a plain 256-byte table loop
// and glibc iconv on the same bytes, in the same run. The text is 1 MiB of
// the 223 non-zero bytes of 850 that Latin-1 has, so iconv converts every
// byte as well. A 32-byte text shows the per-call cost (allocation, pair
// look-up) next to the loop over the same 32 bytes; the iconv path of the
// library (850 to 437: a table made from iconv once) runs next to glibc.
//
// 850 to UTF-8 and back, what a process with a UTF-8 locale does with every
// text of an 850 writer, against glibc iconv between IBM850 and UTF-8 on
// the same bytes (its output buffer made once). The 850 text holds all 255
// non-zero bytes in a scattered order, so any 32 bytes of it are about half
// ASCII, half letters and box drawing; the UTF-8 text is its conversion.
// Run with --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// for medians; single runs vary by a third on a busy machine.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/util/utilcp.h"
#include "ratio.h"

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

// All 255 non-zero bytes of 850, 97 apart, cut to size; or its UTF-8 form,
// cut at a character boundary to at most size bytes.
const std::string& Mixed(std::size_t size, bool utf8) {
  static std::string texts[4];
  std::string& s = texts[(size == kBig ? 2 : 0) + (utf8 ? 1 : 0)];
  if (!s.empty()) return s;
  std::string cp850;
  for (std::size_t i = 0; cp850.size() < size; ++i) {
    cp850.push_back(static_cast<char>(1 + (i * 97) % 255));
  }
  if (!utf8) return s = cp850;
  MemPtr<char> converted(UtilCodePageConvert(850, 1208, cp850.c_str()));
  std::string all(converted.get());
  std::size_t cut = size;
  while ((static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
  return s = all.substr(0, cut);
}

void ConvertMixed(benchmark::State& state, ULONG from, ULONG to) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& text = Mixed(size, from == 1208);
  for (auto _ : state) {
    char* out = UtilCodePageConvert(from, to, text.c_str());
    benchmark::DoNotOptimize(out);
    MemFreeMem(__FILE__, __LINE__, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void IconvMixed(benchmark::State& state, const char* from, const char* to) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const bool fromUtf8 = std::strcmp(from, "UTF-8") == 0;
  const std::string& text = Mixed(size, fromUtf8);
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(3 * size + 16);
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* ip = const_cast<char*>(text.data());
    char* op = out.data();
    std::size_t il = text.size(), ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1)) {
      state.SkipWithError("iconv failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Convert850ToUtf8(benchmark::State& state) { ConvertMixed(state, 850, 1208); }
void BM_ConvertUtf8To850(benchmark::State& state) { ConvertMixed(state, 1208, 850); }
void BM_GlibcIconv850ToUtf8(benchmark::State& state) { IconvMixed(state, "IBM850", "UTF-8"); }
void BM_GlibcIconvUtf8To850(benchmark::State& state) { IconvMixed(state, "UTF-8", "IBM850"); }
BENCHMARK(BM_Convert850ToUtf8)->Arg(kBig)->Arg(kShort);
BENCHMARK(BM_GlibcIconv850ToUtf8)->Arg(kBig)->Arg(kShort);
BENCHMARK(BM_ConvertUtf8To850)->Arg(kBig)->Arg(kShort);
BENCHMARK(BM_GlibcIconvUtf8To850)->Arg(kBig)->Arg(kShort);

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
  static const std::string toUtf8 = "BM_Convert850ToUtf8" + big;
  static const std::string glibcToUtf8 = "BM_GlibcIconv850ToUtf8" + big;
  static const std::string fromUtf8 = "BM_ConvertUtf8To850" + big;
  static const std::string glibcFromUtf8 = "BM_GlibcIconvUtf8To850" + big;
  static const std::string toUtf8Short = "BM_Convert850ToUtf8" + small;
  static const std::string glibcToUtf8Short = "BM_GlibcIconv850ToUtf8" + small;
  static const std::string fromUtf8Short = "BM_ConvertUtf8To850" + small;
  static const std::string glibcFromUtf8Short = "BM_GlibcIconvUtf8To850" + small;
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
        glibcShort.c_str(), "bytes_per_second", ">= 1"},
       {"850->1208 1 MiB: UtilCodePageConvert / glibc iconv", toUtf8.c_str(), glibcToUtf8.c_str(),
        "bytes_per_second", ">= 3"},
       {"1208->850 1 MiB: UtilCodePageConvert / glibc iconv", fromUtf8.c_str(),
        glibcFromUtf8.c_str(), "bytes_per_second", ">= 2"},
       {"850->1208 32 B: UtilCodePageConvert / glibc iconv", toUtf8Short.c_str(),
        glibcToUtf8Short.c_str(), "bytes_per_second", ">= 2"},
       {"1208->850 32 B: UtilCodePageConvert / glibc iconv", fromUtf8Short.c_str(),
        glibcFromUtf8Short.c_str(), "bytes_per_second", ">= 2"}});
}
