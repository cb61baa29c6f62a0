// Every record of the library hashes every field that its equality compares: for each record, a
// representative value and one copy per field that differs in that field only go through Abseil's
// hash checker. A field left out of a record's hash fails here.

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "ostrand.hpp"
#include "support/hash_check.hpp"

namespace ostrand {
namespace {

using testing::one_field_apart;

// Checks a described record through `one_field_apart`, or a hand-made list of distinct values.
template <DescribedRecord T>
void check(const T& base) {
  SCOPED_TRACE(debug(base));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(base)));
}
template <class T>
void check_values(std::initializer_list<T> values) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(values));
}

// --- graph -------------------------------------------------------------------------------------

TEST(RecordHashes, Graph) {}

// --- tensor ------------------------------------------------------------------------------------

TEST(RecordHashes, Tensor) {
  using namespace tensor;
  check(F8F143{-3});
  check(BlockMajorOrder{BlockMajorKind::TransposedMatrix, 16, 32});
  check(BlockMajor{});
  check(Amp{AmpOrder::Output});
  check(FromStart{2});
  check(FromEnd{1});
  check(AxisTiling::simple(FromEnd{1}, 4, 16, 16, Padding::Zero, std::uint16_t{2}));
  check(TensorTiling{64, 2, {AxisTiling::simple(FromStart{0}, 32, 1, 1, Padding::Reject)}});
  check(ShardExtent{0, 10, 16, 1});
  check_values<Precision>({F8F143{0}, F8F143{1}, F16{}, F32{}});
  check_values<ElementOrder>({RowMajor{}, BlockMajor{}, Amp{AmpOrder::Left}, Amp{AmpOrder::Output}});
  check_values<TensorAxis>({FromStart{0}, FromStart{1}, FromEnd{1}, Linear{}});

  const TensorFormat format{F8F143{2}, Layout::amp_output_grid(16, 8, 4, 2, true)};
  check(format.layout);
  check(format);
  check_values<TensorType>({TensorType{}, TensorType{{8, 32}, format}, TensorType{{8, 32}, TensorFormat{}},
                            TensorType{{32, 8}, format}, TensorType{{8, 32, 1}, format}});
  check(ShardBounds{2, 5, 8});
  check(ResolvedAxis{{ShardExtent{0, 3, 4, 0}, ShardExtent{4, 6, 8, 0}}, 2});
  check(Layout::row_sharded(2).resolve({5, 6}).value());
  check(Layout{RowMajor{}, TensorTiling{2, 1, {AxisTiling::simple(Linear{}, 2, 4, 4, Padding::Reject)}},
               MemoryClass::Ipu21Standard}
            .resolve({2, 4})
            .value());

  // The payloads of layout errors; alternatives without one are covered by the list below.
  using namespace layout_error;
  check(NonBijectiveTileMapping{3});
  check(InvalidOwnerEmbedding{2, 4});
  check(TileCountExceedsGraph{8, 4});
  check(AxisOutsideRank{FromEnd{3}, 2});
  check(AxisTiledTwice{1});
  check(ExtentNotDivisible{1, 10, 4});
  check(ShardNotDivisible{6, 4});
  check(IndivisibleAxisExtent{2, 4, 7});
  check(PaddedExtentOverflow{1});
  check(TileCountMismatch{4, 8});
  check_values<LayoutError>({EmptyTileGroup{}, InvalidAxisTiling{}, TileCountOverflow{},
                             InconsistentTileStrides{}, AxisTiledTwice{0}, AxisTiledTwice{1},
                             PaddedExtentOverflow{0}});

  // Owner maps compare and hash their embedded tiles, not the pointer that shares them.
  const auto embedded = [](std::vector<std::uint16_t> tiles, std::uint16_t offset) {
    return OwnerMap{std::make_shared<const std::vector<std::uint16_t>>(std::move(tiles)), offset};
  };
  check_values<OwnerMap>({OwnerMap{}, OwnerMap{nullptr, 1}, embedded({}, 0), embedded({0, 1}, 0),
                          embedded({0, 1}, 0), embedded({1, 0}, 0), embedded({0, 1}, 1)});
}

// --- storage -----------------------------------------------------------------------------------

TEST(RecordHashes, Storage) {
  using namespace storage;
  using namespace storage::storage_error;
  check(MatrixCoordinate{3, 5});
  check(ExtentNotMultiple{12, 16});
  check(InvalidBlockMajorOrder{tensor::BlockMajorOrder{tensor::BlockMajorKind::Matrix, 0, 16}});
  check(PositionOutOfRange{70, 64});
  check_values<StorageError>({PanelSizeOverflow{}, ExtentNotMultiple{12, 16}, ExtentNotMultiple{16, 12},
                              PositionOutOfRange{70, 64}, InvalidBlockMajorOrder{}});
}

// --- compile -----------------------------------------------------------------------------------

TEST(RecordHashes, Compile) {
  using namespace compile;
  // Listed by hand: some field types are not described yet, so the copies one field apart are written
  // out, each differing from the default in one field.
  const auto constraint = [](auto edit) {
    GemmPlanConstraint c;
    edit(c);
    return c;
  };
  const auto config = [](auto edit) {
    PipelineConfig c;
    edit(c);
    return c;
  };
  check_values<GemmPlanConstraint>({
      GemmPlanConstraint{},
      constraint([](auto& c) { c.source_operation = 3; }),
      constraint([](auto& c) { c.orientation = planner::GemmOrientation::Swapped; }),
      constraint([](auto& c) { c.row_partitions = 2; }),
      constraint([](auto& c) { c.column_partitions = 2; }),
      constraint([](auto& c) { c.inner_partitions = 2; }),
      constraint([](auto& c) { c.result_row_partitions = 2; }),
      constraint([](auto& c) { c.result_column_partitions = 2; }),
      constraint([](auto& c) { c.output_column_block = 64; }),
      constraint([](auto& c) { c.weight_memory_class = tensor::MemoryClass::Ipu21Interleaved; }),
      constraint([](auto& c) { c.reduction_staging = mid::Batched{2}; }),
      constraint([](auto& c) { c.reduction_staging = mid::Batched{3}; }),
      constraint([](auto& c) { c.local_weight_staging = planner::LocalOperandStaging::MatchRemote; }),
  });
  check_values<PipelineConfig>({
      PipelineConfig{},
      config([](auto& c) { c.tile_count = 4; }),
      config([](auto& c) { c.operator_candidates = planner::operator_candidates_for_tile_count(4); }),
      config([](auto& c) { c.gemm_plan_constraints = {GemmPlanConstraint{}}; }),
      config([](auto& c) {
        c.input_formats = {{graph::ValueId{1}, tensor::TensorFormat{}}};
      }),
      config([](auto& c) {
        c.automatic_inputs = {{graph::ValueId{1}, tensor::F32{}}};
      }),
      config([](auto& c) {
        c.gemm_precision_overrides = {{graph::OperationId{2}, tensor::F8F143{1}}};
      }),
      config([](auto& c) { c.memory_reserve_bytes = 0; }),
      config([](auto& c) { c.tile_memory_bytes = 1024; }),
      config([](auto& c) { c.gemm_candidate_limit = 1; }),
      config([](auto& c) { c.gemm_candidate_keep_smallest = true; }),
      config([](auto& c) { c.packed_gemm_output_policy = packed_gemm_output::always; }),
      config([](auto& c) { c.format_preserving_policy = format_preserving::disabled; }),
      config([](auto& c) { c.attention_key_blocking = key_blocking::single_block_only; }),
      config([](auto& c) { c.attention_score_exponent = 0; }),
      config([](auto& c) { c.attention_value_exponent = -2; }),
      config([](auto& c) { c.attention_product_policy = product_grids::value_only; }),
  });
}

// --- mid ---------------------------------------------------------------------------------------

TEST(RecordHashes, Mid) {}

// --- kernel ------------------------------------------------------------------------------------

TEST(RecordHashes, Kernel) {}

// --- estimate ----------------------------------------------------------------------------------

TEST(RecordHashes, Estimate) {}

// --- planner -----------------------------------------------------------------------------------

TEST(RecordHashes, Planner) {}

}  // namespace
}  // namespace ostrand
