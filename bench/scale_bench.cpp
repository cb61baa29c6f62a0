// Planning whole graphs on growing tile counts: the driver's example, an MLP block and a
// self-attention block (bench/graphs.hpp), each planned as one region on 16, 64, 256, 1024 and 1472
// tiles with the driver's configuration edits (automatic F16 inputs, GEMMs only from the 8-bit
// split-reduction template on all tiles) and its limits, on one worker thread. Counters: the
// expansions of the search and the peak heap bytes of one run (graph, configuration, search and
// report).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "graphs.hpp"

namespace {

using namespace ostrand::bench;

template <BenchGraph (*Build)()>
void BM_PlanGraph(benchmark::State& state) {
  measure_planning(state, Build, static_cast<std::uint16_t>(state.range(0)));
}

void tile_counts(benchmark::internal::Benchmark* b) {
  for (const int tiles : {16, 64, 256, 1024, 1472}) b->Arg(tiles);
  b->ArgName("tiles")->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlanGraph<example_graph>)->Name("BM_PlanExample")->Apply(tile_counts);
BENCHMARK(BM_PlanGraph<mlp_graph>)->Name("BM_PlanMlp")->Apply(tile_counts);
BENCHMARK(BM_PlanGraph<attention_graph>)->Name("BM_PlanAttention")->Apply(tile_counts);

}  // namespace
