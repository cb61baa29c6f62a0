// Conversion paths between the tensor types of the example graph's activations ([1, 8, 128]) that
// the 64-tile catalogue's plans require or produce: enumerating every ordered pair afresh, as a
// search without a conversion cache would for every state that needs a conversion, against looking
// the pairs up in a warm per-region cache.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "compile/config.hpp"
#include "planner/catalogue.hpp"
#include "planner/optimistic/conversion.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::planner;
using namespace ostrand::planner::optimistic;
using tensor::TensorShape;
using tensor::TensorType;

constexpr std::uint16_t tiles = 64;

// The distinct valid activation types of the boundary input (row-sharded F16) and of the example's
// layer normalisation and GEMM plans.
std::vector<TensorType> example_types() {
  const TensorShape activations{1, 8, 128};
  const TensorShape vectors{1, 1, 128};
  const TensorShape weights{128, 128};
  std::vector<TensorType> types;
  const auto add = [&](const TensorType& t) {
    if (t.shape == activations && valid_tensor(t, tiles) && std::ranges::find(types, t) == types.end()) {
      types.push_back(t);
    }
  };
  add(TensorType{activations, {tensor::F16{}, tensor::Layout::row_sharded(tiles)}});
  const compile::PipelineConfig config = compile::PipelineConfig::create(tiles);
  for (const OperatorCandidate& candidate : config.operator_candidates) {
    const auto* concrete = std::get_if<ConcreteOperatorCandidate>(&candidate);
    if (concrete == nullptr) continue;
    std::vector<TensorType> inputs;
    const auto row_major = [](const TensorShape& s) {
      return TensorType{s, {tensor::F16{}, tensor::Layout::row_sharded(1)}};
    };
    if (std::holds_alternative<family::LayerNorm>(concrete->plan.family)) {
      inputs = {row_major(activations), row_major(vectors), row_major(vectors)};
    } else if (std::holds_alternative<family::Gemm>(concrete->plan.family)) {
      inputs = {row_major(activations), row_major(weights)};
    } else {
      continue;
    }
    const PlanTensorTypes planned = concrete->plan.tensor_types(inputs, activations);
    for (const TensorType& t : planned.inputs) add(t);
    add(planned.output);
  }
  return types;
}

const std::vector<std::pair<TensorType, TensorType>>& pairs() {
  static const std::vector<std::pair<TensorType, TensorType>> list = [] {
    const std::vector<TensorType> types = example_types();
    std::vector<std::pair<TensorType, TensorType>> out;
    for (const TensorType& a : types) {
      for (const TensorType& b : types) out.emplace_back(a, b);
    }
    return out;
  }();
  return list;
}

void report(benchmark::State& state, std::size_t paths) {
  state.counters["pairs"] = static_cast<double>(pairs().size());
  state.counters["paths"] = static_cast<double>(paths);
  state.counters["per_pair"] =
      benchmark::Counter(static_cast<double>(pairs().size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EnumerateExamplePairs(benchmark::State& state) {
  const SearchLimits limits;
  std::size_t paths = 0;
  for (auto _ : state) {
    paths = 0;
    for (const auto& [from, to] : pairs())
      paths += enumerate_conversions(from, to, tiles, limits).value().size();
  }
  report(state, paths);
}
BENCHMARK(BM_EnumerateExamplePairs)->Unit(benchmark::kMillisecond);

// A warm cache: every pair hits.
void BM_CachedExamplePairs(benchmark::State& state) {
  ConversionCache cache(tiles, SearchLimits{});
  for (const auto& [from, to] : pairs()) (void)cache.get(from, to);
  std::size_t paths = 0;
  for (auto _ : state) {
    paths = 0;
    for (const auto& [from, to] : pairs()) paths += cache.get(from, to).value()->size();
  }
  report(state, paths);
}
BENCHMARK(BM_CachedExamplePairs)->Unit(benchmark::kMicrosecond);

}  // namespace
