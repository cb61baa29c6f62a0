// The driver's whole planning run of the example: the graph, the 64-tile configuration, the search
// and the printed report, on one worker thread.

#include <benchmark/benchmark.h>

#include "graphs.hpp"

namespace {

void BM_PlanningRun(benchmark::State& state) {
  ostrand::bench::measure_planning(state, ostrand::bench::example_graph, 64);
}
BENCHMARK(BM_PlanningRun)->Unit(benchmark::kMillisecond);

}  // namespace
