// QLBASE - base library of the Quillon mail system.
//
// Addresses: a corpus of 10,000 address headers (one to five addresses
// each: bare, a display name with an angle address, a quoted name holding a
// comma, a comment) parsed into a note (with and without destroying the
// addresses in the timing), against splitting the same headers
// at their commas; and a full note (20 header lines, seven address lists of
// three addresses, two parts of 4 KiB, two date-times) written to a memory
// pipe and read back into a new note, against memcpy of its stream.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alloccount.h"
#include "notestream.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/notes/addrparse.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "ratio.h"

namespace {

constexpr int kHeaders = 10000;

struct Engine {
  ObjPtr<MENGINE> engine{ObjNew<MENGINE>()};
  Engine() {
    (void)engine->MailEngineSetObjClass(OBJTYPE_NOTE, NOTE::ClassObject());
    (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, NPDATA::ClassObject());
    (void)engine->MailEngineSetObjClass(OBJTYPE_QLADDR, QLADDR::ClassObject());
    pServerMailEngine = engine.get();
  }
  ~Engine() { pServerMailEngine = nullptr; }
};

struct Corpus {
  std::vector<std::string> headers;
  std::size_t addresses = 0;
  std::vector<std::string> each;  // every address of the headers on its own
};

const Corpus& Headers() {
  static const Corpus corpus = [] {
    Corpus c;
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    char one[128];
    for (int h = 0; h < kHeaders; ++h) {
      const unsigned count = next() % 5 + 1;
      std::string header;
      for (unsigned a = 0; a < count; ++a) {
        const unsigned id = next() % 100000;
        switch (next() % 4) {
          case 0:
            std::snprintf(one, sizeof one, "user%u@host%u.example.com", id, id % 97);
            break;
          case 1:
            std::snprintf(one, sizeof one, "Jane Q. Public%u <jane%u@mail.example.org>", id, id);
            break;
          case 2:
            std::snprintf(one, sizeof one, "\"Public, Jane %u\" <jp%u@example.net>", id, id);
            break;
          default:
            std::snprintf(one, sizeof one, "bob%u@example.com (Bob the builder %u)", id, id);
            break;
        }
        if (a > 0) header += ", ";
        header += one;
        c.each.emplace_back(one);
      }
      c.headers.push_back(header);
      c.addresses += count;
    }
    return c;
  }();
  return corpus;
}

void ClearAddresses(NOTE* note) {
  for (ULONG l = 1; l <= NOTE_ADDRESS_LISTS; ++l) {
    if (LIST* list = note->NpHeaderListQueryList(l)) (void)list->ListDeleteAllItems();
  }
}

void BM_ParseHeaders(benchmark::State& state) {
  const Corpus& corpus = Headers();
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  for (auto _ : state) {
    for (const std::string& header : corpus.headers) {
      benchmark::DoNotOptimize(AddressParseRFC822(note.get(), 2, header.c_str()));
      ClearAddresses(note.get());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.addresses));
}
BENCHMARK(BM_ParseHeaders)->Unit(benchmark::kMillisecond);

// The same with the addresses destroyed outside the timing: the parse
// alone. Destroying a mail object yields the thread's time slice.
void BM_ParseHeadersKeepingThem(benchmark::State& state) {
  const Corpus& corpus = Headers();
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  for (auto _ : state) {
    for (const std::string& header : corpus.headers) {
      benchmark::DoNotOptimize(AddressParseRFC822(note.get(), 2, header.c_str()));
    }
    state.PauseTiming();
    ClearAddresses(note.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.addresses));
}
BENCHMARK(BM_ParseHeadersKeepingThem)->Unit(benchmark::kMillisecond);

// One header of n addresses, the corpus's addresses in its order.
std::string LongHeader(std::size_t n) {
  const std::vector<std::string>& each = Headers().each;
  std::string header;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) header += ", ";
    header += each[i % each.size()];
  }
  return header;
}

// The cost of an address must not grow with the number of addresses in the
// header: a header of n addresses, parsed with the addresses destroyed
// outside the timing, then with them destroyed inside it.
void BM_ParseOneHeader(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string header = LongHeader(n);
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  const std::size_t heapBefore = mallinfo2().uordblks;
  const std::uint64_t allocationsBefore = bench::AllocationCount();
  benchmark::DoNotOptimize(AddressParseRFC822(note.get(), 2, header.c_str()));
  // What the addresses of the header hold at once: past the cache of the
  // core, their cost per address rises.
  state.counters["heap_bytes_per_address"] =
      static_cast<double>(mallinfo2().uordblks - heapBefore) / static_cast<double>(n);
  state.counters["allocs_per_address"] =
      static_cast<double>(bench::AllocationCount() - allocationsBefore) / static_cast<double>(n);
  ClearAddresses(note.get());
  for (auto _ : state) {
    benchmark::DoNotOptimize(AddressParseRFC822(note.get(), 2, header.c_str()));
    state.PauseTiming();
    if (note->NpHeaderListQueryItemCount(2) != n) state.SkipWithError("addresses lost");
    ClearAddresses(note.get());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ParseOneHeader)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ParseAndDestroyOneHeader(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string header = LongHeader(n);
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(AddressParseRFC822(note.get(), 2, header.c_str()));
    ClearAddresses(note.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ParseAndDestroyOneHeader)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// The least a parser does: find the commas and copy each piece.
void BM_SplitHeadersAtCommas(benchmark::State& state) {
  const Corpus& corpus = Headers();
  std::vector<std::string> pieces;
  for (auto _ : state) {
    for (const std::string& header : corpus.headers) {
      std::string_view rest = header;
      for (;;) {
        const std::size_t comma = rest.find(',');
        pieces.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      benchmark::DoNotOptimize(pieces.data());
      pieces.clear();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.addresses));
}
BENCHMARK(BM_SplitHeadersAtCommas)->Unit(benchmark::kMillisecond);

NOTE* BuildNote() {
  NOTE* note = ObjNew<NOTE>();
  char name[32], value[64];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(name, sizeof name, "X-Header-%d", i);
    std::snprintf(value, sizeof value, "value of header line number %d", i);
    (void)note->NpHeaderListAppendItem(0, AVPSTR::ClassObject()->AvpStrCreate(name, value));
  }
  for (ULONG l = 1; l <= NOTE_ADDRESS_LISTS; ++l) {
    (void)AddressParseRFC822(note, l,
                             "Joe Bloggs <joe@example.com>, \"Last, First\" <lf@mail.example.org>, "
                             "postmaster@example.net");
  }
  const DATETIME when = {10, 30, 0, 0, 24, 12, 2026, -60, 4, 0};
  (void)note->NoteSetDateTime(NOTE_DATETIME_FIRST | NOTE_DATETIME_SECOND, &when);
  bench::AppendParts(note, 2, 4096);
  return note;
}

using bench::RoundTripNote;
using bench::WriteNote;

std::vector<BYTE> NoteStream(NOTE* note) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  WriteNote(pipe.get(), note);
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  return std::vector<BYTE>(owned.get(), owned.get() + size);
}

void BM_NoteWithAddressesRoundTrip(benchmark::State& state) {
  Engine engine;
  ObjPtr<NOTE> note(BuildNote());
  ULONG bytes = 0;
  const std::uint64_t allocationsBefore = bench::AllocationCount();
  for (auto _ : state) {
    ObjPtr<NOTE> back(RoundTripNote(note.get(), 16384, &bytes));
    if (!back || back->NpHeaderListQueryItemCount(7) != 3) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
  state.counters["stream_bytes"] = bytes;
  // Heap blocks that one round trip asks for: the note written, read back
  // into a new one, both pipes and the stream, and the new note destroyed.
  state.counters["allocs_per_round_trip"] =
      static_cast<double>(bench::AllocationCount() - allocationsBefore) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_NoteWithAddressesRoundTrip);

void BM_MemcpyNoteStream(benchmark::State& state) {
  Engine engine;
  ObjPtr<NOTE> note(BuildNote());
  const std::vector<BYTE> bytes = NoteStream(note.get());
  bench::CopyBaseline(state, bytes, true);
}
BENCHMARK(BM_MemcpyNoteStream);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  return bench::RunWithRatios(
      argc, argv,
      {{"addresses parsed into a note per second", "BM_ParseHeaders", nullptr, "items_per_second",
        ">= 2,800,000"},
       {"the same, addresses destroyed outside the timing", "BM_ParseHeadersKeepingThem", nullptr,
        "items_per_second", "report"},
       {"parsing / splitting at commas (addresses per second)", "BM_ParseHeaders",
        "BM_SplitHeadersAtCommas", "items_per_second", "report"},
       {"cost per address, one header of 10^4 addresses / of 10^3 (parse)",
        "BM_ParseOneHeader/1000", "BM_ParseOneHeader/10000", "items_per_second", "<= 1.2"},
       {"the same, 10^5 / 10^3", "BM_ParseOneHeader/1000", "BM_ParseOneHeader/100000",
        "items_per_second", "report"},
       {"heap bytes the addresses of one header hold, per address", "BM_ParseOneHeader/10000",
        nullptr, "heap_bytes_per_address", "report"},
       {"heap allocations per address parsed", "BM_ParseOneHeader/10000", nullptr,
        "allocs_per_address", "report"},
       {"the same with the addresses destroyed, 10^4 / 10^3", "BM_ParseAndDestroyOneHeader/1000",
        "BM_ParseAndDestroyOneHeader/10000", "items_per_second", "<= 1.2"},
       {"the same, 10^5 / 10^3", "BM_ParseAndDestroyOneHeader/1000",
        "BM_ParseAndDestroyOneHeader/100000", "items_per_second", "report"},
       {"note round trips per second", "BM_NoteWithAddressesRoundTrip", nullptr, "items_per_second",
        ">= 160,000"},
       {"note stream bytes", "BM_NoteWithAddressesRoundTrip", nullptr, "stream_bytes", "report"},
       {"heap allocations per note round trip", "BM_NoteWithAddressesRoundTrip", nullptr,
        "allocs_per_round_trip", "<= 80"},
       {"round trip / memcpy of the stream (bytes per second)", "BM_NoteWithAddressesRoundTrip",
        "BM_MemcpyNoteStream", "bytes_per_second", "report"}});
}
