// The estimates of the example graph's layer-normalisation and GEMM fragments, pinned whole: a
// lowering change that moves cycles, exchange or memory without changing the operations shows here.
// Records are MidEstimate { cycles, exchange, MemoryPeaks { standard, interleaved, total,
// exchange_rows, maximum_standard_allocation } }.

#include <gtest/gtest.h>

#include "planner/example_plans.hpp"
#include "planner/fragment_fixtures.hpp"
#include "planner/lowering.hpp"

namespace ostrand::planner {
namespace {

using fixtures::PlanRequest;
using mid::MemoryPeaks;
using mid::MidEstimate;
using tensor::TensorType;

// The fragment estimate of a request; fails the test when there is no fragment or no estimate.
void expect_estimate(const PlanRequest& request, const MidEstimate& expected) {
  const Fragment f = build_fragment(request.plan, request.inputs, request.output);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->estimates.has_value());
  EXPECT_EQ(*(*f)->estimates, expected);
}

// The catalogue's row-sharded layer normalisation on `tiles` tiles, for the example's shapes.
PlanRequest catalogue_layer_norm(std::uint16_t tiles) {
  for (PlanRequest& r : fixtures::example_plan_requests()) {
    if (std::holds_alternative<family::LayerNorm>(r.plan.family) &&
        r.output.format.layout.tiling.tile_count == tiles) {
      return r;
    }
  }
  ADD_FAILURE() << "no layer normalisation on " << tiles << " tiles";
  return {};
}

// A row-grouped layer normalisation of the example's shapes over `groups` groups of 8 row tiles.
PlanRequest row_groups(std::uint16_t groups) {
  const TensorType x = fixtures::typed({1, 8, 128}, tensor::F16{}, tensor::Layout::row_sharded(1));
  const TensorType vector = fixtures::typed({1, 1, 128}, tensor::F16{}, tensor::Layout::row_sharded(1));
  const OperatorPlan plan = fixtures::row_group_plan(groups);
  PlanTensorTypes types = plan.tensor_types(std::vector<TensorType>{x, vector, vector}, x.shape);
  return {plan, std::move(types.inputs), std::move(types.output)};
}

TEST(ExampleFragmentEstimates, LayerNormalisation) {
  // One row of the example is 128 F16 elements; a tile normalising r rows costs
  // 132 + r × (1329 + 498 + 240) = 132 + 2067 r cycles. On more than one tile the scale and the
  // bias are first broadcast onto the row tiles, 984 cycles and 664 bytes each.
  const struct {
    const char* name;
    PlanRequest request;
    MidEstimate expected;
  } cases[] = {
      // 8 rows on one tile, nothing moves: 132 + 8 × 2067; memory x 2048 + scale 256 + bias 256 +
      // result 2048.
      {"one tile", catalogue_layer_norm(1), {16668, 0, MemoryPeaks{4608, 0, 4608, 0, 2048}}},
      // 1968 + (132 + 4 × 2067).
      {"two tiles", catalogue_layer_norm(2), {10368, 1328, MemoryPeaks{2560, 0, 2560, 80, 1024}}},
      // 1968 + (132 + 2 × 2067).
      {"four tiles", catalogue_layer_norm(4), {6234, 1328, MemoryPeaks{1536, 0, 1536, 80, 512}}},
      // Only the 8 tiles holding a row compute: 1968 + (132 + 2067).
      {"64 tiles", catalogue_layer_norm(64), {4167, 1328, MemoryPeaks{1024, 0, 1024, 80, 256}}},
      // Moments over 32 columns (126 + 1080 + 48 × 3 = 1350), gathering them (904), then the apply
      // kernel with 4 parts (774 + 72 × 2 + 54 × 4 + 402 = 1536).
      {"four row groups", row_groups(4), {3790, 612, MemoryPeaks{288, 0, 288, 148, 64}}},
      // 16 columns per group: moments 126 + 1080 + 48 × 2 = 1302, gathering 920, apply
      // 774 + 72 + 54 × 8 + 402 = 1680.
      {"eight row groups", row_groups(8), {3902, 624, MemoryPeaks{192, 0, 192, 292, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_estimate(c.request, c.expected);
  }
}

// The catalogue's AMP-grid GEMM of the example's product (inner block 64) with its operands already
// in the formats the plan requires.
PlanRequest grid_gemm(const tensor::Precision& multiply, std::uint16_t column_block, std::uint16_t tiles,
                      std::uint16_t rows, std::uint16_t columns, std::uint16_t weight_rows,
                      bool interleaved) {
  const OperatorPlan plan = amp_grid_gemm_operator_candidate(multiply, 64, column_block, tiles, rows, columns,
                                                             weight_rows, interleaved)
                                .plan;
  PlanTensorTypes types = plan.tensor_types(fixtures::inputs_of({fixtures::activations, fixtures::weights}),
                                            fixtures::activations);
  return {plan, std::move(types.inputs), std::move(types.output)};
}

// A split-reduction GEMM of the example's product, built as the split-reduction generator builds it.
PlanRequest split_gemm(const fixtures::SplitGrid& grid) {
  const OperatorPlan plan = fixtures::split_reduction_plan(grid);
  PlanTensorTypes types = plan.tensor_types(fixtures::inputs_of({fixtures::activations, fixtures::weights}),
                                            fixtures::activations);
  return {plan, std::move(types.inputs), std::move(types.output)};
}

TEST(ExampleFragmentEstimates, Gemm) {
  const tensor::Precision f16 = tensor::F16{};
  const tensor::Precision f32 = tensor::F32{};
  const struct {
    const char* name;
    PlanRequest request;
    MidEstimate expected;
  } cases[] = {
      // One tile: 2 inner blocks × 2 column blocks of 64, each 8 rows: 294 + 4 × (8 × 64 / 4 +
      // 4 × 1063 / 4) = 5058 cycles. Memory: the left operand is accumulator storage (2048 + 16
      // bytes, one 16384-byte granule) next to the 32768-byte weight; the result takes one
      // 32768-byte interleaved granule. 4 × 5058:
      {"one tile",
       grid_gemm(f16, 64, 1, 1, 1, 1, false),
       {20232, 0, MemoryPeaks{49152, 32768, 81920, 0, 32768}}},
      // An interleaved weight: 4 × (294 + 4 × 4 × (160 + 4 × 8)) = 4 × 3366.
      {"one tile, interleaved weight",
       grid_gemm(f16, 64, 1, 1, 1, 1, true),
       {13464, 0, MemoryPeaks{16384, 65536, 81920, 0, 16384}}},
      // F32 products: 4 × (294 + 4 × (32 × 64 / 4 + 4 × 2126 / 4)) = 4 × 10846.
      {"one tile, F32",
       grid_gemm(f32, 64, 1, 1, 1, 1, false),
       {43384, 0, MemoryPeaks{81920, 32768, 114688, 0, 65536}}},
      // One column block of 128: 2 × (294 + 4 × (8 × 128 / 4 + 8 × 1063 / 4)) = 2 × 9822.
      {"one tile, 128 columns",
       grid_gemm(f16, 128, 1, 1, 1, 1, false),
       {19644, 0, MemoryPeaks{49152, 32768, 81920, 0, 32768}}},
      {"64 tiles, 8 x 8",
       grid_gemm(f16, 64, 64, 8, 8, 1, false),
       {9220, 0, MemoryPeaks{32768, 32768, 65536, 0, 16384}}},
      {"64 tiles, columns only",
       grid_gemm(f16, 64, 64, 1, 64, 1, false),
       {10116, 0, MemoryPeaks{32768, 32768, 65536, 0, 16384}}},
      {"eight tiles, rows only, F32",
       grid_gemm(f32, 64, 8, 8, 1, 1, false),
       {36216, 0, MemoryPeaks{81920, 32768, 114688, 0, 65536}}},
      // A weight split by rows is not on the output grid: two blocks of 64 inner elements, each
      // gathered and multiplied.
      {"64 tiles, 8 x 8, weight over 8 row groups",
       grid_gemm(f16, 64, 64, 8, 8, 8, true),
       {15628, 6560, MemoryPeaks{16640, 49152, 65792, 2392, 16384}}},
      {"eight tiles, 4 x 2, weight over 2 row groups",
       grid_gemm(f16, 64, 8, 4, 2, 2, true),
       {15852, 6624, MemoryPeaks{16896, 49152, 66048, 2392, 16384}}},
      // Split reductions: the weight moves, the partials are multiplied and then summed
      // (2424 + 1606 + 976 and 1656 + 998 + 1070 cycles).
      {"split reduction 8 x 4 x 2",
       split_gemm(
           {.orientation = GemmOrientation::Normal, .rows = 8, .columns = 4, .inner = 2, .column_block = 32}),
       {5006, 2240, MemoryPeaks{20480, 36864, 53248, 80, 16384}}},
      {"swapped split reduction 32 x 1 x 2",
       split_gemm({.orientation = GemmOrientation::Swapped,
                   .rows = 32,
                   .columns = 1,
                   .inner = 2,
                   .column_block = 16,
                   .output_rows = 128}),
       {3724, 1744, MemoryPeaks{18432, 34816, 51200, 80, 16384}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_estimate(c.request, c.expected);
  }
}

}  // namespace
}  // namespace ostrand::planner
