#pragma once
// The planning driver: builds the example graph (a layer normalisation feeding two matrix
// products), then plans it, and owns the exit protocol: any failure prints "Error: " and the
// error's debug text on standard error and ends the program with status 1.

#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "compile/config.hpp"
#include "graph/graph.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/layout.hpp"
#include "util/check.hpp"
#include "util/debug.hpp"

namespace ostrand::examples {

using ostrand::AbslHashValue;

// The values of the example graph, in creation order (value identifiers 0 to 7).
struct ExampleValues {
  graph::ValueId x, scale, bias, normalised, w0, w1, h0, h1;
};

struct ExampleGraph {
  graph::ComputeGraph graph;
  ExampleValues values;
};

// Builds the example graph in table order and sets its outputs to [h0, h1].
[[nodiscard]] std::expected<ExampleGraph, graph::GraphError> build_example_graph();

// Any error that ends the program, kept as the debug text it is reported with.
struct ProgramError {
  std::string debug_text;

  template <class E>
  [[nodiscard]] static ProgramError from(const E& error) {
    return ProgramError{debug(error)};
  }
};

// A file that could not be written: the path as given and the system's reason.
struct FileWriteError {
  std::string path;
  std::string message;

  bool operator==(const FileWriteError&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileWriteError, (), (path, message))

// Writes `text` to `path` (raw bytes, no text decoding), creating or truncating the file.
[[nodiscard]] std::expected<void, FileWriteError> write_file(const std::string& path, std::string_view text);

// The planning target: 64 tiles, every graph input placed automatically at F16, the catalogue's
// concrete candidates except GEMMs, and one split-reduction GEMM template with 8-bit products.
// Benchmarks plan other graphs on other tile counts with the same edits.
[[nodiscard]] compile::PipelineConfig planning_config(const graph::ComputeGraph& graph,
                                                      std::uint16_t tile_count = 64);

// The formats required of the example's results: h0 and h1 row-sharded over 64 tiles at F16.
[[nodiscard]] std::map<graph::ValueId, tensor::TensorFormat> required_outputs(const ExampleValues& values,
                                                                              std::uint16_t tile_count = 64);

// The search limits of the planning run.
[[nodiscard]] planner::optimistic::SearchLimits planning_limits();

// The report lines: the summary, the reference (when there is one) and the first five candidates.
void print_report(const planner::optimistic::SearchReport& report, std::ostream& out);

using GraphSource = std::function<std::expected<ExampleGraph, graph::GraphError>()>;

// The whole run: builds the graph from `source`, then plans it, writing the report on `out`.
// `arguments` are the command-line arguments after the program name.
[[nodiscard]] std::expected<void, ProgramError> run(const GraphSource& source,
                                                    std::span<const std::string> arguments,
                                                    std::ostream& out);

// The exit protocol: 0 on success; otherwise "Error: {debug text}\n" on `err` and 1.
[[nodiscard]] int exit_status(const std::expected<void, ProgramError>& result, std::ostream& err);

// The program entry: runs on the graph of `source` (the example graph unless a test substitutes
// another) and returns the process exit status.
[[nodiscard]] int main_entry(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                             const GraphSource& source = build_example_graph);

}  // namespace ostrand::examples
