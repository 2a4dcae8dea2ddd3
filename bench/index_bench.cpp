// QLBASE - base library of the Quillon mail system.
//
// A folder of 100,000 index entries sorted by each sort key through
// IndexSortEntries and through std::sort calling IndexCompare, against
// std::sort of the same keys held as plain structs;
// and stored index records unpacked from a memory pipe, against memcpy of
// the same bytes.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/pipe/pipemem.h"
#include "ratio.h"

namespace {

// Builds one random folder on first use and lets the sort benchmarks work on copies of it, so that
// they start from the same order. TheFolder keeps two views of the data: the entries themselves,
// and plain structs filled from each entry's record. The sort benchmarks take a key number from 1
// to 16 as their argument, and main puts the same numbers into the benchmark names by which it
// pairs each library sort with the plain one. The record benchmarks first write the folder's
// leading entries to a memory pipe, then time the reading or copying of those bytes.
constexpr int kEntries = 100000;
constexpr int kKeys = 16;
// Must not exceed kEntries, since StoredRecords takes entries 0 to kRecords - 1 by index.
constexpr int kRecords = 10000;

// The values the keys compare, as a caller would keep them without entries.
struct Plain {
  ULONG kind, flags, date1, time1, date2, time2;
  LONG count;
  // These pointers and name are taken from the entry's record without copying the text, so the
  // entry must outlive the struct and keep its texts unchanged.
  const char* texts[7];  // pointers 0 to 6
  const char* name;
};

struct Folder {
  // Owns the entries that the other two vectors point into. Position i is the same entry in all
  // three.
  std::vector<ObjPtr<INDEX>> owned;
  std::vector<INDEX*> entries;
  std::vector<Plain> plain;
};

const Folder& TheFolder() {
  // Built once, on the first call. The benchmarks call it ahead of their timing loops, so the
  // building is not measured.
  static const Folder folder = [] {
    Folder f;
    // The fixed seed repeats the same sequence of numbers in each run, which keeps timings of
    // separate runs comparable.
    std::mt19937 rng(42);
    char text[64];
    for (int i = 0; i < kEntries; ++i) {
      INDEX* e = INDEX::ClassObject()->IndexCreate();
      const bool isFolder = rng() % 10 == 0;
      (void)e->IndexSetType(isFolder ? 0x00010000 : 0x01);
      std::snprintf(text, sizeof text, "Entry %u", static_cast<unsigned>(rng() % 50000));
      (void)e->ObjSetName(text);
      (void)e->IndexSetItemCount(static_cast<LONG>(rng() % 40));
      // Zeroes the fields not set below, seconds among them.
      DATETIME d{};
      d.year = static_cast<USHORT>(1990 + rng() % 10);
      d.month = static_cast<UCHAR>(1 + rng() % 12);
      d.day = static_cast<UCHAR>(1 + rng() % 28);
      d.hours = static_cast<UCHAR>(rng() % 24);
      d.minutes = static_cast<UCHAR>(rng() % 60);
      (void)e->IndexSetDateTime(0x0F, &d);
      // Only entries that are not folders get note flags and texts. The mask 0x0007070F is made of
      // the three groups of bits that keys 2, 11 and 9 compare: 0x70000, 0x700 and 0x0F.
      if (!isFolder) {
        (void)e->IndexSetNoteFlags(rng() & 0x0007070F);
        for (USHORT p = 0; p <= 6; ++p) {
          std::snprintf(text, sizeof text, "%c text %u", 'a' + static_cast<int>(rng() % 26),
                        static_cast<unsigned>(rng() % 100000));
          (void)e->IndexSetPtr(p, text);
        }
      }
      f.owned.emplace_back(e);
      f.entries.push_back(e);
      const INDEXENTRY* r = e->_get_pIndexEntry();
      Plain p{};
      // Reduces the type to a class that orders by number: 0x01 gives 0xFF and 0x00010000 gives
      // 0xFF0000, so folders sort after the other entries under key 1.
      p.kind = (r->ulType & 0xFF) != 0 ? 0xFF : (r->ulType & 0xFF0000) != 0 ? 0xFF0000 : 0;
      p.flags = r->flNoteFlags;
      // Packs the date so that one comparison orders it by year, month and day. A day stays below
      // 32 and a month below 16, so no field spills into the next: 7 March 1995 gives 1995 * 512 +
      // 3 * 32 + 7 = 1021543.
      p.date1 = r->dtFirst.year * 512U + r->dtFirst.month * 32U + r->dtFirst.day;
      // Packs the time in the same way, with minutes and seconds below 64: 13:45:00 gives 53248 +
      // 2880 = 56128.
      p.time1 = r->dtFirst.hours * 4096U + r->dtFirst.minutes * 64U + r->dtFirst.seconds;
      p.date2 = r->dtSecond.year * 512U + r->dtSecond.month * 32U + r->dtSecond.day;
      p.time2 = r->dtSecond.hours * 4096U + r->dtSecond.minutes * 64U + r->dtSecond.seconds;
      p.count = r->lItemCount;
      const char* texts[7] = {r->pszPtr0, r->pszPtr1, r->pszPtr2, r->pszPtr3,
                              r->pszPtr4, r->pszPtr5, r->pszPtr6};
      std::copy(texts, texts + 7, p.texts);
      // Only folders keep a name here, since 0x01 has a bit in the low half of the type and
      // 0x00010000 has none. All other entries tie as empty under key 14.
      p.name = (r->ulType & 0xFFFF) != 0 ? nullptr : r->pszEntryName;
      f.plain.push_back(p);
    }
    return f;
  }();
  return folder;
}

// Compares instead of subtracting, because an unsigned difference can wrap and come out with the
// wrong sign as an int.
inline int Num(ULONG a, ULONG b) { return a > b ? 1 : a < b ? -1 : 0; }
// Ignores case and treats a null pointer as an empty text, so the two tie and sort before any text
// with characters in it.
inline int Txt(const char* a, const char* b) {
  const int c = strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

// Orders two structs by one key, ascending, as the baseline for IndexCompare. Masked flags are
// compared without shifting, which keeps their order because both sides use the same mask. Any
// number outside 1 to 15 falls to the default, which serves key 16.
int PlainCompare(const Plain& a, const Plain& b, int key) {
  switch (key) {
    case 1:
      return Num(a.kind, b.kind);
    case 2:
      return Num(a.flags & 0x70000, b.flags & 0x70000);
    case 3:
      return Num(a.date1, b.date1);
    case 4:
      return Num(a.time1, b.time1);
    case 5:
      return Num(a.date2, b.date2);
    case 6:
      return Num(a.time2, b.time2);
    case 7:
      return Txt(a.texts[0], b.texts[0]);
    case 8:
      return Txt(a.texts[1], b.texts[1]);
    case 9:
      return Num(a.flags & 0x0F, b.flags & 0x0F);
    case 10:
      return Txt(a.texts[2], b.texts[2]);
    case 11:
      return Num(a.flags & 0x700, b.flags & 0x700);
    case 12:
      // The cast makes a negative count sort after the positive ones. The counts here run from 0
      // to 39.
      return Num(static_cast<ULONG>(a.count), static_cast<ULONG>(b.count));
    case 13:
      return Txt(a.texts[3], b.texts[3]);
    case 14:
      return Txt(a.name, b.name);
    case 15:
      return Txt(a.texts[5], b.texts[5]);
    default:
      return Txt(a.texts[6], b.texts[6]);
  }
}

void BM_SortEntries(benchmark::State& state) {
  const Folder& f = TheFolder();
  const INDEXSORTKEY key = {static_cast<UCHAR>(state.range(0)), 1};
  const INDEXSORT sort = {1, &key};
  for (auto _ : state) {
    // Each pass sorts a new copy, as a second sort of the same vector would meet input already in
    // order. The copy is part of the measured time, here and in the other two sorts.
    std::vector<INDEX*> v = f.entries;
    std::sort(v.begin(), v.end(),
              [&](const INDEX* a, const INDEX* b) { return a->IndexCompare(b, &sort) < 0; });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SortEntries)->DenseRange(1, kKeys)->Unit(benchmark::kMillisecond);

// The same order through IndexSortEntries, which reads each entry's key once.
void BM_SortEntriesOnce(benchmark::State& state) {
  const Folder& f = TheFolder();
  const INDEXSORTKEY key = {static_cast<UCHAR>(state.range(0)), 1};
  const INDEXSORT sort = {1, &key};
  for (auto _ : state) {
    std::vector<INDEX*> v = f.entries;
    if (IndexSortEntries(v.data(), static_cast<ULONG>(v.size()), &sort) != 0) {
      state.SkipWithError("not sorted");
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SortEntriesOnce)->DenseRange(1, kKeys)->Unit(benchmark::kMillisecond);

void BM_SortPlainStructs(benchmark::State& state) {
  const Folder& f = TheFolder();
  const int key = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Copies whole structs, and the sort then moves whole structs too, where the entry sorts move
    // only pointers.
    std::vector<Plain> v = f.plain;
    std::sort(v.begin(), v.end(),
              [&](const Plain& a, const Plain& b) { return PlainCompare(a, b, key) < 0; });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SortPlainStructs)->DenseRange(1, kKeys)->Unit(benchmark::kMillisecond);

std::vector<BYTE> StoredRecords() {
  const Folder& f = TheFolder();
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetWriteIncrement(1 << 20);
  for (int i = 0; i < kRecords; ++i) (void)f.entries[i]->IndexWriteToPipe(pipe.get());
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  // Takes over the block obtained from the pipe, so that it is freed on return, after its bytes
  // are copied into the vector.
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  return std::vector<BYTE>(owned.get(), owned.get() + size);
}

void BM_UnpackStoredRecords(benchmark::State& state) {
  const std::vector<BYTE> bytes = StoredRecords();
  // One entry receives all the records in turn, which keeps the creation of entries out of the
  // timing.
  ObjPtr<INDEX> e(INDEX::ClassObject()->IndexCreate());
  for (auto _ : state) {
    // A new pipe for each pass starts reading at the first record again.
    ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
    (void)in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
    for (int i = 0; i < kRecords; ++i) {
      if (e->IndexReadFromPipe(in.get()) != 0) state.SkipWithError("record not read");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_UnpackStoredRecords)->Unit(benchmark::kMillisecond);

void BM_MemcpyStoredRecords(benchmark::State& state) {
  const std::vector<BYTE> bytes = StoredRecords();
  bench::CopyBaseline(state, bytes, false);
}
BENCHMARK(BM_MemcpyStoredRecords);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  static std::vector<std::string> texts;
  // The ratios keep c_str() pointers into these strings, so the vector must not reallocate while
  // it is filled: moving a short string can move its characters. Five strings for each of 16 keys
  // makes 80.
  texts.reserve(5 * kKeys);
  std::vector<bench::Ratio> ratios;
  for (int k = 1; k <= kKeys; ++k) {
    const std::string n = std::to_string(k);
    texts.push_back("IndexSortEntries by key " + n + " / std::sort of plain structs (time)");
    texts.push_back("std::sort by IndexCompare, key " + n + " / the same (time)");
    texts.push_back("BM_SortEntriesOnce/" + n);
    texts.push_back("BM_SortEntries/" + n);
    texts.push_back("BM_SortPlainStructs/" + n);
    // Index of this key's first string. From there: two labels, then the names of the
    // IndexSortEntries, IndexCompare and plain benchmarks. For key 3 the group starts at 10 and
    // the plain name is at 14.
    const std::size_t at = texts.size() - 5;
    ratios.push_back(
        {texts[at].c_str(), texts[at + 2].c_str(), texts[at + 4].c_str(), "time", "<= 2"});
    ratios.push_back(
        {texts[at + 1].c_str(), texts[at + 3].c_str(), texts[at + 4].c_str(), "time", "report"});
  }
  ratios.push_back({"unpack stored records / memcpy of their bytes (bytes per second)",
                    "BM_UnpackStoredRecords", "BM_MemcpyStoredRecords", "bytes_per_second", "-"});
  ratios.push_back({"stored records unpacked per second", "BM_UnpackStoredRecords", nullptr,
                    "items_per_second", "-"});
  return bench::RunWithRatios(argc, argv, ratios);
}
