/*
 * Matches graph operations against operator families and finds the family each catalogue entry
 * stands for. A graph operation is matched by comparing its kind and payload with the family's
 * variant. Catalogue entries are mapped to their families so demand collection and plan
 * enumeration can test them with the same rule.
 */
#include "planner/candidates/matching.hpp"

#include <variant>

#include "util/overloaded.hpp"

namespace ostrand::planner::candidates {

bool operator_matches(const graph::OperationKind& kind, const OperatorFamily& family) {
  return std::visit(
      Overloaded{
          [&](const graph::op::Gemm& op) {
            // A GEMM family matches on the transpose flags only; its precisions are ignored here.
            const auto* f = std::get_if<family::Gemm>(&family);
            return f != nullptr && f->options.transpose_left == op.options.transpose_left &&
                   f->options.transpose_right == op.options.transpose_right;
          },
          [&](const graph::op::Gelu&) { return std::holds_alternative<family::Gelu>(family); },
          [&](const graph::op::LayerNorm&) { return std::holds_alternative<family::LayerNorm>(family); },
          [&](const graph::op::Add&) { return std::holds_alternative<family::Add>(family); },
          [&](const graph::op::View& op) {
            const auto* f = std::get_if<family::View>(&family);
            return f != nullptr && f->view == op.view;
          },
          [&](const graph::op::Slice& op) {
            const auto* f = std::get_if<family::Slice>(&family);
            return f != nullptr && f->slice == op.slice;
          },
          [&](const graph::op::FlashAttention& op) {
            const auto* f = std::get_if<family::FlashAttention>(&family);
            // Attention options must be equal as a whole, so plans for other options never apply.
            return f != nullptr && f->options == op.options;
          },
          [](const graph::op::Repeat&) { return false; },
      },
      kind);
}

// A concrete entry gives its plan's family as it is.
OperatorFamily candidate_family(const OperatorCandidate& candidate) {
  return std::visit(Overloaded{
                        [](const ConcreteOperatorCandidate& c) { return c.plan.family; },
                        [](const ParallelGemmCandidate& c) {
                          // A split-reduction template becomes a GEMM family with its options and
                          // its multiply and accumulate precisions, so it can be checked like any
                          // other GEMM.
                          return OperatorFamily{family::Gemm{c.options, c.multiply, c.accumulate}};
                        },
                    },
                    candidate);
}

}  // namespace ostrand::planner::candidates
