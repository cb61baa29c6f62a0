/*
 * Tests product_variants, which expands one flash-attention plan into copies that each carry a
 * choice of score grid and value grid, driven by the configuration's product policy and optional
 * score and value exponents. Helpers build a single-key-block or streamed attention plan, the
 * query, key and value input types, and the expected grid lists for a 64-tile example with 4
 * heads. The expected lists come from loops that spell out the selection rule, so the comparison
 * checks both which grids appear and their order.
 */
#include "planner/candidates/attention.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "planner/candidates/candidate_fixtures.hpp"

namespace ostrand::planner::candidates::attention {
namespace {

using Grid = std::optional<ProductGrid>;
using GridPair = std::pair<Grid, Grid>;

// Every returned plan, once its grids are cleared, is compared with a fresh call to this helper,
// so these dispatch fields must not vary between calls.
OperatorPlan attention_plan(bool single) {
  OperatorPlan plan;
  plan.family = family::FlashAttention{};
  dispatch::Attention d;
  d.single_key_block = single;
  d.key_block = 64;
  d.score_exponent = std::int8_t{3};
  plan.dispatch = d;
  return plan;
}

std::vector<tensor::TensorType> attention_inputs(std::uint32_t heads, std::uint32_t queries,
                                                 std::uint32_t keys, std::uint32_t value_width) {
  const tensor::TensorFormat format{tensor::F16{}, tensor::Layout::row_sharded(1)};
  // The query is [heads, queries, 64], the key [heads, keys, 64] and the value [heads, keys,
  // value_width], all F16 on one tile.
  return {{{heads, queries, 64}, format}, {{heads, keys, 64}, format}, {{heads, keys, value_width}, format}};
}

std::vector<GridPair> grids_of(const std::vector<OperatorPlan>& plans) {
  std::vector<GridPair> grids;
  for (const OperatorPlan& plan : plans) {
    // std::get throws if a returned plan's dispatch is not Attention, which fails the test.
    const auto& d = std::get<dispatch::Attention>(plan.dispatch);
    grids.emplace_back(d.score_grid, d.value_grid);
  }
  return grids;
}

namespace grids = compile::product_grids;

compile::PipelineConfig config(std::uint8_t policy, std::optional<std::int8_t> score = std::nullopt,
                               std::optional<std::int8_t> value = std::nullopt) {
  compile::PipelineConfig c;
  c.tile_count = 64;
  c.attention_product_policy = policy;
  c.attention_score_exponent = score;
  c.attention_value_exponent = value;
  return c;
}

// T = 64, H = 4, Sq = 128, Sk = 256, Dv = 64: 16 tiles per head.
const std::vector<tensor::TensorType> example = attention_inputs(4, 128, 256, 64);

std::vector<Grid> example_score_grids() {
  std::vector<Grid> grids;
  // The second field is 16 / r with integer division and the third is always 1; for example, r = 3
  // gives {3, 5, 1}.
  for (std::uint16_t r = 1; r <= 16; ++r)
    grids.emplace_back(ProductGrid{r, static_cast<std::uint16_t>(16 / r), 1});
  return grids;
}

std::vector<Grid> example_value_grids() {
  std::vector<Grid> grids;
  for (std::uint16_t r = 1; r <= 16; ++r) {
    const std::uint16_t t = 16 / r;
    // b = 16 key blocks: v = 5 and v = 7 would leave the last part empty.
    for (const std::uint16_t v : {1, 2, 3, 4, 6, 8}) {
      // h is t / v capped at 4, and a grid is dropped when h is 0; with r = 5, t = 3, so v = 1
      // gives h = 3, v = 2 and 3 give h = 1, and v = 4 onwards are dropped.
      const auto h = static_cast<std::uint16_t>(std::min(t / v, 4));
      if (h >= 1) grids.emplace_back(ProductGrid{r, h, v});
    }
  }
  return grids;
}

// Scores form the outer loop, so in the expected order the value grid changes fastest.
std::vector<GridPair> combine(const std::vector<Grid>& scores, const std::vector<Grid>& values) {
  std::vector<GridPair> pairs;
  for (const Grid& s : scores) {
    for (const Grid& v : values) pairs.emplace_back(s, v);
  }
  return pairs;
}

TEST(ProductVariants, PoliciesCombineScoreAndValueOptions) {
  std::vector<Grid> scores_or_none = example_score_grids();
  // nullopt is appended after the grids in both lists, so the ungridded choice of each kind is
  // expected last.
  scores_or_none.emplace_back(std::nullopt);
  std::vector<Grid> values_or_none = example_value_grids();
  values_or_none.emplace_back(std::nullopt);
  // Per the table, a score exponent keeps only the gridded score options; a value-only policy with
  // a score exponent, or a none policy with a value exponent, gives no plans; a score exponent of
  // 15 is accepted, while 16 and -17 are not, and neither is a value exponent of 16.
  const struct {
    const char* name;
    compile::PipelineConfig config;
    std::vector<GridPair> expected;
  } cases[] = {
      // The ungridded plan comes last.
      {"all", config(grids::all), combine(scores_or_none, values_or_none)},
      {"score only", config(grids::score_only), combine(example_score_grids(), {std::nullopt})},
      {"value only", config(grids::value_only), combine({std::nullopt}, example_value_grids())},
      {"all, score exponent", config(grids::all, 15), combine(example_score_grids(), values_or_none)},
      {"value only, score exponent", config(grids::value_only, -16), {}},
      {"none", config(grids::none), {{std::nullopt, std::nullopt}}},
      {"none, value exponent", config(grids::none, std::nullopt, 0), {}},
      {"score exponent 16", config(grids::all, 16), {}},
      {"score exponent -17", config(grids::all, -17), {}},
      {"value exponent 16", config(grids::all, std::nullopt, 16), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<OperatorPlan> plans = product_variants(attention_plan(true), example, c.config);
    EXPECT_EQ(grids_of(plans), c.expected);
    // Everything but the grids stays, exponents included.
    for (const OperatorPlan& plan : plans) {
      // The plan keeps score_exponent 3 even where the configuration sets 15, so configuration
      // exponents select variants but are not copied into them.
      OperatorPlan ungridded = plan;
      auto& d = std::get<dispatch::Attention>(ungridded.dispatch);
      d.score_grid.reset();
      d.value_grid.reset();
      EXPECT_EQ(ungridded, attention_plan(true));
    }
  }
  // The first value grids of the example, written out: v = 1 .. 8 give h = 4, 4, 4, 4, 3, 2, 2, 2 and
  // v = 5 and 7 are filtered.
  const std::vector<Grid> values = example_value_grids();
  // These six grids all have r = 1, so t = 16.
  const std::vector<Grid> first(values.begin(), values.begin() + 6);
  EXPECT_EQ(first, (std::vector<Grid>{ProductGrid{1, 4, 1}, ProductGrid{1, 4, 2}, ProductGrid{1, 4, 3},
                                      ProductGrid{1, 4, 4}, ProductGrid{1, 2, 6}, ProductGrid{1, 2, 8}}));
}

// With single-key-block off, only the all and none policies without exponents return the plan, and
// they return it unchanged.
TEST(ProductVariants, StreamedPlansNeverCarryGrids) {
  const struct {
    const char* name;
    compile::PipelineConfig config;
    std::size_t expected;
  } cases[] = {
      {"all", config(grids::all), 1},
      {"none", config(grids::none), 1},
      {"score only", config(grids::score_only), 0},
      {"value only", config(grids::value_only), 0},
      {"score exponent", config(grids::all, 1), 0},
      {"value exponent", config(grids::none, std::nullopt, 1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<OperatorPlan> plans = product_variants(attention_plan(false), example, c.config);
    ASSERT_EQ(plans.size(), c.expected);
    if (!plans.empty()) {
      EXPECT_EQ(plans[0], attention_plan(false));
    }
  }
}

TEST(ProductVariants, TheInnerSplitFilterUsesTheKeyBlockOfTheValueExponent) {
  // Sk = 80: value grids for v = 1 .. 5 (ceil(80 / 16) = 5). Without a value exponent b = 5 drops
  // v = 4; with one (blocks of 32) b = 3 drops v = 4 and v = 5.
  const auto inner_counts = [](const compile::PipelineConfig& c) {
    std::vector<std::uint16_t> counts;
    for (const auto& [score, value] :
         grids_of(product_variants(attention_plan(true), attention_inputs(1, 1, 80, 64), c))) {
      if (value) counts.push_back(value->inner_partitions);
    }
    return counts;
  };
  EXPECT_EQ(inner_counts(config(grids::value_only)), (std::vector<std::uint16_t>{1, 2, 3, 5}));
  EXPECT_EQ(inner_counts(config(grids::value_only, std::nullopt, 2)), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(ProductVariants, OtherDispatchesComeBackAlone) {
  OperatorPlan plan = attention_plan(true);
  plan.dispatch = dispatch::Local{};
  // Even a value-only policy with a score exponent of 100 leaves a Local plan as the single
  // returned element.
  EXPECT_EQ(product_variants(plan, example, config(grids::value_only, 100)), std::vector<OperatorPlan>{plan});
}

}  // namespace
}  // namespace ostrand::planner::candidates::attention
