// The driver's whole planning run of the example: the graph, the 64-tile configuration, the search
// and the printed report, on one worker thread.

#include <benchmark/benchmark.h>

#include <sstream>

#include <tbb/task_arena.h>

#include "driver.hpp"
#include "heap_peak.hpp"
#include "planner/optimistic/search.hpp"

namespace {

using namespace ostrand;

void BM_PlanningRun(benchmark::State& state) {
  tbb::task_arena arena(1);
  std::uint64_t expanded = 0;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    arena.execute([&] {
      bench::reset_heap_peak();
      const auto example = examples::build_example_graph();
      const auto report = planner::optimistic::plan_graph(
          example->graph, examples::planning_config(example->graph),
          examples::required_outputs(example->values), examples::planning_limits());
      std::ostringstream out;
      examples::print_report(*report, out);
      expanded = report->expanded;
      benchmark::DoNotOptimize(out.str());
      peak = bench::heap_peak_bytes();
    });
  }
  state.counters["expanded"] = static_cast<double>(expanded);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PlanningRun)->Unit(benchmark::kMillisecond);

}  // namespace
