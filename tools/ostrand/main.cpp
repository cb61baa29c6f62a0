// ostrand: plans the user's own graphs, answers what-if questions and exports plans.
//
//   ostrand example > g.json          the planning driver's example as a graph file
//   ostrand check g.json              reads and checks a graph file, prints its graph
//   ostrand plan g.json [what-if] [--dot F] [--svg F] [--json F] [--stats]
//   ostrand sweep g.json --tiles 16,32,64 [other what-if lists] [--format csv|json] [--output F]

#include <iostream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace {

using ostrand::tool::WhatIfText;

// The what-if options shared by `plan` and `sweep`; with `lists`, each takes comma-separated values.
void add_what_if(CLI::App& command, WhatIfText& what_if, bool lists) {
  const auto add = [&](const std::string& name, std::vector<std::string>& values, const std::string& help) {
    CLI::Option* option = command.add_option(name, values, help);
    // `plan` splits lists too, so that a list given to it is refused as one rather than misread.
    // One word per occurrence, so that a graph file after the option is not taken for a value.
    option->type_name(lists ? "N,..." : "N")->delimiter(',')->allow_extra_args(false);
  };
  add("--tiles", what_if.tiles, "Tile count of the target, 1 to 65535");
  add("--memory", what_if.memory, "Memory budget of one tile, in bytes");
  add("--reserve", what_if.reserve, "Bytes of every tile that operator data may not use");
  add("--beam-width", what_if.beam_width, "Partial plans kept after each operation");
  add("--max-expansions", what_if.max_expansions, "Plans tried in all");
  add("--max-conversion-steps", what_if.max_conversion_steps, "Transforms in one layout conversion, 1 to 4");
  add("--max-conversion-paths", what_if.max_conversion_paths,
      "Layout conversions tried per value and format");
  add("--max-fusion-group", what_if.max_fusion_group,
      "Element-wise operations fused into one step; below 2 none");
  command
      .add_option(
          "--gemm-precision", what_if.gemm_precisions,
          lists
              ? "Multiply precisions of one GEMM, named by its result: OP=P,P,... with P one of f8:EXPONENT, "
                "f16, f32 (repeatable)"
              : "Multiply precision of one GEMM, named by its result: OP=f8:EXPONENT, OP=f16 or OP=f32 "
                "(repeatable)")
      ->type_name(lists ? "OP=P,..." : "OP=P")
      ->allow_extra_args(false);
}

}  // namespace

int main(int argc, char** argv) {
  namespace tool = ostrand::tool;
  CLI::App app{"ostrand: plans tensor graphs on a many-tile processor and answers what-if questions.",
               "ostrand"};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 on success, 1 when planning finds no plan or fails, 2 for usage and input errors.");

  tool::PlanOptions plan;
  CLI::App* plan_command = app.add_subcommand("plan", "Plan a graph file and print the report and a summary");
  plan_command->add_option("GRAPH", plan.graph, "Graph file (JSON)")->required();
  add_what_if(*plan_command, plan.what_if, false);
  plan_command->add_option("--threads", plan.threads, "Worker threads (default: all cores)")->type_name("N");
  plan_command->add_option("--dot", plan.dot, "Write the best plan as a Graphviz DOT file")
      ->type_name("FILE");
  plan_command->add_option("--svg", plan.svg, "Write the best plan as an SVG picture")->type_name("FILE");
  plan_command->add_option("--json", plan.json, "Write the top candidates as a plan file")->type_name("FILE");
  plan_command->add_flag("--stats", plan.stats,
                         "Print the time of each phase and the search's counts on stderr");

  std::string check_graph;
  CLI::App* check_command = app.add_subcommand("check", "Read and check a graph file and print its graph");
  check_command->add_option("GRAPH", check_graph, "Graph file (JSON)")->required();

  CLI::App* example_command =
      app.add_subcommand("example", "Print the planning driver's example as a graph file");

  tool::SweepOptions sweep;
  std::string sweep_format = "csv";
  CLI::App* sweep_command =
      app.add_subcommand("sweep", "Plan every combination of the what-if lists, one row per configuration");
  sweep_command->add_option("GRAPH", sweep.graph, "Graph file (JSON)")->required();
  add_what_if(*sweep_command, sweep.what_if, true);
  sweep_command->add_option("--threads", sweep.threads, "Worker threads (default: all cores)")
      ->type_name("N");
  sweep_command->add_option("--format", sweep_format, "Row format")->check(CLI::IsMember({"csv", "json"}));
  sweep_command->add_option("-o,--output", sweep.output, "Write the rows to FILE instead of stdout")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // A first word that names no command reads better as such than as CLI11's "A subcommand is
    // required".
    if (argc > 1 && argv[1][0] != '-' && app.get_subcommands().empty()) {
      tool::print_error(std::cerr, fmt::format("unknown command \"{}\" (see 'ostrand --help')", argv[1]));
      return tool::exit_input_error;
    }
    tool::print_error(std::cerr, fmt::format("{} (see 'ostrand --help')", e.what()));
    return tool::exit_input_error;
  }

  if (plan_command->parsed()) return tool::run_plan(plan, std::cout, std::cerr);
  if (check_command->parsed()) return tool::run_check(check_graph, std::cout, std::cerr);
  if (example_command->parsed()) return tool::run_example(std::cout);
  sweep.format = sweep_format == "json" ? tool::SweepFormat::Json : tool::SweepFormat::Csv;
  return tool::run_sweep(sweep, std::cout, std::cerr);
}
