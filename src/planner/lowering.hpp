#pragma once
// Plan lowering: one operator plan, for concrete input and output types, into a finished fragment.

#include <span>

#include "planner/fragments.hpp"
#include "planner/operator.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner {

// Lowers `plan` for concrete input types (in operand order) and output type into a finished,
// estimated program; nothing when the plan cannot be lowered for them. Call it through the
// fragment cache, which builds every key once.
[[nodiscard]] Fragment build_fragment(const OperatorPlan& plan, std::span<const tensor::TensorType> inputs,
                                      const tensor::TensorType& output);

}  // namespace ostrand::planner
