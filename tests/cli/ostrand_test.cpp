// The `ostrand` program as a process: exit status, standard output and error, and the files it
// writes (or leaves alone).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Declared here so that posix_spawn can hand the child the test process's own environment
// unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One run of a program. The status stays -1 when the spawn fails or the child does not exit
// normally (a signal, for instance), so every test that expects 0, 1 or 2 then fails. The two
// strings are the full captured output and error text.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened copies no
// characters and gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream truncates or creates the file. A write that fails is not reported here; a
// later read then shows it.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `program` with `arguments` in `directory`, standard output and error captured in files.
Outcome run_program(const std::string& program, const std::vector<std::string>& arguments,
                    const fs::path& directory) {
  // The capture files sit in the test directory itself. They are removed before returning, so
  // tests that list the directory see only what the program wrote.
  const fs::path out = directory / ".stdout";
  const fs::path err = directory / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The files are opened in the child before the program starts. O_TRUNC gives each run its own
  // output, even though every run uses the same two names.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child runs inside `directory`, so relative names such as g.json or kept.dot in the
  // arguments resolve there. This is a glibc extension to posix_spawn.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The words are copied because posix_spawn takes non-const char pointers. argv[0] is the program
  // path, and the vector ends with a null pointer.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome run;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so `program` must be a path. On
  // failure the capture files are still read and removed below, so a failed spawn gives status -1
  // with whatever text those files hold.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Only a normal exit records a status; a child killed by a signal keeps -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_file(out);
  run.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// A fresh directory per test, removed afterwards.
class OstrandProcess : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name, so concurrent test processes and
  // different tests never share a directory. remove_all clears anything left by an earlier run
  // with the same name.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / fmt::format("ostrand-cli-{}-{}", ::getpid(), info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program named by OSTRAND_EXECUTABLE in this test's directory.
  Outcome ostrand(const std::vector<std::string>& arguments) const {
    return run_program(OSTRAND_EXECUTABLE, arguments, dir_);
  }
  // The example graph file, written to `name` in the test's directory.
  void write_example(const std::string& name) const {
    // `ostrand example` prints the example graph on standard output. An ASSERT inside this helper
    // returns only from the helper, so the calling test goes on without g.json and fails at its
    // own next check.
    const Outcome example = ostrand({"example"});
    ASSERT_EQ(example.status, 0) << example.err;
    write_text(dir_ / name, example.out);
  }
  fs::path dir_;
};

// --- The example -----------------------------------------------------------------------------------

TEST_F(OstrandProcess, ExampleFilePlansToTheDriverLinesThenTheSummary) {
  write_example("g.json");
  // The driver program's standard output is the reference that `plan` must print first; the
  // summary follows it.
  const Outcome driver = run_program(OSTRAND_PLAN_EXECUTABLE, {}, dir_);
  ASSERT_EQ(driver.status, 0) << driver.err;
  const Outcome plan = ostrand({"plan", "g.json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err, "");
  ASSERT_TRUE(plan.out.starts_with(driver.out)) << plan.out;
  const std::string summary = plan.out.substr(driver.out.size());
  // 15869 and 19001 are the expected best-plan figures. The same 15869, together with 18005,
  // appears in the ledger line below and in the sweep's 64-tile row.
  EXPECT_TRUE(summary.starts_with("\nbest plan: 15869 / 19001 cycles")) << summary;
  for (const char* part :
       {"\n  normalised: LayerNorm", "\n  h0: Gemm", "\n  h1: Gemm", "\nconversions: ",
        "\nassumption ledger: ", "\n  2136 cycles (15869 against 18005): missing kernel: "}) {
    EXPECT_NE(summary.find(part), std::string::npos) << part;
  }
  // Every listed conversion changes something the line shows: "  value: Kind FROM -> TO, cycles".
  std::istringstream lines(summary.substr(summary.find("\nconversions: ") + 1));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with("  ")) {
    // Worked example for a line "  v: K A -> B, 9": `kind` points at K, `from` just past the space
    // after K, `arrow` at " -> " and `cycles` at the last ", ". The two substrings compared are
    // then "A" and "B".
    const std::size_t kind = line.find(": ") + 2;
    const std::size_t from = line.find(' ', kind) + 1;
    const std::size_t arrow = line.find(" -> ");
    const std::size_t cycles = line.rfind(", ");
    // This guards the substr lengths below: a line without " -> ", or with ", " before the arrow,
    // would otherwise produce a wrapped-around length.
    ASSERT_TRUE(arrow != std::string::npos && cycles > arrow) << line;
    EXPECT_NE(line.substr(from, arrow - from), line.substr(arrow + 4, cycles - arrow - 4)) << line;
  }
}

TEST_F(OstrandProcess, TheCommandLineOverridesTheFile) {
  write_example("g.json");
  std::string text = read_file(dir_ / "g.json");
  const std::string tiles = "\"tile_count\": 64";
  // The exact spacing of the key is asserted, so that a change in the example's formatting fails
  // here instead of silently leaving the file at 64 tiles.
  ASSERT_NE(text.find(tiles), std::string::npos);
  text.replace(text.find(tiles), tiles.size(), "\"tile_count\": 16");
  write_text(dir_ / "g16.json", text);

  const Outcome driver = run_program(OSTRAND_PLAN_EXECUTABLE, {}, dir_);
  const Outcome on_16 = ostrand({"plan", "g16.json"});
  // The same 16-tile file with --tiles 64 must give the driver's output again. That shows the
  // command-line value wins over the file's value.
  const Outcome back_to_64 = ostrand({"plan", "g16.json", "--tiles", "64"});
  ASSERT_EQ(on_16.status, 0) << on_16.err;
  ASSERT_EQ(back_to_64.status, 0) << back_to_64.err;
  EXPECT_FALSE(on_16.out.starts_with(driver.out));
  EXPECT_TRUE(back_to_64.out.starts_with(driver.out)) << back_to_64.out;
}

TEST_F(OstrandProcess, CheckListsTheGraph) {
  write_example("g.json");
  const Outcome check = ostrand({"check", "g.json"});
  ASSERT_EQ(check.status, 0) << check.err;
  // This is the whole expected text of `check`. 586960 and 49152 are the default budget and
  // reserve that later tests push against.
  EXPECT_EQ(check.out,
            "inputs:\n"
            "  x [1, 8, 128]\n"
            "  scale [1, 1, 128] parameter\n"
            "  bias [1, 1, 128] parameter\n"
            "  w0 [128, 128] parameter\n"
            "  w1 [128, 128] parameter\n"
            "operations:\n"
            "  normalised [1, 8, 128] = layer_norm(x, scale, bias)\n"
            "  h0 [1, 8, 128] = gemm(normalised, w0)\n"
            "  h1 [1, 8, 128] = gemm(normalised, w1)\n"
            "outputs:\n"
            "  h0 f16 row_sharded\n"
            "  h1 f16 row_sharded\n"
            "configuration: 64 tiles, 586960 bytes per tile, 49152 reserved\n");
}

TEST_F(OstrandProcess, EveryShippedExampleGraphPlans) {
  std::vector<fs::path> graphs;
  // The graphs are read from the source tree, not the test directory. They are sorted so the runs
  // and failure traces always come in the same order.
  for (const auto& entry : fs::directory_iterator(fs::path(OSTRAND_SOURCE_DIR) / "examples" / "graphs")) {
    if (entry.path().extension() == ".json") graphs.push_back(entry.path());
  }
  std::ranges::sort(graphs);
  // At least three graphs are required, so a moved or empty examples directory cannot pass with no
  // work done.
  ASSERT_GE(graphs.size(), 3U);
  for (const fs::path& graph : graphs) {
    SCOPED_TRACE(graph.filename().string());
    const Outcome check = ostrand({"check", graph.string()});
    EXPECT_EQ(check.status, 0) << check.err;
    const Outcome plan = ostrand({"plan", graph.string()});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_NE(plan.out.find("\nbest plan: "), std::string::npos) << plan.out;
  }
}

// --- Output files ----------------------------------------------------------------------------------

// Whether `text` is well-formed XML whose root element is `root`: every tag closed in order,
// attribute values quoted, one root element, and nothing but white space outside it.
bool well_formed_xml(std::string_view text, std::string_view root) {
  // `open` is the stack of element names not yet closed. Text inside elements is not inspected;
  // only text outside the root must be white space.
  std::vector<std::string> open;
  bool seen_root = false;
  std::size_t i = 0;
  // Moves `i` past the next `end` marker. It returns false when the marker is missing, which makes
  // the whole text malformed.
  const auto skip_past = [&](std::string_view end) {
    const std::size_t found = text.find(end, i);
    if (found == std::string_view::npos) return false;
    i = found + end.size();
    return true;
  };
  while (i < text.size()) {
    if (text[i] != '<') {
      if (open.empty() && !std::isspace(static_cast<unsigned char>(text[i]))) return false;
      ++i;
      continue;
    }
    if (text.substr(i).starts_with("<!--")) {
      if (!skip_past("-->")) return false;
    } else if (text.substr(i).starts_with("<?")) {
      if (!skip_past("?>")) return false;
    } else if (text.substr(i).starts_with("<!")) {
      // Other declarations starting with "<!" are skipped up to their first '>'.
      if (!skip_past(">")) return false;
    } else {
      const bool closing = text.substr(i).starts_with("</");
      i += closing ? 2 : 1;
      const std::size_t name_start = i;
      // A tag name ends at white space, '>' or '/', so "<g/>" yields the name "g".
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '>' &&
             text[i] != '/') {
        ++i;
      }
      const std::string name(text.substr(name_start, i - name_start));
      if (name.empty()) return false;
      bool self_closing = false;
      // Attributes: name="value" or name='value'.
      while (i < text.size() && text[i] != '>') {
        // A quoted value is skipped whole, so a '>' inside it, as in a="1>", does not end the tag.
        // A value with no closing quote fails.
        if (text[i] == '"' || text[i] == '\'') {
          const char quote = text[i++];
          const std::size_t end = text.find(quote, i);
          if (end == std::string_view::npos) return false;
          i = end + 1;
        } else {
          // Each unquoted character overwrites the flag, so only a '/' that comes right before '>'
          // marks the tag self-closing. For a closing tag the flag is ignored.
          self_closing = text[i] == '/';
          ++i;
        }
      }
      // Running out of text before '>' means the tag never ends.
      if (i == text.size()) return false;
      ++i;
      if (closing) {
        if (open.empty() || open.back() != name) return false;
        open.pop_back();
      } else {
        if (open.empty()) {
          // A second top-level element, or a root with another name, is rejected. After the root
          // closes, `open` is empty again, so this check catches a second root.
          if (seen_root || name != root) return false;
          seen_root = true;
        }
        if (!self_closing) open.push_back(name);
      }
    }
  }
  // Empty text, or text holding only comments, fails because no root was seen.
  return seen_root && open.empty();
}

TEST(WellFormedXml, CatchesTheFaultsItIsMeantFor) {
  EXPECT_TRUE(
      well_formed_xml("<?xml version=\"1.0\"?>\n<!-- c --><svg a=\"1>\"><g/><text>x</text></svg>\n", "svg"));
  // In order, the bad inputs are: a child left open, a close with nothing matching, an
  // unterminated quote, two roots, the wrong root, a root left open, and text before the root.
  for (const char* bad : {"<svg><g></svg>", "<svg></g></svg>", "<svg a=\"1></svg>", "<svg/><svg/>", "<html/>",
                          "<svg>", "text<svg/>"}) {
    EXPECT_FALSE(well_formed_xml(bad, "svg")) << bad;
  }
}

TEST_F(OstrandProcess, WritesDotSvgAndAStablePlanFile) {
  write_example("g.json");
  const Outcome plan =
      ostrand({"plan", "g.json", "--dot", "best.dot", "--svg", "best.svg", "--json", "plan.json"});
  ASSERT_EQ(plan.status, 0) << plan.err;

  // The DOT file is the one the driver writes, and Graphviz accepts it.
  const Outcome driver = run_program(OSTRAND_PLAN_EXECUTABLE, {"driver.dot"}, dir_);
  ASSERT_EQ(driver.status, 0) << driver.err;
  EXPECT_EQ(read_file(dir_ / "best.dot"), read_file(dir_ / "driver.dot"));
  // Graphviz's dot renders the file to SVG; exit status 0 is taken to mean it accepted the file.
  const Outcome dot = run_program(OSTRAND_DOT_EXECUTABLE, {"-Tsvg", "best.dot", "-o", "dot.svg"}, dir_);
  EXPECT_EQ(dot.status, 0) << dot.err;

  const std::string svg = read_file(dir_ / "best.svg");
  EXPECT_TRUE(well_formed_xml(svg, "svg")) << svg.substr(0, 400);
  EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);

  const std::string text = read_file(dir_ / "plan.json");
  const nlohmann::json json = nlohmann::json::parse(text);
  EXPECT_TRUE(json.at("schema_version").is_number_integer());
  for (const char* key : {"tile_count", "tile_memory_bytes", "memory_reserve_bytes"}) {
    EXPECT_TRUE(json.at("run").at(key).is_number_unsigned()) << key;
  }
  EXPECT_EQ(json.at("run").at("tile_count"), 64);
  EXPECT_TRUE(json.at("run").at("limits").is_object());
  // 2048 expansions is the figure the stats line and the sweep's 64-tile row also report for this
  // graph.
  EXPECT_EQ(json.at("search").at("expanded"), 2048);
  EXPECT_TRUE(json.at("search").at("truncated").is_boolean());
  // `reference` may be null, so the test accepts either null or an unsigned number.
  EXPECT_TRUE(json.at("reference").is_number_unsigned() || json.at("reference").is_null());
  ASSERT_TRUE(json.at("opportunities").is_array());
  ASSERT_TRUE(json.at("candidates").is_array());
  ASSERT_FALSE(json.at("candidates").empty());
  for (const nlohmann::json& candidate : json.at("candidates")) {
    EXPECT_TRUE(candidate.at("rank").is_number_unsigned());
    EXPECT_TRUE(candidate.at("cycles").at("optimistic").is_number_unsigned());
    EXPECT_TRUE(candidate.at("cycles").at("conservative").is_number_unsigned());
    EXPECT_TRUE(candidate.at("memory").at("total").is_number_unsigned());
    EXPECT_TRUE(candidate.at("assumptions").is_array());
    for (const nlohmann::json& value : candidate.at("values")) {
      EXPECT_TRUE(value.at("graph_value").is_string());
      EXPECT_TRUE(value.at("shape").is_array());
      EXPECT_TRUE(value.at("format").is_object());
    }
    ASSERT_FALSE(candidate.at("steps").empty());
    for (const nlohmann::json& step : candidate.at("steps")) {
      // Only operation steps must carry operations, family and dispatch. Every kind must carry
      // inputs, outputs, cycles and assumptions.
      const std::string kind = step.at("kind");
      EXPECT_TRUE(kind == "operation" || kind == "transform" || kind == "fused") << kind;
      if (kind == "operation") {
        EXPECT_TRUE(step.at("operations").is_array());
        EXPECT_FALSE(step.at("family").is_null());
        EXPECT_FALSE(step.at("dispatch").is_null());
      }
      EXPECT_TRUE(step.at("inputs").is_array());
      EXPECT_TRUE(step.at("outputs").is_array());
      EXPECT_TRUE(step.at("cycles").is_object());
      EXPECT_TRUE(step.at("assumptions").is_array());
    }
  }
  ASSERT_FALSE(json.at("ledger").empty());
  EXPECT_TRUE(json.at("ledger").front().at("text").is_string());
  EXPECT_EQ(json.at("ledger").front().at("gain"), 2136);

  // Outcome to run, the plan file is byte-identical.
  const Outcome again = ostrand({"plan", "g.json", "--json", "again.json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir_ / "again.json"), text);
}

TEST_F(OstrandProcess, StatsGoToStandardErrorOnly) {
  write_example("g.json");
  const Outcome quiet = ostrand({"plan", "g.json"});
  const Outcome stats = ostrand({"plan", "g.json", "--stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // --stats must not change standard output at all. The stats lines go to standard error only.
  EXPECT_EQ(stats.out, quiet.out);
  for (const char* line :
       {"stats: candidate planning ", "stats: lowering ", "stats: conversions ", "stats: search ",
        "stats: expansions 2048\n", "stats: fragments ", "stats: conversion paths ", "stats: peak memory "}) {
    EXPECT_NE(stats.err.find(line), std::string::npos) << line;
  }
  // Standard error is a file here, not a terminal: no progress line.
  EXPECT_EQ(stats.err.find('\r'), std::string::npos);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(OstrandProcess, NoPlanExitsOneAndWritesNothing) {
  write_example("g.json");
  // One byte above the reserve: nothing fits a tile.
  const Outcome plan = ostrand({"plan", "g.json", "--memory", "49153", "--json", "plan.json"});
  // Exit status 1 means there is no plan. Bad input exits 2, as the cases further down expect.
  EXPECT_EQ(plan.status, 1);
  EXPECT_EQ(plan.out, "");
  EXPECT_TRUE(plan.err.starts_with("ostrand: error: no plan: ")) << plan.err;
  EXPECT_FALSE(fs::exists(dir_ / "plan.json"));
}

TEST_F(OstrandProcess, AFileThatCannotBeWrittenLeavesEveryOutputAsItWas) {
  write_example("g.json");
  write_text(dir_ / "kept.dot", "kept");
  // The DOT target is writable, but the JSON target is in a missing directory. In that case
  // neither file may be written.
  const Outcome plan = ostrand({"plan", "g.json", "--dot", "kept.dot", "--json", "no-such-dir/plan.json"});
  EXPECT_EQ(plan.status, 1);
  EXPECT_EQ(plan.err, "ostrand: error: cannot write no-such-dir/plan.json: No such file or directory\n");
  EXPECT_EQ(read_file(dir_ / "kept.dot"), "kept");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  // Only the two files the test made may remain. run_program has already removed its capture
  // files, so any extra entry would be a partial or temporary output.
  EXPECT_EQ(names, (std::vector<std::string>{"g.json", "kept.dot"}));
}

// --- Sweep ------------------------------------------------------------------------------------------

TEST_F(OstrandProcess, SweepGivesOneRowPerConfigurationWhateverTheThreads) {
  write_example("g.json");
  // The same sweep run with one thread and with two must print the same text. The rows follow the
  // order of the --tiles list, not the order in which they finish.
  const Outcome one = ostrand({"sweep", "g.json", "--tiles", "16,32,64", "--threads", "1"});
  const Outcome two = ostrand({"sweep", "g.json", "--tiles", "16,32,64", "--threads", "2"});
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(one.out, two.out);

  std::vector<std::string> lines;
  std::istringstream in(one.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The output is one header line plus one row per tile count.
  ASSERT_EQ(lines.size(), 4U) << one.out;
  EXPECT_TRUE(lines[0].starts_with("tile_count,tile_memory_bytes,memory_reserve_bytes,")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("16,")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("32,")) << lines[2];
  // The 64-tile row is the driver's run: its best candidate and reference.
  EXPECT_TRUE(lines[3].starts_with("64,586960,49152,16,2048,3,8,4,,ok,,15869,19001,18005,")) << lines[3];

  const Outcome json =
      ostrand({"sweep", "g.json", "--tiles", "16,32,64", "--format", "json", "-o", "rows.json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "");
  const nlohmann::json rows = nlohmann::json::parse(read_file(dir_ / "rows.json")).at("rows");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[2].at("tile_count"), 64);
  EXPECT_EQ(rows[2].at("optimistic_cycles"), 15869);
  EXPECT_EQ(rows[2].at("reference_cycles"), 18005);
}

TEST_F(OstrandProcess, SweepCombinesListsFirstOptionSlowest) {
  write_example("g.json");
  // Two tile counts times two precisions make four rows. The first option listed, --tiles, changes
  // slowest, as the expected order shows.
  const Outcome sweep = ostrand({"sweep", "g.json", "--tiles", "32,64", "--gemm-precision", "h0=f16,f8:-4",
                                 "--max-expansions", "64", "--format", "json"});
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const nlohmann::json rows = nlohmann::json::parse(sweep.out).at("rows");
  ASSERT_EQ(rows.size(), 4U);
  const std::vector<std::pair<int, std::string>> expected{
      {32, "h0=f16"}, {32, "h0=f8:-4"}, {64, "h0=f16"}, {64, "h0=f8:-4"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("tile_count"), expected[i].first) << i;
    EXPECT_EQ(rows[i].at("gemm_precisions"), nlohmann::json::array({expected[i].second})) << i;
    EXPECT_EQ(rows[i].at("expanded"), 64) << i;
  }
  // The precision of h0 changes its plan.
  EXPECT_NE(rows[0].at("optimistic_cycles"), rows[1].at("optimistic_cycles"));
}

// --- Bad input ---------------------------------------------------------------------------------------

// A small valid graph that each case below breaks in one place.
constexpr std::string_view small_graph = R"({
  "inputs": [{"name": "x", "shape": [1, 8, 128]}],
  "operations": [
    {"kind": "parameter", "result": "w", "shape": [128, 128]},
    {"kind": "gemm", "inputs": ["x", "w"], "result": "h"}
  ],
  "outputs": [{"value": "h", "precision": "F16", "layout": "row_sharded"}]
})";

// `name` labels the trace. When `options` starts with "plan" it replaces the whole argument list
// (the missing-file case); otherwise it is appended after "plan g.json". `message` is the text
// expected right after "ostrand: error: ".
struct BadInputCase {
  const char* name;
  // Replaces the first `from` in the small graph with `to`; nothing when `from` is empty.
  std::string_view from;
  std::string_view to;
  std::vector<std::string> options;
  const char* message;
};

TEST_F(OstrandProcess, BadInputExitsTwoWithOneLineAndWritesNothing) {
  const BadInputCase cases[] = {
      {"missing file",
       "",
       "",
       {"plan", "missing.json"},
       "cannot open missing.json: No such file or directory"},
      {"not JSON", "{\n  \"inputs\"", "{{", {}, "g.json: not JSON: "},
      {"wrong type",
       "\"shape\": [1, 8, 128]",
       "\"shape\": \"big\"",
       {},
       "g.json: inputs[0].shape: expected an array of positive integers"},
      {"unknown name",
       "[\"x\", \"w\"]",
       "[\"x\", \"w3\"]",
       {},
       "g.json: operations[1].inputs[1]: unknown value \"w3\""},
      {"duplicate name",
       "\"result\": \"h\"",
       "\"result\": \"w\"",
       {},
       "g.json: operations[1].result: duplicate name \"w\""},
      {"unknown operation kind",
       "\"kind\": \"gemm\"",
       "\"kind\": \"conv\"",
       {},
       "g.json: operations[1].kind: unknown operation kind \"conv\""},
      {"unknown option",
       "\"result\": \"h\"",
       "\"result\": \"h\", \"options\": {\"transpose\": true}",
       {},
       "g.json: operations[1].options: unknown field \"transpose\""},
      {"builder shape error",
       "[128, 128]",
       "[64, 128]",
       {},
       "g.json: operations[1]: operation has invalid shapes: GEMM inner dimensions do not match"},
      {"output not produced",
       "{\"value\": \"h\"",
       "{\"value\": \"x\"",
       {},
       "g.json: outputs[0].value: no operation produces \"x\""},
      {"unknown layout",
       "\"row_sharded\"",
       "\"diagonal\"",
       {},
       "g.json: outputs[0].layout: unknown layout \"diagonal\""},
      {"unknown precision",
       "\"F16\"",
       "\"F12\"",
       {},
       "g.json: outputs[0].precision: unknown precision \"F12\""},
      {"zero tiles", "", "", {"--tiles", "0"}, "--tiles: expected an integer from 1 to 65535, got \"0\""},
      {"too many tiles",
       "",
       "",
       {"--tiles", "65536"},
       "--tiles: expected an integer from 1 to 65535, got \"65536\""},
      {"budget below reserve",
       "",
       "",
       {"--memory", "40000"},
       "--memory: the memory budget (40000 bytes) must be larger than the reserve (49152 bytes)"},
      {"reserve above budget",
       "",
       "",
       {"--reserve", "600000"},
       "--reserve: the memory budget (586960 bytes) must be larger than the reserve (600000 bytes)"},
      {"budget below reserve in the file",
       "\"outputs\"",
       "\"configuration\": {\"tile_memory_bytes\": 100, \"memory_reserve_bytes\": 200},\n  \"outputs\"",
       {},
       "g.json: configuration.tile_memory_bytes: the memory budget (100 bytes) must be larger than the "
       "reserve (200 bytes)"},
      {"list given to plan",
       "",
       "",
       {"--tiles", "16,32"},
       "--tiles: plan takes one value (sweep takes a list)"},
      {"not a count",
       "",
       "",
       {"--beam-width", "wide"},
       "--beam-width: expected a positive integer, got \"wide\""},
      {"too many conversion steps",
       "",
       "",
       {"--max-conversion-steps", "5"},
       "--max-conversion-steps: expected an integer from 1 to 4, got \"5\""},
      {"not a gemm",
       "",
       "",
       {"--gemm-precision", "x=f16"},
       "--gemm-precision: \"x\" is not the result of a gemm"},
      {"unknown gemm precision",
       "",
       "",
       {"--gemm-precision", "h=f12"},
       "--gemm-precision: unknown precision \"f12\" (expected f8:EXPONENT, f16 or f32)"},
      {"zero threads",
       "",
       "",
       {"--threads", "0"},
       "--threads: expected an integer from 1 to 4096, got \"0\""},
      {"misspelt option", "", "", {"--tile", "16"}, "The following arguments were not expected: 16 --tile"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string graph(small_graph);
    if (!c.from.empty()) {
      const std::size_t at = graph.find(c.from);
      ASSERT_NE(at, std::string::npos);
      graph.replace(at, c.from.size(), c.to);
    }
    // Both files are rewritten for every case, so a case that touched them cannot affect the next
    // one.
    write_text(dir_ / "g.json", graph);
    write_text(dir_ / "kept.dot", "kept");
    std::vector<std::string> arguments{"plan", "g.json"};
    if (!c.options.empty() && c.options.front() == "plan") {
      arguments = c.options;
    } else {
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    }
    // Every case asks for a DOT and a JSON output, so every case also checks that bad input writes
    // neither.
    arguments.insert(arguments.end(), {"--dot", "kept.dot", "--json", "new.json"});
    const Outcome run = ostrand(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string prefix = fmt::format("ostrand: error: {}", c.message);
    EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
    // Exactly one newline, and at the end, means each error is reported as a single line.
    EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(read_file(dir_ / "kept.dot"), "kept");
    EXPECT_FALSE(fs::exists(dir_ / "new.json"));
    // No temporary file is left behind either.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++files;
    // Exactly g.json and kept.dot are expected. Even the missing-file case writes g.json, though
    // it names another file.
    EXPECT_EQ(files, 2U);
  }
}

TEST_F(OstrandProcess, ASweepRowWithoutAPlanKeepsTheOthersAndExitsOne) {
  write_example("g.json");
  // 49153 leaves one byte above the reserve and 586960 is the default budget. The first row
  // therefore has no plan and the second does.
  const Outcome sweep =
      ostrand({"sweep", "g.json", "--memory", "49153,586960", "--max-expansions", "64", "--format", "json"});
  // A row without a plan makes the sweep exit 1, but every row is still printed, with null cycles
  // for the failed one.
  EXPECT_EQ(sweep.status, 1);
  const nlohmann::json rows = nlohmann::json::parse(sweep.out).at("rows");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].at("status"), "no_plan");
  EXPECT_TRUE(rows[0].at("optimistic_cycles").is_null());
  EXPECT_EQ(rows[1].at("status"), "ok");
  EXPECT_TRUE(rows[1].at("optimistic_cycles").is_number_unsigned());
}

TEST_F(OstrandProcess, SweepChecksEveryValueBeforePlanning) {
  write_example("g.json");
  // 16 is valid, but 70000 is out of range. The whole sweep fails with status 2 before anything is
  // planned, and no output file is created.
  const Outcome sweep = ostrand({"sweep", "g.json", "--tiles", "16,70000", "-o", "rows.csv"});
  EXPECT_EQ(sweep.status, 2);
  EXPECT_EQ(sweep.err, "ostrand: error: --tiles: expected an integer from 1 to 65535, got \"70000\"\n");
  EXPECT_FALSE(fs::exists(dir_ / "rows.csv"));
}

TEST_F(OstrandProcess, UsageErrorsWithoutAGraphExitTwo) {
  // These cases need no graph file, and the whole of standard error is compared, not just its
  // start.
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"frob", "g.json"}, "ostrand: error: unknown command \"frob\" (see 'ostrand --help')\n"},
      {{}, "ostrand: error: A subcommand is required (see 'ostrand --help')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome run = ostrand(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
  }
}

TEST_F(OstrandProcess, HelpOnEveryLevel) {
  // Help is asked for at the top level and for each subcommand. It must exit 0, print usage on
  // standard output and leave standard error empty.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                    {"plan", "--help"},
                                                    {"check", "--help"},
                                                    {"example", "--help"},
                                                    {"sweep", "--help"}}) {
    // The label joins the first and last words, for example "plan --help"; the top-level case
    // reads "--help --help".
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const Outcome help = ostrand(arguments);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: ostrand"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

}  // namespace
