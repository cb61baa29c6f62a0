/*
 * Runs the example planning program: builds a graph from a source, derives the planning
 * configuration, the required outputs and the search limits, plans the graph with the optimistic
 * search, prints the report and optionally writes the best candidate as DOT. `main_entry` calls
 * `run` and maps its result to an exit status, printing any error. The configuration, limits and
 * report printer are separate functions, so the benchmarks plan with the same edits. `run` takes
 * the graph from `source`, so a caller can supply another graph.
 */
#include "driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "planner/catalogue.hpp"
#include "planner/optimistic/report.hpp"
#include "planner/optimistic/search.hpp"

namespace ostrand::examples {

// Each `OSTRAND_TRY` stores the builder's value or returns its error at once.
std::expected<ExampleGraph, graph::GraphError> build_example_graph() {
  ExampleGraph example;
  graph::ComputeGraph& g = example.graph;
  ExampleValues& v = example.values;
  // The builder calls in table order; the first failure ends the build.
  OSTRAND_TRY(v.x, g.input("x", false, {1, 8, 128}));
  OSTRAND_TRY(v.scale, g.input("scale", true, {1, 1, 128}));
  OSTRAND_TRY(v.bias, g.input("bias", true, {1, 1, 128}));
  OSTRAND_TRY(v.normalised, g.layer_norm(v.x, v.scale, v.bias));
  OSTRAND_TRY(v.w0, g.parameter("w0", 128, 128));
  OSTRAND_TRY(v.w1, g.parameter("w1", 128, 128));
  OSTRAND_TRY(v.h0, g.gemm(v.normalised, v.w0));
  OSTRAND_TRY(v.h1, g.gemm(v.normalised, v.w1));
  if (auto outputs = g.set_outputs({v.h0, v.h1}); !outputs) return std::unexpected(outputs.error());
  return example;
}

// Opens with truncation and creation at mode 0666, which the process umask narrows, then writes
// the whole text.
std::expected<void, FileWriteError> write_file(const std::string& path, std::string_view text) {
  const auto failure = [&] { return std::unexpected(FileWriteError{path, std::strerror(errno)}); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure();
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // An interrupted write is retried without advancing.
      if (errno == EINTR) continue;
      // The error is built before `close`, so `close` cannot overwrite the `errno` of the failed
      // write.
      auto error = failure();
      ::close(fd);
      return error;
    }
    // `write` may write less than asked; the loop advances past what was written and continues
    // until nothing remains.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // A failing `close` is reported too, since write errors can surface only there.
  if (::close(fd) != 0) return failure();
  return {};
}

// Every graph input becomes an automatic F16 input, and GEMM candidates are replaced by one
// split-reduction template over all `tile_count` tiles.
compile::PipelineConfig planning_config(const graph::ComputeGraph& graph, std::uint16_t tile_count) {
  compile::PipelineConfig config = compile::PipelineConfig::create(tile_count);
  for (const graph::GraphInput& input : graph.inputs) {
    config = std::move(config).with_automatic_input(input.value, tensor::F16{});
  }
  // GEMMs are planned only from the split-reduction template appended below.
  std::erase_if(config.operator_candidates, [](const planner::OperatorCandidate& candidate) {
    const auto* concrete = std::get_if<planner::ConcreteOperatorCandidate>(&candidate);
    // Non-concrete candidates are removed as well as concrete GEMM ones; every candidate that
    // survives is concrete and not a GEMM.
    return concrete == nullptr || std::holds_alternative<planner::family::Gemm>(concrete->plan.family);
  });
  config.operator_candidates.push_back(
      planner::ParallelGemmCandidate{{}, tensor::F8F143{-4}, tile_count, mid::AccumulationPrecision::F16});
  return config;
}

std::map<graph::ValueId, tensor::TensorFormat> required_outputs(const ExampleValues& values,
                                                                std::uint16_t tile_count) {
  const tensor::TensorFormat rows{tensor::F16{}, tensor::Layout::row_sharded(tile_count)};
  // Both GEMM results must leave the search row-sharded across all `tile_count` tiles at F16.
  return {{values.h0, rows}, {values.h1, rows}};
}

planner::optimistic::SearchLimits planning_limits() {
  // Fields not named here keep their defaults.
  return planner::optimistic::SearchLimits{.max_region_operations = 8,
                                           .beam_width = 16,
                                           .max_conversion_steps = 3,
                                           .max_conversion_paths = 8,
                                           .max_expansions = 2048,
                                           .max_fusion_group = 4};
}

void print_report(const planner::optimistic::SearchReport& report, std::ostream& out) {
  out << planner::optimistic::report_lines(report);
}

std::expected<void, ProgramError> run(const GraphSource& source, std::span<const std::string> arguments,
                                      std::ostream& out) {
  auto example = source();
  if (!example) return std::unexpected(ProgramError::from(example.error()));
  const graph::ComputeGraph& graph = example->graph;

  // With no tile count given, `planning_config` and `required_outputs` use the declarations'
  // default argument.
  const compile::PipelineConfig config = planning_config(graph);
  auto report =
      planner::optimistic::plan_graph(graph, config, required_outputs(example->values), planning_limits());
  if (!report) return std::unexpected(ProgramError::from(report.error()));
  print_report(*report, out);
  // The report is flushed before the DOT file is written, so it is visible even when that write
  // fails.
  out.flush();

  // Only the first argument is read: the path of the DOT file of the best candidate.
  if (!arguments.empty()) {
    // Any further arguments are ignored; `candidates.front()` is taken as the best candidate.
    if (auto written = write_file(arguments.front(), report->candidates.front().to_dot()); !written) {
      return std::unexpected(ProgramError::from(written.error()));
    }
  }
  return {};
}

int exit_status(const std::expected<void, ProgramError>& result, std::ostream& err) {
  if (result) return 0;
  // Success gives status 0; otherwise the error's debug text goes to `err` after "Error: " and the
  // status is 1.
  err << "Error: " << result.error().debug_text << '\n';
  err.flush();
  return 1;
}

int main_entry(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
               const GraphSource& source) {
  return exit_status(run(source, arguments, out), err);
}

}  // namespace ostrand::examples
