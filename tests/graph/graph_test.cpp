/*
 * Checks the ComputeGraph builder. Each call either appends to the graph and returns new ids, or
 * returns a GraphError and leaves the graph exactly as it was. Graph inputs and operation results
 * draw ValueIds from one shared counter, and operations draw OperationIds from a second counter;
 * the tests show that both counters advance only on success. Operation equality and Abseil hashing
 * are also checked. A fixture builds a value sequence and a loop body Region to test repeat,
 * including the fixed order in which its errors are reported.
 */
#include "graph/graph.hpp"

#include <functional>
#include <string>
#include <vector>

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "support/print.hpp"

namespace ostrand::graph {
namespace {

// Builds the GraphError expected for a ValueId the graph has never handed out, so tests can
// compare whole std::unexpected values instead of only checking that a call failed.
GraphError unknown(std::uint32_t v) {
  return error::UnknownValue{ValueId{v}};
}

TEST(GraphBuilder, InputsAndResultsShareTheValueCounter) {
  ComputeGraph g;
  std::vector<ValueId> inputs;
  // The five inputs take ValueIds 0 through 4, so the first operation result must be ValueId 5,
  // not 0.
  for (const char* name : {"a", "b", "c", "d", "e"}) inputs.push_back(*g.input(name, false, {8, 8}));
  EXPECT_EQ(inputs.front(), ValueId{0});
  const auto result = g.gemm(inputs[0], inputs[1]);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, ValueId{5});
  EXPECT_EQ(g.operations.back().id, OperationId{0});
  EXPECT_EQ(g.operations.back().inputs, (std::vector<ValueId>{ValueId{0}, ValueId{1}}));
  EXPECT_EQ(g.operations.back().results, (std::vector<ValueId>{ValueId{5}}));
  // An [8, 8] by [8, 8] product keeps the shape [8, 8].
  EXPECT_EQ(g.value_shape(*result), (TensorShape{8, 8}));
  // ValueId 6 has not been allocated yet, so value_shape has nothing to report for it.
  EXPECT_EQ(g.value_shape(ValueId{6}), std::nullopt);
  // next_value and next_operation give the ids that the next successful call would take.
  EXPECT_EQ(g.next_value(), 6u);
  EXPECT_EQ(g.next_operation(), 1u);
}

TEST(GraphBuilder, ParameterIsAFlaggedTwoDimensionalInput) {
  ComputeGraph g;
  ASSERT_TRUE(g.parameter("w", 128, 64).has_value());
  // parameter(name, rows, columns) is expected to record the same GraphInput as an input of shape
  // {rows, columns}, with the final flag set to mark it as a parameter.
  EXPECT_EQ(g.inputs, (std::vector<GraphInput>{{"w", TensorShape{128, 64}, ValueId{0}, true}}));
}

TEST(GraphBuilder, FailuresConsumeNoIdentifiers) {
  ComputeGraph g;
  // The rejected empty name allocates nothing, which is why the first good input still gets
  // ValueId 0.
  EXPECT_EQ(g.input("", false, {1}), std::unexpected(GraphError(error::EmptyName{})));
  const ValueId a = *g.input("a", false, {8, 128});
  EXPECT_EQ(a, ValueId{0});
  const ValueId b = *g.input("b", false, {64, 32});
  // A full copy of the graph, so that each failed call below can be compared against the whole
  // graph, not just against the counters.
  const ComputeGraph before = g;

  EXPECT_EQ(g.gemm(ValueId{9}, ValueId{8}), std::unexpected(unknown(9)));  // the left operand is named first
  EXPECT_EQ(g.gemm(a, ValueId{8}), std::unexpected(unknown(8)));
  // a is [8, 128] and b is [64, 32], so the inner dimensions 128 and 64 differ.
  EXPECT_EQ(g.gemm(a, b),
            std::unexpected(GraphError(error::InvalidShape{"GEMM inner dimensions do not match"})));
  // Both a operands are known, so the unknown third operand, 4, is the one reported.
  EXPECT_EQ(g.layer_norm(a, a, ValueId{4}), std::unexpected(unknown(4)));
  EXPECT_EQ(g, before);

  // The next successful operation takes the next unused numbers.
  EXPECT_EQ(g.gelu(a), ValueId{2});
  // The gelu takes value 2 and operation 0, proving that none of the four failed calls consumed an
  // id.
  EXPECT_EQ(g.operations.back().id, OperationId{0});
}

// The graph already holds a value sequence, an operation and an output list, so a failing call
// that partly updated any of these collections would show up in the comparison.
TEST(GraphBuilder, EveryFailingCallLeavesTheGraphUnchanged) {
  ComputeGraph g;
  const ValueId a = *g.input("a", false, {4, 8});
  const ValueId b = *g.input("b", false, {4, 8});
  const ValueId c = *g.input("c", false, {3, 8});
  ASSERT_TRUE(g.value_sequence("s", {a, b}).has_value());
  ASSERT_TRUE(g.gelu(a).has_value());
  ASSERT_TRUE(g.set_outputs({a}).has_value());
  const ComputeGraph before = g;

  struct Case {
    const char* name;
    // Each case runs one builder call that must fail, and returns whether it did.
    std::function<bool(ComputeGraph&)> fails;  // true when the call returned an error
  };
  const Case cases[] = {
      {"input", [](ComputeGraph& target) { return !target.input("", true, {1}); }},
      {"parameter", [](ComputeGraph& target) { return !target.parameter("", 2, 2); }},
      {"add", [&](ComputeGraph& target) { return !target.add(a, c); }},
      {"gelu", [](ComputeGraph& target) { return !target.gelu(ValueId{99}); }},
      {"view",
       [&](ComputeGraph& target) {
         return !target.view(a, {0, 1, 3, false});
       }},
      {"slice",
       [&](ComputeGraph& target) {
         // Slice options are {axis, start, length}: start 4 plus length 5 reaches 9, past the 8
         // entries of a's axis 1.
         return !target.slice(a, {1, 4, 5});
       }},
      {"flash_attention",
       [&](ComputeGraph& target) {
         return !target.flash_attention(a, b, b, {false, ValueBits{0xbf800000}});
       }},
      {"value_sequence",
       [&](ComputeGraph& target) {
         // Sequence entries must match the first entry's shape, and c is [3, 8] while a is [4, 8].
         return !target.value_sequence("t", {a, c});
       }},
      {"repeat",
       [&](ComputeGraph& target) { return !target.repeat(1, {a}, {}, {ValueSequenceId{0}}, Region{}); }},
      {"set_outputs",
       [&](ComputeGraph& target) {
         // b is known but 99 is not, so the outputs must stay {a} and must not become a partial
         // {b}.
         return !target.set_outputs({b, ValueId{99}});
       }},
  };
  // Every case runs against the same graph in turn; this is only valid because each failure is
  // expected to leave the graph equal to the snapshot.
  for (const Case& call : cases) {
    SCOPED_TRACE(call.name);
    EXPECT_TRUE(call.fails(g));
    EXPECT_EQ(g, before);
    // The debug text is compared as well as operator==, so any state that equality ignores is
    // still covered.
    EXPECT_EQ(debug(g), debug(before));
  }
}

// set_outputs replaces the whole list and keeps the given order. The failing call stops at the
// first unknown id (5, not 6) and keeps the earlier list.
TEST(GraphBuilder, SetOutputsKeepsThePreviousOutputsOnFailure) {
  ComputeGraph g;
  const ValueId a = *g.input("a", false, {4});
  const ValueId b = *g.input("b", false, {4});
  ASSERT_TRUE(g.set_outputs({b, a}).has_value());
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{b, a}));
  EXPECT_EQ(g.set_outputs({a, ValueId{5}, ValueId{6}}), std::unexpected(unknown(5)));
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{b, a}));
}

TEST(GraphBuilder, EveryOperationKind) {
  ComputeGraph g;
  const ValueId x = *g.input("x", false, {2, 16, 64});
  const ValueId k = *g.input("k", false, {2, 32, 64});
  const ValueId v = *g.input("v", false, {2, 32, 64});
  const ValueId bias = *g.input("bias", true, {64});
  // The [64] bias broadcasts over the last axis of x, so the sum keeps x's shape.
  EXPECT_EQ(g.value_shape(*g.add(x, bias)), (TensorShape{2, 16, 64}));
  EXPECT_EQ(g.value_shape(*g.gelu(x)), (TensorShape{2, 16, 64}));
  // View options are {split_axis, merge_axis, factor, reversed}: axis 1 splits 16 into 4 and the
  // factor of 4 multiplies axis 2, so 64 becomes 256.
  EXPECT_EQ(g.value_shape(*g.view(x, {1, 2, 4, false})), (TensorShape{2, 4, 256}));
  EXPECT_EQ(g.value_shape(*g.slice(x, {1, 4, 8})), (TensorShape{2, 8, 64}));
  // The result takes the query's [2, 16, 64] shape, even though the keys have 32 rows.
  EXPECT_EQ(g.value_shape(*g.flash_attention(x, k, v, {false, InverseSqrtQueryWidth{}})),
            (TensorShape{2, 16, 64}));
  // With the right operand transposed, [2, 16, 64] times the transpose of [2, 32, 64] gives [2,
  // 16, 32].
  EXPECT_EQ(g.value_shape(*g.gemm(x, k, {false, true})), (TensorShape{2, 16, 32}));
  EXPECT_EQ(g.operations.size(), 6u);
  EXPECT_EQ(debug(g.operations[2].kind),
            "View(AxisFactorView { split_axis: 1, merge_axis: 2, factor: 4, reversed: false })");
  EXPECT_EQ(debug(g.operations[4].kind),
            "FlashAttention(AttentionOptions { causal: false, scale: InverseSqrtQueryWidth })");
  // The gemm is the sixth operation, so its id is 5. Its result is value 9: four inputs plus six
  // results, numbered from 0.
  EXPECT_EQ(debug(g.operations[5]),
            "Operation { id: OperationId(5), inputs: [ValueId(0), ValueId(1)], results: [ValueId(9)], kind: "
            "Gemm(GemmOptions { transpose_left: false, transpose_right: true }) }");
}

// Operations record only ids and kinds, so giving the second input a different name changes the
// inputs lists but not the operations.
TEST(GraphBuilder, EqualOperationsFromDifferentGraphsCompareEqual) {
  ComputeGraph first, second;
  for (ComputeGraph* g : {&first, &second}) {
    const ValueId a = *g->input("a", false, {8, 8});
    const ValueId b = *g->input(g == &first ? "b" : "other name", true, {8, 8});
    ASSERT_TRUE(g->gemm(a, b).has_value());
  }
  EXPECT_EQ(first.operations, second.operations);
  EXPECT_NE(first.inputs, second.inputs);
}

// VerifyTypeImplementsAbslHashCorrectly checks over the listed kinds that equal values hash
// equally. Pairs that differ in one field, such as the loop bodies whose only difference is the
// recorded shape [4] versus [5], must also compare unequal.
TEST(GraphBuilder, HashingFollowsEquality) {
  Region body;
  body.arguments = {ValueId{0}};
  body.yields = {ValueId{0}};
  body.value_shapes = {{ValueId{0}, TensorShape{4}}};
  Region other_body = body;
  other_body.value_shapes[ValueId{0}] = TensorShape{5};
  const auto repeat = [](Region r) { return op::Repeat{Repeat{3, 1, 0, {}, std::move(r)}}; };
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      OperationKind(op::Gemm{}),
      OperationKind(op::Gemm{{true, false}}),
      OperationKind(op::Gelu{}),
      OperationKind(op::LayerNorm{}),
      OperationKind(op::Add{}),
      OperationKind(op::View{{0, 1, 2, false}}),
      OperationKind(op::View{{0, 1, 2, true}}),
      OperationKind(op::Slice{{0, 1, 2}}),
      OperationKind(op::FlashAttention{{false, InverseSqrtQueryWidth{}}}),
      OperationKind(op::FlashAttention{{false, ValueBits{0x3f800000}}}),
      OperationKind(op::FlashAttention{{true, ValueBits{0x3f800000}}}),
      OperationKind(repeat(body)),
      OperationKind(repeat(other_body)),
  }));
}

// A graph with a value sequence and a loop whose body adds the iterated entry to the carried value.
class RepeatBuilder : public ::testing::Test {
 protected:
  // Values are numbered as created: state 0, scale 1 and the weights 2 to 4, and the sequence
  // becomes ValueSequenceId 0.
  void SetUp() override {
    state = *g.input("state", false, {4, 8});
    scale = *g.input("scale", true, {8});
    for (const char* name : {"w0", "w1", "w2"}) weights.push_back(*g.input(name, true, {8}));
    sequence = *g.value_sequence("weights", weights);
    // Body: arguments (carried state, invariant scale, iterated weight); yields state + weight.
    ComputeGraph b;
    const ValueId s = *b.input("state", false, {4, 8});
    const ValueId invariant = *b.input("scale", true, {8});
    const ValueId w = *b.input("weight", true, {8});
    const ValueId next = *b.add(s, w);
    (void)invariant;
    EXPECT_TRUE(b.set_outputs({next}).has_value());
    body = b.as_region();
  }

  // Loops state as the single carried input, scale as the invariant and the weight sequence as the
  // iterated input, so that tests vary only the count and the body.
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, Region r) {
    return g.repeat(count, {state}, {scale}, {sequence}, std::move(r));
  }

  ComputeGraph g;
  ValueId state, scale;
  std::vector<ValueId> weights;
  ValueSequenceId sequence;
  Region body;
};

TEST_F(RepeatBuilder, BuildsALoopOverTheSequence) {
  const auto results = repeat(2, body);
  ASSERT_TRUE(results.has_value());
  // One carried input gives one result, and after five inputs that result is value 5.
  EXPECT_EQ(*results, (std::vector<ValueId>{ValueId{5}}));
  EXPECT_EQ(g.value_shape(ValueId{5}), (TensorShape{4, 8}));
  const Operation& loop = g.operations.back();
  // The operation's own inputs list stores the direct inputs only; the sequence entries are not
  // copied into it.
  EXPECT_EQ(loop.inputs, (std::vector<ValueId>{state, scale}));
  // The direct inputs, then the first `count` entries of the iterated sequence.
  EXPECT_EQ(g.operation_inputs(loop), (std::vector<ValueId>{state, scale, weights[0], weights[1]}));
  const auto* kind = std::get_if<op::Repeat>(&loop.kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->repeat.count, 2u);
  EXPECT_EQ(kind->repeat.carried_inputs, 1u);
  EXPECT_EQ(kind->repeat.invariant_inputs, 1u);
  EXPECT_EQ(*kind->repeat.body, body);
}

TEST_F(RepeatBuilder, OperationInputsOfOtherKindsAreTheirInputs) {
  const ValueId sum = *g.add(state, scale);
  (void)sum;
  // For any operation other than repeat, operation_inputs adds nothing to the stored inputs.
  EXPECT_EQ(g.operation_inputs(g.operations.back()), g.operations.back().inputs);
}

// Each call breaks exactly one precondition, and the calls run in the order the checks happen, so
// each expected error shows which check is reached first.
TEST_F(RepeatBuilder, ErrorsInTheOrderTheyAreChecked) {
  Region no_yield = body;
  no_yield.yields.clear();
  Region wrong_yield_shape = body;
  wrong_yield_shape.yields = {ValueId{1}};  // the [8] scale argument instead of the [4, 8] state
  Region missing_argument = body;
  // Drops the iterated weight argument, leaving two arguments for three inputs.
  missing_argument.arguments.pop_back();
  Region unknown_inside = body;
  unknown_inside.operations.front().inputs.push_back(ValueId{42});
  const ComputeGraph before = g;

  EXPECT_EQ(repeat(0, body), std::unexpected(GraphError(error::EmptyRepeat{})));
  EXPECT_EQ(g.repeat(2, {ValueId{77}}, {scale}, {sequence}, body), std::unexpected(unknown(77)));
  EXPECT_EQ(g.repeat(2, {state}, {scale}, {ValueSequenceId{3}}, body),
            std::unexpected(GraphError(error::UnknownSequence{ValueSequenceId{3}})));
  // Asking for 4 iterations over the 3-entry sequence reports the sequence, its length 3 and the
  // requested 4.
  EXPECT_EQ(repeat(4, body), std::unexpected(GraphError(error::ShortSequence{sequence, 3, 4})));
  // One carried value needs one yield; the body yields none.
  EXPECT_EQ(repeat(2, no_yield), std::unexpected(GraphError(error::YieldArity{1, 0})));
  EXPECT_EQ(
      repeat(2, missing_argument),
      std::unexpected(GraphError(error::InvalidShape{"repeat body arguments do not match its inputs"})));
  EXPECT_EQ(repeat(2, unknown_inside), std::unexpected(unknown(42)));
  // Index 0 names the first yielded value, whose shape does not match the state it replaces.
  EXPECT_EQ(repeat(2, wrong_yield_shape), std::unexpected(GraphError(error::YieldShape{0})));
  EXPECT_EQ(g, before);
}

// value_sequence checks three things in order: the name is not empty, every entry exists, and
// every entry shares the first entry's shape. SequenceShape carries the index of the first entry
// that differs, here c at index 2.
TEST(ValueSequences, EntriesMustExistAndShareTheFirstShape) {
  ComputeGraph g;
  const ValueId a = *g.input("a", false, {4});
  const ValueId b = *g.input("b", false, {4});
  const ValueId c = *g.input("c", false, {5});
  EXPECT_EQ(g.value_sequence("", {a}), std::unexpected(GraphError(error::EmptyName{})));
  EXPECT_EQ(g.value_sequence("s", {a, ValueId{9}}), std::unexpected(unknown(9)));
  EXPECT_EQ(g.value_sequence("s", {a, b, c}), std::unexpected(GraphError(error::SequenceShape{2})));
  // Rejected sequences register nothing, so the first accepted one still gets ValueSequenceId 0.
  EXPECT_TRUE(g.value_sequences.empty());
  EXPECT_EQ(g.value_sequence("s", {a, b}), ValueSequenceId{0});
  EXPECT_EQ(g.value_sequence("t", {c}), ValueSequenceId{1});
  EXPECT_EQ(g.value_sequences[0], (ValueSequence{"s", {a, b}}));
}

}  // namespace
}  // namespace ostrand::graph
