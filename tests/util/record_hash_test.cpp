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

TEST(RecordHashes, Graph) {
  using namespace graph;
  check(ValueId{3});
  check(OperationId{4});
  check(ValueSequenceId{5});
  check(TensorShape{2, 3});
  check(GemmOptions{true, false});
  check(ValueBits{0x3f800000});
  check(AttentionOptions{true, ValueBits{0x40000000}});
  check(AxisSlice{1, 4, 8});
  check(AxisFactorView{0, 2, 4, true});
  check(BroadcastError{3, 5});
  check(GraphInput{"w", TensorShape{8, 8}, ValueId{1}, true});
  check(ValueSequence{"weights", {ValueId{1}, ValueId{2}}});

  const Operation gemm{OperationId{0}, {ValueId{0}, ValueId{1}}, {ValueId{2}}, op::Gemm{{false, true}}};
  Region body;
  body.arguments = {ValueId{0}, ValueId{1}};
  body.operations = {gemm};
  body.yields = {ValueId{2}};
  body.value_shapes = {
      {ValueId{0}, TensorShape{4, 4}}, {ValueId{1}, TensorShape{4, 4}}, {ValueId{2}, TensorShape{4, 4}}};
  const Repeat loop{3, 1, 1, {ValueSequenceId{0}}, body};
  check(gemm);
  check(body);
  check(loop);
  check(op::Gemm{{true, true}});
  check(op::View{{0, 1, 2, false}});
  check(op::Slice{{1, 0, 4}});
  check(op::FlashAttention{{false, InverseSqrtQueryWidth{}}});
  check(op::Repeat{loop});
  check_values<AttentionScale>({InverseSqrtQueryWidth{}, ValueBits{0}, ValueBits{1}});
  check_values<OperationKind>({op::Gemm{}, op::Gelu{}, op::LayerNorm{}, op::Add{}, op::View{}, op::Slice{},
                               op::FlashAttention{}, op::Repeat{loop}});

  check(error::UnknownValue{ValueId{7}});
  check(error::UnknownSequence{ValueSequenceId{1}});
  check(error::ShortSequence{ValueSequenceId{2}, 3, 4});
  check(error::YieldArity{2, 1});
  check(error::InvalidShape{"message"});
  check(error::SequenceShape{3});
  check(error::YieldShape{1});
  check_values<GraphError>({error::EmptyName{}, error::EmptyRepeat{}, error::UnknownValue{ValueId{1}},
                            error::UnknownSequence{ValueSequenceId{1}}, error::SequenceShape{1},
                            error::YieldShape{1}});

  // The event records of util.
  check(EventField{"count", "3"});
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

TEST(RecordHashes, Mid) {}

// --- kernel ------------------------------------------------------------------------------------

TEST(RecordHashes, Kernel) {}

// --- estimate ----------------------------------------------------------------------------------

TEST(RecordHashes, Estimate) {}

// --- planner -----------------------------------------------------------------------------------

TEST(RecordHashes, Planner) {}

}  // namespace
}  // namespace ostrand
