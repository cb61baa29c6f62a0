// The search records, their texts and order, and the shared operations: valid_tensor,
// truncate_with_baseline, refresh and the lifetimes it derives the memory figures from.

#include "planner/optimistic/model.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/hash/hash_testing.h>
#include <gtest/gtest.h>

#include "planner/optimistic/fixtures.hpp"
#include "planner/optimistic/lifetimes.hpp"
#include "support/hash_check.hpp"
#include "util/hash.hpp"

namespace ostrand::planner::optimistic {
namespace {

using namespace fixtures;
using assumption::ConversionEligibility;
using assumption::MissingCostModel;
using assumption::MissingEquivalenceRule;
using assumption::MissingKernel;

// The largest uint64 value: the level at which saturating sums and sizes that do not resolve stop.
constexpr std::uint64_t max = ~std::uint64_t{0};

// Each error kind must give both a message for the user (display) and a text that shows its
// structure (debug). The table covers all three kinds.
TEST(SearchError, MessagesAndDebugTexts) {
  struct Case {
    SearchError error;
    std::string message;
    std::string debug_text;
  };
  const std::vector<Case> cases = {
      {invalid("invalid operation range"), "invalid optimistic search request: invalid operation range",
       R"(InvalidRequest("invalid operation range"))"},
      {search_error::UnsupportedOperation{graph::OperationId{3}},
       "unsupported regional operator OperationId(3); choose a straight-line region",
       "UnsupportedOperation(OperationId(3))"},
      {search_error::NoCandidates{5, 2, 1},
       "no regional candidates; expanded 5, memory rejections 2, implementation rejections 1",
       "NoCandidates { expanded: 5, memory: 2, implementations: 1 }"},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, since all cases share the two checks.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(display(c.error), c.message);
    EXPECT_EQ(debug(c.error), c.debug_text);
  }
}

TEST(Assumptions, OrderByVariantThenTextBytewise) {
  // The set is given in mixed order and with one duplicate, so this checks both the ordering and
  // the collapse into one entry.
  const Assumptions set = {MissingCostModel{},     MissingKernel{"fused [Add]"}, ConversionEligibility{},
                           MissingKernel{"fused"}, MissingEquivalenceRule{},     MissingKernel{"F16"},
                           MissingKernel{"fused"}};
  // 'F' (70) sorts before 'f' (102); a prefix sorts before the longer text; equal texts collapse.
  EXPECT_EQ(debug(set), R"({MissingKernel("F16"), MissingKernel("fused"), MissingKernel("fused [Add]"), )"
                        "MissingEquivalenceRule, ConversionEligibility, MissingCostModel}");
}

TEST(Step, DebugTextNamesTheKindAndItsPayload) {
  // The fields in order are operations, inputs, outputs, kind, cycles and assumptions, as the
  // expected text shows. An empty Fused kind prints as Fused([]).
  const Step fused{{graph::OperationId{1}, graph::OperationId{2}},
                   {0},
                   {3},
                   step_kind::Fused{},
                   {1, 2},
                   {MissingKernel{"k"}}};
  EXPECT_EQ(
      debug(fused),
      "Step { operations: [OperationId(1), OperationId(2)], inputs: [0], outputs: [3], kind: Fused([]), "
      R"(cycles: CycleEstimate { optimistic: 1, conservative: 2 }, assumptions: {MissingKernel("k")} })");
  // The full text of a transform step includes long type texts, so only the kind's wrapper and its
  // ending are checked.
  const Step transform = transform_step(0, 1, transform_of(TransformKind::CastAndPack));
  EXPECT_TRUE(debug(transform).contains("kind: Transform(Transform { from: "));
  EXPECT_TRUE(debug(transform).contains(", kind: CastAndPack })"));
}

// Each list holds values that differ from one another, so the Abseil check fails if a field that
// == compares is left out of the hash, or if equal values hash differently.
TEST(SearchRecords, HashEveryComparedField) {
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(SearchLimits{})));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(CycleEstimate{})));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(OperationRange{})));
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(SearchReport{})));
  // The second value differs from the first only in type, and the third only in graph ValueId.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(std::vector<Value>{
      {rows_f16(), graph::ValueId{0}}, {rows_f32(), graph::ValueId{0}}, {rows_f16(), graph::ValueId{1}}}));
  const DiagnosticMidGraph base = candidate({rows_f16(), rows_f16()}, {0}, {1},
                                            {transform_step(0, 1, transform_of(TransformKind::Pack))});
  // Copy 0 stays the base, and each later copy changes one field: values, inputs, outputs, steps,
  // memory or tile_count. Each of these fields must then change the hash.
  std::vector<DiagnosticMidGraph> graphs(7, base);
  graphs[1].values.push_back(Value{});
  graphs[2].inputs.push_back(1);
  graphs[3].outputs.push_back(0);
  graphs[4].steps.push_back(transform_step(0, 1, transform_of(TransformKind::Cast)));
  graphs[5].memory.exchange_rows = 1;
  graphs[6].tile_count = 8;
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(graphs));
  // An empty kernel text and "a" must hash apart, and so must the alternatives that carry no
  // payload.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      std::vector<Assumption>{MissingKernel{""}, MissingKernel{"a"}, MissingEquivalenceRule{},
                              ConversionEligibility{}, MissingCostModel{}}));
  // The last two errors differ only in their third count, so each count of NoCandidates takes part
  // in the hash.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      std::vector<SearchError>{invalid(""), invalid("a"), search_error::UnsupportedOperation{},
                               search_error::NoCandidates{}, search_error::NoCandidates{0, 0, 1}}));
}

TEST(CycleEstimate, SumsFieldByFieldAndSaturates) {
  EXPECT_EQ((CycleEstimate{1, 2} + CycleEstimate{10, 20}), (CycleEstimate{11, 22}));
  // max - 1 + 2 would wrap to 0, so the optimistic side clamps to max, while the conservative side
  // adds normally: 5 + 5 = 10.
  EXPECT_EQ((CycleEstimate{max - 1, 5} + CycleEstimate{2, 5}), (CycleEstimate{max, 10}));
  EXPECT_EQ(debug(CycleEstimate{1, 2}), "CycleEstimate { optimistic: 1, conservative: 2 }");
}

// The expected order ranks optimistic cycles first (5 leads with 9 despite a conservative 100),
// then conservative cycles (4 at 9), then memory total (3 at 4 comes before 1 and 2 at 5 despite
// two assumptions), then fewer assumptions (1 and 2 before 0).
TEST(Score, OrdersCandidatesAndKeepsTiesInOrder) {
  // balanced_tile_bytes is not part of the score and serves as a name here.
  auto graph = [](std::uint64_t name, CycleEstimate cycles, std::uint64_t total, Assumptions a) {
    DiagnosticMidGraph g;
    g.cycles = cycles;
    g.memory.total = total;
    g.assumptions = std::move(a);
    g.balanced_tile_bytes = name;
    return g;
  };
  std::vector<DiagnosticMidGraph> graphs = {
      graph(0, {10, 10}, 5, {MissingCostModel{}, MissingEquivalenceRule{}}),
      graph(1, {10, 10}, 5, {MissingCostModel{}}),
      graph(2, {10, 10}, 5, {MissingCostModel{}}),  // ties with 1
      graph(3, {10, 10}, 4, {MissingCostModel{}, MissingEquivalenceRule{}}),
      graph(4, {10, 9}, 100, {}),
      graph(5, {9, 100}, 100, {}),
  };
  // The sort is stable, so 1 and 2, whose scores are equal, keep their input order.
  std::ranges::stable_sort(graphs, {}, score);
  std::vector<std::uint64_t> names;
  for (const auto& g : graphs) names.push_back(g.balanced_tile_bytes);
  EXPECT_EQ(names, (std::vector<std::uint64_t>{5, 4, 3, 1, 2, 0}));
}

// The second argument is the configuration's tile count. A type is valid only if its layout has at
// least one tile and no more tiles than that, if it resolves, and if each matrix shard holds whole
// blocks or whole vectors for its element order.
TEST(ValidTensor, Table) {
  using tensor::Amp;
  using tensor::AmpOrder;
  using tensor::BlockMajor;
  using tensor::BlockMajorKind;
  // This keeps the layout's tiling and memory class and replaces only its element order.
  auto ordered = [](tensor::TensorShape shape, tensor::ElementOrder order, tensor::Layout layout) {
    layout.order = order;
    return typed(std::move(shape), tensor::F16{}, std::move(layout));
  };
  // 64 rows over 4 tiles give shards of 16 rows by the full 32 columns.
  const tensor::Layout four = tensor::Layout::row_sharded(4);
  const tensor::Layout vector_tiles{
      Amp{AmpOrder::Left},
      tensor::TensorTiling{
          4, 1, {tensor::AxisTiling::simple(tensor::FromEnd{1}, 4, 1, 1, tensor::Padding::Reject)}},
      tensor::MemoryClass::Ipu21Standard};
  struct Case {
    const char* label;
    tensor::TensorType type;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"row major that resolves", rows_f16(), true},
      {"no tiles", typed({64, 32}, tensor::F16{}, tensor::Layout{tensor::RowMajor{}, {0, 1, {}}, {}}), false},
      {"more tiles than the configuration", typed({64, 32}, tensor::F16{}, tensor::Layout::row_sharded(8)),
       false},
      {"does not resolve", unresolved(), false},
      // shards of 16 x 32: 16 rows hold whole 16-row blocks, 32 columns whole 16-column blocks
      {"block-major shards that hold whole blocks",
       ordered({64, 32}, BlockMajor{{BlockMajorKind::Matrix, 16, 16}}, four), true},
      // 16 rows do not hold a 32-row block
      {"block-major rows short of a block",
       ordered({64, 32}, BlockMajor{{BlockMajorKind::Matrix, 32, 16}}, four), false},
      {"amp left over whole vectors", ordered({64, 32}, Amp{AmpOrder::Left}, four), true},
      // 24 columns are not a whole number of 16-element vectors
      {"amp left columns short of a vector", ordered({64, 24}, Amp{AmpOrder::Left}, four), false},
      // one axis: no matrix shards to test, although 6 elements make no vector
      {"amp order on a vector", typed({24}, tensor::F16{}, vector_tiles), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case is checked against the same configuration of 4 tiles.
    EXPECT_EQ(valid_tensor(c.type, 4), c.valid);
  }
}

// The first limit items are kept. If none of them is a baseline, the first baseline after them is
// added at the end. For example, {5, 6, 7, -1, -2} with limit 2 keeps 5 and 6, then adds -1.
TEST(TruncateWithBaseline, Table) {
  // Negative numbers are the baselines.
  struct Case {
    const char* label;
    std::vector<int> items;
    std::uint64_t limit;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"no baseline", {5, 6, 7, 8}, 2, {5, 6}},
      {"baseline inside the limit", {5, -1, 7, -2}, 2, {5, -1}},
      {"baseline at the limit: limit + 1 items", {5, 6, -1, 8}, 2, {5, 6, -1}},
      {"first baseline beyond the limit", {5, 6, 7, -1, -2}, 2, {5, 6, -1}},
      {"fewer items than the limit", {5, -1}, 3, {5, -1}},
      {"limit 0", {-1, 5}, 0, {-1}},
      {"empty", {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Negative numbers are baselines.
    EXPECT_EQ(truncate_with_baseline(c.items, c.limit, [](int x) { return x < 0; }), c.expected);
  }
}

// Each graph comes from candidate, and the case compares its derived fields. Cycles and
// assumptions are summed over the steps, with duplicate assumptions merged. Memory peaks come from
// value lifetimes. balanced_tile_bytes divides the whole bytes by the tile count, rounding up.
TEST(Refresh, Table) {
  // Both alias steps use this transform, yet the expected assumptions hold MissingEquivalenceRule
  // only once.
  const Transform alias = transform_of(TransformKind::Alias, {0, 0}, {MissingEquivalenceRule{}});
  const Transform cast = transform_of(TransformKind::Cast, {10, 40}, {MissingKernel{"k"}});
  const Transform pack = transform_of(TransformKind::Pack, {5, 5});
  const Transform redistribute = transform_of(TransformKind::Redistribute, {100, 100});
  // Only the first two peaks, standard memory 100 and interleaved memory 50, reach the result. The
  // expected total 2198 is 1124 + 1074, not the fragment's 999.
  const mid::MidEstimate fragment_estimate{300, 0, mid::MemoryPeaks{100, 50, 999, 7, 7777}};
  struct Case {
    const char* label;
    DiagnosticMidGraph graph;
    CycleEstimate cycles;
    mid::MemoryPeaks memory;
    std::uint64_t balanced;
    Assumptions assumptions;
  };
  // Per tile: F16 rows 1024 bytes, F32 rows 2048; in all 4096 and 8192 over 4 tiles.
  const std::vector<Case> cases = {
      // v1 and v2 share v0's storage, which lives from 0 to 2 (v2 is read at step 2); v3 is born at
      // step 2. t = 2: 1024 + 2048.
      {"an alias chain collapses onto its first owner",
       candidate(
           {rows_f16(), rows_f16(), rows_f16(), rows_f32()}, {0}, {3},
           {transform_step(0, 1, alias), transform_step(1, 2, alias), transform_step(2, 3, redistribute)}),
       {100, 100},
       {3072, 0, 3072, 0, 2048},
       3072,  // (4096 + 8192) / 4
       {MissingEquivalenceRule{}}},
      // v1 is a region output and lives to the end: t = 1 holds v0, v1 and v2, 1024 + 1024 + 2048.
      {"a region output lives to the end",
       candidate({rows_f16(), rows_f16(), rows_f32()}, {0}, {1},
                 {transform_step(0, 1, cast), transform_step(0, 2, pack)}),
       {15, 45},
       {4096, 0, 4096, 0, 2048},
       4096,  // (4096 + 4096 + 8192) / 4
       {MissingKernel{"k"}}},
      // Birth and death are assigned at each write: v1, written at steps 0 and 2, lives from 2 to
      // the end, so t = 1 holds only v0 and v2 (1024 + 1024) and t = 2 holds v1 and v2 (2048 + 1024).
      {"a value written twice lives from its last write",
       candidate({rows_f16(), rows_f32(), rows_f16()}, {0}, {1},
                 {transform_step(0, 1, pack), transform_step(0, 2, pack), transform_step(2, 1, pack)}),
       {15, 15},
       {3072, 0, 3072, 0, 2048},
       3072,  // (8192 + 4096) / 4
       {}},
      {"a value that does not resolve saturates the sums",
       candidate({rows_f16(), unresolved()}, {0}, {1}, {transform_step(0, 1, pack)}),
       {5, 5},
       {max, 0, max, 0, max},
       max / 4 + 1,
       {}},
      // t = 0: v0 and the fragment's 100 in standard memory, v1 and the fragment's 50 interleaved;
      // the fragment's total and largest allocation are not used.
      {"a fragment's peaks are added at its step",
       candidate(
           {rows_f16(), rows_interleaved()}, {0}, {1},
           {operation_step(graph::OperationId{0}, {0}, 1, fragment_with(fragment_estimate), {300, 300})}),
       {300, 300},
       {1124, 1074, 2198, 0, 1024},
       2048,  // (4096 + 4096) / 4
       {}},
      {"a value no step produces is never live",
       candidate({rows_f16(), rows_f32()}, {0}, {}, {}),
       {0, 0},
       {1024, 0, 1024, 0, 1024},
       1024,
       {}},
      {"a tile count of 0 counts as 1",
       candidate({rows_f16()}, {0}, {0}, {}, 0),
       {0, 0},
       {1024, 0, 1024, 0, 1024},
       4096,
       {}},
  };
  // The fixture has already derived the figures, so the loop only compares the fields.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.graph.cycles, c.cycles);
    // The unresolved case expects max, and not a wrapped sum, in every nonzero figure. The ceiling
    // division gives max / 4 + 1, because max leaves a remainder of 3 when divided by 4.
    EXPECT_EQ(c.graph.memory, c.memory);
    EXPECT_EQ(c.graph.balanced_tile_bytes, c.balanced);
    EXPECT_EQ(c.graph.assumptions, c.assumptions);
  }
}

// The search builds the lifetimes of a beam state once and extends a copy by each branch's values
// and steps. Wherever the steps are split, the extended copy must give the figures of the whole
// candidate: aliases whose owner lies before the split, values read again after it, outputs.
TEST(Lifetimes, AnExtendedCopyGivesTheFiguresOfTheWholeCandidate) {
  // The alias transform has no cycles, so the figures here come from memory alone.
  const Transform alias = transform_of(TransformKind::Alias);
  const Transform pack = transform_of(TransformKind::Pack, {5, 5});
  const auto fragment = fragment_with(mid::MidEstimate{300, 0, mid::MemoryPeaks{100, 50, 999, 7, 7777}});
  struct Case {
    const char* label;
    DiagnosticMidGraph graph;
  };
  const std::vector<Case> cases = {
      {"an alias chain read after the split",
       candidate({rows_f16(), rows_f16(), rows_f16(), rows_f32(), rows_interleaved()}, {0}, {},
                 {transform_step(0, 1, alias), transform_step(1, 2, alias), transform_step(2, 3, pack),
                  operation_step(graph::OperationId{0}, {2, 3}, 4, fragment, {300, 300})})},
      {"a region input read again at the end, and a region output",
       candidate({rows_f16(), rows_f32(), rows_f16(), rows_interleaved()}, {0}, {3},
                 {transform_step(0, 1, pack), transform_step(1, 2, pack),
                  operation_step(graph::OperationId{0}, {0, 2}, 3, fragment, {300, 300})})},
      {"a value that does not resolve", candidate({rows_f16(), unresolved(), rows_f16()}, {0}, {},
                                                  {transform_step(0, 1, pack), transform_step(0, 2, alias)})},
  };
  for (const Case& c : cases) {
    // One size cache serves both the full refresh and the lifetimes built by hand, so both read
    // the same byte counts.
    LayoutBytesCache bytes;
    DiagnosticMidGraph whole = c.graph;
    // This refreshes the whole graph in place and returns the largest shard, which goes into the
    // expected figures below.
    const std::uint64_t largest_shard = refresh(whole, bytes);
    // The split runs from 0, where the base has no steps, to steps.size(), where the extension
    // adds none.
    for (std::size_t split = 0; split <= c.graph.steps.size(); ++split) {
      SCOPED_TRACE(::testing::Message() << c.label << ", split before step " << split);
      // Values are numbered in step order: the base holds those its steps and inputs touch.
      std::size_t base_values = 1;
      // Value 0 is the region input in every case, so the base holds at least one value. Each step
      // before the split raises the count to cover its outputs.
      for (std::size_t k = 0; k < split; ++k) {
        for (const ValueIndex o : c.graph.steps[k].outputs) base_values = std::max(base_values, o + 1);
      }
      Lifetimes base;
      // Values must be added in index order, because steps refer to them by index.
      for (std::size_t i = 0; i < base_values; ++i) base.add_value(bytes.get(c.graph.values[i].tensor_type));
      // Inputs are marked before any step, as the full refresh would see them.
      for (const ValueIndex i : c.graph.inputs) base.mark_region_input(i);
      for (std::size_t k = 0; k < split; ++k) {
        const Step& s = c.graph.steps[k];
        // Steps must be added in order: as the Refresh table shows, a later write to a value moves
        // its birth, so the order changes the peaks.
        base.add_step(s.inputs, s.outputs, aliases(s), fragment_peaks(s));
      }
      // The copy must carry every open lifetime, so that aliases whose owner lies before the split
      // and reads after it still extend the right values.
      Lifetimes extended = base;
      for (std::size_t i = base_values; i < c.graph.values.size(); ++i) {
        extended.add_value(bytes.get(c.graph.values[i].tensor_type));
      }
      for (std::size_t k = split; k < c.graph.steps.size(); ++k) {
        const Step& s = c.graph.steps[k];
        extended.add_step(s.inputs, s.outputs, aliases(s), fragment_peaks(s));
      }
      // Outputs and tile count are given only here, when the figures are taken, so a base can be
      // extended in many ways before they are fixed.
      const LifetimeFigures figures = extended.figures(c.graph.outputs, c.graph.tile_count);
      EXPECT_EQ(figures, (LifetimeFigures{whole.memory, whole.balanced_tile_bytes, largest_shard}));
    }
  }
}

// refresh must overwrite derived fields and not add to them: the stale cycles, assumptions,
// exchange rows and balanced bytes set here must all disappear.
TEST(Refresh, ResetsDerivedFieldsBeforeRecomputing) {
  DiagnosticMidGraph g = candidate({rows_f16()}, {0}, {0}, {});
  g.cycles = {7, 7};
  g.assumptions = {MissingCostModel{}};
  g.memory.exchange_rows = 9;
  g.balanced_tile_bytes = 1 << 20;
  refresh(g);
  // A freshly built candidate is the reference, so every derived field must come out exactly as a
  // first refresh gives it.
  EXPECT_EQ(g, candidate({rows_f16()}, {0}, {0}, {}));
}

TEST(State, CopiesAreIndependentValues) {
  State a;
  // The first value registered in an empty state gets index 0.
  EXPECT_EQ(a.value(graph::ValueId{4}, rows_f16()), 0U);
  a.graph.steps.push_back(transform_step(0, 0, transform_of(TransformKind::Pack)));
  State b = a;
  // The same graph ValueId with a different type adds a new value at index 1. It does not reuse
  // index 0.
  EXPECT_EQ(b.value(graph::ValueId{4}, rows_f32()), 1U);
  b.graph.steps.push_back(transform_step(0, 1, transform_of(TransformKind::Cast)));
  // Changes made to b after the copy leave a unchanged in both values and steps.
  EXPECT_EQ(a.graph.values.size(), 1U);
  EXPECT_EQ(a.graph.steps.size(), 1U);
  EXPECT_EQ(b.graph.values.size(), 2U);
  EXPECT_EQ(b.graph.steps[0], a.graph.steps[0]);

  // Equal contents in separate storage are equal and hash alike.
  State c;
  c.value(graph::ValueId{4}, rows_f16());
  c.graph.steps.push_back(transform_step(0, 0, transform_of(TransformKind::Pack)));
  // c is built the same way as a in separate storage, so equality and hashing must follow contents
  // and not addresses.
  EXPECT_EQ(a, c);
  EXPECT_EQ(hash_of(a), hash_of(c));
  // b has one more value and one more step, so its hash must differ from a's.
  EXPECT_NE(hash_of(a), hash_of(b));
}

TEST(Step, OperationStepsCompareFragmentsByContent) {
  const mid::MidEstimate e{300, 0, {}};
  // Each fragment_with call builds a separate fragment, so one and same share no fragment object.
  const Step one = operation_step(graph::OperationId{0}, {0}, 1, fragment_with(e), {300, 300});
  const Step same = operation_step(graph::OperationId{0}, {0}, 1, fragment_with(e), {300, 300});
  // This differs from one only in the fragment estimate's first figure, 301 instead of 300.
  const Step other = operation_step(graph::OperationId{0}, {0}, 1, fragment_with({301, 0, {}}), {300, 300});
  // Fragments are compared by content: equal estimates make the steps equal and hash alike.
  EXPECT_EQ(one, same);
  EXPECT_EQ(hash_of(one), hash_of(same));
  EXPECT_NE(one, other);
}

}  // namespace
}  // namespace ostrand::planner::optimistic
