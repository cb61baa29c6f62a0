// The determinism soak: whole planning runs repeated many times with 1, 2 and 8 worker threads
// print the same report, DOT text and plan file every time. Slow, so it carries its own test label.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "driver.hpp"
#include "io/graph_file.hpp"
#include "io/plan_file.hpp"
#include "planner/optimistic/search.hpp"

namespace ostrand::examples {
namespace {

constexpr int repeats = 20;

// Runs `render` `repeats` times in arenas of 1, 2 and 8 threads; every text must equal the first,
// which must not be empty (`render` gives nothing for a failed run).
void soak(const std::function<std::string()>& render) {
  std::string reference;
  for (const int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    for (int i = 0; i < repeats; ++i) {
      SCOPED_TRACE(fmt::format("{} threads, run {}", threads, i));
      std::string text = arena.execute(render);
      if (reference.empty()) {
        ASSERT_FALSE(text.empty());
        reference = std::move(text);
        continue;
      }
      // Stop at the first difference: one diff of the whole text says enough.
      ASSERT_EQ(text, reference);
    }
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The driver's whole run on its example graph: the printed report, then the DOT file it writes.
TEST(DeterminismSoak, TheDriverRun) {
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

const std::filesystem::path graphs_dir = std::filesystem::path(OSTRAND_SOURCE_DIR) / "examples" / "graphs";

// The file names of the shipped graphs, in name order.
std::vector<std::string> shipped_graphs() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(graphs_dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
  }
  std::ranges::sort(files);
  return files;
}

// A whole run of a graph file with its own settings: read the file, plan it, then the printed
// report, the DOT text of the best candidate and the plan file; nothing when a step fails.
std::string plan_graph_file(const std::filesystem::path& path) {
  const auto file = io::read_graph_file(path);
  if (!file) {
    ADD_FAILURE() << debug(file.error());
    return {};
  }
  const auto report = planner::optimistic::plan_graph(file->graph, io::pipeline_config(*file, file->settings),
                                                      io::required_outputs(*file, file->settings),
                                                      io::search_limits(*file, file->settings));
  if (!report) {
    ADD_FAILURE() << debug(report.error());
    return {};
  }
  if (report->candidates.empty()) {
    ADD_FAILURE() << "no candidates";
    return {};
  }
  std::ostringstream out;
  print_report(*report, out);
  return out.str() + report->candidates.front().to_dot() + io::plan_json(*report, *file, file->settings);
}

class GraphFileSoak : public ::testing::TestWithParam<std::string> {};

TEST_P(GraphFileSoak, PlansByteForByte) {
  soak([&] { return plan_graph_file(graphs_dir / GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(DeterminismSoak, GraphFileSoak, ::testing::ValuesIn(shipped_graphs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = std::filesystem::path(info.param).stem().string();
                           std::ranges::replace_if(
                               name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace ostrand::examples
