// QLBASE - base library of the Quillon mail system.
//
// Finding a nickname by its text in a store of 100,000, against
// std::unordered_map<std::string, HNICK>::find over the same texts in the
// same run; both look the texts up in one shuffled order, so neither walks
// memory in creation order. The store's price over the map is its lock and
// its handle check. Creating 100,000 nicknames of four tags each is
// measured whole, store creation and destruction included.
// Run with --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// for medians.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/nick/ntk.h"
#include "ratio.h"

namespace {

constexpr int kNicks = 100000;

NTKTAG Tag(const char* name, const std::string& value) {
  NTKTAG t;
  std::memset(&t, 0, sizeof t);
  std::strncpy(t.szName, name, NTK_NAME_MAX);
  std::strncpy(t.szValue, value.c_str(), NTK_VALUE_MAX);
  return t;
}

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < kNicks; ++i) t.push_back("nick" + std::to_string(i * 7919 % 1000003));
    return t;
  }();
  return texts;
}

// The texts in the order both lookups use.
const std::vector<std::string>& Shuffled() {
  static const std::vector<std::string> shuffled = [] {
    std::vector<std::string> s = Texts();
    std::shuffle(s.begin(), s.end(), std::mt19937(42));
    return s;
  }();
  return shuffled;
}

HNF FillStore() {
  HNF hnf = 0;
  (void)NtkCreateNames(&hnf, 1);
  for (const std::string& text : Texts()) {
    const NTKTAG tags[] = {Tag("NICK", text), Tag("NAME", text + " Name"), Tag("USERID", text),
                           Tag("NODE", "host.example")};
    HNICK nick = 0;
    (void)NtkCreateNick(hnf, tags, 4, &nick);
  }
  return hnf;
}

void BM_NtkSearchNick(benchmark::State& state) {
  static const HNF hnf = FillStore();
  const auto& keys = Shuffled();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(NtkSearchNick(hnf, keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NtkSearchNick);

void BM_UnorderedMapFind(benchmark::State& state) {
  static const std::unordered_map<std::string, HNICK> map = [] {
    std::unordered_map<std::string, HNICK> m;
    HNICK h = 1;
    for (const std::string& text : Texts()) m.emplace(text, h++);
    return m;
  }();
  const auto& keys = Shuffled();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMapFind);

void BM_NtkCreate100000Nicks(benchmark::State& state) {
  for (auto _ : state) {
    const HNF hnf = FillStore();
    (void)NtkDestroyNames(hnf);
  }
  state.SetItemsProcessed(state.iterations() * kNicks);
}
BENCHMARK(BM_NtkCreate100000Nicks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"NtkSearchNick / unordered_map::find, 100,000 texts (time)",
                                "BM_NtkSearchNick", "BM_UnorderedMapFind", "time", "<= 2"},
                               {"creating 100,000 nicknames of four tags, ms",
                                "BM_NtkCreate100000Nicks", nullptr, "time", "-"}});
}
