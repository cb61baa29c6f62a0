#pragma once
// Product-grid variants of fused attention plans: when all keys fit in one block, the query-key
// product and the probability-value product may each be spread over a small grid of tiles of its
// own. The configuration decides which combinations are offered and whether FP8 exponents force a
// grid.

#include <span>
#include <vector>

#include "compile/config.hpp"
#include "planner/operator.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::candidates::attention {

// The plans that differ from `base` only in the score and value grids of its attention dispatch,
// as the configuration allows, for the operation's inputs (query, key, value, each of rank 3 with a
// nonzero head count). A plan without an attention dispatch comes back alone; the list may be
// empty, which removes the base plan from the candidates.
[[nodiscard]] std::vector<OperatorPlan> product_variants(OperatorPlan base,
                                                         std::span<const tensor::TensorType> inputs,
                                                         const compile::PipelineConfig& config);

}  // namespace ostrand::planner::candidates::attention
