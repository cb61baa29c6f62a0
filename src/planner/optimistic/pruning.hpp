#pragma once
// Cutting a beam of search states down to the beam width: best first, no exact duplicates, one
// state per binding signature before any second state of a signature, and the best state free of
// assumptions kept even when assumption-laden states rank above it.

#include <cstdint>
#include <utility>
#include <vector>

#include "graph/ids.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::optimistic {

// The bound graph values of a state, in value order, each with the type of the value it is bound
// to. States with equal signatures hold the same graph values in the same formats.
using Signature = std::vector<std::pair<graph::ValueId, tensor::TensorType>>;
[[nodiscard]] Signature signature(const State& state);

// The pruned states, best first: at most `limit` of them, plus the best assumption-free state when
// none of those is free of assumptions. Sets `report.truncated` when states beyond the limit are
// dropped.
[[nodiscard]] std::vector<State> prune(std::vector<State> states, std::uint64_t limit, SearchReport& report);

}  // namespace ostrand::planner::optimistic
