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
}

// --- storage -----------------------------------------------------------------------------------

TEST(RecordHashes, Storage) {}

// --- compile -----------------------------------------------------------------------------------

TEST(RecordHashes, Compile) {}

// --- mid ---------------------------------------------------------------------------------------

TEST(RecordHashes, Mid) {
  using namespace mid;
  const tensor::TensorType vector{{8}, {tensor::F16{}, tensor::Layout::row_sharded(4)}};
  const tensor::TensorType matrix{{8, 4}, {tensor::F32{}, tensor::Layout::row_sharded(2)}};
  const tensor::OwnerMap rotated{nullptr, 1};

  check(MidValueId{3});
  check(MidInput{"x", MidValueId{2}, true});
  const MidValue value{vector, {}, MidValueId{1}, 5, MidValueId{0}};
  check_values<MidValue>({value, MidValue{matrix, {}, MidValueId{1}, 5, MidValueId{0}},
                          MidValue{vector, rotated, MidValueId{1}, 5, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{2}, 5, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{1}, 6, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{1}, 5, MidValueId{1}}});
  check(LocalSite("pv", {3, 5}));
  check_values<WorkSite>({WorkSite{graph::OperationId{1}, LocalSite("a")},
                          WorkSite{graph::OperationId{2}, LocalSite("a")},
                          WorkSite{graph::OperationId{1}, LocalSite("b")}});
  check(AxisRange{1, 2, 6});
  check(OperandWindow{{AxisRange{0, 0, 4}}});
  check(indexing::Broadcast{1});
  check(indexing::Windowed{OperandWindow{{AxisRange{1, 2, 3}}}});
  check_values<OperandIndexing>({indexing::Broadcast{0}, indexing::Broadcast{1}, indexing::Windowed{},
                                 indexing::Windowed{OperandWindow{{AxisRange{0, 1, 2}}}}});

  Product product;
  product.left = OperandWindow{{AxisRange{0, 0, 16}}};
  product.aliases = {{0, 2}};
  product.inner_limit = 12;
  product.left_axis = tensor::FromEnd{1};
  product.right_axis = tensor::FromEnd{2};
  product.output_axis = tensor::FromEnd{1};
  product.inner_block = 16;
  product.output_column_block = 16;
  product.multiply = tensor::F8F143{-2};
  check(product);
  const Kernel kernel{{indexing::Broadcast{0}}, {{0, 1}}, TileKernelSpec{kernels::SplitApply{4}}};
  check_values<Kernel>({kernel, Kernel{{}, {{0, 1}}, kernel.spec}, Kernel{kernel.operands, {}, kernel.spec},
                        Kernel{kernel.operands, {{0, 1}}, TileKernelSpec{kernels::SplitApply{2}}}});
  check(Reduce{Batched{4}, 1});
  check_values<Compute>({product, Product{}, Kernel{}, Reduce{}, Reduce{Streamed{}, 0}});
  check(Rearrange{{0, 4}, graph::AxisFactorView{}, true, false, true});

  MidRegion body{{MidValueId{0}}, {}, {MidValueId{1}}};
  body.operations.push_back(
      MidOperation{{MidValueId{0}}, {MidValueId{1}}, std::nullopt, Rearrange{}, std::nullopt});
  check(body);
  check(Repeat{{{MidValueId{2}, MidValueId{3}}}, body, 1, 0, 2});
  const MidOperation operation{
      {MidValueId{0}}, {MidValueId{1}}, LocalSite("qk"), Reduce{}, graph::OperationId{4}};
  std::vector<MidOperation> operations(6, operation);
  operations[1].inputs.clear();
  operations[2].outputs.push_back(MidValueId{2});
  operations[3].site.reset();
  operations[4].kind = Rearrange{};
  operations[5].source = graph::OperationId{5};
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(operations));
  check_values<MidOperationKind>({Rearrange{}, Rearrange{{1}, std::nullopt, false, false, false},
                                  Compute{Reduce{}}, Compute{Kernel{}}, Repeat{}});

  MidProgram program;
  program.add_value(vector);
  program.add_value(vector);
  program.inputs = {MidInput{"x", MidValueId{0}, false}};
  program.operations = body.operations;
  program.outputs = {MidValueId{1}};
  program.estimates = MidEstimate{100, 10, {}};
  program.device_tiles = 4;
  check(program);

  check(MemoryPeaks{1, 2, 3, 4, 5});
  check(MidEstimate{100, 20, MemoryPeaks{1, 2, 3, 4, 5}});
  check(validation_error::Invalid{"bad"});

  check(Batched{4});
  check_values<ReductionStaging>({Complete{}, Streamed{}, Batched{1}, Batched{2}});

  using namespace kernels;
  check(Sized{1, 2, 3});
  check(PackedGemm{16, 32, tensor::F8F143{1}, AccumulationPrecision::F16, true, 1});
  check(LayerNormApply{2});
  check(SplitApply{3});
  check_values<FlashAttention>({FlashAttention{true, graph::AttentionScale{}, AccumulationPrecision::F16},
                                FlashAttention{false, graph::AttentionScale{}, AccumulationPrecision::F16},
                                FlashAttention{true, graph::ValueBits{}, AccumulationPrecision::F16},
                                FlashAttention{true, graph::AttentionScale{}, AccumulationPrecision::F32}});
  check(SoftmaxOutput{64, 60, 16});
  check(AttentionMerge{64, 64, true, false});
  check(kernels::Cast{tensor::F16{}, tensor::F8F143{0}});
  check_values<Repack>({Repack{tensor::Layout::row_sharded(2), tensor::Layout::row_sharded(4)},
                        Repack{tensor::Layout::row_sharded(4), tensor::Layout::row_sharded(4)},
                        Repack{tensor::Layout::row_sharded(2), tensor::Layout::row_sharded(2)}});
  check_values<TileKernelSpec>({Sized{}, PackedGemm{}, Gelu{}, BiasGelu{}, AddLayerNorm{}, LayerNorm{},
                                LayerNormMoments{}, AddLayerNormMoments{}, LayerNormApply{1},
                                LayerNormApply{2}, SplitApply{1}, Add{}, FlashAttention{}, SoftmaxOutput{},
                                AttentionMerge{}, kernels::Cast{}, Repack{}});
}

// --- kernel ------------------------------------------------------------------------------------

TEST(RecordHashes, Kernel) {
  check(kernel::CastChunks{{{0, 4}, {4, 8}}, 1});
}

// --- estimate ----------------------------------------------------------------------------------

TEST(RecordHashes, Estimate) {
  using namespace estimate;
  check(RearrangementCost{10, 4});
  const RearrangementKey key{{8, 4},
                             tensor::F16{},
                             CopyPolicy::SameOrder,
                             tensor::Layout::row_sharded(2),
                             tensor::Layout::row_sharded(4)};
  RearrangementKey other_shape = key, other_precision = key, other_policy = key, other_source = key,
                   other_target = key;
  other_shape.shape = {8, 8};
  other_precision.precision = tensor::F32{};
  other_policy.policy = CopyPolicy::Reorder;
  other_source.source = tensor::Layout::row_sharded(1);
  other_target.target = tensor::Layout::row_sharded(1);
  check_values<RearrangementKey>(
      {key, other_shape, other_precision, other_policy, other_source, other_target});
  check(OperationCost{100, 20, 64, 32, 3});
  check(ExchangeEndpointLoad{64, 2, 6});
  check(ExchangeEndpointTraffic{{ExchangeEndpointLoad{64, 2, 4}},
                                {ExchangeEndpointLoad{}, ExchangeEndpointLoad{64, 2, 6}}});
  check(ConversionTraffic{{{ExchangeEndpointLoad{8, 1, 2}}, {}}, 64, 32, 4, 2});
}

// --- planner -----------------------------------------------------------------------------------

TEST(RecordHashes, Planner) {}

}  // namespace
}  // namespace ostrand
