#pragma once
// The graph file: a user's compute graph as JSON (inputs and parameters, operations naming their
// results, the required outputs) with an optional configuration section holding what a run is
// planned with. Reading checks every field and names the place of the first error; writing gives
// canonical text that reads back to the same graph and settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compile/config.hpp"
#include "graph/graph.hpp"
#include "graph/ids.hpp"
#include "io/input_error.hpp"
#include "planner/catalogue.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"

namespace ostrand::io {

// A required output layout as the file names it; `tiles` 0 means the run's tile count, so a what-if
// tile count moves "row_sharded" outputs along with it.
struct NamedLayout {
  std::string name;
  std::uint16_t tiles = 0;

  bool operator==(const NamedLayout&) const = default;
};
BOOST_DESCRIBE_STRUCT(NamedLayout, (), (name, tiles))

struct OutputLayout : std::variant<NamedLayout, tensor::Layout> {
  using variant::variant;
};

struct OutputRequirement {
  graph::ValueId value;
  tensor::Precision precision;
  OutputLayout layout;

  bool operator==(const OutputRequirement&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutputRequirement, (), (value, precision, layout))

// The catalogue edits the driver makes: drop entries by kind ("concrete", "parallel_gemm") or by
// plan family ("gemm", "layer_norm", ...), then append split-reduction GEMM templates (tile_count 0
// = the run's tile count).
struct CatalogueEdits {
  std::vector<std::string> drop_kinds;
  std::vector<std::string> drop_families;
  std::vector<planner::ParallelGemmCandidate> add_parallel_gemm;

  bool operator==(const CatalogueEdits&) const = default;
};
BOOST_DESCRIBE_STRUCT(CatalogueEdits, (), (drop_kinds, drop_families, add_parallel_gemm))

// What a run is planned with: the file's optional "configuration" section, which the command line
// may override. `limits.max_region_operations` 0 means the whole graph (the default).
struct RunSettings {
  std::uint16_t tile_count = 64;
  std::uint64_t tile_memory_bytes = compile::PipelineConfig{}.tile_memory_bytes;
  std::uint64_t memory_reserve_bytes = compile::PipelineConfig{}.memory_reserve_bytes;
  std::map<graph::ValueId, tensor::Precision> automatic_inputs;
  std::map<graph::OperationId, tensor::Precision> gemm_precisions;
  planner::optimistic::SearchLimits limits{.max_region_operations = 0};
  CatalogueEdits catalogue;

  bool operator==(const RunSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(RunSettings, (),
                      (tile_count, tile_memory_bytes, memory_reserve_bytes, automatic_inputs, gemm_precisions,
                       limits, catalogue))

struct GraphFile {
  graph::ComputeGraph graph;
  // Every named value: inputs, parameters and operation results.
  std::map<std::string, graph::ValueId, std::less<>> names;
  std::vector<OutputRequirement> outputs;
  RunSettings settings;

  bool operator==(const GraphFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(GraphFile, (), (graph, names, outputs, settings))

using ostrand::AbslHashValue;

[[nodiscard]] std::expected<GraphFile, InputError> parse_graph_file(std::string_view json_text);
[[nodiscard]] std::expected<GraphFile, InputError> read_graph_file(const std::filesystem::path& path);

// The name the file gives an operation kind: "gemm", "layer_norm", ... ("repeat" is never read).
[[nodiscard]] std::string_view operation_kind_name(const graph::OperationKind& kind);

// Canonical JSON (keys in a fixed order, two-space indent, final line feed); parses back to `file`.
[[nodiscard]] std::string write_graph_file(const GraphFile& file);

// The planning driver's example graph and configuration.
[[nodiscard]] GraphFile example_graph_file();

// Checks settings that may come from the command line: tile count 1 to 65535, a memory budget above
// the reserve, search limits in range.
[[nodiscard]] std::expected<void, InputError> validate(const RunSettings& settings);
// The settings, then against the file: a region limit of 0 or at least the graph's operations, every
// input an operation reads among the automatic inputs, each of which can arrive row-sharded over the
// run's tiles (places "automatic_inputs.NAME"), and every output layout written out in the file fits its
// value and the run's tiles (places "outputs[i].layout").
[[nodiscard]] std::expected<void, InputError> validate(const GraphFile& file, const RunSettings& settings);

// The planning configuration, required output formats and search limits of a run of `file` with
// `settings` (usually `file.settings` with command-line overrides).
[[nodiscard]] compile::PipelineConfig pipeline_config(const GraphFile& file, const RunSettings& settings);
[[nodiscard]] std::map<graph::ValueId, tensor::TensorFormat> required_outputs(const GraphFile& file,
                                                                              const RunSettings& settings);
[[nodiscard]] planner::optimistic::SearchLimits search_limits(const GraphFile& file,
                                                              const RunSettings& settings);

// The file's name of `value` ("" when it has none).
[[nodiscard]] std::string_view value_name(const GraphFile& file, graph::ValueId value);
// The GEMM operation whose result the file names `result`; nothing when there is none.
[[nodiscard]] std::optional<graph::OperationId> gemm_operation(const GraphFile& file,
                                                               std::string_view result);

}  // namespace ostrand::io
