#pragma once
// Fusion of element-wise chains: a candidate's runs of Add, Gelu and LayerNorm steps that feed one
// another become single fused steps. An Add followed by GELU or layer normalisation has a real fused
// kernel and is fused only when that kernel is cheaper; every other chain is fused optimistically,
// as a kernel that does not exist yet, with the unfused cost as its conservative bound.

#include <cstdint>
#include <optional>
#include <span>

#include "graph/operation.hpp"
#include "planner/optimistic/model.hpp"

namespace ostrand::planner::optimistic {

// The fused variant of `graph`, refreshed; nothing when `max_fusion_group` is below 2 or no chain of
// at least two steps was fused. `operations` are the graph operations of the region, which the
// fused steps copy.
[[nodiscard]] std::optional<DiagnosticMidGraph> fuse(const DiagnosticMidGraph& graph,
                                                     std::span<const graph::Operation> operations,
                                                     std::uint64_t max_fusion_group);

}  // namespace ostrand::planner::optimistic
