// The determinism soak: whole planning runs repeated many times with 1, 2 and 8 worker threads
// print the same report and DOT text every time. Slow, so it carries its own test label.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "driver.hpp"
#include "planner/optimistic/search.hpp"
#include "support/graphs.hpp"

namespace ostrand::examples {
namespace {

constexpr int repeats = 20;

// Runs `render` `repeats` times in arenas of 1, 2 and 8 threads; every text must equal the first,
// which must not be empty (`render` gives nothing for a failed run).
void soak(const std::function<std::string()>& render) {
  std::string reference;
  {
    tbb::task_arena arena(1);
    reference = arena.execute(render);
  }
  ASSERT_FALSE(reference.empty());
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    for (int i = 0; i < repeats; ++i) {
      SCOPED_TRACE(fmt::format("{} threads, run {}", threads, i));
      // Stop at the first difference: one diff of the whole text says enough.
      ASSERT_EQ(arena.execute(render), reference);
    }
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The driver's whole run on its example graph: the printed report, then the DOT file it writes.
TEST(DeterminismSoak, TheExampleRun) {
  const std::filesystem::path dot =
      std::filesystem::temp_directory_path() / fmt::format("ostrand-soak-{}.dot", ::getpid());
  soak([&] {
    std::ostringstream out;
    const auto result = run(build_example_graph, std::vector<std::string>{dot.string()}, out);
    if (!result) {
      ADD_FAILURE() << result.error().debug_text;
      return std::string();
    }
    return out.str() + read_file(dot);
  });
  std::filesystem::remove(dot);
}

// The driver's planning set-up on another graph: its configuration and limits with a region that
// holds every operation, every output row-sharded at F16 over 64 tiles. The printed report, then
// the DOT text of the best candidate; nothing when planning fails.
std::string plan_like_the_driver(const graph::ComputeGraph& graph) {
  planner::optimistic::SearchLimits limits = planning_limits();
  limits.max_region_operations = graph.operations.size();
  const auto report = planner::optimistic::plan_graph(graph, planning_config(graph),
                                                      test_graphs::row_f16_outputs(graph, 64), limits);
  if (!report) {
    ADD_FAILURE() << debug(report.error());
    return {};
  }
  std::ostringstream out;
  print_report(*report, out);
  return out.str() + report->candidates.front().to_dot();
}

TEST(DeterminismSoak, AnMlpBlock) {
  const test_graphs::GraphResult graph = test_graphs::mlp_block();
  ASSERT_TRUE(graph.has_value()) << debug(graph.error());
  soak([&] { return plan_like_the_driver(*graph); });
}

TEST(DeterminismSoak, ASelfAttentionBlock) {
  const test_graphs::GraphResult graph = test_graphs::self_attention_block();
  ASSERT_TRUE(graph.has_value()) << debug(graph.error());
  soak([&] { return plan_like_the_driver(*graph); });
}

}  // namespace
}  // namespace ostrand::examples
