// A sweep's worth of planning runs on 1 or 2 worker threads: the MLP block (bench/graphs.hpp)
// planned on 16, 32, 64 and 128 tiles, each configuration on its own, as `ostrand sweep --tiles
// 16,32,64,128` does. `BM_SweepMlpQueue` hands the configurations to the workers one at a time, the
// most tiles first (the command's order); `BM_SweepMlpSplit` splits the index range between them.
// Real time and process CPU time. From each configuration's CPU time on its thread:
// `configurations_ms` (their sum), `longest_ms`, and `two_idle_cores_ms`, the time two idle cores
// would take: handing them out in the queue's order, or each taking one half of the range (read it
// from the one-thread runs, whose figures the other thread does not disturb).

#include <benchmark/benchmark.h>

#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "graphs.hpp"
#include "util/parallel.hpp"

namespace {

using namespace ostrand::bench;

const std::vector<std::uint16_t> sweep_tiles{16, 32, 64, 128};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The time two workers take when each, once free, starts the next item of `order`.
double queue_time(const std::vector<double>& cost, const std::vector<std::size_t>& order) {
  double first = 0;
  double second = 0;
  for (const std::size_t i : order) (first <= second ? first : second) += cost[i];
  return std::max(first, second);
}

// The time two workers take when each works through one half of the index range.
double split_time(const std::vector<double>& cost) {
  const auto middle = cost.begin() + static_cast<std::ptrdiff_t>(cost.size() / 2);
  return std::max(std::accumulate(cost.begin(), middle, 0.0), std::accumulate(middle, cost.end(), 0.0));
}

template <bool Queue>
void BM_SweepMlp(benchmark::State& state) {
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  // The most tiles first, as the sweep command orders them.
  std::vector<std::size_t> order(sweep_tiles.size());
  std::iota(order.rbegin(), order.rend(), std::size_t{0});
  std::vector<double> cost(sweep_tiles.size(), 0.0);
  std::vector<std::string> errors(sweep_tiles.size());
  const auto run = [&](std::size_t i) {
    const double start = thread_cpu_ms();
    const auto figures = plan_run(mlp_graph, sweep_tiles[i]);
    cost[i] = thread_cpu_ms() - start;
    if (!figures) errors[i] = figures.error();
  };
  for (auto _ : state) {
    arena.execute([&] {
      if constexpr (Queue) {
        ostrand::parallel_for_queue(order, run);
      } else {
        tbb::parallel_for(std::size_t{0}, sweep_tiles.size(), run);
      }
    });
    for (const std::string& error : errors) {
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
    }
  }
  state.counters["configurations_ms"] = std::accumulate(cost.begin(), cost.end(), 0.0);
  state.counters["longest_ms"] = *std::ranges::max_element(cost);
  state.counters["two_idle_cores_ms"] = Queue ? queue_time(cost, order) : split_time(cost);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->ArgName("threads")->MeasureProcessCPUTime()->UseRealTime()->Unit(
      benchmark::kMillisecond);
}

BENCHMARK(BM_SweepMlp<true>)->Name("BM_SweepMlpQueue")->Apply(thread_counts);
BENCHMARK(BM_SweepMlp<false>)->Name("BM_SweepMlpSplit")->Apply(thread_counts);

}  // namespace
