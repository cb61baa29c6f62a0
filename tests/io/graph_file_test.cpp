/*
 * Checks the JSON graph file format. parse_graph_file turns text into a GraphFile that holds the
 * built ComputeGraph, a map from names to ValueIds and the RunSettings, or else an error whose
 * display text starts with the JSON path of the fault. write_graph_file turns a GraphFile back
 * into text that reads back equal. The derived planning inputs, pipeline_config, required_outputs
 * and search_limits, are compared with the example planning driver, and validate checks edited
 * settings both alone and against a file. Shipped example graphs and the JSON blocks of the format
 * documentation are read from the source tree and must parse, and the example graphs must also
 * plan.
 */
#include "io/graph_file.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver.hpp"
#include "io/json_records.hpp"
#include "planner/optimistic/search.hpp"
#include "support/print.hpp"

namespace ostrand::io {
namespace {

using graph::ValueId;

// Shipped files are located under OSTRAND_SOURCE_DIR, so these tests depend on that tree's
// examples and docs directories.
const std::filesystem::path graphs_dir = std::filesystem::path(OSTRAND_SOURCE_DIR) / "examples" / "graphs";

// Reads in binary mode so the text keeps its exact bytes for the byte-for-byte comparison with the
// writer's output.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A small file: x [2, 64] and a parameter w [64, 64], the given operations, outputs and
// configuration.
std::string graph_text(
    std::string_view operations,
    std::string_view outputs = R"({"value": "h", "precision": "F16", "layout": "row_sharded"})",
    std::string_view configuration = "") {
  // Doubled braces print literal JSON braces. The configuration key appears only when a
  // configuration is given, and an empty outputs string yields "outputs": [].
  return fmt::format(
      R"({{"inputs": [{{"name": "x", "shape": [2, 64]}}, {{"name": "w", "shape": [64, 64], "parameter": true}}],
 "operations": [{}], "outputs": [{}]{}}})",
      operations, outputs,
      configuration.empty() ? "" : fmt::format(R"(, "configuration": {{{}}})", configuration));
}

// x [2, 64] times w [64, 64] gives h [2, 64], the value that the default output names.
constexpr std::string_view gemm_h = R"({"kind": "gemm", "inputs": ["x", "w"], "result": "h"})";

// A well-formed graph whose only possible fault lies in the given configuration fields.
std::string with_gemm(std::string_view configuration) {
  return graph_text(gemm_h, R"({"value": "h", "precision": "F16", "layout": "row_sharded"})", configuration);
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(GraphFile, ErrorsNameTheirPlace) {
  const std::string out_h = R"({"value": "h", "precision": "F16", "layout": "row_sharded"})";
  // Builds an output for h with the given fields, so a case can omit or alter precision and layout
  // one at a time.
  const auto output = [](std::string_view fields) { return fmt::format(R"({{"value": "h", {}}})", fields); };
  // Every text holds one fault, and the message names its JSON path, then the problem. Examples:
  // 4294967296 is one past the largest 32-bit value and is refused as a shape entry; a 40000-byte
  // budget is below the 49152-byte reserve; a region limit of 1 is refused for a two-operation
  // graph, while 0 would have meant the whole graph. Shape errors carry the builder's own wording
  // after the operation's path.
  const std::vector<ErrorCase> cases = {
      // The whole file.
      {"{",
       "not JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      // A number beyond a double is refused like a syntax error, not thrown past the reader.
      {R"({"inputs": [{"name": "x", "shape": [1e400]}]})", "not JSON: number overflow parsing '1e400'"},
      {"[]", "expected a JSON object"},
      {R"({"graph": 1})", R"(unknown field "graph")"},
      {R"({"outputs": [], "operations": [], "outputs": []})", R"(duplicate key "outputs")"},
      {graph_text(
           R"({"kind": "gelu", "inputs": ["x"], "result": "g"}, {"kind": "gelu", "inputs": ["g"], "result": "h", "result": "i"})"),
       R"(operations[1]: duplicate key "result")"},
      {R"({"inputs": [{"name": "x", "shape": [1]}, [[], {"a": {"b": 1, "b": 2}}]]})",
       R"(inputs[1][1].a: duplicate key "b")"},
      {R"({"outputs": []})", R"(missing field "operations")"},
      {R"({"operations": []})", R"(missing field "outputs")"},
      // Inputs.
      {R"({"inputs": {}, "operations": [], "outputs": []})", "inputs: expected an array"},
      {R"({"inputs": [{"name": "x", "shape": [2, 0]}], "operations": [], "outputs": []})",
       "inputs[0].shape: expected an array of positive integers"},
      {R"({"inputs": [{"name": "x", "shape": []}], "operations": [], "outputs": []})",
       "inputs[0].shape: expected an array of positive integers"},
      {R"({"inputs": [{"name": "x", "shape": "2x64"}], "operations": [], "outputs": []})",
       "inputs[0].shape: expected an array of positive integers"},
      {R"({"inputs": [{"name": "x", "shape": [4294967296]}], "operations": [], "outputs": []})",
       "inputs[0].shape: expected an array of positive integers"},
      {R"({"inputs": [{"name": "x"}], "operations": [], "outputs": []})",
       R"(inputs[0]: missing field "shape")"},
      {R"({"inputs": [{"name": "", "shape": [1]}], "operations": [], "outputs": []})",
       "inputs[0].name: expected a non-empty string"},
      {R"({"inputs": [{"name": "x", "shape": [1], "parameter": 1}], "operations": [], "outputs": []})",
       "inputs[0].parameter: expected true or false"},
      {R"({"inputs": [{"name": "x", "shape": [1], "dtype": "F16"}], "operations": [], "outputs": []})",
       R"(inputs[0]: unknown field "dtype")"},
      {R"({"inputs": [{"name": "x", "shape": [1]}, {"name": "x", "shape": [2]}], "operations": [], "outputs": []})",
       R"(inputs[1].name: duplicate name "x")"},
      // Operations.
      {graph_text(R"({"kind": "conv", "inputs": ["x"], "result": "h"})"),
       R"(operations[0].kind: unknown operation kind "conv" (expected one of "input", "parameter", "layer_norm", )"
       R"("gemm", "gelu", "add", "view", "slice", "flash_attention"))"},
      {graph_text(R"({"kind": 3, "inputs": ["x"], "result": "h"})"),
       "operations[0].kind: expected an operation kind"},
      {graph_text(R"({"inputs": ["x"], "result": "h"})"), R"(operations[0]: missing field "kind")"},
      {graph_text(R"({"kind": "gelu", "input": ["x"], "result": "h"})"),
       R"(operations[0]: unknown field "input")"},
      {graph_text(R"({"kind": "gelu", "inputs": ["x"], "result": "h", "options": {}})"),
       "operations[0].options: gelu takes no options"},
      {graph_text(R"({"kind": "gemm", "inputs": ["x"], "result": "h"})"),
       "operations[0].inputs: expected an array of 2 value names"},
      {graph_text(R"({"kind": "gelu", "inputs": "x", "result": "h"})"),
       "operations[0].inputs: expected an array of 1 value name"},
      {graph_text(R"({"kind": "gelu", "inputs": [0], "result": "h"})"),
       "operations[0].inputs[0]: expected a value name"},
      {graph_text(
           R"({"kind": "gelu", "inputs": ["x"], "result": "g"}, {"kind": "add", "inputs": ["g", "w3"], "result": "h"})"),
       R"(operations[1].inputs[1]: unknown value "w3")"},
      {graph_text(R"({"kind": "gelu", "inputs": ["x"]})"), R"(operations[0]: missing field "result")"},
      {graph_text(
           R"({"kind": "gelu", "inputs": ["x"], "result": "h"}, {"kind": "gelu", "inputs": ["h"], "result": "h"})"),
       R"(operations[1].result: duplicate name "h")"},
      {graph_text(R"({"kind": "gelu", "inputs": ["x"], "result": "w"})"),
       R"(operations[0].result: duplicate name "w")"},
      {graph_text(R"({"kind": "parameter", "result": "x", "shape": [1]})"),
       R"(operations[0].result: duplicate name "x")"},
      {graph_text(R"({"kind": "input", "result": "y", "shape": [0]})"),
       "operations[0].shape: expected an array of positive integers"},
      {graph_text(R"({"kind": "input", "result": "y", "inputs": []})"),
       R"(operations[0]: unknown field "inputs")"},
      {graph_text(R"({"kind": "gemm", "inputs": ["x", "w"], "result": "h", "options": {"transpose": true}})"),
       R"(operations[0].options: unknown field "transpose")"},
      {graph_text(
           R"({"kind": "gemm", "inputs": ["x", "w"], "result": "h", "options": {"transpose_left": 1}})"),
       "operations[0].options.transpose_left: expected true or false"},
      {graph_text(R"({"kind": "view", "inputs": ["x"], "result": "h"})"),
       R"(operations[0]: missing field "options")"},
      {graph_text(R"({"kind": "view", "inputs": ["x"], "result": "h", "options": {"factor": -2}})"),
       "operations[0].options.factor: expected an integer from 0 to 4294967295"},
      {graph_text(
           R"({"kind": "flash_attention", "inputs": ["x", "x", "x"], "result": "h", "options": {"scale": 0}})"),
       R"(operations[0].options.scale: expected "InverseSqrtQueryWidth" or a positive number)"},
      {graph_text(
           R"({"kind": "flash_attention", "inputs": ["x", "x", "x"], "result": "h", "options": {"scale": "one"}})"),
       R"(operations[0].options.scale: expected "InverseSqrtQueryWidth" or a positive number)"},
      // Shape errors come from the builder, in its words.
      {graph_text(R"({"kind": "gemm", "inputs": ["w", "x"], "result": "h"})"),
       "operations[0]: operation has invalid shapes: GEMM inner dimensions do not match"},
      {graph_text(
           R"({"kind": "view", "inputs": ["x"], "result": "h", "options": {"split_axis": 1, "merge_axis": 0, "factor": 3}})"),
       "operations[0]: operation has invalid shapes: view axes, factor, or output dimensions are invalid"},
      {graph_text(
           R"({"kind": "slice", "inputs": ["x"], "result": "h", "options": {"axis": 1, "start": 60, "length": 8}})"),
       "operations[0]: operation has invalid shapes: slice lies outside its input"},
      {graph_text(R"({"kind": "layer_norm", "inputs": ["x", "w", "w"], "result": "h"})"),
       "operations[0]: operation has invalid shapes: layernorm scale/bias must be last-axis vectors"},
      // Outputs.
      {graph_text(gemm_h, ""), "outputs: expected a non-empty array"},
      {graph_text(gemm_h, R"({"value": "h9", "precision": "F16", "layout": "row_sharded"})"),
       R"(outputs[0].value: unknown value "h9")"},
      {graph_text(gemm_h, R"({"value": "x", "precision": "F16", "layout": "row_sharded"})"),
       R"(outputs[0].value: no operation produces "x")"},
      {graph_text(gemm_h, out_h + ", " + out_h), R"(outputs[1].value: duplicate output "h")"},
      {graph_text(gemm_h, output(R"("layout": "row_sharded")")), R"(outputs[0]: missing field "precision")"},
      {graph_text(gemm_h, output(R"("precision": "F64", "layout": "row_sharded")")),
       R"(outputs[0].precision: unknown precision "F64" (expected one of F8F143, F16, F32))"},
      {graph_text(gemm_h,
                  output(R"("precision": {"F8F143": {"scale_exponent": 200}}, "layout": "row_sharded")")),
       "outputs[0].precision.F8F143.scale_exponent: expected an integer from -128 to 127"},
      {graph_text(gemm_h, output(R"("precision": "F16", "layout": "column_sharded")")),
       R"(outputs[0].layout: unknown layout "column_sharded" (expected "row_sharded" or a layout object))"},
      {graph_text(gemm_h, output(R"("precision": "F16", "layout": 64)")),
       "outputs[0].layout: expected a layout name or a layout object"},
      {graph_text(gemm_h, output(R"("precision": "F16", "layout": {"name": "row_sharded", "tiles": 65536})")),
       "outputs[0].layout.tiles: expected an integer from 0 to 65535"},
      {graph_text(gemm_h, output(R"("precision": "F16", "layout": {"order": "ColumnMajor"})")),
       R"(outputs[0].layout.order: unknown element order "ColumnMajor" (expected one of RowMajor, BlockMajor, Amp))"},
      {graph_text(
           gemm_h,
           output(
               R"("precision": "F16", "layout": {"tiling": {"tile_count": 64, "axes": []}, "memory": 1})")),
       R"(outputs[0].layout: unknown field "memory")"},
      {graph_text(gemm_h, output(R"("precision": "F16", "layout": {"memory_class": "Ipu21Fast"})")),
       R"(outputs[0].layout.memory_class: unknown memory class "Ipu21Fast" (expected one of Ipu21Standard, )"
       R"(Ipu21Interleaved))"},
      // Configuration.
      {with_gemm(R"("tiles": 64)"), R"(configuration: unknown field "tiles")"},
      {with_gemm(R"("tile_count": 0)"), "configuration.tile_count: expected an integer from 1 to 65535"},
      {with_gemm(R"("tile_count": 65536)"), "configuration.tile_count: expected an integer from 1 to 65535"},
      {with_gemm(R"("tile_count": "64")"), "configuration.tile_count: expected an integer from 1 to 65535"},
      {with_gemm(R"("tile_memory_bytes": 40000)"),
       "configuration.tile_memory_bytes: the memory budget (40000 bytes) must be larger than the reserve "
       "(49152 bytes)"},
      {with_gemm(R"("tile_memory_bytes": -1)"),
       "configuration.tile_memory_bytes: expected an integer from 0 to 18446744073709551615"},
      {with_gemm(R"("automatic_inputs": {"y": "F16"})"),
       R"(configuration.automatic_inputs: unknown value "y")"},
      {with_gemm(R"("automatic_inputs": {"h": "F16"})"),
       R"(configuration.automatic_inputs: "h" is not an input)"},
      {with_gemm(R"("automatic_inputs": {"x": "F12"})"),
       R"(configuration.automatic_inputs.x: unknown precision "F12" (expected one of F8F143, F16, F32))"},
      {with_gemm(R"("gemm_precisions": {"x": "F32"})"),
       R"(configuration.gemm_precisions: "x" is not the result of a gemm)"},
      {with_gemm(R"("limits": {"beam_width": 0})"),
       "configuration.limits.beam_width: expected a positive integer"},
      {with_gemm(R"("limits": {"max_conversion_steps": 5})"),
       "configuration.limits.max_conversion_steps: expected an integer from 1 to 4"},
      {with_gemm(R"("limits": {"beam": 4})"), R"(configuration.limits: unknown field "beam")"},
      {with_gemm(R"("catalogue": {"drop_families": ["conv"]})"),
       R"(configuration.catalogue.drop_families[0]: unknown plan family "conv" (expected one of "gemm", "gelu", )"
       R"("layer_norm", "add", "view", "slice", "flash_attention"))"},
      {with_gemm(R"("catalogue": {"drop_kinds": ["concrete", "template"]})"),
       R"(configuration.catalogue.drop_kinds[1]: unknown catalogue entry kind "template" (expected one of )"
       R"("concrete", "parallel_gemm"))"},
      {with_gemm(R"("catalogue": {"add_parallel_gemm": [{"multiply": "F16", "accumulate": "F8"}]})"),
       R"(configuration.catalogue.add_parallel_gemm[0].accumulate: unknown accumulation precision "F8" (expected )"
       R"(one of F16, F32))"},
      {graph_text(
           R"({"kind": "gelu", "inputs": ["x"], "result": "g"}, {"kind": "gelu", "inputs": ["g"], "result": "h"})",
           out_h, R"("limits": {"max_region_operations": 1})"),
       "configuration.limits.max_region_operations: the graph is planned as one region of 2 operations; "
       "expected 0 "
       "(the whole graph) or at least 2"},
      {with_gemm(R"("automatic_inputs": {"x": "F16"})"),
       R"(configuration.automatic_inputs: input "w" is read but not listed)"},
      // An input must be placeable row-sharded over the tiles of the run.
      {R"({"inputs": [{"name": "v", "shape": [64]}], "operations": [{"kind": "gelu", "inputs": ["v"], "result": "h"}],
          "outputs": [{"value": "h", "precision": "F16", "layout": "row_sharded"}]})",
       "configuration.automatic_inputs.v: an input of shape [64] cannot arrive row-sharded over 64 tiles"},
  };
  // Each case must fail parsing, and its displayed error must match exactly, including the quoting
  // and the lists of allowed values.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto file = parse_graph_file(c.text);
    // ASSERT rather than EXPECT, because error() may only be read on a failed result.
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(display(file.error()), c.message);
  }
}

// A missing path reports the path and the system's reason, and a directory is refused with its own
// message instead of being read as empty text.
TEST(GraphFile, ReadingAMissingFileNamesIt) {
  const auto file = read_graph_file("/nonexistent/graph.json");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(display(file.error()), "cannot open /nonexistent/graph.json: No such file or directory");
  const auto directory = read_graph_file(graphs_dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(display(directory.error()),
            fmt::format("cannot read {}: it is a directory", graphs_dir.string()));
}

TEST(GraphFile, EveryOperationKindBuildsItsOperation) {
  // Values are numbered in file order: x 0, s 1, n 2, w 3, g 4, a 5, r 6, v 7, s2 8, k 9, o 10.
  // The input and parameter entries add graph inputs, not operations, so nine entries build seven
  // operations.
  const auto file = parse_graph_file(R"({
    "inputs": [{"name": "x", "shape": [4, 128, 64]}, {"name": "s", "shape": [1, 64], "parameter": true}],
    "operations": [
      {"kind": "layer_norm", "inputs": ["x", "s", "s"], "result": "n"},
      {"kind": "parameter", "result": "w", "shape": [64, 64]},
      {"kind": "gemm", "inputs": ["n", "w"], "result": "g", "options": {"transpose_right": true}},
      {"kind": "gelu", "inputs": ["g"], "result": "a"},
      {"kind": "add", "inputs": ["a", "x"], "result": "r"},
      {"kind": "view", "inputs": ["r"], "result": "v", "options": {"split_axis": 0, "merge_axis": 2, "factor": 2}},
      {"kind": "slice", "inputs": ["v"], "result": "s2", "options": {"axis": 2, "start": 64, "length": 64}},
      {"kind": "input", "result": "k", "shape": [2, 128, 64]},
      {"kind": "flash_attention", "inputs": ["s2", "k", "k"], "result": "o", "options": {"scale": 0.125}}
    ],
    "outputs": [{"value": "o", "precision": "F32", "layout": "row_sharded"}]
  })");
  ASSERT_TRUE(file.has_value()) << display(file.error());
  const graph::ComputeGraph& g = file->graph;
  ASSERT_EQ(g.operations.size(), 7u);
  // Only transpose_right is given, so transpose_left keeps its false default.
  EXPECT_EQ(g.operations[1].kind, graph::OperationKind(graph::op::Gemm{{.transpose_right = true}}));
  // View of r [4, 128, 64] splits axis 0 by 2 into axis 2, giving [2, 128, 128]; the slice then
  // keeps columns 64 to 127, giving [2, 128, 64].
  EXPECT_EQ(g.operations[4].kind, graph::OperationKind(graph::op::View{{0, 2, 2, false}}));
  EXPECT_EQ(g.operations[5].kind, graph::OperationKind(graph::op::Slice{{2, 64, 64}}));
  // The file's 0.125 scale is expected to be stored as these exact ValueBits.
  EXPECT_EQ(g.operations[6].kind,
            graph::OperationKind(graph::op::FlashAttention{{false, graph::ValueBits{0x3e000000}}}));
  // Values are numbered in file order, inputs among the operations included.
  EXPECT_EQ(file->names.at("w"), ValueId{3});
  EXPECT_EQ(file->names.at("k"), ValueId{9});
  EXPECT_EQ(g.value_shape(file->names.at("o")), (graph::TensorShape{2, 128, 64}));
  // The two file-level inputs come first, then the parameter w and the input k, in the order their
  // entries appear among the operations.
  ASSERT_EQ(g.inputs.size(), 4u);
  EXPECT_TRUE(g.inputs[2].is_parameter);
  EXPECT_FALSE(g.inputs[3].is_parameter);
  EXPECT_EQ(g.outputs, std::vector{file->names.at("o")});
  // Without a configuration every input is laid out by the planner, arriving in F16.
  EXPECT_EQ(file->settings.automatic_inputs.size(), 4u);
  // The stored limit stays 0, meaning the whole graph; search_limits turns 0 into the operation
  // count, here 7.
  EXPECT_EQ(file->settings.limits.max_region_operations, 0u);
  EXPECT_EQ(search_limits(*file, file->settings).max_region_operations, 7u);
}

// For each file, the text it is written as must parse back equal, and writing it again must give
// the same text, so the writer's output is a fixed point of a read and write cycle.
TEST(GraphFile, WrittenFilesReadBackUnchanged) {
  std::vector<std::pair<std::string, GraphFile>> files = {{"example", example_graph_file()}};
  for (const char* name : {"mlp.json", "self_attention.json", "example.json"}) {
    auto file = read_graph_file(graphs_dir / name);
    ASSERT_TRUE(file.has_value()) << name << ": " << display(file.error());
    files.emplace_back(name, *std::move(file));
  }
  // Everything a configuration can say, and an output layout written out.
  auto configured = parse_graph_file(
      graph_text(gemm_h,
                 R"({"value": "h", "precision": {"F8F143": {"scale_exponent": -3}},
          "layout": {"order": "RowMajor", "tiling": {"tile_count": 2, "axes": [{"axis": {"FromEnd": {"index": 2}}, "partitions": 2}]}}})",
                 R"("tile_count": 16, "tile_memory_bytes": 300000, "memory_reserve_bytes": 1000,
         "automatic_inputs": {"x": "F16", "w": "F32"}, "gemm_precisions": {"h": "F32"},
         "limits": {"max_region_operations": 3, "beam_width": 4, "max_fusion_group": 0},
         "catalogue": {"drop_kinds": ["concrete"], "drop_families": ["gelu"],
                       "add_parallel_gemm": [{"multiply": "F32", "tile_count": 8, "accumulate": "F32"}]})"));
  // Covers an F8F143 output precision, a fully written layout and every configuration section, so
  // that all optional parts of the writer are exercised.
  ASSERT_TRUE(configured.has_value()) << display(configured.error());
  files.emplace_back("configured", *std::move(configured));

  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const std::string text = write_graph_file(file);
    const auto back = parse_graph_file(text);
    ASSERT_TRUE(back.has_value()) << display(back.error()) << "\n" << text;
    EXPECT_EQ(*back, file);
    EXPECT_EQ(write_graph_file(*back), text);
  }
}

TEST(GraphFile, ShippedExampleIsWhatTheExampleWriterWrites) {
  // example.json must match the writer byte for byte, so changing the writer or the example graph
  // means regenerating the shipped file.
  EXPECT_EQ(read_text(graphs_dir / "example.json"), write_graph_file(example_graph_file()));
}

TEST(GraphFile, ExampleReproducesThePlanningDriver) {
  const auto driver = examples::build_example_graph();
  ASSERT_TRUE(driver.has_value());
  const GraphFile file = example_graph_file();
  EXPECT_EQ(file.graph, driver->graph);
  EXPECT_EQ(pipeline_config(file, file.settings), examples::planning_config(driver->graph));
  EXPECT_EQ(required_outputs(file, file.settings), examples::required_outputs(driver->values));
  // The region always holds the whole graph; the other limits are the driver's.
  planner::optimistic::SearchLimits limits = search_limits(file, file.settings);
  // search_limits sets the region size to the graph's three operations; the driver's own value is
  // copied in before the remaining limits are compared as a whole.
  EXPECT_EQ(limits.max_region_operations, 3u);
  limits.max_region_operations = examples::planning_limits().max_region_operations;
  EXPECT_EQ(limits, examples::planning_limits());

  // The same report lines as the driver prints.
  std::ostringstream driver_lines;
  // Runs the driver with no arguments, sending both its output and its error stream into one
  // buffer, and requires exit status 0.
  ASSERT_EQ(examples::main_entry({}, driver_lines, driver_lines, examples::build_example_graph), 0);
  // Plans the file's graph from the three derived inputs; the printed report must equal the
  // driver's lines exactly.
  const auto report = planner::optimistic::plan_graph(file.graph, pipeline_config(file, file.settings),
                                                      required_outputs(file, file.settings),
                                                      search_limits(file, file.settings));
  ASSERT_TRUE(report.has_value());
  std::ostringstream file_lines;
  examples::print_report(*report, file_lines);
  EXPECT_EQ(file_lines.str(), driver_lines.str());
}

TEST(GraphFile, RunSettingsShapeTheRun) {
  GraphFile file = example_graph_file();
  // Edits a copy of the settings, so the file keeps its own configuration and only the explicit
  // settings argument shapes the run.
  RunSettings settings = file.settings;
  settings.tile_count = 32;
  // Overrides the precision of the gemm that is operation 1; the pipeline config must carry this
  // map through unchanged.
  settings.gemm_precisions = {{graph::OperationId{1}, tensor::F32{}}};
  file.outputs[1].layout = NamedLayout{"row_sharded", 16};

  // Outputs without their own tile count and templates with tile count 0 follow the run.
  const auto outputs = required_outputs(file, settings);
  EXPECT_EQ(outputs.at(file.names.at("h0")),
            (tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(32)}));
  EXPECT_EQ(outputs.at(file.names.at("h1")),
            (tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(16)}));
  const compile::PipelineConfig config = pipeline_config(file, settings);
  EXPECT_EQ(config.tile_count, 32);
  EXPECT_EQ(config.gemm_precision_overrides, settings.gemm_precisions);
  ASSERT_FALSE(config.operator_candidates.empty());
  EXPECT_EQ(config.operator_candidates.back(),
            planner::OperatorCandidate(
                planner::ParallelGemmCandidate{{}, tensor::F8F143{-4}, 32, mid::AccumulationPrecision::F16}));
  EXPECT_EQ(config.automatic_inputs.size(), 5u);

  // Dropping by kind and by family.
  settings.catalogue = {{"concrete"}, {}, {}};
  // The catalogue fields run in the order drop_kinds, drop_families, add_parallel_gemm; dropping
  // the concrete kind leaves only parallel gemm candidates.
  for (const planner::OperatorCandidate& c : pipeline_config(file, settings).operator_candidates) {
    EXPECT_TRUE(std::holds_alternative<planner::ParallelGemmCandidate>(c));
  }
  // Dropping the gemm family also removes the parallel gemm candidates, so every remaining
  // candidate is concrete and belongs to neither dropped family.
  settings.catalogue = {{}, {"layer_norm", "gemm"}, {}};
  const compile::PipelineConfig narrowed = pipeline_config(file, settings);
  EXPECT_FALSE(narrowed.operator_candidates.empty());
  for (const planner::OperatorCandidate& c : narrowed.operator_candidates) {
    const auto* concrete = std::get_if<planner::ConcreteOperatorCandidate>(&c);
    ASSERT_NE(concrete, nullptr);
    EXPECT_FALSE(std::holds_alternative<planner::family::Gemm>(concrete->plan.family));
    EXPECT_FALSE(std::holds_alternative<planner::family::LayerNorm>(concrete->plan.family));
  }
}

// validate on RunSettings alone reports paths without the configuration prefix, so the message can
// name a setting as given on the command line.
TEST(GraphFile, ValidateNamesTheSettingForTheCommandLine) {
  const auto settings = [](auto edit) {
    RunSettings settings;
    edit(settings);
    return settings;
  };
  const std::vector<std::pair<RunSettings, std::string>> cases = {
      {settings([](RunSettings& s) { s.tile_count = 0; }), "tile_count: expected an integer from 1 to 65535"},
      {settings([](RunSettings& s) { s.tile_memory_bytes = 49152; }),
       "tile_memory_bytes: the memory budget (49152 bytes) must be larger than the reserve (49152 bytes)"},
      {settings([](RunSettings& s) { s.limits.max_expansions = 0; }),
       "limits.max_expansions: expected a positive integer"},
      {settings([](RunSettings& s) { s.limits.max_conversion_steps = 0; }),
       "limits.max_conversion_steps: expected an integer from 1 to 4"},
  };
  // Default settings must pass, so each case below fails only because of its one edit.
  EXPECT_TRUE(validate(RunSettings{}).has_value());
  for (const auto& [edited, message] : cases) {
    SCOPED_TRACE(message);
    const auto valid = validate(edited);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(display(valid.error()), message);
  }
  // A what-if tile count that a layout written out in the file cannot take.
  const auto file = parse_graph_file(graph_text(
      gemm_h,
      R"({"value": "h", "precision": "F16", "layout": {"tiling": {"tile_count": 2, "axes": [{"axis": )"
      R"({"FromEnd": {"index": 2}}, "partitions": 2}]}}})"));
  ASSERT_TRUE(file.has_value()) << display(file.error());
  // The output layout in the file is tiled for 2 tiles with 2 partitions; validating the file
  // against a one-tile run must reject it at that layout's path.
  RunSettings one_tile = file->settings;
  one_tile.tile_count = 1;
  const auto valid = validate(*file, one_tile);
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(display(valid.error()), "outputs[0].layout: the layout cannot hold this value on 1 tile");
}

// Each shipped graph, with its own settings, must plan to at least one candidate.
TEST(GraphFile, ShippedGraphsPlan) {
  for (const char* name : {"mlp.json", "self_attention.json"}) {
    SCOPED_TRACE(name);
    const auto file = read_graph_file(graphs_dir / name);
    ASSERT_TRUE(file.has_value()) << display(file.error());
    const auto report = planner::optimistic::plan_graph(file->graph, pipeline_config(*file, file->settings),
                                                        required_outputs(*file, file->settings),
                                                        search_limits(*file, file->settings));
    ASSERT_TRUE(report.has_value()) << planner::optimistic::display(report.error());
    EXPECT_FALSE(report->candidates.empty());
  }
}

// Scans the documentation for json code fences. Complete files are blocks that start with an
// opening brace and mention operations; configuration fragments are spliced into the example file
// in place of its configuration and must then parse.
TEST(GraphFile, DocumentedExamplesRead) {
  // Every complete file in the format's documentation, and its configuration section in the example.
  const std::string doc = read_text(std::filesystem::path(OSTRAND_SOURCE_DIR) / "docs" / "graph-format.md");
  std::size_t files = 0;
  bool configuration = false;
  for (std::size_t start = doc.find("```json\n"); start != std::string::npos;
       start = doc.find("```json\n", start)) {
    // Skips the eight characters of the opening fence and its newline; the block ends at the next
    // fence, and the search resumes after that fence's three backticks.
    start += 8;
    const std::size_t end = doc.find("```", start);
    const std::string block = doc.substr(start, end - start);
    start = end + 3;
    SCOPED_TRACE(block);
    if (block.starts_with("{\n") && block.find("\"operations\"") != std::string::npos) {
      const auto file = parse_graph_file(block);
      EXPECT_TRUE(file.has_value()) << display(file.error());
      ++files;
    } else if (block.starts_with("\"configuration\"")) {
      Json example = Json::parse(write_graph_file(example_graph_file()));
      // The fragment is a bare key and value, so it is wrapped in braces to parse as an object
      // before its configuration member replaces the example's.
      example["configuration"] = Json::parse("{" + block + "}")["configuration"];
      const auto file = parse_graph_file(example.dump());
      EXPECT_TRUE(file.has_value()) << display(file.error());
      configuration = true;
    }
  }
  // At least eight complete files must be found, so an edit that drops examples from the
  // documentation fails the test.
  EXPECT_GE(files, 8u);  // one per operation kind (input and parameter share one)
  EXPECT_TRUE(configuration);
}

}  // namespace
}  // namespace ostrand::io
