/*
 * Tests validate() on MidProgram. Helpers build small programs, and failure() reduces each result
 * to "valid" or to the displayed error text so cases can compare strings. The tests check that
 * well-formed programs pass and that each malformed program is reported with the message of its
 * first fault. Error variants must keep their structured payload, and every rule of every
 * operation kind is tested by a twin pair: one program that breaks the rule and one that keeps it.
 */
#include "mid/validate.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrand::mid {
namespace {

using graph::OperationId;
using graph::TensorShape;
using tensor::F16;
using tensor::F32;
using tensor::F8F143;
using tensor::FromEnd;
using tensor::FromStart;
using tensor::Linear;
using tensor::Precision;

// Every program built here has four device tiles; a value whose layout needs more is rejected.
constexpr std::uint16_t device_tiles = 4;

tensor::TensorType tensor_of(TensorShape shape, Precision precision = F16{},
                             std::uint16_t tiles = device_tiles) {
  tensor::Layout layout = tensor::Layout::row_sharded(tiles);
  // tile_count is set to tiles explicitly, so a caller passing 8 gets a value needing more tiles
  // than the device has.
  layout.tiling.tile_count = tiles;
  return {std::move(shape), {precision, layout}};
}

MidValueId id(std::uint32_t n) {
  return MidValueId{n};
}

// The parameters are ordered differently from MidOperation's fields (kind before source and site);
// source and site default to empty.
MidOperation op(std::vector<MidValueId> inputs, std::vector<MidValueId> outputs, MidOperationKind kind,
                std::optional<OperationId> source = std::nullopt,
                std::optional<LocalSite> site = std::nullopt) {
  return MidOperation{std::move(inputs), std::move(outputs), std::move(site), std::move(kind), source};
}

// A program with the given values; `inputs` are program inputs, the operations' last output is the
// program's output.
MidProgram program_of(std::vector<tensor::TensorType> values, std::vector<std::uint32_t> inputs,
                      std::vector<MidOperation> operations) {
  MidProgram p;
  p.device_tiles = device_tiles;
  for (auto& v : values) p.add_value(std::move(v));
  // Each program input gets an empty name and a false flag.
  for (const std::uint32_t i : inputs) p.inputs.push_back(MidInput{"", id(i), false});
  // Only the first output of the last operation becomes a program output; an empty list, or a last
  // operation with no outputs, leaves the program without outputs.
  if (!operations.empty() && !operations.back().outputs.empty())
    p.outputs.push_back(operations.back().outputs[0]);
  p.operations = std::move(operations);
  return p;
}

// v0 -> v1 through one rearrangement; v1 is the output.
MidProgram copy_program() {
  // Most fault cases start from this two-value program and break one thing.
  return program_of({tensor_of({4, 8}), tensor_of({4, 8})}, {0}, {op({id(0)}, {id(1)}, Rearrange{})});
}

Compute kernel(TileKernelSpec spec, std::vector<OperandIndexing> operands, Aliases aliases = {}) {
  // Kernel's fields are ordered operands, aliases, spec.
  return Kernel{std::move(operands), std::move(aliases), std::move(spec)};
}

Product product(tensor::TensorAxis left = FromEnd{1}, tensor::TensorAxis right = FromEnd{2},
                tensor::TensorAxis output = FromEnd{1}) {
  // With the gemm shapes {4, 16} and {16, 8}, FromEnd{1} of the left and FromEnd{2} of the right
  // both select an axis of extent 16.
  Product p;
  p.left_axis = left;
  p.right_axis = right;
  p.output_axis = output;
  p.inner_block = 16;
  p.output_column_block = 16;
  return p;
}

// A repeat over v0 (carried) and v1 (invariant) with one iterated input [v2, v3]; the body's
// arguments are v4 (carried), v5 (invariant), v6 (iterated); it adds them into v7, which it yields;
// the final carried value is v8.
struct RepeatFixture {
  // v0 to v8 are all 4 by 8 F16 tensors, so no shape rule can fail inside the fixture.
  std::vector<tensor::TensorType> values = std::vector<tensor::TensorType>(9, tensor_of({4, 8}));
  Repeat repeat;
  RepeatFixture() {
    // One carried plus one invariant value means the repeat operation takes two inputs, v0 and v1.
    repeat.carried = 1;
    repeat.invariant = 1;
    repeat.count = 2;
    // The iterated list holds one value per iteration, so its two entries match count 2.
    repeat.iterated = {{id(2), id(3)}};
    // The body's Add has no operand indexings and carries the same source 7 as the outer
    // operation. Neither operation has a site, so the two sources do not clash.
    repeat.body = MidRegion{{id(4), id(5), id(6)},
                            {op({id(4), id(6)}, {id(7)}, kernel(kernels::Add{}, {}), OperationId{7})},
                            {id(7)}};
  }
  [[nodiscard]] MidProgram program() const {
    // v2 and v3 are program inputs, so the iterated values are available before the repeat runs.
    return program_of(values, {0, 1, 2, 3}, {op({id(0), id(1)}, {id(8)}, repeat, OperationId{7})});
  }
};

std::string failure(const MidProgram& p) {
  const auto result = validate(p);
  // Collapsing the result to one string lets a case's expectation name either "valid" or the exact
  // message.
  return result ? "valid" : display(result.error());
}

TEST(Validate, AcceptsWellFormedPrograms) {
  struct Case {
    std::string name;
    MidProgram program;
  };
  const TensorShape matrix{4, 8};
  std::vector<Case> cases;
  // A program with no values, inputs or operations still validates.
  cases.push_back({"empty program", MidProgram{}});
  cases.push_back({"one operation from input to output", copy_program()});
  // Both operations share the site "x" but have no source, and the program still validates.
  cases.push_back({"operations without a source never clash",
                   program_of({tensor_of(matrix), tensor_of(matrix), tensor_of(matrix)}, {0},
                              {op({id(0)}, {id(1)}, Rearrange{}, std::nullopt, LocalSite("x")),
                               op({id(1)}, {id(2)}, Rearrange{}, std::nullopt, LocalSite("x"))})});
  // The same site under two different sources also validates.
  cases.push_back({"equal sites of different sources",
                   program_of({tensor_of(matrix), tensor_of(matrix), tensor_of(matrix)}, {0},
                              {op({id(0)}, {id(1)}, Rearrange{}, OperationId{1}, LocalSite("x")),
                               op({id(1)}, {id(2)}, Rearrange{}, OperationId{2}, LocalSite("x"))})});
  cases.push_back({"repeat", RepeatFixture().program()});
  // The first Add takes v0 through a window on axis 1 covering [0, 8). It also broadcasts v1 of
  // shape {8} and v2 of shape {1, 8} onto output 0, of shape {4, 8}. Gelu then aliases input 0 to
  // output 0, and the cast's target F8F143{-1} matches v5's precision.
  cases.push_back(
      {"broadcast, windowed and cast kernels",
       program_of({tensor_of(matrix), tensor_of({8}), tensor_of({1, 8}), tensor_of(matrix), tensor_of(matrix),
                   tensor_of(matrix, F8F143{-1})},
                  {0, 1, 2},
                  {op({id(0), id(1), id(2)}, {id(3)},
                      kernel(kernels::Add{}, {indexing::Windowed{{{AxisRange{1, 0, 8}}}},
                                              indexing::Broadcast{0}, indexing::Broadcast{0}})),
                   op({id(3)}, {id(4)}, kernel(kernels::Gelu{}, {}, {{0, 0}})),
                   op({id(4)}, {id(5)}, kernel(kernels::Cast{F16{}, F8F143{-1}}, {indexing::Windowed{}}))})});
  // Reducing v2 of shape {4, 8} over axis 0 leaves shape {8}, which matches v3.
  cases.push_back(
      {"product and reduce",
       program_of({tensor_of({4, 16}), tensor_of({16, 8}), tensor_of({4, 8}), tensor_of({8})}, {0, 1},
                  {op({id(0), id(1)}, {id(2)}, Compute(product())),
                   op({id(2)}, {id(3)}, Compute(Reduce{Streamed{}, 0}))})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.program), "valid");
  }
}

// One case per message; each mutates a valid program.
TEST(Validate, ReportsTheFirstFaultWithItsMessage) {
  struct Case {
    std::string name;
    std::function<MidProgram()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"value whose id is not its position",
       [] {
         auto p = copy_program();
         // A value's stored id must equal its position; the message names the stored id 5, not the
         // position 1.
         p.values[1].id = id(5);
         return p;
       },
       "invalid or multiply defined value MidValueId(5)"},
      {"canonical value out of range",
       [] {
         auto p = copy_program();
         // With only two values a canonical id of 2 is out of range, and the message names the
         // value's own id 1.
         p.values[1].canonical = id(2);
         return p;
       },
       "invalid or multiply defined value MidValueId(1)"},
      {"layout without tiles",
       [] {
         auto p = copy_program();
         // A tile count of 0 is reported as an empty tile group.
         p.values[0].tensor.format.layout.tiling.tile_count = 0;
         return p;
       },
       "layout has an empty tile group"},
      {"value needing more tiles than the program has, read by nothing",
       [] {
         auto p = copy_program();
         // The extra value is read by nothing, yet its layout is still checked, so a layout check
         // applies to every value.
         p.add_value(tensor_of({4, 8}, F16{}, 8));
         return p;
       },
       "layout requires 8 tiles but the graph has 4"},
      {"owner embedding with a repeated tile",
       [] {
         auto p = copy_program();
         // The embedding repeats tile 1, and the message reports it as an invalid embedding.
         p.values[1].owners.embedding =
             std::make_shared<const std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0, 1, 1, 3});
         return p;
       },
       "invalid owner embedding for 4 logical owners on 4 device tiles"},
      {"bad values are reported before bad operations",
       [] {
         // The operation now also reads v1, the value it defines, but v1's owner offset of 9 is
         // bad too. The value error is the one reported, so values are checked before operations.
         auto p = copy_program();
         p.operations[0].inputs = {id(1)};
         p.values[1].owners.offset = 9;
         return p;
       },
       "invalid owner embedding for 4 logical owners on 4 device tiles"},
      {"program input out of range",
       [] {
         auto p = copy_program();
         // v9 is past the program's two values.
         p.inputs.push_back(MidInput{"", id(9), false});
         return p;
       },
       "invalid or multiply defined value MidValueId(9)"},
      {"operation output that is also a program input",
       [] {
         auto p = copy_program();
         // v1 is already defined by the operation, so also listing it as a program input defines
         // it twice.
         p.inputs.push_back(MidInput{"", id(1), false});
         return p;
       },
       "invalid or multiply defined value MidValueId(1)"},
      {"operation output out of range",
       [] {
         auto p = copy_program();
         // The output id 3 is past the program's two values.
         p.operations[0].outputs = {id(3)};
         return p;
       },
       "invalid or multiply defined value MidValueId(3)"},
      {"read of a value defined by a later operation, without source",
       [] {
         // The first operation reads v2, which only the second operation defines, so availability
         // follows the order of the operations; with no source the message prints None.
         auto p = program_of({tensor_of({4, 8}), tensor_of({4, 8}), tensor_of({4, 8})}, {0},
                             {op({id(2)}, {id(1)}, Rearrange{}), op({id(0)}, {id(2)}, Rearrange{})});
         return p;
       },
       "operation None reads unavailable value MidValueId(2)"},
      {"read of a value that nothing defines, with source",
       [] {
         // No operation or input defines v2, and the message names the reading operation's source
         // 3.
         auto p = copy_program();
         p.add_value(tensor_of({4, 8}));
         p.operations[0].inputs = {id(2)};
         p.operations[0].source = OperationId{3};
         return p;
       },
       "operation Some(OperationId(3)) reads unavailable value MidValueId(2)"},
      {"repeat body reading a value of the enclosing region",
       [] {
         RepeatFixture f;
         // The body reads v0 from the enclosing program and is rejected, so a body sees only its
         // own arguments and the values it defines.
         f.repeat.body->operations[0].inputs = {id(0), id(6)};
         return f.program();
       },
       "operation Some(OperationId(7)) reads unavailable value MidValueId(0)"},
      {"repeat iterating over an unavailable value",
       [] {
         RepeatFixture f;
         // v8 is the repeat's own output, so it is not yet available as an iterated input.
         f.repeat.iterated = {{id(2), id(8)}};
         return f.program();
       },
       "operation Some(OperationId(7)) reads unavailable value MidValueId(8)"},
      {"two operations at the same work site",
       [] {
         // Same source and same site make the two operations ambiguous.
         auto p = program_of({tensor_of({4, 8}), tensor_of({4, 8}), tensor_of({4, 8})}, {0},
                             {op({id(0)}, {id(1)}, Rearrange{}, OperationId{1}, LocalSite("pv").at(0)),
                              op({id(1)}, {id(2)}, Rearrange{}, OperationId{1}, LocalSite("pv").at(0))});
         return p;
       },
       "ambiguous work site WorkSite { source: OperationId(1), local: LocalSite { role: \"pv\", coordinates: "
       "[0] } "
       "}"},
      {"work sites are unique across nested regions",
       [] {
         // The outer and the body operation share source 7 and the site "loop", so work sites must
         // be unique across nesting levels too.
         RepeatFixture f;
         f.repeat.body->operations[0].site = LocalSite("loop");
         auto p = f.program();
         p.operations[0].site = LocalSite("loop");
         return p;
       },
       "ambiguous work site WorkSite { source: OperationId(7), local: LocalSite { role: \"loop\", "
       "coordinates: [] } "
       "}"},
      {"invalid kind rule",
       [] {
         // A rearrangement that changes F16 into F32 breaks a kind rule; such faults give only
         // this generic message naming the source 2.
         auto p = copy_program();
         p.values[1].tensor.format.precision = F32{};
         p.operations[0].source = OperationId{2};
         return p;
       },
       "invalid executable operation Some(OperationId(2))"},
      {"repeat body errors are returned unchanged",
       [] {
         RepeatFixture f;
         // The body also outputs v0, which the program input already defines; the fault comes from
         // inside the body and keeps the same message.
         f.repeat.body->operations[0].outputs = {id(7), id(0)};
         return f.program();
       },
       "invalid or multiply defined value MidValueId(0)"},
      {"region yielding an unavailable value",
       [] {
         auto p = copy_program();
         // v1 and v0 are valid yields, but v5 is out of range, so program outputs are checked like
         // the yields of a region.
         p.outputs = {id(1), id(0), id(5)};
         return p;
       },
       "region yields unavailable value MidValueId(5)"},
      {"repeat body yielding an unavailable value",
       [] {
         RepeatFixture f;
         // The body cannot yield v8, which exists only in the outer program after the repeat.
         f.repeat.body->yields = {id(8)};
         return f.program();
       },
       "region yields unavailable value MidValueId(8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.build()), c.message);
  }
}

TEST(Validate, ErrorVariantsKeepTheirPayload) {
  auto p = copy_program();
  // A tile count of 6 exceeds the four device tiles; this gives a structured Layout error rather
  // than a message string.
  p.values[0].tensor.format.layout.tiling.tile_count = 6;
  const auto result = validate(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            MidValidationError(validation_error::Layout{tensor::layout_error::TileCountExceedsGraph{6, 4}}));
  // debug() shows the variant with its payload, while display() gives the readable message.
  EXPECT_EQ(debug(result.error()), "Layout(TileCountExceedsGraph(6, 4))");
  p = copy_program();
  p.outputs = {id(7)};
  // Errors without a structured variant come out as Invalid, carrying the message text.
  EXPECT_EQ(debug(validate(p).error()), "Invalid(\"region yields unavailable value MidValueId(7)\")");
  // The member validate() and the free function agree.
  EXPECT_EQ(p.validate(), validate(p));
}

// Every arity, shape and precision rule of the operation kinds. Each rule has a single-operation
// program that breaks it and a twin that differs only in what the rule checks and is accepted, so
// that a rejection cannot come from another rule.
TEST(Validate, KindRulesRejectMalformedOperations) {
  // One operation reading `inputs` (the program inputs) and writing `outputs`.
  struct Shape {
    // Values are listed by id; inputs become program inputs, and outputs are what the single
    // operation writes.
    std::vector<tensor::TensorType> values;
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;
    MidOperationKind kind;
  };
  struct Case {
    std::string name;
    Shape rejected;
    Shape accepted;
  };
  const TensorShape m{4, 8};
  const auto t = [](TensorShape s, Precision p = F16{}) { return tensor_of(std::move(s), p); };
  // Applies one change to the default product and wraps it as a compute.
  const auto product_with = [](auto change) {
    Product p = product();
    change(p);
    return Compute(p);
  };
  // Shapes {4, 16} times {16, 8} give the output {4, 8}.
  const std::vector<tensor::TensorType> gemm = {t({4, 16}), t({16, 8}), t(m)};
  // Both twins share gemm's values, inputs and outputs, so only the change to the product differs
  // between them.
  const auto gemm_case = [&](std::string name, auto breaks, auto keeps) {
    return Case{
        std::move(name), {gemm, {0, 1}, {2}, product_with(breaks)}, {gemm, {0, 1}, {2}, product_with(keeps)}};
  };
  const auto add = [](std::vector<OperandIndexing> operands) {
    return kernel(kernels::Add{}, std::move(operands));
  };
  const auto cast = [](Precision from, Precision to, std::vector<OperandIndexing> operands) {
    return kernel(kernels::Cast{from, to}, std::move(operands));
  };
  // Breaking cases are followed by their passing twins. Rearrange needs exactly one input and the
  // same precision, including an 8-bit exponent. Product needs two inputs, one output, non-zero
  // blocks, axes in range, and aliases that name existing operands.
  const std::vector<Case> cases = {
      {"rearrange of two inputs",
       {{t(m), t(m), t(m)}, {0, 1}, {2}, Rearrange{}},
       {{t(m), t(m), t(m)}, {0}, {2}, Rearrange{}}},
      {"rearrange changing precision",
       {{t(m), t(m, F8F143{0})}, {0}, {1}, Rearrange{}},
       {{t(m), t(m)}, {0}, {1}, Rearrange{}}},
      {"rearrange changing the 8-bit exponent",
       {{t(m, F8F143{1}), t(m, F8F143{2})}, {0}, {1}, Rearrange{}},
       {{t(m, F8F143{1}), t(m, F8F143{1})}, {0}, {1}, Rearrange{}}},
      {"product of one input", {gemm, {0}, {2}, Compute(product())}, {gemm, {0, 1}, {2}, Compute(product())}},
      {"product of two outputs",
       {{t({4, 16}), t({16, 8}), t(m), t(m)}, {0, 1}, {2, 3}, Compute(product())},
       {{t({4, 16}), t({16, 8}), t(m), t(m)}, {0, 1}, {2}, Compute(product())}},
      gemm_case(
          "product with a zero inner block", [](Product& p) { p.inner_block = 0; },
          [](Product& p) { p.inner_block = 1; }),
      gemm_case(
          "product with a zero column block", [](Product& p) { p.output_column_block = 0; },
          [](Product& p) { p.output_column_block = 1; }),
      gemm_case(
          "product with a linear left axis", [](Product& p) { p.left_axis = Linear{}; },
          [](Product& p) { p.left_axis = FromStart{1}; }),
      gemm_case(
          "product with a right axis beyond the rank", [](Product& p) { p.right_axis = FromStart{2}; },
          [](Product& p) { p.right_axis = FromStart{1}; }),
      gemm_case(
          "product with output axis FromEnd(0)", [](Product& p) { p.output_axis = FromEnd{0}; },
          [](Product& p) { p.output_axis = FromEnd{1}; }),
      gemm_case(
          "product with output axis FromEnd(rank + 1)", [](Product& p) { p.output_axis = FromEnd{3}; },
          [](Product& p) { p.output_axis = FromEnd{2}; }),
      gemm_case(
          "product alias naming a missing input",
          [](Product& p) {
            // With two inputs and one output, the pairs {0, 2} and {1, 0} are rejected, while {0,
            // 1} and {0, 0} pass.
            p.aliases = {{0, 2}};
          },
          [](Product& p) {
            p.aliases = {{0, 1}};
          }),
      gemm_case(
          "product alias naming a missing output",
          [](Product& p) {
            p.aliases = {{1, 0}};
          },
          [](Product& p) {
            p.aliases = {{0, 0}};
          }),
      {"kernel without outputs",
       {{t(m), t(m)}, {0}, {}, kernel(kernels::Gelu{}, {})},
       {{t(m), t(m)}, {0}, {1}, kernel(kernels::Gelu{}, {})}},
      {"kernel with more operands than inputs",
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{}, indexing::Windowed{}})},
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{}})}},
      {"broadcast to a missing output",
       {{t(m), t(m)}, {0}, {1}, add({indexing::Broadcast{1}})},
       {{t(m), t(m)}, {0}, {1}, add({indexing::Broadcast{0}})}},
      {"broadcast of a higher rank",
       {{t({1, 4, 8}), t(m)}, {0}, {1}, add({indexing::Broadcast{0}})},
       {{t({8}), t(m)}, {0}, {1}, add({indexing::Broadcast{0}})}},
      {"broadcast with a mismatched extent",
       {{t({2, 8}), t(m)}, {0}, {1}, add({indexing::Broadcast{0}})},
       {{t({1, 8}), t(m)}, {0}, {1}, add({indexing::Broadcast{0}})}},
      {"window on a missing axis",
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{{{AxisRange{2, 0, 1}}}}})},
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{{{AxisRange{1, 0, 1}}}}})}},
      {"empty window range",
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{{{AxisRange{1, 3, 3}}}}})},
       {{t(m), t(m)}, {0}, {1}, add({indexing::Windowed{{{AxisRange{1, 3, 4}}}}})}},
      {"kernel alias out of range",
       {{t(m), t(m)}, {0}, {1}, kernel(kernels::Gelu{}, {}, {{0, 1}})},
       {{t(m), t(m)}, {0}, {1}, kernel(kernels::Gelu{}, {}, {{0, 0}})}},
      {"packed gemm kernel",
       {{t(m), t(m)}, {0}, {1}, kernel(kernels::PackedGemm{}, {})},
       {{t(m), t(m)}, {0}, {1}, kernel(kernels::Gelu{}, {})}},
      {"cast from the wrong precision",
       {{t(m, F32{}), t(m, F8F143{0})}, {0}, {1}, cast(F16{}, F8F143{0}, {indexing::Windowed{}})},
       {{t(m), t(m, F8F143{0})}, {0}, {1}, cast(F16{}, F8F143{0}, {indexing::Windowed{}})}},
      {"cast to the wrong precision",
       {{t(m), t(m, F8F143{1})}, {0}, {1}, cast(F16{}, F8F143{0}, {indexing::Windowed{}})},
       {{t(m), t(m, F8F143{0})}, {0}, {1}, cast(F16{}, F8F143{0}, {indexing::Windowed{}})}},
      {"cast changing the shape",
       {{t(m), t({8, 4}, F32{})}, {0}, {1}, cast(F16{}, F32{}, {indexing::Windowed{}})},
       {{t(m), t(m, F32{})}, {0}, {1}, cast(F16{}, F32{}, {indexing::Windowed{}})}},
      {"cast without its operand",
       {{t(m), t(m, F32{})}, {0}, {1}, cast(F16{}, F32{}, {})},
       {{t(m), t(m, F32{})}, {0}, {1}, cast(F16{}, F32{}, {indexing::Windowed{}})}},
      {"cast with two outputs",
       {{t(m), t(m, F32{}), t(m, F32{})}, {0}, {1, 2}, cast(F16{}, F32{}, {indexing::Windowed{}})},
       {{t(m), t(m, F32{}), t(m, F32{})}, {0}, {1}, cast(F16{}, F32{}, {indexing::Windowed{}})}},
      {"reduce of two inputs",
       {{t(m), t(m), t({8})}, {0, 1}, {2}, Compute(Reduce{Complete{}, 0})},
       {{t(m), t(m), t({8})}, {0}, {2}, Compute(Reduce{Complete{}, 0})}},
      {"reduce over a missing axis",
       {{t(m), t({4})}, {0}, {1}, Compute(Reduce{Complete{}, 2})},
       {{t(m), t({4})}, {0}, {1}, Compute(Reduce{Complete{}, 1})}},
      {"reduce changing precision",
       {{t(m), t({8}, F32{})}, {0}, {1}, Compute(Reduce{Complete{}, 0})},
       {{t(m), t({8})}, {0}, {1}, Compute(Reduce{Complete{}, 0})}},
      {"reduce keeping the wrong axis",
       {{t(m), t({4})}, {0}, {1}, Compute(Reduce{Complete{}, 0})},
       {{t(m), t({8})}, {0}, {1}, Compute(Reduce{Complete{}, 0})}},
  };
  const auto program = [](const Shape& shape) {
    std::vector<MidValueId> inputs;
    for (const std::uint32_t i : shape.inputs) inputs.push_back(id(i));
    std::vector<MidValueId> outputs;
    for (const std::uint32_t o : shape.outputs) outputs.push_back(id(o));
    // Every operation gets source 5 so the expected message can name it.
    return program_of(shape.values, shape.inputs, {op(inputs, outputs, shape.kind, OperationId{5})});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(program(c.rejected)), "invalid executable operation Some(OperationId(5))");
    EXPECT_EQ(failure(program(c.accepted)), "valid");
  }

  // Repeats: the fixture with one change that breaks a rule, and the twin change that keeps it.
  struct RepeatCase {
    std::string name;
    std::function<void(Repeat&)> breaks;
    std::function<void(Repeat&)> keeps;
  };
  // Keeping the fixture unchanged is the passing twin when the rejected change has no smaller
  // counterpart.
  const auto unchanged = [](Repeat&) {};
  const std::vector<RepeatCase> repeat_cases = {
      {"zero count",
       [](Repeat& r) {
         r.count = 0;
         // The iterated list is emptied too, so that only the zero count breaks a rule.
         r.iterated = {{}};
       },
       [](Repeat& r) {
         r.count = 1;
         r.iterated = {{id(2)}};
       }},
      {"outputs differ from the carried count",
       [](Repeat& r) {
         // The two inputs still equal carried plus invariant, but the repeat has two carried
         // values and only one output.
         r.carried = 2;
         r.invariant = 0;
       },
       unchanged},
      {"inputs differ from carried plus invariant", [](Repeat& r) { r.invariant = 2; }, unchanged},
      {"carried plus invariant overflowing",
       [](Repeat& r) { r.invariant = std::numeric_limits<std::size_t>::max(); }, unchanged},
      {"more yields than outputs",
       [](Repeat& r) {
         // Two yields against one carried output.
         r.body->yields = {id(7), id(7)};
       },
       unchanged},
      {"arguments missing the iterated input",
       [](Repeat& r) {
         // The body needs carried, invariant and iterated arguments (three in all), so two are too
         // few. The twin keeps all three and only stops reading v6.
         r.body->arguments = {id(4), id(5)};
         r.body->operations[0].inputs = {id(4), id(5)};
       },
       [](Repeat& r) {
         r.body->operations[0].inputs = {id(4), id(5)};
       }},
      {"iterated list shorter than the count", [](Repeat& r) { r.iterated = {{id(2)}}; },
       [](Repeat& r) {
         r.iterated = {{id(2)}};
         r.count = 1;
       }},
  };
  const auto repeat_program = [](const std::function<void(Repeat&)>& change) {
    RepeatFixture f;
    change(f.repeat);
    // Same as RepeatFixture::program, but it uses the repeat after the change, again with source
    // 7.
    return program_of(f.values, {0, 1, 2, 3}, {op({id(0), id(1)}, {id(8)}, f.repeat, OperationId{7})});
  };
  for (const RepeatCase& c : repeat_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(repeat_program(c.breaks)), "invalid executable operation Some(OperationId(7))");
    EXPECT_EQ(failure(repeat_program(c.keeps)), "valid");
  }
}

}  // namespace
}  // namespace ostrand::mid
