// Graphs with flash attention planned from end to end through `plan_graph` on the default 64-tile
// configuration.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "planner/optimistic/fixtures.hpp"
#include "planner/optimistic/search.hpp"
#include "support/graphs.hpp"

namespace ostrand::planner::optimistic {
namespace {

constexpr std::uint16_t tiles = 64;

std::expected<SearchReport, SearchError> plan(const graph::ComputeGraph& graph, const SearchLimits& limits) {
  return plan_graph(graph, test_graphs::automatic_f16_config(graph, tiles),
                    test_graphs::row_f16_outputs(graph, tiles), limits);
}

// The step of `candidate` that realises `operation`, alone or fused with others.
const Step* step_of(const DiagnosticMidGraph& candidate, graph::OperationId operation) {
  const auto found = std::ranges::find_if(
      candidate.steps, [&](const Step& s) { return std::ranges::count(s.operations, operation) > 0; });
  return found == candidate.steps.end() ? nullptr : &*found;
}

// Plans `graph` with one and with two worker threads and checks that the report makes sense: at
// least one candidate, and in each every operation realised exactly once, the result in the
// required format, cycles above zero, an estimated attention step; a candidate without
// assumptions to compare against; and byte-identical report and DOT text for both thread counts.
void expect_sensible_and_deterministic(const graph::ComputeGraph& graph, const SearchLimits& limits) {
  const auto plan_with = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return plan(graph, limits); });
  };
  const auto one = plan_with(1);
  ASSERT_TRUE(one.has_value()) << debug(one.error());
  ASSERT_FALSE(one->candidates.empty());
  EXPECT_NE(one->reference(), nullptr);

  const auto attention = std::ranges::find_if(graph.operations, [](const graph::Operation& op) {
    return std::holds_alternative<graph::op::FlashAttention>(op.kind);
  });
  ASSERT_NE(attention, graph.operations.end());
  const tensor::TensorType result{*graph.value_shape(graph.outputs.front()),
                                  {tensor::F16{}, tensor::Layout::row_sharded(tiles)}};
  std::vector<std::uint32_t> every_operation;
  for (const graph::Operation& op : graph.operations) every_operation.push_back(op.id.number);

  for (std::size_t i = 0; i < one->candidates.size(); ++i) {
    const DiagnosticMidGraph& c = one->candidates[i];
    SCOPED_TRACE(testing::Message() << "candidate " << i << ": " << debug(c.cycles));
    EXPECT_GT(c.cycles.optimistic, 0U);
    EXPECT_GE(c.cycles.conservative, c.cycles.optimistic);
    ASSERT_EQ(c.outputs.size(), 1U);
    EXPECT_EQ(c.values[c.outputs[0]], (Value{result, graph.outputs.front()}));
    std::vector<std::uint32_t> realised;
    for (const Step& s : c.steps) {
      for (const graph::OperationId id : s.operations) realised.push_back(id.number);
    }
    std::ranges::sort(realised);
    EXPECT_EQ(realised, every_operation);
    const Step* attention_step = step_of(c, attention->id);
    ASSERT_NE(attention_step, nullptr);
    EXPECT_GT(attention_step->cycles.optimistic, 0U);
    if (const auto* lowered = attention_step->kind.get_if<step_kind::Operation>()) {
      ASSERT_NE(lowered->fragment, nullptr);
      EXPECT_TRUE(lowered->fragment->estimates.has_value());
    }
  }

  const auto two = plan_with(2);
  ASSERT_TRUE(two.has_value()) << debug(two.error());
  EXPECT_EQ(debug(*two), debug(*one));
  EXPECT_EQ(two->candidates.front().to_dot(), one->candidates.front().to_dot());
}

TEST(PlanGraphWithAttention, ASingleFlashAttentionOverFourHeads) {
  const auto graph = test_graphs::attention();
  ASSERT_TRUE(graph.has_value()) << debug(graph.error());
  expect_sensible_and_deterministic(*graph, SearchLimits{});
}

TEST(PlanGraphWithAttention, ASelfAttentionBlockAsOneRegion) {
  const auto graph = test_graphs::self_attention_block();
  ASSERT_TRUE(graph.has_value()) << debug(graph.error());
  ASSERT_EQ(graph->operations.size(), 11U);
  SearchLimits limits;
  limits.max_region_operations = 16;
  expect_sensible_and_deterministic(*graph, limits);
}

}  // namespace
}  // namespace ostrand::planner::optimistic
