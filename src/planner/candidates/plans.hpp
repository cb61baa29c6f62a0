#pragma once
// Plan enumeration: the concrete operator plans one graph operation may choose from. Matching
// catalogue entries are instantiated and adapted to the operation's shapes, operation-specific
// generators add their plans (views and slices, attention, flat element-wise layouts,
// split-reduction GEMMs, alternative weight storage), and the list is filtered by shape support,
// memory fit and the configuration's constraints. Nothing is reported as an error: an operation
// that cannot be planned gets an empty list.

#include <optional>
#include <span>
#include <vector>

#include "compile/config.hpp"
#include "estimate/cost_model.hpp"
#include "graph/operation.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/candidates/matching.hpp"
#include "planner/candidates/parallel_gemm.hpp"
#include "planner/operator.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::candidates {

// The plans of `operation`, in generation order and free of duplicates. `inputs` holds one type
// per input (its shape and current format); `parameter_inputs` tells per input position whether
// alternative weight storage is generated for it. `distributed_result` lets split-reduction GEMM
// plans spread their result over several tile groups; `packed_output` is the caller's request for
// a grouped output; `preferred_layouts` replace the per-head layouts of head-splitting views;
// `demands` are those recorded for the result. The fragment cache and the cost model are used only
// to evaluate split-reduction GEMM plans.
[[nodiscard]] std::vector<OperatorPlan> plans(
    const graph::Operation& operation, std::span<const tensor::TensorType> inputs,
    const std::vector<bool>& parameter_inputs, const tensor::TensorShape& result_shape,
    const compile::PipelineConfig& config, const estimate::CostModel& cost_model, const FragmentCache& cache,
    bool distributed_result, const std::optional<GroupedOutputLayout>& packed_output,
    std::span<const tensor::Layout> preferred_layouts, std::span<const demand::OutputDemand> demands);

// Whether the plan's largest shards fit a tile: the largest interleaved shard within the
// interleaved limit, and the largest interleaved and standard shards together with the reserve
// within the candidate budget.
[[nodiscard]] bool plan_fits_operator_memory(const OperatorPlan& plan,
                                             std::span<const tensor::TensorType> inputs,
                                             const tensor::TensorShape& result_shape,
                                             const compile::PipelineConfig& config);

// The plan with the weight at input `position` stored block-major over its own tile grid, chosen
// to give each tile the fewest blocks; nothing unless the plan is a GEMM reading that input
// block-major with output column blocks of at least 64.
[[nodiscard]] std::optional<OperatorPlan> independent_parameter_storage(
    const OperatorPlan& plan, std::span<const tensor::TensorType> inputs, std::size_t position,
    const compile::PipelineConfig& config);

}  // namespace ostrand::planner::candidates
