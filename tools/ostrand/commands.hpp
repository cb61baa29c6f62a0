#pragma once
// The subcommands of `ostrand`. Each returns the process exit status: 0 on success, 1 when planning
// finds no plan or fails, 2 for errors in the input file or the options (one line on `err` naming
// the place).

#include <iosfwd>
#include <optional>
#include <string>

#include "util/describe.hpp"
#include "what_if.hpp"

namespace ostrand::tool {

using ostrand::AbslHashValue;

inline constexpr int exit_success = 0;
inline constexpr int exit_no_plan = 1;
inline constexpr int exit_input_error = 2;

struct PlanOptions {
  std::string graph;
  WhatIfText what_if;
  std::optional<std::string> threads;
  std::optional<std::string> dot;
  std::optional<std::string> svg;
  std::optional<std::string> json;
  bool stats = false;

  bool operator==(const PlanOptions&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlanOptions, (), (graph, what_if, threads, dot, svg, json, stats))

enum class SweepFormat { Csv, Json };
BOOST_DESCRIBE_ENUM(SweepFormat, Csv, Json)

struct SweepOptions {
  std::string graph;
  WhatIfText what_if;
  std::optional<std::string> threads;
  SweepFormat format = SweepFormat::Csv;
  std::optional<std::string> output;

  bool operator==(const SweepOptions&) const = default;
};
BOOST_DESCRIBE_STRUCT(SweepOptions, (), (graph, what_if, threads, format, output))

// Plans the graph and prints the report lines, then the summary; writes the requested files.
[[nodiscard]] int run_plan(const PlanOptions& options, std::ostream& out, std::ostream& err);
// Reads and checks the graph file and prints its graph.
[[nodiscard]] int run_check(const std::string& graph, std::ostream& out, std::ostream& err);
// Prints the planning driver's example as a graph file.
[[nodiscard]] int run_example(std::ostream& out);
// Plans every configuration of the what-if lists and writes one row per configuration.
[[nodiscard]] int run_sweep(const SweepOptions& options, std::ostream& out, std::ostream& err);

// "ostrand: error: {message}" on `err`.
void print_error(std::ostream& err, std::string_view message);

}  // namespace ostrand::tool
