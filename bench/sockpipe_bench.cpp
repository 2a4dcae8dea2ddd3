// QLBASE - base library of the Quillon mail system.
//
// Typed records through the socket pipe PIPESOCK, over a Unix socket and
// over loopback TCP, against plain write(2) of the same bytes on the same
// kind of socket. Each benchmark sends batches of 1,000 items to a reader
// thread on the other end and counts a batch when the reader has all of it.
// An item is a record of a pair with a text of 50 to 500 bytes (notes:0), or
// a note as a client sends it to a server: the note's record and the record
// of its one part of 1 to 700 bytes (notes:1).
//   write2_record  one write(2) per record, the reader drains with read(2)
//   write2_batch   the batch in 32 KiB write(2) calls (the pipe's window)
//   pipesock_write objects written through the pipe, the same raw reader
//   pipesock_read  objects written and read back through pipes on both ends
// Both ends of every run are one connection made with socket calls; the
// pipe takes its end over with PipeSetWriteConnection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "ratio.h"

namespace {

constexpr int kRecords = 1000;
constexpr std::size_t kChunk = 32768;

// The socket pipe, found by class name in the build's modules folder, which
// the library searches by itself.
M_PIPE* SockClass() {
  static M_PIPE* const cls = PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
  return cls;
}

struct Batch {
  std::vector<std::vector<ObjPtr<QLANY>>> items;  // the objects of each item, in order
  std::vector<std::vector<BYTE>> records;         // each item as its typed records
  std::vector<BYTE> all;                          // the items back to back
  uint64_t objects = 0;                           // objects in the batch
};

std::vector<ObjPtr<QLANY>> Item(int kind, int i) {
  std::vector<ObjPtr<QLANY>> item;
  if (kind == 0) {
    const std::string value(static_cast<std::size_t>(50 + i * 37 % 451), 'a' + i % 26);
    item.emplace_back(AVPSTR::ClassObject()->AvpStrCreate("subject", value.c_str()));
    return item;
  }
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  ObjPtr<NPDATA> part(ObjNew<NPDATA>());
  (void)note->ObjSetName(("note " + std::to_string(i)).c_str());
  (void)note->NpHeaderSetString(6, ("subject " + std::to_string(i)).c_str());
  (void)note->NoteSetNoteFlags(NOTE_FLAG_NOTE);
  const auto size = static_cast<ULONG>(1 + i * 7 % 700);
  auto* body = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size));
  for (ULONG k = 0; k < size; ++k) body[k] = static_cast<BYTE>(k * 31 + static_cast<ULONG>(i));
  (void)part->NpDataSetData(size, body);
  item.emplace_back(note.release());
  item.emplace_back(part.release());
  return item;
}

Batch MakeBatch(int kind) {
  Batch b;
  for (int i = 0; i < kRecords; ++i) {
    b.items.push_back(Item(kind, i));
    ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
    for (const auto& obj : b.items.back()) {
      (void)obj->ObjWriteTypeToPipe(pipe.get());
      (void)obj->ObjWriteToPipe(pipe.get(), 0);
      ++b.objects;
    }
    void* block = nullptr;
    ULONG size = 0;
    (void)pipe->PipeMemGetWriteBuffer(&block, &size);
    MemPtr<BYTE> owned(static_cast<BYTE*>(block));
    b.records.emplace_back(owned.get(), owned.get() + size);
    b.all.insert(b.all.end(), owned.get(), owned.get() + size);
  }
  return b;
}

const Batch& TheBatch(int kind) {
  static const Batch batches[2] = {MakeBatch(0), MakeBatch(1)};
  return batches[kind];
}

// Two connected ends of a Unix socket (kind 0) or a loopback TCP connection.
bool Connect(int kind, int* a, int* b) {
  *a = *b = -1;
  sockaddr_storage ss{};
  socklen_t length = 0;
  std::string dir;
  if (kind == 0) {
    char tmpl[] = "/tmp/sockpipe_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    un->sun_family = AF_UNIX;
    std::snprintf(un->sun_path, sizeof un->sun_path, "%s/s", tmpl);
    length = sizeof *un;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  }
  const int family = kind == 0 ? AF_UNIX : AF_INET;
  const int listener = socket(family, SOCK_STREAM, 0);
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&ss), length) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &length) == 0;
  if (ok) {
    *a = socket(family, SOCK_STREAM, 0);
    ok = *a >= 0 && connect(*a, reinterpret_cast<sockaddr*>(&ss), length) == 0 &&
         (*b = accept(listener, nullptr, nullptr)) >= 0;
  }
  if (listener >= 0) close(listener);
  if (kind == 0) {
    unlink((dir + "/s").c_str());
    rmdir(dir.c_str());
  } else if (ok) {
    const int one = 1;
    setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return ok;
}

ObjPtr<PIPE> Adopt(int fd) {
  M_PIPE* cls = SockClass();
  ObjPtr<PIPE> pipe(cls != nullptr ? cls->PipeCreate("address=/unused timeout=60000") : nullptr);
  if (pipe && pipe->PipeSetWriteConnection(static_cast<ULONG>(fd), 0) != 0) pipe.reset();
  return pipe;
}

enum class Send { kWrite2Record, kWrite2Batch, kPipe };

void Run(benchmark::State& state, Send send, bool pipeReader) {
  const Batch& batch = TheBatch(static_cast<int>(state.range(1)));
  int a = -1;
  int b = -1;
  if (!Connect(static_cast<int>(state.range(0)), &a, &b)) {
    state.SkipWithError("no connection");
    return;
  }
  // The reader counts bytes (raw) or records (through a pipe).
  std::atomic<uint64_t> received{0};
  ObjPtr<PIPE> in = pipeReader ? Adopt(b) : nullptr;
  std::thread reader([&] {
    if (pipeReader) {
      for (;;) {
        ULONG mode = 0;
        ObjPtr<QLANY> obj(QLANY::ClassObject()->ObjReadObjectFromPipe(in.get(), &mode));
        if (!obj) break;
        received.fetch_add(1, std::memory_order_release);
      }
    } else {
      std::vector<BYTE> buffer(1 << 16);
      for (;;) {
        const ssize_t n = read(b, buffer.data(), buffer.size());
        if (n <= 0) break;
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
      }
    }
  });
  ObjPtr<PIPE> out = send == Send::kPipe ? Adopt(a) : nullptr;
  const uint64_t unit = pipeReader ? batch.objects : batch.all.size();
  uint64_t target = 0;
  for (auto _ : state) {
    switch (send) {
      case Send::kWrite2Record:
        for (const auto& r : batch.records) (void)!write(a, r.data(), r.size());
        break;
      case Send::kWrite2Batch:
        for (std::size_t at = 0; at < batch.all.size(); at += kChunk) {
          (void)!write(a, batch.all.data() + at, std::min(kChunk, batch.all.size() - at));
        }
        break;
      case Send::kPipe:
        for (const auto& item : batch.items) {
          for (const auto& o : item) {
            (void)o->ObjWriteTypeToPipe(out.get());
            (void)o->ObjWriteToPipe(out.get(), 0);
          }
        }
        (void)out->PipeFlush();
        break;
    }
    target += unit;
    while (received.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  if (out) {
    (void)out->PipeClose();
  } else {
    close(a);
  }
  reader.join();
  if (in) {
    (void)in->PipeClose();
  } else {
    close(b);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.all.size()));
}

void BM_write2_record(benchmark::State& s) { Run(s, Send::kWrite2Record, false); }
void BM_write2_batch(benchmark::State& s) { Run(s, Send::kWrite2Batch, false); }
void BM_pipesock_write(benchmark::State& s) { Run(s, Send::kPipe, false); }
void BM_pipesock_read(benchmark::State& s) { Run(s, Send::kPipe, true); }

BENCHMARK(BM_write2_record)
    ->ArgNames({"tcp", "notes"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_write2_batch)
    ->ArgNames({"tcp", "notes"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_pipesock_write)
    ->ArgNames({"tcp", "notes"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_pipesock_read)
    ->ArgNames({"tcp", "notes"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (SockClass() == nullptr) {
    std::fprintf(stderr, "PIPESOCK module not found in the build's modules folder\n");
    return 1;
  }
  // The reader builds notes and their parts as a server's engine has them.
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  pServerMailEngine = engine.get();
  (void)engine->MailEngineSetObjClass(OBJTYPE_NOTE, NOTE::ClassObject());
  (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, ObjModelFindClass("NPDATA"));
  const char* items = "items_per_second";
  const int rc = bench::RunWithRatios(
      argc, argv,
      {
          {"Unix: pipe write / write(2) per record", "BM_pipesock_write/tcp:0/notes:0/real_time",
           "BM_write2_record/tcp:0/notes:0/real_time", items, ">= 1"},
          {"Unix: pipe write / write(2) in 32 KiB", "BM_pipesock_write/tcp:0/notes:0/real_time",
           "BM_write2_batch/tcp:0/notes:0/real_time", items, "reported"},
          {"Unix: pipe write and read / write(2) in 32 KiB",
           "BM_pipesock_read/tcp:0/notes:0/real_time", "BM_write2_batch/tcp:0/notes:0/real_time",
           items, "reported"},
          {"TCP: pipe write / write(2) per record", "BM_pipesock_write/tcp:1/notes:0/real_time",
           "BM_write2_record/tcp:1/notes:0/real_time", items, ">= 1"},
          {"TCP: pipe write / write(2) in 32 KiB", "BM_pipesock_write/tcp:1/notes:0/real_time",
           "BM_write2_batch/tcp:1/notes:0/real_time", items, "reported"},
          {"TCP: pipe write and read / write(2) in 32 KiB",
           "BM_pipesock_read/tcp:1/notes:0/real_time", "BM_write2_batch/tcp:1/notes:0/real_time",
           items, "reported"},
          {"Unix notes: pipe write / write(2) per note",
           "BM_pipesock_write/tcp:0/notes:1/real_time", "BM_write2_record/tcp:0/notes:1/real_time",
           items, ">= 1"},
          {"Unix notes: pipe write and read / write(2) in 32 KiB",
           "BM_pipesock_read/tcp:0/notes:1/real_time", "BM_write2_batch/tcp:0/notes:1/real_time",
           items, "reported"},
          {"Unix notes per second, pipe write and read", "BM_pipesock_read/tcp:0/notes:1/real_time",
           nullptr, items, "reported"},
          {"TCP notes: pipe write / write(2) per note", "BM_pipesock_write/tcp:1/notes:1/real_time",
           "BM_write2_record/tcp:1/notes:1/real_time", items, ">= 1"},
          {"TCP notes: pipe write and read / write(2) in 32 KiB",
           "BM_pipesock_read/tcp:1/notes:1/real_time", "BM_write2_batch/tcp:1/notes:1/real_time",
           items, "reported"},
          {"TCP notes per second, pipe write and read", "BM_pipesock_read/tcp:1/notes:1/real_time",
           nullptr, items, "reported"},
      });
  pServerMailEngine = nullptr;
  return rc;
}
