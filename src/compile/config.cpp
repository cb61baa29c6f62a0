/*
 * Matches GEMM plans against a fixed split-reduction shape and builds `PipelineConfig` values.
 * `create` concatenates the operator catalogues of each active tile count. `with_automatic_input`
 * moves one value from the fixed formats to the automatic inputs. The two getters clamp the
 * candidate memory budget and the retention limit.
 */
#include "compile/config.hpp"

#include <algorithm>

namespace ostrand::compile {

// Rejects plans that are not GEMM dispatch or have no distribution. Next it compares orientation,
// partitions and block, then the reduction staging. Last it checks the weight operand's
// requirement, located by `weight_operand` from the orientation.
bool GemmPlanConstraint::accepts(const planner::OperatorPlan& plan) const {
  const auto* gemm = std::get_if<planner::dispatch::Gemm>(&plan.dispatch);
  if (gemm == nullptr || !gemm->distribution) return false;
  const planner::GemmDistribution& d = *gemm->distribution;
  if (gemm->orientation != orientation || d.row_partitions != row_partitions ||
      d.column_partitions != column_partitions || d.inner_partitions != inner_partitions ||
      d.result_row_partitions != result_row_partitions ||
      d.result_column_partitions != result_column_partitions ||
      gemm->output_column_block != output_column_block) {
    return false;
  }
  // Staging variants compare with their payload, so a batched staging must match its count too.
  if (d.reduction_staging != reduction_staging) return false;
  const std::size_t weight = planner::weight_operand(gemm->orientation);
  // A plan with fewer operands than the weight index is rejected instead of indexed out of range.
  if (weight >= plan.operands.size()) return false;
  const planner::OperandRequirement& requirement = plan.operands[weight];
  return requirement.format.layout.memory_class == weight_memory_class &&
         requirement.staging == local_weight_staging;
}

PipelineConfig PipelineConfig::create(std::uint16_t tile_count) {
  PipelineConfig config;
  config.tile_count = tile_count;
  for (const std::uint16_t active : planner::candidate_active_tile_counts(tile_count)) {
    std::vector<planner::OperatorCandidate> catalogue = planner::operator_candidates_for_tile_count(active);
    config.operator_candidates.insert(config.operator_candidates.end(),
                                      std::make_move_iterator(catalogue.begin()),
                                      std::make_move_iterator(catalogue.end()));
  }
  return config;
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, tensor::Precision precision) && {
  // Erasing first ensures the value is never in both maps; `insert_or_assign` replaces any earlier
  // precision.
  input_formats.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value,
                                                    tensor::Precision precision) const& {
  // Copies, then applies the rvalue overload to the copy.
  return PipelineConfig(*this).with_automatic_input(value, precision);
}

std::uint64_t PipelineConfig::candidate_tile_memory_bytes() const {
  // A `tile_memory_bytes` of 1,000,000 gives 586960; smaller values pass through.
  return std::min(tile_memory_bytes, candidate_memory_limit);
}

std::uint64_t PipelineConfig::gemm_retention_limit() const {
  // A limit of 0 gives 1, and 5 stays 5.
  return std::max<std::uint64_t>(gemm_candidate_limit, 1);
}

}  // namespace ostrand::compile
