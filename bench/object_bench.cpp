// QLBASE - base library of the Quillon mail system.
//
// Creating and destroying a root object, with its live-object entry, on one
// thread and on four: every object read from a pipe pays this.
#include "qlbase/object/qlany.h"
#include "ratio.h"

namespace {

void BM_QlanyCreateDestroy(benchmark::State& state) {
  for (auto _ : state) {
    QLANY* obj = ObjNew<QLANY>();
    benchmark::DoNotOptimize(obj);
    obj->somFree();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QlanyCreateDestroy)->Threads(1)->UseRealTime();
BENCHMARK(BM_QlanyCreateDestroy)->Threads(4)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::calloc(1, 24);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv,
      {{"create+destroy, 4 threads / 1 thread (rate)", "BM_QlanyCreateDestroy/real_time/threads:4",
        "BM_QlanyCreateDestroy/real_time/threads:1", "items_per_second", ">= 3"},
       {"create+destroy, one thread, ns a pair", "BM_QlanyCreateDestroy/real_time/threads:1",
        nullptr, "time", "<= 100 ns"},
       {"create+destroy / calloc+free of the same size (time)",
        "BM_QlanyCreateDestroy/real_time/threads:1", "BM_MallocFree/real_time/threads:1", "time",
        "-"}});
}
