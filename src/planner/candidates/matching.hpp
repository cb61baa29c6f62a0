#pragma once
// Which operator families implement which graph operations, and the family a catalogue entry
// stands for. Shared by demand collection and plan enumeration.

#include "graph/operation.hpp"
#include "planner/catalogue.hpp"
#include "planner/operator.hpp"

namespace ostrand::planner::candidates {

// Whether `family` implements operations of `kind`: the same kind with an equal payload (for GEMMs
// only the transpose flags count). No family implements a repeat.
[[nodiscard]] bool operator_matches(const graph::OperationKind& kind, const OperatorFamily& family);

// The family of a catalogue entry: the plan's family, or for a split-reduction template a `Gemm`
// family with the template's options and precisions.
[[nodiscard]] OperatorFamily candidate_family(const OperatorCandidate& candidate);

}  // namespace ostrand::planner::candidates
