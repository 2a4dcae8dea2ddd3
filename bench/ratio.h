// QLBASE - base library of the Quillon mail system.
//
// A benchmark main that runs everything, then prints named ratios between
// two benchmarks of the same run (their bytes or items per second, or their
// time per iteration), so that results are read against a baseline measured
// on the same machine at the same moment.
#ifndef QLBASE_BENCH_RATIO_H_
#define QLBASE_BENCH_RATIO_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Ratio {
  const char* label;  // what the ratio means
  const char* numerator;
  const char* denominator;  // NULL: print the numerator's value itself
  const char* counter;      // "bytes_per_second", "items_per_second", or "time" (ns per iteration)
  const char* target;       // the target, as text
};

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
      const std::string name = r.run_name.str();
      auto& slot = values_[name];
      slot["time"] = r.GetAdjustedRealTime();
      for (const auto& [key, counter] : r.counters) slot[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name, const std::string& counter) const {
    auto it = values_.find(name);
    if (it == values_.end()) return 0;
    auto c = it->second.find(counter);
    return c == it->second.end() ? 0 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> values_;
};

// The baseline most benchmarks are read against: the bytes they move, copied
// with memcpy into a buffer kept across iterations. With countItems, each
// copy also counts as one item, for benchmarks that report items.
inline void CopyBaseline(benchmark::State& state, const std::vector<unsigned char>& bytes,
                         bool countItems) {
  std::vector<unsigned char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  if (countItems) state.SetItemsProcessed(state.iterations());
}

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (same run):\n");
  for (const Ratio& r : ratios) {
    const double num = reporter.Get(r.numerator, r.counter);
    const double den = r.denominator != nullptr ? reporter.Get(r.denominator, r.counter) : 1.0;
    if (num == 0 || den == 0) {
      std::printf("  %-58s  (not measured)\n", r.label);
      continue;
    }
    std::printf("  %-58s %8.3f   target %s\n", r.label, num / den, r.target);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // QLBASE_BENCH_RATIO_H_
