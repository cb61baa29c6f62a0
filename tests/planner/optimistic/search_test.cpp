/*
 * Exercises the optimistic region planner on the shared example graph (a layer normalisation
 * feeding two GEMMs). The tests cover request validation with the exact text of each rejection,
 * exhaustion when no search state fits a tile, and how the expansion budget is split across
 * operations. They also check that reports do not change with the number of worker threads, and
 * that State::convert reuses conversions through a ConversionCache. Each test builds a fresh
 * graph, request, config and limits from the fixtures, changes one thing, then compares debug text
 * or report fields.
 */
#include "planner/optimistic/search.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "planner/candidates/candidate_fixtures.hpp"
#include "planner/optimistic/conversion.hpp"
#include "planner/optimistic/fixtures.hpp"

namespace ostrand::planner::optimistic {
namespace {

using graph::ComputeGraph;
using graph::ValueId;
using tensor::Layout;
using tensor::TensorFormat;
using tensor::TensorType;

using Formats = std::map<ValueId, TensorFormat>;

// Every boundary input and output of the example uses this format: F16 row-sharded over 64 tiles,
// the tile count each planned candidate reports. The cases that shard over 128 tiles instead are
// the ones rejected.
const TensorFormat row_f16{tensor::F16{}, Layout::row_sharded(64)};

// The example graph: x, scale, bias (0 to 2), the layer normalisation (3), w0, w1 (4, 5) and the
// GEMMs h0, h1 (6, 7).
const ValueId x{0}, scale{1}, bias{2}, normalised{3}, w0{4}, w1{5}, h0{6}, h1{7};

// The two GEMM results are the values the example must deliver; removing either one from a request
// makes it invalid.
Formats example_outputs() {
  return {{h0, row_f16}, {h1, row_f16}};
}

// A valid request for the whole example graph.
RegionRequest example_request() {
  // The operation range is half-open. {0, 3} covers all three operations, which the planning test
  // confirms by finding ids 0, 1 and 2 realised. The five inputs are exactly the free values the
  // region reads, so any extra or missing one is rejected.
  return RegionRequest{{0, 3},
                       {{x, row_f16}, {scale, row_f16}, {bias, row_f16}, {w0, row_f16}, {w1, row_f16}},
                       example_outputs()};
}

// Collapses a planning result into one comparable string, "no error" on success and the error's
// debug text otherwise. This lets each test compare the exact rejection text with EXPECT_EQ.
std::string error_text(const std::expected<SearchReport, SearchError>& result) {
  return result ? std::string("no error") : debug(result.error());
}

// --- Request validation -------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  // Mutates the freshly built fixtures in place so that exactly the property named by `name`
  // breaks; `error` holds the debug text the planner must return.
  std::function<void(ComputeGraph&, RegionRequest&, compile::PipelineConfig&, SearchLimits&)> change;
  std::string error;
};

// Several cases break more than one rule, so the expected text also pins which check runs first.
// For example, "end beyond the graph" also zeroes the beam width, yet it must still report the
// range error.
TEST(PlanRegion, RejectsEachInvalidRequestWithItsText) {
  const std::vector<RequestCase> cases = {
      {"end before start",
       [](auto&, auto& r, auto&, auto&) {
         r.operations = {2, 1};
       },
       R"(InvalidRequest("invalid operation range"))"},
      // Checked before the limits, which are invalid too.
      {"end beyond the graph",
       [](auto&, auto& r, auto&, auto& l) {
         r.operations = {0, 4}, l.beam_width = 0;
       },
       R"(InvalidRequest("invalid operation range"))"},
      {"empty region",
       [](auto&, auto& r, auto&, auto&) {
         // A half-open range with equal ends holds no operation. It passes the range check and
         // fails the later limits check instead.
         r.operations = {1, 1};
       },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"too many operations", [](auto&, auto&, auto&, auto& l) { l.max_region_operations = 2; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"beam width 0", [](auto&, auto&, auto&, auto& l) { l.beam_width = 0; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"no conversion steps", [](auto&, auto&, auto&, auto& l) { l.max_conversion_steps = 0; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"no conversion paths", [](auto&, auto&, auto&, auto& l) { l.max_conversion_paths = 0; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"no expansions", [](auto&, auto&, auto&, auto& l) { l.max_expansions = 0; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"no tiles", [](auto&, auto&, auto& c, auto&) { c.tile_count = 0; },
       R"(InvalidRequest("empty region or invalid/exceeded search limits"))"},
      {"input not read", [](auto&, auto& r, auto&, auto&) { r.inputs.emplace(h0, row_f16); },
       R"(InvalidRequest("boundary inputs must exactly cover region free values"))"},
      {"input missing", [](auto&, auto& r, auto&, auto&) { r.inputs.erase(w1); },
       R"(InvalidRequest("boundary inputs must exactly cover region free values"))"},
      {"no outputs", [](auto&, auto& r, auto&, auto&) { r.outputs.clear(); },
       R"(InvalidRequest("outputs must include every escaping regional result"))"},
      {"graph output missing", [](auto&, auto& r, auto&, auto&) { r.outputs.erase(h1); },
       R"(InvalidRequest("outputs must include every escaping regional result"))"},
      {"result read after the region",
       [](auto&, auto& r, auto&, auto&) {
         // The region shrinks to its first operation, with x, scale and bias as its inputs. The
         // result of that operation is still read after the region, and it is absent from the
         // outputs.
         r.operations = {0, 1};
         r.inputs = {{x, row_f16}, {scale, row_f16}, {bias, row_f16}};
         r.outputs = {{h0, row_f16}};
       },
       R"(InvalidRequest("outputs must include every escaping regional result"))"},
      {"output not produced", [](auto&, auto& r, auto&, auto&) { r.outputs.emplace(x, row_f16); },
       R"(InvalidRequest("outputs must include every escaping regional result"))"},
      {"input without a shape", [](auto& g, auto&, auto&, auto&) { g.value_shapes.erase(x); },
       R"(InvalidRequest("unknown input"))"},
      {"output without a shape", [](auto& g, auto&, auto&, auto&) { g.value_shapes.erase(h1); },
       R"(InvalidRequest("unknown output"))"},
      {"result without a shape", [](auto& g, auto&, auto&, auto&) { g.value_shapes.erase(normalised); },
       R"(InvalidRequest("unknown result"))"},
      {"input over more tiles than configured",
       [](auto&, auto& r, auto&, auto&) {
         // The 128-tile sharding exceeds the tile count the example config sets up, so the input
         // format is rejected even though the value is a legitimate boundary input.
         r.inputs[w0] = {tensor::F16{}, Layout::row_sharded(128)};
       },
       R"(InvalidRequest("invalid input format"))"},
      {"output over more tiles than configured",
       [](auto&, auto& r, auto&, auto&) {
         r.outputs[h0] = {tensor::F16{}, Layout::row_sharded(128)};
       },
       R"(InvalidRequest("invalid output format"))"},
      {"conversion steps beyond what conversions allow",
       [](auto&, auto&, auto&, auto& l) { l.max_conversion_steps = 5; },
       R"(InvalidRequest("invalid conversion endpoints or search limits"))"},
  };
  // The graph, request, config and limits are rebuilt for every case, so no case's change leaks
  // into the next.
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeGraph graph = candidates::fixtures::example_graph();
    RegionRequest request = example_request();
    compile::PipelineConfig config = candidates::fixtures::example_config(graph);
    SearchLimits limits;
    c.change(graph, request, config, limits);
    EXPECT_EQ(error_text(plan_region(graph, request, config, limits)), c.error);
  }
}

// Zero is not among the rejected limit values for max_fusion_group, unlike the other limits that
// the validation cases zero out.
TEST(PlanRegion, MaxFusionGroupZeroIsAccepted) {
  const ComputeGraph graph = candidates::fixtures::example_graph();
  SearchLimits limits;
  limits.max_fusion_group = 0;
  EXPECT_EQ(
      error_text(plan_region(graph, example_request(), candidates::fixtures::example_config(graph), limits)),
      "no error");
}

// The graph holds two repeats, the second fed by the first. The expected error names
// OperationId(1), the first repeat, so the planner reports the first unsupported operation and
// stops there.
TEST(PlanRegion, NamesTheFirstRepeatAsUnsupported) {
  ComputeGraph g;
  const ValueId state = *g.input("state", false, {4, 8});
  const ValueId weight = *g.input("w", true, {8});
  const auto sequence = *g.value_sequence("weights", {weight});
  const ValueId gelu = *g.gelu(state);
  ComputeGraph body;
  const ValueId s = *body.input("state", false, {4, 8});
  const ValueId w = *body.input("weight", true, {8});
  ASSERT_TRUE(body.set_outputs({*body.add(s, w)}).has_value());
  // The front result of the first repeat becomes the loop input of the second, chaining the two
  // repeats through one value.
  const ValueId looped = g.repeat(1, {gelu}, {}, {sequence}, body.as_region())->front();
  (void)g.repeat(1, {looped}, {}, {sequence}, body.as_region());

  // Four-tile row sharding matches the config created with four tiles in the call below, so only
  // the repeats can make the request fail.
  const TensorFormat rows{tensor::F16{}, Layout::row_sharded(4)};
  // The output is the value numbered one after the first repeat's result.
  const RegionRequest request{{0, 3}, {{state, rows}, {weight, rows}}, {{ValueId{looped.number + 1}, rows}}};
  EXPECT_EQ(error_text(plan_region(g, request, compile::PipelineConfig::create(4), SearchLimits{})),
            "UnsupportedOperation(OperationId(1))");
}

TEST(PlanGraph, ReportsAnInputWithoutAFormat) {
  const ComputeGraph graph = candidates::fixtures::example_graph();
  compile::PipelineConfig config = candidates::fixtures::example_config(graph);
  // With scale's automatic placement removed, plan_graph has no format for that boundary input and
  // names it by its id, ValueId(1).
  config.automatic_inputs.erase(scale);
  EXPECT_EQ(error_text(plan_graph(graph, config, example_outputs(), SearchLimits{})),
            R"x(InvalidRequest("missing boundary input ValueId(1)"))x");
}

// --- Exhaustion ---------------------------------------------------------------------------------

TEST(PlanRegion, FailsWithoutCandidatesWhenNoStateFitsTheTile) {
  const ComputeGraph graph = candidates::fixtures::example_graph();
  compile::PipelineConfig config = candidates::fixtures::example_config(graph);
  // Candidate planning checks a plan's largest shards (a few hundred bytes here) against the
  // reserve; the search's memory test counts every stored byte spread over the tiles (about 1.1 kB
  // per tile for the example's weights alone). With 700 bytes left beside the reserve, the layer
  // normalisation's plans pass planning but no state fits: 10 plans expanded, one without a
  // fragment, 9 states rejected for memory.
  config.memory_reserve_bytes = config.tile_memory_bytes - 700;
  // The counts add up: 9 states rejected for memory plus 1 plan without a fragment gives the 10
  // expansions.
  EXPECT_EQ(error_text(plan_region(graph, example_request(), config, SearchLimits{})),
            "NoCandidates { expanded: 10, memory: 9, implementations: 1 }");
}

// --- The example from end to end ------------------------------------------------------------------

std::expected<SearchReport, SearchError> plan_example(const SearchLimits& limits = {}) {
  // Each call builds a fresh graph and config, so calls from different arenas share no planner
  // input.
  const ComputeGraph graph = candidates::fixtures::example_graph();
  return plan_graph(graph, candidates::fixtures::example_config(graph), example_outputs(), limits);
}

TEST(PlanGraph, PlansTheExampleIntoSortedCandidatesInTheRequiredFormats) {
  const auto report = plan_example();
  ASSERT_TRUE(report.has_value()) << debug(report.error());
  ASSERT_FALSE(report->candidates.empty());
  // Under default limits, the full example plans in at most 2048 expansions.
  EXPECT_LE(report->expanded, 2048U);
  // Candidates must be in ascending order of their score.
  EXPECT_TRUE(std::ranges::is_sorted(report->candidates, {}, [](const auto& c) { return score(c); }));
  // Both GEMM results have shape [1, 8, 128] in the required row_f16 format.
  const TensorType h_type{{1, 8, 128}, row_f16};
  for (const DiagnosticMidGraph& c : report->candidates) {
    SCOPED_TRACE(debug(c.cycles));
    EXPECT_EQ(c.tile_count, 64);
    ASSERT_EQ(c.inputs.size(), 5U);
    ASSERT_EQ(c.outputs.size(), 2U);
    // The candidate's output list follows the order of the required outputs, h0 then h1.
    EXPECT_EQ(c.values[c.outputs[0]], (Value{h_type, h0}));
    EXPECT_EQ(c.values[c.outputs[1]], (Value{h_type, h1}));
    // Every operation of the graph is realised exactly once.
    std::vector<std::uint32_t> realised;
    for (const Step& s : c.steps) {
      for (graph::OperationId id : s.operations) realised.push_back(id.number);
    }
    // Sorting makes the step order irrelevant. Comparing against {0, 1, 2} then fails on a
    // duplicated operation as well as on a missing one.
    std::ranges::sort(realised);
    EXPECT_EQ(realised, (std::vector<std::uint32_t>{0, 1, 2}));
  }
}

TEST(PlanGraph, SameReportWithOneAndTwoWorkers) {
  const auto plan_with = [](int threads) {
    // The arena caps concurrency at `threads`, so any parallel work inside the search runs on at
    // most that many workers.
    tbb::task_arena arena(threads);
    return arena.execute([] { return plan_example(); });
  };
  const auto one = plan_with(1);
  const auto two = plan_with(2);
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(two.has_value());
  // Both structural equality and identical debug text are required, so the report must be
  // deterministic in content as well as in its printed form.
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(debug(*one), debug(*two));
}

TEST(PlanGraph, OneExpansionPerOperationWhenTheBudgetEqualsTheRegion) {
  SearchLimits limits;
  // With three operations, the shares come out as 3 / 3 = 1, then 2 / 2 = 1, then 1 / 1 = 1, so
  // exactly one plan is expanded per operation.
  limits.max_expansions = 3;
  const auto report = plan_example(limits);
  ASSERT_TRUE(report.has_value()) << debug(report.error());
  EXPECT_EQ(report->expanded, 3U);
  // The layer normalisation alone has more than one plan, so the budget cut some off.
  EXPECT_TRUE(report->truncated);
}

// --- The expansion budget ------------------------------------------------------------------------

// Each operation's share is integer division of what is left by the operations left, taken from
// the counter when the operation starts. With no state fitting the tile, the search stops after the
// layer normalisation (10 plans, one state), so `expanded` is that operation's share.
TEST(PlanRegion, TheFirstOperationGetsItsIntegerShareOfTheBudget) {
  const struct {
    std::uint64_t budget;
    std::uint64_t expanded;
  } cases[] = {
      {3, 1},     // 3 / 3
      {5, 1},     // 5 / 3 rounds down
      {29, 9},    // 29 / 3
      {30, 10},   // every plan
      {100, 10},  // a share larger than the plans leaves budget unspent
  };
  const ComputeGraph graph = candidates::fixtures::example_graph();
  compile::PipelineConfig config = candidates::fixtures::example_config(graph);
  // This is the same reserve as in the exhaustion test, so no state fits and the search ends after
  // the layer normalisation.
  config.memory_reserve_bytes = config.tile_memory_bytes - 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const auto result =
        plan_region(graph, example_request(), config, SearchLimits{.max_expansions = c.budget});
    ASSERT_FALSE(result.has_value());
    // The error must be specifically NoCandidates; any other error kind fails the assertion and
    // prints its text.
    const auto* none = std::get_if<search_error::NoCandidates>(&result.error());
    ASSERT_NE(none, nullptr) << debug(result.error());
    EXPECT_EQ(none->expanded, c.expanded);
  }
}

// Budget an operation or a state leaves unspent passes on: the layer normalisation spends 10 of
// its 60 / 3 = 20, so the first GEMM may spend up to 10 + (60 - 10) / 2 = 35 and the second the
// rest; every GEMM state has more plans than that, so the whole budget is spent.
TEST(PlanRegion, UnspentBudgetPassesOn) {
  // 61 and 97 do not divide evenly by three. They check that rounding down a share loses nothing,
  // because the remainder passes on to later operations and is spent in full.
  for (const std::uint64_t budget : {60U, 61U, 97U}) {
    SCOPED_TRACE(budget);
    const auto report = plan_example(SearchLimits{.max_expansions = budget});
    ASSERT_TRUE(report.has_value()) << debug(report.error());
    EXPECT_EQ(report->expanded, budget);
    EXPECT_TRUE(report->truncated);
  }
}

// --- Conversions of a state -----------------------------------------------------------------------

TEST(StateConvert, ReusesAValueAlreadyInTheRequiredTypeAndKeepsBindings) {
  using fixtures::rows_f16;
  using fixtures::rows_f32;
  State state;
  // The candidate holds one value of type rows_f16 at index 0 and no steps.
  state.graph = fixtures::candidate({rows_f16()}, {0}, {}, {});
  // Graph value 0 is bound to candidate value 0. Every converted state must keep this binding
  // unchanged.
  state.bindings.emplace(ValueId{0}, 0);
  ConversionCache cache(4, SearchLimits{});

  // Asking for the type the value already has must return the state itself, with the original
  // index and no added step.
  const auto same = state.convert(0, rows_f16(), cache);
  ASSERT_TRUE(same.has_value());
  ASSERT_EQ(same->size(), 1U);
  EXPECT_EQ((*same)[0].first, state);
  EXPECT_EQ((*same)[0].second, 0U);

  // Widening to F32 takes at least one step. Each element pairs a converted state with the index
  // of the new value inside it.
  const auto widened = state.convert(0, rows_f32(), cache);
  ASSERT_TRUE(widened.has_value());
  ASSERT_FALSE(widened->empty());
  // Each converted value records the graph value it stands for (ValueId 0) alongside its new type.
  for (const auto& [converted, index] : *widened) {
    EXPECT_EQ(converted.graph.values[index], (Value{rows_f32(), ValueId{0}}));
    EXPECT_EQ(converted.bindings, state.bindings);
    EXPECT_FALSE(converted.graph.steps.empty());
    // Converting again finds the earlier conversion and adds nothing.
    const auto again = converted.convert(0, rows_f32(), cache);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->size(), 1U);
    EXPECT_EQ((*again)[0].first, converted);
    EXPECT_EQ((*again)[0].second, index);
  }
  EXPECT_TRUE(state.graph.steps.empty());  // the input state is not changed
}

TEST(StateConvert, PassesAConversionErrorOn) {
  State state;
  state.graph = fixtures::candidate({fixtures::rows_f16()}, {0}, {}, {});
  // Five conversion steps is the same limit the request validation rejects. Here the cache reports
  // it and convert returns that error instead of results.
  ConversionCache cache(4, SearchLimits{.max_conversion_steps = 5});
  const auto result = state.convert(0, fixtures::rows_f32(), cache);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug(result.error()), R"(InvalidRequest("invalid conversion endpoints or search limits"))");
}

}  // namespace
}  // namespace ostrand::planner::optimistic
