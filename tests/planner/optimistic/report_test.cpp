/*
 * Checks what a search report derives from its candidates and how a candidate is rendered as text.
 * A report picks one assumption-free candidate as its reference and names as opportunities the
 * candidates with assumptions that beat it. wrap_label rebuilds a label from its words into lines
 * of at most 52 bytes, and to_dot draws a candidate for Graphviz: one node per value, then one
 * node per step with its edges, then a mark on each region output.
 */
#include "planner/optimistic/report.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

#include "planner/optimistic/fixtures.hpp"

namespace ostrand::planner::optimistic {
namespace {

using graph::ValueId;

// --- Reference and opportunities ------------------------------------------------------------------

struct Brief {
  // The candidate's cycle estimate and whether it carries one assumption; report_of turns each
  // Brief into a bare candidate.
  std::uint64_t optimistic;
  std::uint64_t conservative;
  bool assumed;
};

SearchReport report_of(const std::vector<Brief>& briefs) {
  SearchReport report;
  for (const Brief& b : briefs) {
    DiagnosticMidGraph g;
    g.cycles = {b.optimistic, b.conservative};
    if (b.assumed) g.assumptions.insert(assumption::MissingCostModel{});
    report.candidates.push_back(std::move(g));
  }
  return report;
}

// reference is the index of the expected reference candidate, or empty when none may be chosen;
// opportunities lists the expected indexes in candidate order.
struct ReferenceCase {
  std::string name;
  std::vector<Brief> candidates;
  std::optional<std::size_t> reference;
  std::vector<std::size_t> opportunities;
};

// The reference is the assumption-free candidate with the smallest conservative count, the earlier
// one on a tie. An opportunity carries an assumption and has an optimistic count strictly below
// the reference's conservative count. For example, with a reference of 40, a candidate at 39
// qualifies and one at 40 does not. With no reference there are no opportunities.
TEST(SearchReport, ReferenceAndOpportunities) {
  const std::vector<ReferenceCase> cases = {
      {"no candidates", {}, std::nullopt, {}},
      {"every candidate assumes something", {{10, 20, true}, {1, 2, true}}, std::nullopt, {}},
      {"smallest conservative count wins", {{5, 90, false}, {50, 60, false}, {1, 1, true}}, 1, {2}},
      {"equal conservative counts pick the earlier", {{7, 40, false}, {3, 40, false}}, 0, {}},
      {"optimistic equal to the reference is no opportunity",
       {{40, 40, true}, {39, 100, true}, {10, 40, false}},
       2,
       {1}},
      {"an assumption-free candidate is never an opportunity", {{1, 50, false}, {1, 45, false}}, 1, {}},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchReport report = report_of(c.candidates);
    const DiagnosticMidGraph* reference = report.reference();
    if (c.reference) {
      // The comparison is by address, so reference() must point into report.candidates and not at
      // a copy.
      EXPECT_EQ(reference, &report.candidates[*c.reference]);
    } else {
      EXPECT_EQ(reference, nullptr);
    }
    std::vector<std::size_t> found;
    for (const DiagnosticMidGraph& o : report.opportunities()) {
      // The index is taken from the element's address, which holds only if the range yields the
      // stored candidates themselves.
      found.push_back(static_cast<std::size_t>(&o - report.candidates.data()));
    }
    EXPECT_EQ(found, c.opportunities);
  }
}

// opportunities() is a lazy view and not a filtered copy, so its element 0 is candidate 0 itself.
TEST(SearchReport, OpportunitiesAreAViewOverTheCandidates) {
  SearchReport report = report_of({{1, 1, true}, {9, 9, false}});
  using Opportunities = decltype(report.opportunities());
  static_assert(std::ranges::view<Opportunities>);
  auto view = report.opportunities();
  ASSERT_EQ(std::ranges::distance(view), 1);
  EXPECT_EQ(&*view.begin(), &report.candidates[0]);
}

// --- Label wrapping ------------------------------------------------------------------------------

struct WrapCase {
  std::string name;
  std::string text;
  std::string wrapped;
};

// Words are runs of bytes between blanks and are joined by single spaces. A word moves to the next
// line when adding it would pass 52 bytes, and a word longer than that stands alone on its own
// line.
TEST(WrapLabel, RebuildsLinesFromWords) {
  const std::string word10 = "abcdefghij";
  const std::string word60(60, 'w');
  const std::string e26;  // 26 two-byte characters: 52 bytes
  std::string accents;
  // U+00E9 takes two bytes in UTF-8, so 26 of them make exactly 52 bytes and fill a line by
  // themselves.
  for (int i = 0; i < 26; ++i) accents += "\u00e9";
  const std::vector<WrapCase> cases = {
      {"empty", "", ""},
      {"runs of blanks collapse", "  a \t b   c  ", "a b c"},
      {"line feeds separate lines", "a\nb c", "a\nb c"},
      {"carriage return before a line feed is dropped", "a\r\nb", "a\nb"},
      {"a lone carriage return is white space", "a\rb", "a b"},
      {"a final line feed starts no line", "a\n", "a"},
      {"blank and empty lines stay empty", "a\n   \n\nb", "a\n\n\nb"},
      // 4 x 10 + 3 blanks = 43; one more word makes 54 > 52.
      {"break before the word that overflows", "abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij",
       "abcdefghij abcdefghij abcdefghij abcdefghij\nabcdefghij"},
      // 10 + 1 + 41 = 52 exactly: no break.
      {"a line of exactly 52 bytes", word10 + " " + std::string(41, 'x'),
       word10 + " " + std::string(41, 'x')},
      {"a longer word stays whole, after a break", "a " + word60 + " b", "a\n" + word60 + "\nb"},
      {"a long first word is not preceded by a break", word60, word60},
      // Lengths count bytes: 52 bytes of accents fill the line alone.
      {"multi-byte characters count by bytes", accents + " a", accents + "\na"},
      {"no-break space and ideographic space separate words", "a\u00a0b\u3000c", "a b c"},
      {"invalid bytes belong to words", "a\xff b", "a\xff b"},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_label(c.text), c.wrapped);
  }
}

// --- DOT rendering -------------------------------------------------------------------------------

const std::string header =
    "digraph optimistic_mid {\n  rankdir=TB; nodesep=0.2; ranksep=0.35;\n  node "
    "[fontname=monospace,fontsize=11];\n";

// With no values and no steps, only the fixed header and the closing brace remain.
TEST(ToDot, EmptyCandidateHasOnlyHeaderAndClose) {
  EXPECT_EQ(DiagnosticMidGraph{}.to_dot(), header + "}\n");
}

// The label shows "v" plus the candidate index, then "high" plus the graph ValueId, then the
// shape, the element type and order, and the owner and replica counts. row_sharded(64) gives 64
// owners.
TEST(ToDot, ValueNodeShowsShapeFormatAndOwners) {
  DiagnosticMidGraph g;
  g.values.push_back(
      Value{fixtures::typed({1, 8, 128}, tensor::F16{}, tensor::Layout::row_sharded(64)), ValueId{5}});
  EXPECT_EQ(g.to_dot(), header +
                            "  v0 [shape=box,label=\"v0 / high 5\\n[1, 8, 128]\\nF16 RowMajor\\n64 owners, 1 "
                            "replicas\"];\n}\n");
}

TEST(ToDot, StepsWithEdgesAssumptionsAndOutputs) {
  using fixtures::rows_f16;
  using fixtures::rows_f32;
  // The assumption text holds a quote and a backslash, and with it the label line is longer than
  // 52 bytes, so it breaks between the two assumptions.
  const Transform cast{rows_f16(),
                       rows_f32(),
                       {3, 7},
                       {assumption::MissingKernel{"a \"quoted\\\" kernel"}, assumption::MissingCostModel{}},
                       TransformKind::Cast};
  // The outputs list value 2 twice, and the expected text marks it twice, so duplicate outputs are
  // not merged.
  DiagnosticMidGraph g = fixtures::candidate(
      {rows_f16(), rows_f32(), rows_f32()}, {0}, {2, 2},
      {fixtures::transform_step(0, 1, cast),
       fixtures::operation_step(graph::OperationId{0}, {0, 1}, 2, fixtures::fragment_with({}), {10, 12})});
  OperatorPlan add;
  add.family = family::Add{};
  Step replaced = g.steps[1];
  replaced.kind = step_kind::Operation{add, fixtures::fragment_with({})};
  // Only the step kind changes: the fragment and the cycles stay the same, and the label now names
  // the Add family.
  g.steps.replace(1, std::move(replaced));

  // A step with assumptions is drawn red and one without them black. Inside the label, quotes and
  // backslashes from the assumption text are escaped once more for DOT, which is why the
  // backslashes multiply.
  const std::string expected =
      header +
      "  v0 [shape=box,label=\"v0 / high 0\\n[64, 32]\\nF16 RowMajor\\n4 owners, 1 replicas\"];\n"
      "  v1 [shape=box,label=\"v1 / high 1\\n[64, 32]\\nF32 RowMajor\\n4 owners, 1 replicas\"];\n"
      "  v2 [shape=box,label=\"v2 / high 2\\n[64, 32]\\nF32 RowMajor\\n4 owners, 1 replicas\"];\n"
      "  s0 [label=\"Cast\\n3 / 7 cycles\\n{MissingKernel(\\\"a \\\\\\\"quoted\\\\\\\\\\\\\\\" "
      "kernel\\\"),\\nMissingCostModel}\",color=red];\n"
      "  v0 -> s0;\n"
      "  s0 -> v1;\n"
      "  s1 [label=\"Add\\n10 / 12 cycles\\n{}\",color=black];\n"
      "  v0 -> s1;\n"
      "  v1 -> s1;\n"
      "  s1 -> v2;\n"
      "  v2 [penwidth=3];\n"
      "  v2 [penwidth=3];\n"
      "}\n";
  EXPECT_EQ(g.to_dot(), expected);
}

// A fused step's label lists the kinds of its operations in their stored order.
TEST(ToDot, FusedStepNamesItsOperationKinds) {
  DiagnosticMidGraph g;
  g.steps.push_back(
      Step{{graph::OperationId{0}, graph::OperationId{1}},
           {},
           {},
           step_kind::Fused{{graph::Operation{graph::OperationId{0}, {}, {}, graph::op::LayerNorm{}},
                             graph::Operation{graph::OperationId{1}, {}, {}, graph::op::Gelu{}}}},
           {330, 900},
           {}});
  EXPECT_EQ(g.to_dot(),
            header + "  s0 [label=\"fused [LayerNorm, Gelu]\\n330 / 900 cycles\\n{}\",color=black];\n}\n");
}

}  // namespace
}  // namespace ostrand::planner::optimistic
