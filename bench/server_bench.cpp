// QLBASE - base library of the Quillon mail system.
//
// The example server under load: 50 clients each send 1,000 notes of the
// sample stream's size (a note with a subject and parts of 29 and 512
// bytes), each note confirmed once durable before the next, to one server
// process, over a socket path and over loopback TCP. Reports notes per
// second and the 50th and 99th percentile of the time from sending a note
// to its confirmation. The baseline, in the same run: the same bytes
// written by one process with write(2) and fdatasync(2), batched as the
// server's group commit batched them (notes per flush, from the server's
// own count). The ratio is the server's notes per second over the
// baseline's; the target is at least 0.5.
//
//   server_bench [CLIENTS [NOTES]]   the load, both transports
//   server_bench soak CONNECTIONS    connections in a row, each logging on
//                                    and going; the server's threads and
//                                    memory every tenth of the way
//
// The folder files are made in the current directory (a real disk: a
// flush on tmpfs costs nothing) and removed afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/mail/logon.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

Bytes RecordsOf(const std::vector<QLANY*>& objects) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  for (QLANY* obj : objects) (void)ExchangeWriteRecord(pipe.get(), obj);
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  Bytes bytes(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + size);
  MemFreeMem(__FILE__, __LINE__, block);
  return bytes;
}

NPDATA* Part(ULONG size, int seed) {
  auto* part = ObjNew<NPDATA>();
  auto* body = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size));
  for (ULONG k = 0; k < size; ++k) body[k] = static_cast<BYTE>(k + seed);
  (void)part->NpDataSetData(size, body);
  return part;
}

// A note of the sample's size, unique to (c, i).
std::vector<ObjPtr<QLANY>> SampleNote(int c, int i) {
  std::vector<ObjPtr<QLANY>> note;
  auto* head = ObjNew<NOTE>();
  (void)head->ObjSetName(("note " + std::to_string(c) + "." + std::to_string(i)).c_str());
  (void)head->NpHeaderSetString(0, "multipart");
  (void)head->NpHeaderSetString(1, "mixed");
  (void)head->NpHeaderSetString(6, "Two parts");
  note.emplace_back(head);
  note.emplace_back(Part(29, c));
  note.emplace_back(Part(512, i));
  return note;
}

struct ServerProcess {
  pid_t pid = -1;
  FILE* out = nullptr;
};

ServerProcess Start(const std::string& profile, int connections) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const std::string limit = std::to_string(connections);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(QLEXSERVER_PATH, QLEXSERVER_PATH, profile.c_str(), limit.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  ServerProcess p{pid, fdopen(fds[0], "r")};
  char line[256];
  if (std::fgets(line, sizeof line, p.out) == nullptr) {
    std::fprintf(stderr, "server_bench: the server did not start\n");
    std::exit(1);
  }
  return p;
}

// The server's output once it has stopped; its flush count in *flushes.
std::string Stop(ServerProcess* p, unsigned* flushes) {
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p->out)) > 0) text.append(buffer, n);
  std::fclose(p->out);
  int status = 0;
  (void)waitpid(p->pid, &status, 0);
  const std::size_t at = text.find(" flushes of the folder file");
  const std::size_t start = text.rfind('\n', at);
  *flushes = at == std::string::npos
                 ? 0
                 : static_cast<unsigned>(std::strtoul(text.c_str() + start + 1, nullptr, 10));
  return text;
}

void WriteProfile(const std::string& path, const std::string& address, const std::string& folder,
                  int maxClients) {
  std::ofstream out(path);
  out << ":SESSION name=Server pipeclass=PIPESOCK address='" << address
      << "' timeout=60000 maxclients=" << maxClients << ".\n"
      << ":ACCESS userid=alice password=secret.\n:FOLDER name=Inbox file='" << folder << "'.\n";
}

double Percentile(std::vector<double>* v, double p) {
  if (v->empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v->size() - 1));
  std::nth_element(v->begin(), v->begin() + static_cast<long>(k), v->end());
  return (*v)[k];
}

// The same bytes, written by one process in batches of notesPerFlush notes,
// each batch one write(2) and one fdatasync(2); notes per second.
double Baseline(const std::vector<Bytes>& notes, double notesPerFlush, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto per = static_cast<std::size_t>(notesPerFlush < 1 ? 1 : notesPerFlush + 0.5);
  Bytes batch;
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < notes.size(); i += per) {
    batch.clear();
    for (std::size_t k = i; k < std::min(notes.size(), i + per); ++k) {
      batch.insert(batch.end(), notes[k].begin(), notes[k].end());
    }
    if (write(fd, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size()) ||
        fdatasync(fd) != 0) {
      std::perror("server_bench: baseline write");
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  (void)unlink(path.c_str());
  return static_cast<double>(notes.size()) / seconds;
}

// One run of the load and its baseline; the ratio.
double Load(const char* label, const std::string& address, int clients, int notesEach) {
  const std::string folder = "server_bench.qlf";
  const std::string profile = "server_bench.qlp";
  (void)unlink(folder.c_str());
  WriteProfile(profile, address, folder, clients + 1);
  ServerProcess server = Start(profile, clients);
  M_PIPE* cls = PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
  std::vector<std::vector<double>> latency(clients);
  std::vector<std::vector<Bytes>> sent(clients);
  std::atomic<int> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // The notes are made before the clock starts.
      std::vector<std::vector<ObjPtr<QLANY>>> notes;
      std::vector<Bytes> bytes;  // each note's records, for the baseline
      for (int i = 0; i < notesEach; ++i) {
        notes.push_back(SampleNote(c, i));
        std::vector<QLANY*> records;
        for (auto& r : notes.back()) records.push_back(r.get());
        bytes.push_back(RecordsOf(records));
      }
      const std::string params = "address='" + address + "' timeout=60000 retrycount=100 retryinterval=20";
      ObjPtr<PIPE> pipe(cls->PipeCreate(params.c_str()));
      ULONG rc = pipe ? pipe->PipeConnect() : 8;
      if (rc == 0) rc = ExchangeLogon(pipe.get(), "Inbox", "alice", "secret", EXCHANGE_LOGON_ACK);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; rc == 0 && i < notesEach; ++i) {
        std::vector<QLANY*> records;
        for (auto& r : notes[i]) records.push_back(r.get());
        const Clock::time_point t0 = Clock::now();
        rc = ExchangeSendNote(pipe.get(), records.data(), static_cast<ULONG>(records.size()), TRUE);
        if (rc == 0) rc = pipe->PipeFlush();
        if (rc == 0) rc = ExchangeReadNoteReply(pipe.get());
        latency[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (rc == 0) sent[c].push_back(std::move(bytes[i]));
      }
      if (rc != 0) ++failed;
      if (pipe) (void)pipe->PipeClose();
    });
  }
  while (ready < clients) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  unsigned flushes = 0;
  (void)Stop(&server, &flushes);
  std::vector<double> all;
  std::vector<Bytes> bytes;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latency[c].begin(), latency[c].end());
    for (Bytes& b : sent[c]) bytes.push_back(std::move(b));
  }
  const double rate = static_cast<double>(bytes.size()) / seconds;
  const double perFlush = flushes != 0 ? static_cast<double>(bytes.size()) / flushes : 1;
  const double baseline = Baseline(bytes, perFlush, "server_bench.base");
  const double p50 = Percentile(&all, 0.50);
  const double p99 = Percentile(&all, 0.99);
  std::printf("%-5s %d clients x %d notes: %zu confirmed, %d clients failed, %.2f s\n", label,
              clients, notesEach, bytes.size(), failed.load(), seconds);
  std::printf("%-5s %.0f notes/s, p50 %.2f ms, p99 %.2f ms to confirmation; %u flushes, "
              "%.1f notes per flush\n",
              label, rate, p50, p99, flushes, perFlush);
  std::printf("%-5s baseline write+fdatasync in the same batches: %.0f notes/s; ratio %.2f "
              "(target >= 0.5)\n",
              label, baseline, rate / baseline);
  (void)unlink(folder.c_str());
  (void)unlink(profile.c_str());
  return rate / baseline;
}

// The disk is shared, and its flushes vary from one second to the next:
// each transport runs three times, each run with its baseline right after
// it, and the median ratio is the result.
void Loads(const char* label, const std::string& address, int clients, int notesEach) {
  std::vector<double> ratios;
  for (int run = 0; run < 3; ++run) ratios.push_back(Load(label, address, clients, notesEach));
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-5s median ratio to the baseline: %.2f (of %.2f, %.2f, %.2f)\n", label, ratios[1],
              ratios[0], ratios[1], ratios[2]);
}

long Status(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

void Soak(long connections) {
  const std::string address = "/tmp/qlbase-server-bench-" + std::to_string(getpid()) + ".sock";
  const std::string folder = "server_bench.qlf";
  const std::string profile = "server_bench.qlp";
  (void)unlink(folder.c_str());
  WriteProfile(profile, address, folder, 16);
  ServerProcess server = Start(profile, 0);
  // The server's output is read as it comes, so that it never waits.
  std::thread drain([&] {
    char buffer[4096];
    while (std::fread(buffer, 1, sizeof buffer, server.out) > 0) {
    }
  });
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Inbox", "alice", "secret", 0));
  const Bytes hello = RecordsOf({logon.get()});
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, address.c_str(), sizeof un.sun_path - 1);
  long refused = 0;
  for (long i = 1; i <= connections; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned char answer[64];
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0 ||
        write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()) ||
        read(fd, answer, sizeof answer) <= 0) {
      std::fprintf(stderr, "server_bench: connection %ld failed\n", i);
      std::exit(1);
    }
    if (answer[21] != 0) ++refused;  // the value's last byte: 0 welcome, else busy
    (void)shutdown(fd, SHUT_WR);
    while (read(fd, answer, sizeof answer) > 0) {
    }
    close(fd);
    if (i % (connections / 10 > 0 ? connections / 10 : 1) == 0) {
      std::printf("soak: %ld connections (%ld told busy): %ld threads, %ld kB resident\n", i,
                  refused, Status(server.pid, "Threads:"), Status(server.pid, "VmRSS:"));
      std::fflush(stdout);
    }
  }
  (void)kill(server.pid, SIGTERM);
  int status = 0;
  (void)waitpid(server.pid, &status, 0);
  drain.join();
  std::fclose(server.out);
  (void)unlink(folder.c_str());
  (void)unlink(profile.c_str());
  (void)unlink(address.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  signal(SIGPIPE, SIG_IGN);
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  (void)ExchangeSetDefaultClasses(engine.get());
  pClientMailEngine = engine.get();
  if (argc == 3 && std::strcmp(argv[1], "soak") == 0) {
    Soak(std::strtol(argv[2], nullptr, 10));
  } else {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const int notes = argc > 2 ? std::atoi(argv[2]) : 1000;
    Loads("unix", "/tmp/qlbase-server-bench-" + std::to_string(getpid()) + ".sock", clients, notes);
    Loads("tcp", "127.0.0.1:" + std::to_string(20000 + getpid() % 20000), clients, notes);
  }
  pClientMailEngine = nullptr;
  return 0;
}
