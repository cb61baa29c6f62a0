// The graph-file reader of the `ostrand` tool: any text is read as a graph file. A file that reads
// must write back to canonical text that reads to the same file, and a file whose settings
// validate is turned into a planning configuration and, on a few tiles with small search limits,
// planned.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "io/graph_file.hpp"
#include "planner/optimistic/search.hpp"
#include "require.hpp"

namespace {

using namespace ostrand;

// Planning runs of the fuzzer stay small whatever the file asks for.
io::RunSettings bounded(io::RunSettings settings) {
  settings.tile_count = std::min<std::uint16_t>(settings.tile_count, 16);
  planner::optimistic::SearchLimits& l = settings.limits;
  l.beam_width = std::min<std::uint64_t>(l.beam_width, 4);
  l.max_conversion_paths = std::min<std::uint64_t>(l.max_conversion_paths, 4);
  l.max_expansions = std::min<std::uint64_t>(l.max_expansions, 32);
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = io::parse_graph_file(text);
  if (!file) {
    (void)io::display(file.error());
    return 0;
  }
  const std::string written = io::write_graph_file(*file);
  const auto again = io::parse_graph_file(written);
  REQUIRE(again.has_value(), written + "\nerror " + io::display(again.error()));
  REQUIRE(*again == *file, written);
  REQUIRE(io::write_graph_file(*again) == written, written);

  if (!io::validate(*file, file->settings)) return 0;
  (void)io::pipeline_config(*file, file->settings);
  (void)io::required_outputs(*file, file->settings);
  (void)io::search_limits(*file, file->settings);

  const io::RunSettings settings = bounded(file->settings);
  if (file->graph.operations.size() > 6 || !io::validate(*file, settings)) return 0;
  const auto report = planner::optimistic::plan_graph(file->graph, io::pipeline_config(*file, settings),
                                                      io::required_outputs(*file, settings),
                                                      io::search_limits(*file, settings));
  if (report) (void)report->candidates.front().to_dot();
  return 0;
}
