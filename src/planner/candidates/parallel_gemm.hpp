#pragma once
// Split-reduction GEMM candidates. A matrix product whose inner dimension is long can use more
// tiles than its rows and columns allow by also splitting the inner dimension and summing the
// partial products. For one GEMM and one orientation this enumerates the tile grids (rows x columns
// x inner slices), scores them with closed-form proxies, keeps the Pareto-optimal grids, turns each
// into concrete plans in every layout, staging and result-distribution variant, and thins those out
// by lowering and estimating them (in parallel, through the shared fragment cache) to a bounded,
// diverse, non-dominated selection.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compile/config.hpp"
#include "estimate/cost_model.hpp"
#include "mid/estimate_record.hpp"
#include "mid/staging.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/operator.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"

namespace ostrand::planner::candidates {

// One enumerated grid with its proxy scores (lower is better in each).
struct ParallelGridProxy {
  // Per-tile multiply work.
  std::uint64_t compute = 0;
  // Operand and partial-result traffic.
  std::uint64_t movement = 0;
  // Per-tile bytes.
  std::uint64_t memory = 0;
  // Tiles of the target the grid leaves unused.
  std::uint64_t idle_tiles = 0;
  std::uint16_t row_partitions = 1;
  std::uint16_t column_partitions = 1;
  std::uint16_t inner_partitions = 1;
  // 16-column groups spread over the column partitions.
  std::uint16_t column_groups = 1;
  // The grid serves the caller's grouped-output request.
  bool grouped = false;

  bool operator==(const ParallelGridProxy&) const = default;
};
BOOST_DESCRIBE_STRUCT(ParallelGridProxy, (),
                      (compute, movement, memory, idle_tiles, row_partitions, column_partitions,
                       inner_partitions, column_groups, grouped))

// A caller's request for a result whose last axis is stored in `groups` padded groups of `block`.
struct GroupedOutputLayout {
  std::uint32_t block = 0;
  std::uint16_t groups = 0;

  bool operator==(const GroupedOutputLayout&) const = default;
};
BOOST_DESCRIBE_STRUCT(GroupedOutputLayout, (), (block, groups))

// The measured cost of one lowered plan.
struct PlanMetrics {
  std::uint64_t cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;

  // The figures of a program's estimate.
  [[nodiscard]] static PlanMetrics from_estimate(const mid::MidEstimate& estimate);
  // A plan that cannot be lowered: slowest possible, and no memory.
  [[nodiscard]] static PlanMetrics unbuildable();

  // Whether this plan is at least as good as `other` in cycles, standard memory with exchange rows,
  // interleaved memory, total memory with exchange rows, exchange rows and largest standard
  // allocation, and better in one of them.
  [[nodiscard]] bool dominates(const PlanMetrics& other) const;

  bool operator==(const PlanMetrics&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlanMetrics, (),
                      (cycles, standard, interleaved, total, exchange_rows, maximum_standard_allocation))

// What one operand requirement asks of its producer.
struct OperandSignature {
  tensor::Precision precision;
  tensor::ElementOrder order;
  tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
  LocalOperandStaging staging = LocalOperandStaging::Direct;

  bool operator==(const OperandSignature&) const = default;
};
BOOST_DESCRIBE_STRUCT(OperandSignature, (), (precision, order, memory_class, staging))

// How one output axis is cut, as far as a consumer notices.
struct OutputAxisSignature {
  tensor::TensorAxis axis;
  std::uint16_t padding_groups = 1;
  std::uint32_t shard_padding_multiple = 1;

  bool operator==(const OutputAxisSignature&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutputAxisSignature, (), (axis, padding_groups, shard_padding_multiple))

struct OutputSignature {
  tensor::Precision precision;
  tensor::ElementOrder order;
  tensor::MemoryClass memory_class = tensor::MemoryClass::Ipu21Standard;
  std::vector<OutputAxisSignature> axes;

  bool operator==(const OutputSignature&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutputSignature, (), (precision, order, memory_class, axes))

// The interface of a plan: only plans with equal compatibility compete for dominance, so a plan
// with another interface survives even when it is slower. The grid's row and column partitions are
// not part of it.
struct OperatorCompatibility {
  std::vector<OperandSignature> operands;
  OutputSignature output;
  // For GEMM dispatches: the inner partitions of the distribution, or 1 without one.
  std::optional<std::uint16_t> inner_partitions;
  std::optional<mid::ReductionStaging> reduction_staging;
  // The distribution's (result row partitions, result column partitions).
  std::optional<std::pair<std::uint16_t, std::uint16_t>> result_partitions;
  std::optional<GemmOrientation> orientation;

  [[nodiscard]] static OperatorCompatibility of(const OperatorPlan& plan);

  bool operator==(const OperatorCompatibility&) const = default;
};
BOOST_DESCRIBE_STRUCT(OperatorCompatibility, (),
                      (operands, output, inner_partitions, reduction_staging, result_partitions, orientation))

using ostrand::AbslHashValue;

// The split-reduction plans of one GEMM in orientation `orientation`, from a template with family
// `family` (after any precision override) on `tile_count` tiles, for the two input types and the
// result shape. A constraint restricts the grid and the plans to its shape; otherwise the plans are
// retained for `demands` within the configured limit. Emits the "retained parallel GEMM
// candidates" event, except when the operation is no two-matrix product or its blocks do not fit
// in 16 bits (then the list is empty).
[[nodiscard]] std::vector<OperatorPlan> parallel_reduction_candidates_for_orientation(
    const family::Gemm& family, std::uint16_t tile_count, std::span<const tensor::TensorType> inputs,
    const tensor::TensorShape& result_shape, const compile::PipelineConfig& config,
    const estimate::CostModel& cost_model, const FragmentCache& cache, bool distributed_result,
    GemmOrientation orientation, const std::optional<compile::GemmPlanConstraint>& constraint,
    const std::optional<GroupedOutputLayout>& grouped_output, std::span<const demand::OutputDemand> demands);

// At most about `limit` of `plans` (companions may exceed it), chosen by lowering and estimating
// every plan through `cache` in parallel: the non-dominated plans, sorted by memory excess, cycles
// and memory, then selected for the smallest footprint (with `keep_smallest`), the least exchange,
// one per pattern of matched `demands`, one per interface, and in order. With at most `limit` plans
// nothing is lowered and the list comes back unchanged.
[[nodiscard]] std::vector<OperatorPlan> retain_operator_candidates_for_demands(
    std::vector<OperatorPlan> plans, std::span<const tensor::TensorType> inputs,
    const tensor::TensorShape& result_shape, const estimate::CostModel& cost_model,
    const FragmentCache& cache, std::uint64_t limit, std::span<const demand::OutputDemand> demands,
    bool keep_smallest);

// The plan with a packed output: a GEMM with F16 products and no spread result whose streamed rows
// are padded to 16, whose weight columns are padded to 64 and whose output is stored in 64 x 16
// blocks. Nothing for any other plan, or when one of the padded axes is not tiled.
[[nodiscard]] std::optional<OperatorPlan> packed_gemm_output(const OperatorPlan& plan,
                                                             const tensor::TensorShape& result_shape);

}  // namespace ostrand::planner::candidates
