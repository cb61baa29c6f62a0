// Pruning a beam: order, duplicates, diversity of binding signatures, the limit and the baseline.

#include "planner/optimistic/pruning.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "planner/optimistic/fixtures.hpp"

namespace ostrand::planner::optimistic {
namespace {

using namespace fixtures;

// A state whose one binding holds graph value 0 in `bound`, with the given optimistic cycles; the
// state's identity in the tests is its cycle count.
State state_of(std::uint64_t cycles, const tensor::TensorType& bound, Assumptions assumptions = {}) {
  State s;
  s.bindings[graph::ValueId{0}] = s.value(graph::ValueId{0}, bound);
  s.graph.cycles = {cycles, cycles};
  s.graph.assumptions = std::move(assumptions);
  return s;
}

std::vector<std::uint64_t> cycles_of(const std::vector<State>& states) {
  std::vector<std::uint64_t> out;
  for (const State& s : states) out.push_back(s.graph.cycles.optimistic);
  return out;
}

TEST(Prune, Table) {
  const tensor::TensorType a = rows_f16();
  const tensor::TensorType b = rows_f32();
  const Assumptions assumed = {assumption::MissingCostModel{}};
  struct Case {
    const char* label;
    std::vector<State> states;
    std::uint64_t limit;
    std::vector<std::uint64_t> expected;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 2, {}, false},
      {"identical states collapse", {state_of(10, a), state_of(10, a)}, 2, {10}, false},
      // signature a: 10, 20, 30; signature b: 40. Leaders 10, 40; followers 20, 30; cut to 2.
      {"leaders of each signature before any follower",
       {state_of(30, a), state_of(10, a), state_of(40, b), state_of(20, a)},
       2,
       {10, 40},
       true},
      {"a short list is reordered, not shortened",
       {state_of(20, a), state_of(40, b), state_of(10, a)},
       3,
       {10, 40, 20},
       false},
      // 10 and 20 carry assumptions; 30 is the best free of them and is appended after the limit.
      {"the best assumption-free state survives beyond the limit",
       {state_of(30, b), state_of(10, a, assumed), state_of(40, b), state_of(20, b, assumed)},
       1,
       {10, 30},
       true},
      {"a kept assumption-free state makes the baseline unnecessary",
       {state_of(30, b), state_of(10, a, assumed), state_of(20, b)},
       2,
       {10, 20},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SearchReport report;
    EXPECT_EQ(cycles_of(prune(c.states, c.limit, report)), c.expected);
    EXPECT_EQ(report.truncated, c.truncated);
  }
}

TEST(Prune, LeavesAnEarlierTruncationStanding) {
  SearchReport report;
  report.truncated = true;
  EXPECT_TRUE(prune({}, 4, report).empty());
  EXPECT_TRUE(report.truncated);
}

TEST(Prune, StatesDifferingOnlyInBindingsAreNotDuplicates) {
  State bound = state_of(10, rows_f16());
  State unbound = bound;
  unbound.bindings.clear();
  SearchReport report;
  // Different signatures, so both lead.
  EXPECT_EQ(prune({bound, unbound}, 2, report).size(), 2U);
}

TEST(Signature, ComparesTypesNotValueIndexes) {
  State first = state_of(10, rows_f16());
  State second;
  second.value(graph::ValueId{0}, rows_f32());
  second.bindings[graph::ValueId{0}] = second.value(graph::ValueId{0}, rows_f16());
  EXPECT_EQ(signature(first), signature(second));
  EXPECT_NE(signature(first), signature(state_of(10, rows_f32())));
}

}  // namespace
}  // namespace ostrand::planner::optimistic
