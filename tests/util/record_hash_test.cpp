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
  // Labels any failure with the debug text of the base record, so the failing one can be found
  // among the many checks in a single test.
  SCOPED_TRACE(debug(base));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(one_field_apart(base)));
}
template <class T>
void check_values(std::initializer_list<T> values) {
  // Abseil's checker groups values equal under operator== and requires equal hashes within a group
  // and different ones across groups, so equal entries may be listed on purpose, as the owner-map
  // list does.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(values));
}

// --- graph -------------------------------------------------------------------------------------

TEST(RecordHashes, Graph) {
  using namespace graph;
  check(ValueId{3});
  check(OperationId{4});
  check(ValueSequenceId{5});
  check(TensorShape{2, 3});
  check(GemmOptions{true, false});
  check(ValueBits{0x3f800000});
  // A nested record: the inner ValueBits is one field and must still reach the outer hash.
  check(AttentionOptions{true, ValueBits{0x40000000}});
  check(AxisSlice{1, 4, 8});
  check(AxisFactorView{0, 2, 4, true});
  check(BroadcastError{3, 5});
  check(GraphInput{"w", TensorShape{8, 8}, ValueId{1}, true});
  // The id list is a single field, so changing its contents must change the hash.
  check(ValueSequence{"weights", {ValueId{1}, ValueId{2}}});

  // A GEMM consuming values 0 and 1 and producing 2; it becomes the only operation of the region
  // below, so nested records are hashed inside a region.
  const Operation gemm{OperationId{0}, {ValueId{0}, ValueId{1}}, {ValueId{2}}, op::Gemm{{false, true}}};
  Region body;
  body.arguments = {ValueId{0}, ValueId{1}};
  body.operations = {gemm};
  body.yields = {ValueId{2}};
  // Each of the body's three values gets a 4 by 4 shape in this map, which is itself a field of
  // Region.
  body.value_shapes = {
      {ValueId{0}, TensorShape{4, 4}}, {ValueId{1}, TensorShape{4, 4}}, {ValueId{2}, TensorShape{4, 4}}};
  // Wraps the body with sequence 0; the three leading numbers, the sequence list and the body are
  // each varied by check.
  const Repeat loop{3, 1, 1, {ValueSequenceId{0}}, body};
  check(gemm);
  check(body);
  check(loop);
  check(op::Gemm{{true, true}});
  check(op::View{{0, 1, 2, false}});
  check(op::Slice{{1, 0, 4}});
  check(op::FlashAttention{{false, InverseSqrtQueryWidth{}}});
  // op::Repeat holds a whole Repeat, so its hash must reach down through the region to the
  // operation.
  check(op::Repeat{loop});
  // The scale variant: one alternative without payload and two bit values differing in their
  // payload.
  check_values<AttentionScale>({InverseSqrtQueryWidth{}, ValueBits{0}, ValueBits{1}});
  // Each OperationKind alternative appears once, with default payloads where possible, so the
  // alternative alone must keep them apart.
  check_values<OperationKind>({op::Gemm{}, op::Gelu{}, op::LayerNorm{}, op::Add{}, op::View{}, op::Slice{},
                               op::FlashAttention{}, op::Repeat{loop}});

  check(error::UnknownValue{ValueId{7}});
  check(error::UnknownSequence{ValueSequenceId{1}});
  check(error::ShortSequence{ValueSequenceId{2}, 3, 4});
  check(error::YieldArity{2, 1});
  check(error::InvalidShape{"message"});
  check(error::SequenceShape{3});
  check(error::YieldShape{1});
  // UnknownValue and UnknownSequence both carry 1, as do SequenceShape and YieldShape, so the held
  // alternative must reach the hash and not only the number.
  check_values<GraphError>({error::EmptyName{}, error::EmptyRepeat{}, error::UnknownValue{ValueId{1}},
                            error::UnknownSequence{ValueSequenceId{1}}, error::SequenceShape{1},
                            error::YieldShape{1}});

  // The event records of util.
  check(EventField{"count", "3"});
  // Four fields, the last a list of name and value pairs; one_field_apart varies each of them, the
  // list included.
  check(Event{EventLevel::Warn, "ostrand::graph", "built", {{"operations", "2"}}});
}

// --- tensor ------------------------------------------------------------------------------------

TEST(RecordHashes, Tensor) {
  using namespace tensor;
  check(F8F143{-3});
  check(BlockMajorOrder{BlockMajorKind::TransposedMatrix, 16, 32});
  check(BlockMajor{});
  check(Amp{AmpOrder::Output});
  check(FromStart{2});
  check(FromEnd{1});
  // Built through the simple factory rather than braces; every field it sets is then varied by
  // check.
  check(AxisTiling::simple(FromEnd{1}, 4, 16, 16, Padding::Zero, std::uint16_t{2}));
  check(TensorTiling{64, 2, {AxisTiling::simple(FromStart{0}, 32, 1, 1, Padding::Reject)}});
  check(ShardExtent{0, 10, 16, 1});
  // F8F143{0} and F8F143{1} are the same alternative with different payloads, so the payload must
  // reach the hash alongside the alternative.
  check_values<Precision>({F8F143{0}, F8F143{1}, F16{}, F32{}});
  check_values<ElementOrder>({RowMajor{}, BlockMajor{}, Amp{AmpOrder::Left}, Amp{AmpOrder::Output}});
  // FromStart{1} and FromEnd{1} share the number 1, so only the alternative separates them; Linear
  // carries nothing.
  check_values<TensorAxis>({FromStart{0}, FromStart{1}, FromEnd{1}, Linear{}});

  // One format reused below: its layout and the whole format are checked first, and then the
  // TensorType list varies shape and format separately.
  const TensorFormat format{F8F143{2}, Layout::amp_output_grid(16, 8, 4, 2, true)};
  check(format.layout);
  check(format);
  // {8, 32} against {32, 8} and {8, 32, 1} checks that order and a trailing 1 change the hash, and
  // the same shape with a default format must differ too.
  check_values<TensorType>({TensorType{}, TensorType{{8, 32}, format}, TensorType{{8, 32}, TensorFormat{}},
                            TensorType{{32, 8}, format}, TensorType{{8, 32, 1}, format}});
  check(ShardBounds{2, 5, 8});
  check(ResolvedAxis{{ShardExtent{0, 3, 4, 0}, ShardExtent{4, 6, 8, 0}}, 2});
  // resolve returns a wrapper whose value() is the resolved record; here rows sharded two ways
  // over shape {5, 6}.
  check(Layout::row_sharded(2).resolve({5, 6}).value());
  // A hand-built layout with a linear axis tiling and an explicit memory class, resolved for shape
  // {2, 4} so the resolved form of a tiled layout is hashed too.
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
  // Payload-free alternatives next to AxisTiledTwice 0 and 1 and PaddedExtentOverflow 0, so both
  // alternative and payload differences must change the hash.
  check_values<LayoutError>({EmptyTileGroup{}, InvalidAxisTiling{}, TileCountOverflow{},
                             InconsistentTileStrides{}, AxisTiledTwice{0}, AxisTiledTwice{1},
                             PaddedExtentOverflow{0}});

  // Owner maps compare and hash their embedded tiles, not the pointer that shares them.
  const auto embedded = [](std::vector<std::uint16_t> tiles, std::uint16_t offset) {
    // Each call allocates its own vector, so equal tile lists sit behind different pointers.
    return OwnerMap{std::make_shared<const std::vector<std::uint16_t>>(std::move(tiles)), offset};
  };
  // embedded({0, 1}, 0) appears twice through two allocations; the checker treats the pair as
  // equal, so they must hash the same. The reversed tiles and the offset of 1 must hash apart from
  // them.
  check_values<OwnerMap>({OwnerMap{}, OwnerMap{nullptr, 1}, embedded({}, 0), embedded({0, 1}, 0),
                          embedded({0, 1}, 0), embedded({1, 0}, 0), embedded({0, 1}, 1)});
}

// --- storage -----------------------------------------------------------------------------------

TEST(RecordHashes, Storage) {
  using namespace storage;
  using namespace storage::storage_error;
  check(MatrixCoordinate{3, 5});
  check(ExtentNotMultiple{12, 16});
  // The error carries a whole BlockMajorOrder, so its three fields are varied through the nested
  // record.
  check(InvalidBlockMajorOrder{tensor::BlockMajorOrder{tensor::BlockMajorKind::Matrix, 0, 16}});
  check(PositionOutOfRange{70, 64});
  // ExtentNotMultiple {12, 16} and {16, 12} hold the same two numbers swapped, so a hash that
  // combined them without order would collide here.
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

TEST(RecordHashes, Mid) {
  using namespace mid;
  // Two tensor types differing in shape, precision and sharding, used as the type field of the
  // values below.
  const tensor::TensorType vector{{8}, {tensor::F16{}, tensor::Layout::row_sharded(4)}};
  const tensor::TensorType matrix{{8, 4}, {tensor::F32{}, tensor::Layout::row_sharded(2)}};
  // A non-default owner map that leaves the tile pointer null, used to vary the owner field of a
  // value.
  const tensor::OwnerMap rotated{nullptr, 1};

  check(MidValueId{3});
  check(MidInput{"x", MidValueId{2}, true});
  const MidValue value{vector, {}, MidValueId{1}, 5, MidValueId{0}};
  // Varied by hand: each entry after value changes one of its five fields, the type, the owner
  // map, one of the two ids or the number 5.
  check_values<MidValue>({value, MidValue{matrix, {}, MidValueId{1}, 5, MidValueId{0}},
                          MidValue{vector, rotated, MidValueId{1}, 5, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{2}, 5, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{1}, 6, MidValueId{0}},
                          MidValue{vector, {}, MidValueId{1}, 5, MidValueId{1}}});
  check(LocalSite("pv", {3, 5}));
  // Two entries share the site and two share the operation id, so each field must reach the hash
  // on its own.
  check_values<WorkSite>({WorkSite{graph::OperationId{1}, LocalSite("a")},
                          WorkSite{graph::OperationId{2}, LocalSite("a")},
                          WorkSite{graph::OperationId{1}, LocalSite("b")}});
  check(AxisRange{1, 2, 6});
  check(OperandWindow{{AxisRange{0, 0, 4}}});
  check(indexing::Broadcast{1});
  check(indexing::Windowed{OperandWindow{{AxisRange{1, 2, 3}}}});
  // An empty window and a window with one range must hash apart, as must Broadcast 0 and 1.
  check_values<OperandIndexing>({indexing::Broadcast{0}, indexing::Broadcast{1}, indexing::Windowed{},
                                 indexing::Windowed{OperandWindow{{AxisRange{0, 1, 2}}}}});

  // Filled field by field, with several fields set away from their defaults before one_field_apart
  // varies each.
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
  // Each later entry drops or changes one of Kernel's three fields: the operand indexing, the pair
  // list or the spec.
  check_values<Kernel>({kernel, Kernel{{}, {{0, 1}}, kernel.spec}, Kernel{kernel.operands, {}, kernel.spec},
                        Kernel{kernel.operands, {{0, 1}}, TileKernelSpec{kernels::SplitApply{2}}}});
  check(Reduce{Batched{4}, 1});
  // The filled product sits beside Product{}, and Reduce{} beside a Reduce with Streamed staging,
  // so payloads as well as alternatives must separate.
  check_values<Compute>({product, Product{}, Kernel{}, Reduce{}, Reduce{Streamed{}, 0}});
  check(Rearrange{{0, 4}, graph::AxisFactorView{}, true, false, true});

  // A one-operation region turning value 0 into value 1; the Repeat below and the program reuse
  // it.
  MidRegion body{{MidValueId{0}}, {}, {MidValueId{1}}};
  body.operations.push_back(
      MidOperation{{MidValueId{0}}, {MidValueId{1}}, std::nullopt, Rearrange{}, std::nullopt});
  check(body);
  check(Repeat{{{MidValueId{2}, MidValueId{3}}}, body, 1, 0, 2});
  const MidOperation operation{
      {MidValueId{0}}, {MidValueId{1}}, LocalSite("qk"), Reduce{}, graph::OperationId{4}};
  // Six copies of one operation, the last five each changed in a single member: inputs, outputs,
  // site, kind and source. The whole vector goes straight to the checker.
  std::vector<MidOperation> operations(6, operation);
  operations[1].inputs.clear();
  operations[2].outputs.push_back(MidValueId{2});
  operations[3].site.reset();
  operations[4].kind = Rearrange{};
  operations[5].source = graph::OperationId{5};
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(operations));
  // Two Rearranges differing in every field, two Compute alternatives and a default Repeat.
  check_values<MidOperationKind>({Rearrange{}, Rearrange{{1}, std::nullopt, false, false, false},
                                  Compute{Reduce{}}, Compute{Kernel{}}, Repeat{}});

  MidProgram program;
  // Two values of the vector type are added before the inputs, operations and outputs refer to ids
  // 0 and 1.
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
  // Complete and Streamed carry nothing, while the two Batched sizes differ only in payload.
  check_values<ReductionStaging>({Complete{}, Streamed{}, Batched{1}, Batched{2}});

  using namespace kernels;
  check(Sized{1, 2, 3});
  check(PackedGemm{16, 32, tensor::F8F143{1}, AccumulationPrecision::F16, true, 1});
  check(LayerNormApply{2});
  check(SplitApply{3});
  // Each later entry changes one of the three fields of the first, since the attention-scale
  // variant is listed by hand instead of through check.
  check_values<FlashAttention>({FlashAttention{true, graph::AttentionScale{}, AccumulationPrecision::F16},
                                FlashAttention{false, graph::AttentionScale{}, AccumulationPrecision::F16},
                                FlashAttention{true, graph::ValueBits{}, AccumulationPrecision::F16},
                                FlashAttention{true, graph::AttentionScale{}, AccumulationPrecision::F32}});
  check(SoftmaxOutput{64, 60, 16});
  check(AttentionMerge{64, 64, true, false});
  check(kernels::Cast{tensor::F16{}, tensor::F8F143{0}});
  // The first and second entries differ in the source layout, and the first and third in the
  // target layout.
  check_values<Repack>({Repack{tensor::Layout::row_sharded(2), tensor::Layout::row_sharded(4)},
                        Repack{tensor::Layout::row_sharded(4), tensor::Layout::row_sharded(4)},
                        Repack{tensor::Layout::row_sharded(2), tensor::Layout::row_sharded(2)}});
  // Each TileKernelSpec alternative, with LayerNormApply given twice so that a payload difference
  // is compared as well.
  check_values<TileKernelSpec>({Sized{}, PackedGemm{}, Gelu{}, BiasGelu{}, AddLayerNorm{}, LayerNorm{},
                                LayerNormMoments{}, AddLayerNormMoments{}, LayerNormApply{1},
                                LayerNormApply{2}, SplitApply{1}, Add{}, FlashAttention{}, SoftmaxOutput{},
                                AttentionMerge{}, kernels::Cast{}, Repack{}});
}

// --- kernel ------------------------------------------------------------------------------------

TEST(RecordHashes, Kernel) {
  // Two chunk ranges and a trailing number, each varied by check.
  check(kernel::CastChunks{{{0, 4}, {4, 8}}, 1});
}

// --- estimate ----------------------------------------------------------------------------------

TEST(RecordHashes, Estimate) {
  using namespace estimate;
  check(RearrangementCost{10, 4});
  // Varied by hand: five copies each change one of shape, precision, policy, source and target.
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
  // Two lists of endpoint loads; the second holds a default load next to a set one, so element
  // order and contents count.
  check(ExchangeEndpointTraffic{{ExchangeEndpointLoad{64, 2, 4}},
                                {ExchangeEndpointLoad{}, ExchangeEndpointLoad{64, 2, 6}}});
  // Traffic nested inside conversion traffic, followed by four numbers, so check reaches the inner
  // loads through two levels.
  check(ConversionTraffic{{{ExchangeEndpointLoad{8, 1, 2}}, {}}, 64, 32, 4, 2});
}

// --- planner -----------------------------------------------------------------------------------

TEST(RecordHashes, Planner) {
  using namespace planner;
  // `base` and one copy per change applied to it, through Abseil's hash checker: for records with
  // fields that `check` cannot vary by itself (formats, GEMM and attention options).
  const auto apart = [](const auto& base, const auto&... changes) {
    SCOPED_TRACE(debug(base));
    std::vector values{base};
    (values.push_back([&] {
      auto copy = base;
      changes(copy);
      return copy;
    }()),
     ...);
    EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(values));
  };
  const tensor::TensorFormat rows{tensor::F16{}, tensor::Layout::row_sharded(4)};
  // A rank-3 activation type in the rows format, reused below as input and output types.
  const tensor::TensorType activations{{1, 8, 128}, rows};

  // Each change edits one field; changing only the precision inside format checks that the nested
  // format reaches the hash.
  apart(
      OperandRequirement{rows, LocalOperandStaging::MatchRemote, true},
      [](OperandRequirement& r) { r.format.precision = tensor::F32{}; },
      [](OperandRequirement& r) { r.staging = LocalOperandStaging::Direct; },
      [](OperandRequirement& r) { r.streamed = false; });

  apart(
      family::Gemm{{true, false}, tensor::F8F143{2}, mid::AccumulationPrecision::F32},
      [](family::Gemm& f) { f.options.transpose_right = true; },
      [](family::Gemm& f) { f.multiply = tensor::F8F143{3}; },
      [](family::Gemm& f) { f.accumulate = mid::AccumulationPrecision::F16; });
  apart(family::View{{1, 2, 4, true}}, [](family::View& f) { f.view.factor = 2; });
  apart(family::Slice{{1, 5, 8}}, [](family::Slice& f) { f.slice.start = 6; });
  apart(
      family::FlashAttention{{true, graph::ValueBits{0x3e000000}}, mid::AccumulationPrecision::F32},
      [](family::FlashAttention& f) { f.options.scale = graph::InverseSqrtQueryWidth{}; },
      [](family::FlashAttention& f) { f.accumulate = mid::AccumulationPrecision::F16; });
  // family::View with factor 4 and with factor 2 keeps the payload in play alongside the
  // alternative.
  check_values<OperatorFamily>({family::Gemm{}, family::Gelu{}, family::LayerNorm{}, family::Add{},
                                family::View{{1, 2, 4, false}}, family::View{{1, 2, 2, false}},
                                family::Slice{{0, 0, 4}}, family::FlashAttention{}});

  // Staging Batched 2 and five partition counts, each edited once below.
  const GemmDistribution distribution{mid::Batched{2}, 2, 3, 4, 1, 2};
  apart(
      distribution, [](GemmDistribution& d) { d.reduction_staging = mid::Batched{3}; },
      [](GemmDistribution& d) { d.row_partitions = 1; }, [](GemmDistribution& d) { d.column_partitions = 1; },
      [](GemmDistribution& d) { d.inner_partitions = 2; },
      [](GemmDistribution& d) { d.result_row_partitions = 2; },
      [](GemmDistribution& d) { d.result_column_partitions = 1; });
  check(ProductGrid{2, 3, 4});
  check(dispatch::RowGroups{4});
  check(dispatch::Gemm{64, 128, distribution, GemmOrientation::Swapped});
  // Two optional fields are left empty and a negative int8 value is set, so empty optionals and
  // signed fields are covered.
  check(dispatch::Attention{ProductGrid{2, 1, 2}, std::nullopt, std::int8_t{-3}, std::nullopt, 128, 64, 32,
                            true});
  // dispatch::Gemm with an empty optional distribution sits beside the other alternatives.
  check_values<OperatorDispatch>({dispatch::RowGroups{2}, dispatch::RowGroups{4}, dispatch::Local{},
                                  dispatch::Gemm{64, 64, std::nullopt, GemmOrientation::Normal},
                                  dispatch::Attention{}, dispatch::View{}});

  // An Add plan with two equal operand requirements, rows as output and inputs 0 and 1 listed as
  // reusable.
  const OperatorPlan plan{{OperandRequirement::create(rows), OperandRequirement::create(rows)},
                          rows,
                          SmallVector<std::uint16_t, 2>{0, 1},
                          family::Add{},
                          dispatch::Local{}};
  // Each change edits one of the plan's five fields: it drops an operand, reshards the output,
  // clears the reusable inputs, or switches the family or the dispatch.
  apart(
      plan, [](OperatorPlan& p) { p.operands.pop_back(); },
      [](OperatorPlan& p) { p.output.layout = tensor::Layout::row_sharded(2); },
      [](OperatorPlan& p) { p.reusable_inputs = std::nullopt; },
      [](OperatorPlan& p) { p.family = family::Gelu{}; },
      [](OperatorPlan& p) { p.dispatch = dispatch::View{}; });
  apart(
      PlanTensorTypes{{activations}, activations}, [](PlanTensorTypes& t) { t.inputs.push_back(t.output); },
      [](PlanTensorTypes& t) {
        t.output.shape = tensor::TensorShape{8, 128};
      });
  // The plan is edited through the key, so the key's hash must include the nested plan and not
  // only the types around it.
  apart(
      FragmentKey{plan, {activations, activations}, activations},
      [](FragmentKey& k) { k.plan.reusable_inputs = std::nullopt; },
      [](FragmentKey& k) { k.inputs.pop_back(); },
      [](FragmentKey& k) { k.output.format.precision = tensor::F32{}; });

  check(output_policy::FollowOperand{1});
  // FollowOperand 0 and 1 compare a payload, and the other three alternatives carry none.
  check_values<OutputPolicy>({output_policy::Fixed{}, output_policy::DistributeAllAxes{},
                              output_policy::DistributeLeadingAxes{}, output_policy::FollowOperand{0},
                              output_policy::FollowOperand{1}});
  const ConcreteOperatorCandidate concrete{plan, output_policy::FollowOperand{0}};
  apart(
      concrete, [](ConcreteOperatorCandidate& c) { c.plan.family = family::Gelu{}; },
      [](ConcreteOperatorCandidate& c) { c.output_policy = output_policy::Fixed{}; });
  const ParallelGemmCandidate parallel{{false, true}, tensor::F16{}, 32, mid::AccumulationPrecision::F16};
  apart(
      parallel, [](ParallelGemmCandidate& c) { c.options.transpose_left = true; },
      [](ParallelGemmCandidate& c) { c.multiply = tensor::F32{}; },
      [](ParallelGemmCandidate& c) { c.tile_count = 64; },
      [](ParallelGemmCandidate& c) { c.accumulate = mid::AccumulationPrecision::F32; });
  // Two concrete and two parallel candidates, each pair differing in one field, so the variant
  // must hash both its alternative and its payload.
  check_values<OperatorCandidate>(
      {concrete, ConcreteOperatorCandidate{plan, output_policy::Fixed{}}, parallel,
       ParallelGemmCandidate{{false, true}, tensor::F16{}, 16, mid::AccumulationPrecision::F16}});
}

}  // namespace
}  // namespace ostrand
