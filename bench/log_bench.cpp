// QLBASE - base library of the Quillon mail system.
//
// The cost of a log call that the level filters out, and of a line written
// to the log file, next to a plain loop that opens, writes and closes a file
// for every line: the log keeps its file closed between lines, so that loop
// is its limit.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qlbase/core/log.h"
#include "ratio.h"

namespace {

const std::string kFile = "/tmp/qlbase-bench-" + std::to_string(getpid()) + ".log";

void BM_EmptyLoop(benchmark::State& state) {
  ULONG n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++n);
}
BENCHMARK(BM_EmptyLoop);

void BM_FilteredLogCall(benchmark::State& state) {
  LogSetSeverityLevel(4);
  ULONG n = 0;
  for (auto _ : state) {
    QL_LOG(3, "filtered %u", n);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredLogCall);

void BM_LogLineToFile(benchmark::State& state) {
  LogSetSeverityLevel(4);
  LogSetFileName(kFile.c_str());
  LogSetOutputDestination(LOG_DEST_FILE);
  ULONG n = 0;
  for (auto _ : state) {
    QL_LOG(5, "FileOpen: could not open 'some/file/name.dat' rc=%u", n++);
  }
  LogSetOutputDestination(0);
  unlink(kFile.c_str());
}
BENCHMARK(BM_LogLineToFile);

void BM_PlainOpenWriteClose(benchmark::State& state) {
  ULONG n = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(kFile.c_str(), "a");
    std::fprintf(f,
                 "12/22-15:40:04:12 [log_bench.cpp:  51]  1 E FileOpen: could not open "
                 "'some/file/name.dat' rc=%u\n",
                 n++);
    std::fclose(f);
  }
  unlink(kFile.c_str());
}
BENCHMARK(BM_PlainOpenWriteClose);

}  // namespace

int main(int argc, char** argv) {
  LogSetOutputDestination(0);
  return bench::RunWithRatios(
      argc, argv,
      {{"filtered log call, ns", "BM_FilteredLogCall", nullptr, "time", "<= 1 ns"},
       {"empty benchmark loop, ns (included above)", "BM_EmptyLoop", nullptr, "time", "-"},
       {"log line to file / plain open-write-close (time)", "BM_LogLineToFile",
        "BM_PlainOpenWriteClose", "time", "<= 1.2"}});
}
