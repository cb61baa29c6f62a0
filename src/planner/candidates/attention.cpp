#include "planner/candidates/attention.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "util/check.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::candidates::attention {

namespace {

using GridOption = std::optional<ProductGrid>;

bool exponent_in_range(std::int8_t exponent) {
  return exponent >= -16 && exponent <= 15;
}

// Grids for one product with output width `width`: row groups r = 1 .. 16 (at most the query
// length), then each allowed inner count v (at most the 16-key blocks); the column groups take
// what is left of the head's tiles, at most one per 16 output columns.
std::vector<GridOption> product_grids(std::uint64_t tiles_per_head, std::uint64_t queries, std::uint64_t keys,
                                      std::uint64_t width, std::span<const std::uint16_t> inner_counts) {
  std::vector<GridOption> grids;
  const std::uint64_t key_groups = ceil_div(keys, 16);
  const std::uint64_t column_limit = ceil_div(width, 16);
  for (std::uint16_t r = 1; r <= 16 && r <= queries; ++r) {
    for (const std::uint16_t v : inner_counts) {
      if (v > key_groups) continue;
      const std::uint64_t h = std::min(tiles_per_head / r / v, column_limit);
      if (h >= 1) grids.emplace_back(ProductGrid{r, static_cast<std::uint16_t>(h), v});
    }
  }
  return grids;
}

}  // namespace

std::vector<OperatorPlan> product_variants(OperatorPlan base, std::span<const tensor::TensorType> inputs,
                                           const compile::PipelineConfig& config) {
  const auto* dispatch = std::get_if<dispatch::Attention>(&base.dispatch);
  if (dispatch == nullptr) return {std::move(base)};

  const bool single = dispatch->single_key_block;
  const bool es = config.attention_score_exponent.has_value();
  const bool ev = config.attention_value_exponent.has_value();
  const std::uint8_t policy = config.attention_product_policy;

  // FP8 exponents need a single key block, a representable exponent and some grid to carry them.
  if (!single && (es || ev)) return {};
  if (es && !exponent_in_range(*config.attention_score_exponent)) return {};
  if (ev && !exponent_in_range(*config.attention_value_exponent)) return {};
  if ((es || ev) && policy == compile::product_grids::none) return {};
  // A streamed plan never carries grids.
  if (!single) {
    if (policy == compile::product_grids::score_only || policy == compile::product_grids::value_only)
      return {};
    return {std::move(base)};
  }
  if (policy == compile::product_grids::none) return {std::move(base)};

  OSTRAND_CHECK(inputs.size() >= 3 && inputs[0].shape.rank() == 3 && inputs[1].shape.rank() == 3 &&
                    inputs[2].shape.rank() == 3 && inputs[0].shape[0] != 0,
                "attention plans reach product variants only with three rank-3 inputs and some heads");
  const std::uint64_t heads = inputs[0].shape[0];
  const std::uint64_t tiles_per_head = config.tile_count / heads;
  const std::uint64_t queries = inputs[0].shape[1];
  const std::uint64_t keys = inputs[1].shape[1];
  const std::uint64_t value_width = inputs[2].shape[2];

  static constexpr std::array<std::uint16_t, 1> score_inner{1};
  static constexpr std::array<std::uint16_t, 8> value_inner{1, 2, 3, 4, 5, 6, 7, 8};

  std::vector<GridOption> score_options;
  std::vector<GridOption> value_options;
  const auto score_grids = [&] { return product_grids(tiles_per_head, queries, keys, keys, score_inner); };
  const auto value_grids = [&] {
    return product_grids(tiles_per_head, queries, keys, value_width, value_inner);
  };
  switch (policy) {
    case compile::product_grids::score_only:
      score_options = score_grids();
      value_options = {std::nullopt};
      break;
    case compile::product_grids::value_only:
      score_options = {std::nullopt};
      value_options = value_grids();
      break;
    default:
      score_options = score_grids();
      score_options.emplace_back(std::nullopt);
      value_options = value_grids();
      value_options.emplace_back(std::nullopt);
      break;
  }

  // An FP8 product must be gridded.
  if (es) std::erase(score_options, GridOption{});
  if (ev) std::erase(value_options, GridOption{});
  // The inner split of the value product must leave its last part of the key blocks non-empty.
  const std::uint64_t key_blocks = ceil_div(keys, ev ? 32 : 16);
  std::erase_if(value_options, [&](const GridOption& grid) {
    if (!grid) return false;
    const std::uint64_t v = grid->inner_partitions;
    return sat_mul(ceil_div(key_blocks, v), v - 1) >= key_blocks;
  });

  std::vector<OperatorPlan> variants;
  variants.reserve(score_options.size() * value_options.size());
  for (const GridOption& score : score_options) {
    for (const GridOption& value : value_options) {
      OperatorPlan plan = base;
      auto& d = std::get<dispatch::Attention>(plan.dispatch);
      d.score_grid = score;
      d.value_grid = value;
      variants.push_back(std::move(plan));
    }
  }
  return variants;
}

}  // namespace ostrand::planner::candidates::attention
