// Lowering and estimating every attention plan that candidate planning generates for query, key and
// value of [4, 128, 64] F16 on the default 64 tiles, through a fresh fragment cache: the work a
// region search does once per distinct plan of one attention operation.

#include <benchmark/benchmark.h>

#include <variant>
#include <vector>

#include "compile/config.hpp"
#include "estimate/cost_model.hpp"
#include "graph/operation.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/plans.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::planner;
using tensor::TensorType;

// Pairs one attention plan with the input and output tensor types that the plan itself derives, so
// the timed loop asks the cache for exactly the types the plan requires and produces.
struct Request {
  OperatorPlan plan;
  std::vector<TensorType> inputs;
  TensorType output;
};

// Builds a single flash-attention operation over three [4, 128, 64] F16 inputs and enumerates its
// candidate plans through a planning-time cache that is never reused by the timed loop.
std::vector<Request> attention_requests() {
  graph::Operation op;
  op.id = graph::OperationId{0};
  op.inputs = {graph::ValueId{0}, graph::ValueId{1}, graph::ValueId{2}};
  op.results = {graph::ValueId{3}};
  op.kind = graph::op::FlashAttention{};
  const tensor::TensorShape shape{4, 128, 64};
  const std::vector<TensorType> inputs(3,
                                       TensorType{shape, {tensor::F16{}, tensor::Layout::row_sharded(64)}});
  const compile::PipelineConfig config = compile::PipelineConfig::create(64);
  const estimate::Ipu21CostModel model;
  const FragmentCache cache;
  std::vector<Request> requests;
  for (const OperatorPlan& plan : candidates::plans(op, inputs, std::vector<bool>(3, false), shape, config,
                                                    model, cache, true, std::nullopt, {}, {})) {
    // Plans with any other dispatch are dropped, so the `plans` counter and the item rate count
    // attention plans only.
    if (!std::holds_alternative<dispatch::Attention>(plan.dispatch)) continue;
    PlanTensorTypes types = plan.tensor_types(inputs, shape);
    requests.push_back({plan, std::move(types.inputs), std::move(types.output)});
  }
  return requests;
}

void BM_LowerAttentionPlans(benchmark::State& state) {
  // Static, so enumeration runs once on first use and stays outside every timed iteration and
  // every repetition.
  static const std::vector<Request> requests = attention_requests();
  for (auto _ : state) {
    // A fresh cache each iteration forces every `get` to lower and estimate its plan instead of
    // hitting an entry left by an earlier iteration.
    const FragmentCache cache;
    std::size_t lowered = 0;
    for (const Request& r : requests) lowered += cache.get(r.plan, r.inputs, r.output).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["plans"] = static_cast<double>(requests.size());
  // Items are iterations times plans, so the reported rate is per plan lowered.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
}
BENCHMARK(BM_LowerAttentionPlans)->Unit(benchmark::kMillisecond);

}  // namespace
