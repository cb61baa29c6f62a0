/*
 * Tests a planner driver at three levels. In-process tests call the example builder and the entry
 * point with substitute graph sources and string streams. Process tests start the built planner
 * executable through the shell, with its output sent to temporary files. Report-line tests give
 * print_report reports built by hand. Golden files fix the exact bytes of the report, the DOT file
 * and every search candidate. The error-path tests pin one protocol: status 1, a single "Error: "
 * line on standard error, and nothing on standard output.
 */
#include "driver.hpp"

#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "planner/optimistic/search.hpp"
#include "support/print.hpp"

namespace ostrand::examples {
namespace {

using graph::OperationId;
using graph::TensorShape;
using graph::ValueId;

TEST(ExampleGraph, ValuesAndOperationsInTableOrder) {
  const auto example = build_example_graph();
  ASSERT_TRUE(example.has_value()) << debug(example.error());
  const ExampleValues& v = example->values;
  const std::vector<ValueId> in_order = {v.x, v.scale, v.bias, v.normalised, v.w0, v.w1, v.h0, v.h1};
  // Value ids are checked to be dense from 0 in creation order. So normalised, made by the first
  // operation, is id 3, ahead of the parameters w0 and w1 at 4 and 5.
  for (std::uint32_t i = 0; i < in_order.size(); ++i) EXPECT_EQ(in_order[i], ValueId{i});

  const graph::ComputeGraph& g = example->graph;
  ASSERT_EQ(g.operations.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(g.operations[i].id, OperationId{i});
  EXPECT_EQ(g.operations[0].inputs, (std::vector<ValueId>{v.x, v.scale, v.bias}));
  EXPECT_EQ(g.operations[1].inputs, (std::vector<ValueId>{v.normalised, v.w0}));
  EXPECT_EQ(g.operations[2].inputs, (std::vector<ValueId>{v.normalised, v.w1}));
  EXPECT_EQ(g.outputs, (std::vector<ValueId>{v.h0, v.h1}));

  std::vector<std::string> inputs;
  for (const auto& input : g.inputs) inputs.push_back(fmt::format("{}:{}", input.name, input.is_parameter));
  // Only values added as inputs or parameters appear here, in creation order. Operation results
  // such as normalised, h0 and h1 never do, and x is the only non-parameter.
  EXPECT_EQ(inputs, (std::vector<std::string>{"x:false", "scale:true", "bias:true", "w0:true", "w1:true"}));
  // Each result keeps the activation shape of x, {1, 8, 128}, while the weight w1 is square, {128,
  // 128}.
  for (const ValueId result : {v.normalised, v.h0, v.h1})
    EXPECT_EQ(g.value_shape(result), (TensorShape{1, 8, 128}));
  EXPECT_EQ(g.value_shape(v.w1), (TensorShape{128, 128}));
}

// The example with one product whose inner dimensions do not match.
std::expected<ExampleGraph, graph::GraphError> broken_graph() {
  ExampleGraph example;
  OSTRAND_TRY(example.values.x, example.graph.input("x", false, {1, 8, 128}));
  OSTRAND_TRY(example.values.w0, example.graph.parameter("w0", 64, 128));
  // x ends in 128 but w0 is declared with 64 first, so this gemm fails with InvalidShape. That
  // error is what the function returns instead of a graph.
  OSTRAND_TRY(example.values.h0, example.graph.gemm(example.values.x, example.values.w0));
  return example;
}

TEST(ExitProtocol, ABuilderErrorIsReportedOnStandardErrorOnly) {
  std::ostringstream out, err;
  // run only builds and plans. Turning its error into a status and a message is left to
  // exit_status, which writes to the separate err stream, so out is expected to stay empty.
  const auto result = run(broken_graph, {}, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(exit_status(result, err), 1);
  EXPECT_EQ(err.str(), "Error: InvalidShape(\"GEMM inner dimensions do not match\")\n");
  EXPECT_EQ(out.str(), "");
}

TEST(ExitProtocol, SuccessPrintsNoError) {
  std::ostringstream out, err;
  // The three-argument call uses the entry's default graph source; with no arguments no DOT path
  // is given.
  EXPECT_EQ(main_entry({}, out, err), 0);
  EXPECT_EQ(err.str(), "");
}

// The entry builds the graph through its source exactly once, and a clean run reports no error.
TEST(ExitProtocol, TheEntryBuildsTheGraphOnceFromItsSource) {
  int builds = 0;
  std::size_t operations = 0;
  // The counting source wraps the real builder. It records how many operations the built graph
  // has, which shows the entry used this source's graph and not another.
  const GraphSource counted = [&]() -> std::expected<ExampleGraph, graph::GraphError> {
    ++builds;
    auto example = build_example_graph();
    if (example) operations = example->graph.operations.size();
    return example;
  };
  std::ostringstream out, err;
  EXPECT_EQ(main_entry({}, out, err, counted), 0);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(operations, 3U);
  EXPECT_EQ(err.str(), "");
}

// A graph that names a value it does not hold.
std::expected<ExampleGraph, graph::GraphError> unknown_value_graph() {
  ExampleGraph example;
  OSTRAND_TRY(example.values.x, example.graph.input("x", false, {1, 8, 128}));
  // Only x, id 0, exists when gelu is asked for id 7, so the build stops with
  // UnknownValue(ValueId(7)).
  OSTRAND_TRY(example.values.h0, example.graph.gelu(ValueId{7}));
  return example;
}

// Every graph error ends the entry with status 1 and one "Error: " line with the error's debug text
// on standard error, before anything is printed on standard output.
TEST(ExitProtocol, AGraphErrorEndsTheEntryWithItsDebugText) {
  const struct {
    const char* name;
    GraphSource source;
    std::string err;
  } cases[] = {
      {"inner dimensions", broken_graph, "Error: InvalidShape(\"GEMM inner dimensions do not match\")\n"},
      {"unknown value", unknown_value_graph, "Error: UnknownValue(ValueId(7))\n"},
  };
  // Each case runs with no arguments, so nothing but the graph error can fail, and SCOPED_TRACE
  // names the case in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(main_entry({}, out, err, c.source), 1);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// A graph that builds but cannot be searched: the driver requires formats for h0 and h1, which this
// graph leaves at value 0, an input, while its own result escapes without a format.
std::expected<ExampleGraph, graph::GraphError> unplannable_graph() {
  ExampleGraph example;
  OSTRAND_TRY(example.values.x, example.graph.input("x", false, {1, 8, 128}));
  OSTRAND_TRY(const ValueId result, example.graph.gelu(example.values.x));
  // set_outputs can fail too; its error is passed on unchanged so the builder's error type stays
  // GraphError.
  if (auto outputs = example.graph.set_outputs({result}); !outputs) return std::unexpected(outputs.error());
  return example;
}

TEST(ExitProtocol, ASearchErrorIsReportedBeforeAnyReportLine) {
  // The path is in a missing directory, yet the expected error is the search error, not a
  // FileWriteError. The search fails before any file is opened and before any report line is
  // printed.
  const std::vector<std::string> arguments{"/nonexistent-ostrand-dir/never.dot"};
  std::ostringstream out, err;
  EXPECT_EQ(main_entry(arguments, out, err, unplannable_graph), 1);
  EXPECT_EQ(err.str(), "Error: InvalidRequest(\"outputs must include every escaping regional result\")\n");
  EXPECT_EQ(out.str(), "");
}

// Runs the real planner executable with the given arguments.
struct ProcessResult {
  // Stays -1 whenever the shell did not exit normally, so a crash cannot pass as status 0 or 1.
  int status = -1;
  std::string out, err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reading the whole file as bytes keeps line endings as written; a file that cannot be opened
  // yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ProcessResult run_planner(const std::string& arguments) {
  // The directory name carries the process id so separate test processes do not share redirect
  // files. Calls within one process reuse it, which is fine because each call removes it before
  // returning.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrand-driver-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto out = dir / "out", err = dir / "err";
  // arguments is pasted into the command unquoted, so callers quote each path themselves; an empty
  // string passes no argument at all.
  const std::string command =
      fmt::format("'{}' {} >'{}' 2>'{}'", OSTRAND_PLAN_EXECUTABLE, arguments, out.string(), err.string());
  const int raw = std::system(command.c_str());
  // WEXITSTATUS is read only when WIFEXITED holds, since otherwise the raw value does not carry an
  // exit code.
  ProcessResult result{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  std::filesystem::remove_all(dir);
  return result;
}

// The report lines of a run: the summary, the reference line, then one line per shown candidate.
void expect_report_lines(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  // The first two lines must exist before candidates are counted: a summary starting with
  // expanded= and then the reference line.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("expanded=")) << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("referenceCycles=")) << line;
  int candidates = 0;
  while (std::getline(lines, line)) {
    // Candidate numbers must run 0, 1, 2 … with no gaps; the doubled brace is fmt's escape for a
    // literal "{".
    EXPECT_TRUE(
        line.starts_with(fmt::format("candidate={} cycles=CycleEstimate {{ optimistic: ", candidates)))
        << line;
    ++candidates;
  }
  EXPECT_GE(candidates, 1);
  // The program shows at least one and at most five candidates, whatever the search finds.
  EXPECT_LE(candidates, 5);
}

TEST(PlannerProcess, PrintsTheReportAndWritesNoFileWithoutAPath) {
  const ProcessResult result = run_planner("");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  expect_report_lines(result.out);
}

// Writes the DOT file at the first argument only; Graphviz accepts it.
TEST(PlannerProcess, WritesTheDotFileOfTheFirstArgument) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrand-dot-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto first = dir / "best.dot", second = dir / "second.dot";
  // Two quoted paths are passed, and the second must never be created, so only the first argument
  // names the DOT output.
  const ProcessResult result = run_planner(fmt::format("'{}' '{}'", first.string(), second.string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  expect_report_lines(result.out);
  EXPECT_FALSE(std::filesystem::exists(second));
  const std::string dot = read_file(first);
  EXPECT_TRUE(dot.starts_with("digraph optimistic_mid {\n")) << dot;
  // Graphviz validation runs only where a dot command is on the PATH; elsewhere the test checks
  // just the header line.
  if (std::system("command -v dot >/dev/null 2>&1") == 0) {
    const std::string command =
        fmt::format("dot -Tsvg '{}' -o '{}'", first.string(), (dir / "best.svg").string());
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::filesystem::remove_all(dir);
}

// A file that cannot be written fails after the whole report, with the write error's debug text.
TEST(PlannerProcess, AnUnwritablePathFailsAfterTheReport) {
  const struct {
    const char* name;
    std::string argument;
    std::string err;
  } cases[] = {
      {"missing directory", "/nonexistent-ostrand-dir/best.dot",
       "Error: FileWriteError { path: \"/nonexistent-ostrand-dir/best.dot\", message: \"No such file or "
       "directory\" "
       "}\n"},
      {"empty path", "", "Error: FileWriteError { path: \"\", message: \"No such file or directory\" }\n"},
  };
  // The run with no path gives the baseline report. A failing write must leave standard output
  // identical to it, which shows the file is written only after the whole report.
  const ProcessResult clean = run_planner("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quoting an empty argument passes a real empty path, unlike the bare empty string in the
    // baseline run, which passes none.
    const ProcessResult result = run_planner(fmt::format("'{}'", c.argument));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, clean.out);
  }
}

// --- The example's exact output ------------------------------------------------------------------

// Golden files live beside this test; OSTRAND_UPDATE_GOLDEN=1 rewrites them from the current output
// (review the diff before committing it).
std::filesystem::path golden_path(const char* name) {
  return std::filesystem::path(OSTRAND_GOLDEN_DIR) / name;
}

void expect_golden(const char* name, const std::string& actual) {
  const auto path = golden_path(name);
  // Any non-empty value rewrites the file, so even OSTRAND_UPDATE_GOLDEN=0 updates. The comparison
  // still runs afterwards and then passes against the new text.
  if (const char* update = std::getenv("OSTRAND_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    std::ofstream(path, std::ios::binary) << actual;
  }
  // Asserting existence first keeps a missing golden file from being read as empty and reported as
  // a plain text mismatch.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(actual, read_file(path)) << name;
}

// The program's report lines and DOT file, byte for byte.
TEST(PlannerProcess, ReportAndDotMatchTheGoldenText) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrand-golden-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto dot = dir / "best.dot";
  const ProcessResult result = run_planner(fmt::format("'{}'", dot.string()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  expect_golden("example_report.txt", result.out);
  expect_golden("example_best.dot", read_file(dot));
  std::filesystem::remove_all(dir);
}

// Every candidate of the example, not only the five the program prints: the counters, each
// candidate's line and its DOT text. Catches a change in any surviving state of the search.
TEST(ExampleSearch, EveryCandidateMatchesTheGoldenText) {
  const auto example = build_example_graph();
  ASSERT_TRUE(example.has_value());
  const auto report = planner::optimistic::plan_graph(example->graph, planning_config(example->graph),
                                                      required_outputs(example->values), planning_limits());
  ASSERT_TRUE(report.has_value()) << debug(report.error());
  // This header adds the memory and implementation rejection counters that the program's printed
  // summary does not show.
  std::string text = fmt::format(
      "expanded={} memory_rejections={} implementation_rejections={} truncated={}\n", report->expanded,
      report->memory_rejections, report->implementation_rejections, report->truncated);
  for (std::size_t i = 0; i < report->candidates.size(); ++i) {
    const planner::optimistic::DiagnosticMidGraph& c = report->candidates[i];
    text += fmt::format("candidate={} cycles={} memory={} balanced_tile_bytes={} assumptions={}\n", i,
                        debug(c.cycles), debug(c.memory), c.balanced_tile_bytes, debug(c.assumptions));
    // Each candidate's DOT text follows its line directly, so the golden file interleaves lines
    // and graphs.
    text += c.to_dot();
  }
  expect_golden("example_candidates.txt", text);
}

// --- The report lines -------------------------------------------------------------------------------

planner::optimistic::DiagnosticMidGraph candidate_with(std::uint64_t optimistic, std::uint64_t conservative,
                                                       bool assumed) {
  planner::optimistic::DiagnosticMidGraph g;
  // Only total memory is set, to 7, so every other MemoryPeaks field prints as 0 in the expected
  // text.
  g.cycles = {optimistic, conservative};
  g.memory.total = 7;
  if (assumed) g.assumptions.insert(planner::optimistic::assumption::MissingKernel{"k"});
  return g;
}

// Candidates 1 and 2 are the only ones without assumptions, both with conservative 40, matching
// referenceCycles=40. opportunities=2 matches the two assumed candidates whose optimistic cycles,
// 1 and 39, are below 40, while 40 and 41 are not. candidates=6 counts all six, but only five
// lines are printed.
TEST(ReportLines, SummaryReferenceAndAtMostFiveCandidates) {
  planner::optimistic::SearchReport report;
  report.expanded = 12;
  report.truncated = true;
  report.candidates = {candidate_with(1, 50, true),  candidate_with(2, 40, false),
                       candidate_with(3, 40, false), candidate_with(39, 60, true),
                       candidate_with(40, 70, true), candidate_with(41, 80, true)};
  std::ostringstream out;
  print_report(report, out);
  const std::string memory =
      "MemoryPeaks { standard: 0, interleaved: 0, total: 7, exchange_rows: 0, maximum_standard_allocation: 0 "
      "}";
  EXPECT_EQ(out.str(),
            "expanded=12 truncated=true candidates=6 opportunities=2\n"
            "referenceCycles=40\n"
            "candidate=0 cycles=CycleEstimate { optimistic: 1, conservative: 50 } memory=" +
                memory +
                " assumptions={MissingKernel(\"k\")}\n"
                "candidate=1 cycles=CycleEstimate { optimistic: 2, conservative: 40 } memory=" +
                memory +
                " assumptions={}\n"
                "candidate=2 cycles=CycleEstimate { optimistic: 3, conservative: 40 } memory=" +
                memory +
                " assumptions={}\n"
                "candidate=3 cycles=CycleEstimate { optimistic: 39, conservative: 60 } memory=" +
                memory +
                " assumptions={MissingKernel(\"k\")}\n"
                "candidate=4 cycles=CycleEstimate { optimistic: 40, conservative: 70 } memory=" +
                memory + " assumptions={MissingKernel(\"k\")}\n");
}

// With no assumption-free candidate there is no reference: its line is left out and opportunities
// is 0. The untouched expanded and truncated print their defaults.
TEST(ReportLines, NoReferenceLineWhenEveryCandidateAssumesSomething) {
  planner::optimistic::SearchReport report;
  report.candidates = {candidate_with(1, 5, true)};
  std::ostringstream out;
  print_report(report, out);
  EXPECT_EQ(
      out.str(),
      "expanded=0 truncated=false candidates=1 opportunities=0\n"
      "candidate=0 cycles=CycleEstimate { optimistic: 1, conservative: 5 } memory=MemoryPeaks { standard: 0, "
      "interleaved: 0, total: 7, exchange_rows: 0, maximum_standard_allocation: 0 } "
      "assumptions={MissingKernel(\"k\")}\n");
}

// The printed report and the DOT text do not depend on the number of worker threads.
TEST(ReportLines, IdenticalWithOneTwoAndEightWorkers) {
  const auto render = [](int threads) {
    // Running the planning inside a task_arena of the given size limits how many TBB workers the
    // search can use.
    tbb::task_arena arena(threads);
    return arena.execute([] {
      const auto example = build_example_graph();
      EXPECT_TRUE(example.has_value());
      const auto report =
          planner::optimistic::plan_graph(example->graph, planning_config(example->graph),
                                          required_outputs(example->values), planning_limits());
      EXPECT_TRUE(report.has_value());
      std::ostringstream out;
      print_report(*report, out);
      // front() needs at least one candidate; the comparison covers the printed report and the
      // best candidate's DOT text.
      return out.str() + report->candidates.front().to_dot();
    });
  };
  const std::string one = render(1);
  EXPECT_EQ(render(2), one);
  EXPECT_EQ(render(8), one);
  // Repeating one worker after eight checks that a single count also gives the same bytes on a
  // second run.
  EXPECT_EQ(render(1), one);
}

}  // namespace
}  // namespace ostrand::examples
