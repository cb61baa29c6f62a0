// Fusion of element-wise chains: which steps group, the known fused kernels, the generic estimate
// with its assumption, and where transforms inside a chain end up.

#include "planner/optimistic/fusion.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planner/optimistic/fixtures.hpp"

namespace ostrand::planner::optimistic {
namespace {

using namespace fixtures;
using assumption::MissingKernel;

// A bias of 32 F16 elements, replicated on the 4 tiles of the activations.
tensor::TensorType bias() {
  return typed(
      {1, 32}, tensor::F16{},
      tensor::Layout{tensor::RowMajor{}, tensor::TensorTiling{4, 4, {}}, tensor::MemoryClass::Ipu21Standard});
}

// Values 0 (activations, the region input), 1 (bias), then 2.. as written by the steps below, all
// [64, 32] F16 rows over 4 tiles.
struct Chain {
  std::vector<graph::Operation> operations;
  std::vector<Step> steps;
  std::vector<ValueIndex> outputs;
  std::size_t values = 2;

  // An operation step of `kind` reading `inputs` and writing a new value; returns that value.
  ValueIndex op(graph::OperationKind kind, SmallVector<ValueIndex, 3> inputs, CycleEstimate cycles) {
    const graph::OperationId id{static_cast<std::uint32_t>(operations.size())};
    const ValueIndex out = values++;
    graph::Operation record{id, {}, {graph::ValueId{static_cast<std::uint32_t>(out)}}, std::move(kind)};
    for (const ValueIndex i : inputs) record.inputs.push_back(graph::ValueId{static_cast<std::uint32_t>(i)});
    operations.push_back(record);
    steps.push_back(operation_step(id, std::move(inputs), out, fragment_with({}), cycles));
    return out;
  }
  // A transform step converting `input` into a new value; returns it.
  ValueIndex convert(ValueIndex input) {
    const ValueIndex out = values++;
    steps.push_back(transform_step(input, out, transform_of(TransformKind::Pack, {7, 7})));
    return out;
  }

  [[nodiscard]] DiagnosticMidGraph graph() const {
    std::vector<tensor::TensorType> types(values, rows_f16());
    types[1] = bias();
    return candidate(types, {0, 1}, outputs, steps);
  }
};

const graph::OperationKind add = graph::op::Add{};
const graph::OperationKind gelu = graph::op::Gelu{};
const graph::OperationKind layer_norm = graph::op::LayerNorm{};

// The steps of a result as short texts: "T" for a transform, "O<id>" for an operation, "F<ids>" for
// a fused step.
std::vector<std::string> shape_of(const DiagnosticMidGraph& g) {
  std::vector<std::string> out;
  for (const Step& s : g.steps) {
    std::string text = s.kind.get_if<step_kind::Transform>() != nullptr ? "T"
                       : s.kind.get_if<step_kind::Fused>() != nullptr   ? "F"
                                                                        : "O";
    for (const graph::OperationId id : s.operations) text += std::to_string(id.number);
    out.push_back(text);
  }
  return out;
}

// The first fused step of a result.
struct FusedStep {
  std::vector<std::string> shape;
  CycleEstimate cycles;
  Assumptions assumptions;
  SmallVector<ValueIndex, 3> inputs;
  SmallVector<ValueIndex, 1> outputs;
  bool operator==(const FusedStep&) const = default;
};

void PrintTo(const FusedStep& f, std::ostream* os) {
  *os << debug(f.shape) << " " << debug(f.cycles) << " " << debug(f.assumptions) << " " << debug(f.inputs)
      << " " << debug(f.outputs);
}

std::optional<FusedStep> summary(const std::optional<DiagnosticMidGraph>& g) {
  if (!g) return std::nullopt;
  for (const Step& s : g->steps) {
    if (s.kind.get_if<step_kind::Fused>() != nullptr) {
      return FusedStep{shape_of(*g), s.cycles, s.assumptions, s.inputs, s.outputs};
    }
  }
  return FusedStep{shape_of(*g), {}, {}, {}, {}};
}

TEST(Fuse, Table) {
  struct Case {
    const char* label;
    Chain chain;
    std::uint64_t max_fusion_group;
    std::optional<FusedStep> expected;
  };
  const auto add_gelu = [](CycleEstimate each) {
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, each);
    c.outputs = {c.op(gelu, {sum}, each)};
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"a group limit of 1 disables fusion", add_gelu({10000, 10000}), 1, std::nullopt});
  cases.push_back({"a group limit of 0 disables fusion", add_gelu({10000, 10000}), 0, std::nullopt});
  {
    Chain c;
    c.outputs = {c.op(gelu, {0}, {1000, 1000})};
    cases.push_back({"a single element-wise step", c, 4, std::nullopt});
  }
  {
    Chain c;
    c.outputs = {c.op(add, {0, 1}, {1000, 1000}), c.op(gelu, {0}, {1000, 1000})};
    cases.push_back({"steps that do not feed one another", c, 4, std::nullopt});
  }
  // The bias GELU kernel on 16 rows of 32: 222 + 16 * (450 + 90 * ceil(32 / 24) - 222) = 6750,
  // below the 20000 of the two steps.
  cases.push_back({"add then gelu with a cheaper bias kernel", add_gelu({10000, 10000}), 4,
                   FusedStep{{"F01"}, {6750, 6750}, {}, {0, 1}, {3}}});
  {
    // The add-layernorm kernel on 16 rows of 32: f = 66 + 84 * 2 = 234, g = 72 * 3 = 216,
    // 132 + 16 * (1290 + 234 + 216) = 27972, below 40000.
    Chain c;
    const ValueIndex sum = c.op(add, {0, 0}, {20000, 20000});
    c.outputs = {c.op(layer_norm, {sum}, {20000, 20000})};
    cases.push_back({"add then layer norm", c, 4, FusedStep{{"F01"}, {27972, 27972}, {}, {0}, {3}}});
  }
  cases.push_back(
      {"a known kernel that does not pay leaves the pair unfused", add_gelu({100, 100}), 4, std::nullopt});
  {
    // Limit 2: [Add, Gelu] has a kernel of 6750 against 200 and stays apart; the scan restarts at
    // the transform (kept in place) and fuses [Gelu, Gelu]: dead value 4 costs 2 * 1024 bytes,
    // saved = 2048 / 8 + 330 = 586 > 200, so the optimistic count stops at 330, above the
    // conservative 200.
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, {100, 100});
    c.convert(0);
    const ValueIndex first = c.op(gelu, {sum}, {100, 100});
    c.outputs = {c.op(gelu, {first}, {100, 100})};
    cases.push_back({"after a kernel that does not pay the scan moves one step on", c, 2,
                     FusedStep{{"O0", "T", "F12"},
                               {330, 200},
                               {MissingKernel{"fused [Gelu, Gelu] with 1 live outputs"}},
                               {2},
                               {5}}});
  }
  {
    // Dead values 2 and 3: b = 4 * 1024, saved = 512 + 2 * 330 = 1172, 3000 - 1172 = 1828.
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, {1000, 1500});
    const ValueIndex normed = c.op(layer_norm, {sum}, {1000, 1500});
    c.outputs = {c.op(gelu, {normed}, {1000, 1500})};
    cases.push_back({"a chain of three has no kernel yet", c, 3,
                     FusedStep{{"F012"},
                               {1828, 4500},
                               {MissingKernel{"fused [Add, LayerNorm, Gelu] with 1 live outputs"}},
                               {0, 1},
                               {4}}});
  }
  {
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, {10000, 10000});
    const ValueIndex converted = c.convert(0);
    c.outputs = {c.op(gelu, {sum}, {10000, 10000}), converted};
    cases.push_back({"an unrelated transform moves after the fused step", c, 4,
                     FusedStep{{"F01", "T"}, {6750, 6750}, {}, {0, 1}, {4}}});
  }
  {
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, {10000, 10000});
    const ValueIndex converted = c.convert(sum);
    c.outputs = {c.op(gelu, {sum}, {10000, 10000}), converted};
    cases.push_back({"a transform reading the chain's value ends the group", c, 4, std::nullopt});
  }
  {
    // Value 2 is a region output: live, so no internal traffic; saved = 330, 2000 - 330 = 1670.
    Chain c;
    const ValueIndex sum = c.op(add, {0, 1}, {1000, 1000});
    c.outputs = {sum, c.op(gelu, {sum}, {1000, 1000})};
    cases.push_back({"an intermediate region output stays live", c, 4,
                     FusedStep{{"F01"},
                               {1670, 2000},
                               {MissingKernel{"fused [Add, Gelu] with 2 live outputs"}},
                               {0, 1},
                               {2, 3}}});
  }
  {
    // Limit 2 over four GELUs: [0, 1] and [2, 3]. The first pair's dead value 2: saved = 256 + 330.
    Chain c;
    ValueIndex v = 0;
    for (int i = 0; i < 4; ++i) v = c.op(gelu, {v}, {1000, 1000});
    c.outputs = {v};
    cases.push_back({"the group limit splits a chain", c, 2,
                     FusedStep{{"F01", "F23"},
                               {1414, 2000},
                               {MissingKernel{"fused [Gelu, Gelu] with 1 live outputs"}},
                               {0},
                               {3}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const DiagnosticMidGraph graph = c.chain.graph();
    const std::optional<DiagnosticMidGraph> fused = fuse(graph, c.chain.operations, c.max_fusion_group);
    EXPECT_EQ(summary(fused), c.expected);
    if (fused) {
      // The result is refreshed; the input is left as it was.
      DiagnosticMidGraph refreshed = *fused;
      refresh(refreshed);
      EXPECT_EQ(refreshed, *fused);
      EXPECT_EQ(graph, c.chain.graph());
    }
  }
}

TEST(Fuse, FusedStepCopiesTheGraphOperations) {
  Chain c;
  const ValueIndex sum = c.op(add, {0, 1}, {10000, 10000});
  c.outputs = {c.op(gelu, {sum}, {10000, 10000})};
  const auto fused = fuse(c.graph(), c.operations, 4);
  ASSERT_TRUE(fused.has_value());
  const auto* kind = fused->steps[0].kind.get_if<step_kind::Fused>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->operations, c.operations);
  EXPECT_EQ(fused->cycles, (CycleEstimate{6750, 6750}));
}

}  // namespace
}  // namespace ostrand::planner::optimistic
