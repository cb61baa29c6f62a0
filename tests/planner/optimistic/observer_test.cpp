/*
 * Plans one example graph without an observer and then with one, and checks that observing leaves
 * the report unchanged while the observer records statistics and progress calls. The same observer
 * is then used for a third search: its statistics are not reset between searches, so each count
 * adds up across them.
 */
#include "planner/optimistic/observer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "planner/candidates/candidate_fixtures.hpp"
#include "planner/optimistic/search.hpp"

namespace ostrand::planner::optimistic {
namespace {

using graph::ValueId;
using tensor::TensorFormat;

// Plans the example graph with its example configuration and default limits, asking for graph
// values 6 and 7 as F16 sharded by rows over 64 tiles. A null observer runs the same search
// unobserved.
std::expected<SearchReport, SearchError> plan_example(SearchObserver* observer) {
  const graph::ComputeGraph graph = candidates::fixtures::example_graph();
  const TensorFormat rows{tensor::F16{}, tensor::Layout::row_sharded(64)};
  const std::map<ValueId, TensorFormat> outputs{{ValueId{6}, rows}, {ValueId{7}, rows}};
  return plan_graph(graph, candidates::fixtures::example_config(graph), outputs, SearchLimits{}, observer);
}

TEST(SearchObserver, WatchingChangesNothingAndCountsTheSearch) {
  const auto unobserved = plan_example(nullptr);
  SearchObserver observer;
  std::vector<SearchProgress> progress;
  observer.progress = [&](const SearchProgress& p) { progress.push_back(p); };
  const auto observed = plan_example(&observer);
  ASSERT_TRUE(unobserved.has_value());
  ASSERT_TRUE(observed.has_value());
  // The observed report must equal the unobserved one field for field, so the observer may only
  // watch the search and never steer it.
  EXPECT_EQ(*observed, *unobserved);

  const SearchStats& stats = observer.stats;
  EXPECT_EQ(stats.expansions, observed->expanded);
  // Every expansion asks for a fragment, and the beam's states share plans, so some are reused.
  EXPECT_GT(stats.fragments_built, 0U);
  EXPECT_GT(stats.fragments_reused, 0U);
  EXPECT_GT(stats.conversions_built, 0U);
  EXPECT_GT(stats.total_ns, 0U);
  // The three timed phases may overlap nothing and may leave time uncounted, so their sum is
  // bounded by total_ns rather than equal to it.
  EXPECT_LE(stats.candidate_planning_ns + stats.lowering_ns + stats.conversions_ns, stats.total_ns);

  // One call per state of each beam, operations in order, expansions never going back.
  ASSERT_FALSE(progress.empty());
  // The first call comes before any expansion, so its expanded count is 0 and it carries the
  // default expansion limit.
  EXPECT_EQ(progress.front(), (SearchProgress{0, 3, 0, SearchLimits{}.max_expansions}));
  EXPECT_EQ(progress.back().operation, 2U);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].operation, progress[i].operation);
    EXPECT_LE(progress[i - 1].expanded, progress[i].expanded);
  }

  // A second search adds to the same statistics.
  const SearchStats first = stats;
  ASSERT_TRUE(plan_example(&observer).has_value());
  // The example search gives the same figures on every run, so a second search that adds to the
  // same statistics exactly doubles them.
  EXPECT_EQ(observer.stats.expansions, 2 * first.expansions);
  EXPECT_EQ(observer.stats.fragments_built, 2 * first.fragments_built);
}

}  // namespace
}  // namespace ostrand::planner::optimistic
