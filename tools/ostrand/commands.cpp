/*
 * Runs the `plan`, `check`, `example` and `sweep` subcommands on top of the planner. `plan` and
 * `sweep` share one path. First, prepare loads the graph file, turns the what-if options into
 * configurations and reads the thread count, printing any failure and returning status 2. Then
 * limit_threads caps TBB for the rest of the command. `plan` searches once, with optional progress
 * and stats, and writes its requested files together. `sweep` plans every configuration in
 * parallel, the longest first, and renders one CSV or JSON row each through row_json.
 */
#include "commands.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <nlohmann/json.hpp>

#include "io/plan_file.hpp"
#include "outputs.hpp"
#include "planner/optimistic/report.hpp"
#include "planner/optimistic/search.hpp"
#include "summary.hpp"
#include "util/debug.hpp"
#include "util/parallel.hpp"
#include "util/saturating.hpp"

namespace ostrand::tool {

namespace {

namespace opt = planner::optimistic;
using Clock = std::chrono::steady_clock;

// The graph file at `path`, or the one-line error for it.
std::expected<io::GraphFile, std::string> load(const std::string& path) {
  // Binary mode keeps the bytes of the file unchanged for the parser.
  std::ifstream in(path, std::ios::binary);
  // errno from the failed open supplies the reason in the message.
  if (!in) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // Reads the whole file into memory before parsing.
  text << in.rdbuf();
  // bad() flags only read errors; an empty file passes here and is left to the parser to refuse.
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path));
  auto file = io::parse_graph_file(text.view());
  if (!file) return std::unexpected(fmt::format("{}: {}", path, io::display(file.error())));
  return std::move(*file);
}

// The worker count of `--threads`, or nothing when the option is absent (TBB's default).
std::expected<std::optional<std::size_t>, io::InputError> thread_count(
    const std::optional<std::string>& text) {
  // An absent option yields an empty optional, which leaves TBB's own worker count in place.
  if (!text) return std::nullopt;
  // Any text that parse_count refuses for the range 1 to 4096 becomes an input error placed at
  // `--threads`.
  const std::optional<std::uint64_t> count = parse_count(*text, 1, 4096);
  if (!count) {
    return std::unexpected(
        io::InputError{"--threads", fmt::format("expected an integer from 1 to 4096, got \"{}\"", *text)});
  }
  return static_cast<std::size_t>(*count);
}

// The returned object caps TBB's parallelism only while it lives, so callers hold it for the whole
// search; null means no cap.
std::unique_ptr<tbb::global_control> limit_threads(std::optional<std::size_t> threads) {
  if (!threads) return nullptr;
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *threads);
}

bool stderr_is_terminal() {
  // isatty returns 1 only when standard error is a terminal.
  return ::isatty(STDERR_FILENO) == 1;
}

// A progress line on standard error for a search that takes a while: shown only on a terminal,
// from half a second in, redrawn at most ten times a second and erased at the end.
class ProgressLine {
 public:
  // Whether the line is shown is fixed here, and start_ begins the half-second delay before the
  // first draw.
  explicit ProgressLine(std::ostream& err)
      : err_(err), enabled_(stderr_is_terminal()), start_(Clock::now()) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Erases a line still on screen even when the command returns early.
  ~ProgressLine() { clear(); }

  [[nodiscard]] bool enabled() const { return enabled_; }

  // Redraws the line with `text` when it is due. Safe to call from several threads.
  void update(const std::string& text) {
    // enabled_ never changes after construction, so it is read before taking the lock.
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // The first test holds back every draw during the first 500 ms; the second allows one redraw
    // per 100 ms. last_ starts at the clock's epoch, so it does not block the first due draw.
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // A carriage return goes back to the line start and ESC [K erases to the line end, so each
    // draw overwrites the previous one.
    err_ << "\r\033[K" << text << std::flush;
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    // Only a line actually drawn is erased, so calling clear and then the destructor prints
    // nothing twice.
    if (!shown_) return;
    err_ << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  std::ostream& err_;
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_{};
  bool shown_ = false;
  std::mutex mutex_;
};

std::string milliseconds(std::uint64_t nanoseconds) {
  // Nanoseconds over 1e6 give milliseconds with three decimals, e.g. 1234567 ns prints as "1.235
  // ms".
  return fmt::format("{:.3f} ms", static_cast<double>(nanoseconds) / 1e6);
}

void print_stats(std::ostream& err, const opt::SearchStats& stats) {
  // The search's own time is the total minus these three phases, clamped at zero so that a total
  // below their sum cannot wrap.
  const std::uint64_t phases = stats.candidate_planning_ns + stats.lowering_ns + stats.conversions_ns;
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  err << fmt::format(
      "stats: candidate planning {}\n"
      "stats: lowering {}\n"
      "stats: conversions {}\n"
      "stats: search {} (the rest of {} in all)\n"
      "stats: expansions {}\n"
      "stats: fragments {} built, {} reused\n"
      "stats: conversion paths {} built, {} reused\n"
      "stats: peak memory {} KiB\n",
      milliseconds(stats.candidate_planning_ns), milliseconds(stats.lowering_ns),
      milliseconds(stats.conversions_ns), milliseconds(stats.total_ns > phases ? stats.total_ns - phases : 0),
      milliseconds(stats.total_ns), stats.expansions, stats.fragments_built, stats.fragments_reused,
      stats.conversions_built, stats.conversions_reused, usage.ru_maxrss);
}

// The file and the configurations of a `plan` or `sweep` run, or the exit status of a failure
// already reported.
struct Prepared {
  io::GraphFile file;
  std::vector<Configuration> configurations;
  std::optional<std::size_t> threads;
};

// `single` is true for `plan` and false for `sweep` and is passed on to parse_what_if. Each
// failing step prints one line on `err` and returns exit_input_error.
std::expected<Prepared, int> prepare(const std::string& graph, const WhatIfText& text,
                                     const std::optional<std::string>& threads, bool single,
                                     std::ostream& err) {
  auto file = load(graph);
  if (!file) {
    print_error(err, file.error());
    return std::unexpected(exit_input_error);
  }
  const auto what_if = parse_what_if(text, *file, single);
  if (!what_if) {
    print_error(err, io::display(what_if.error()));
    return std::unexpected(exit_input_error);
  }
  auto configurations = tool::configurations(*file, *what_if);
  if (!configurations) {
    // A configuration error that no option caused is the file's.
    const io::InputError& error = configurations.error();
    // Errors placed at an option, whose place begins with "--", print as they are; any other error
    // is prefixed with the graph file's path.
    print_error(err, error.place.starts_with("--") ? io::display(error)
                                                   : fmt::format("{}: {}", graph, io::display(error)));
    return std::unexpected(exit_input_error);
  }
  const auto workers = thread_count(threads);
  if (!workers) {
    print_error(err, io::display(workers.error()));
    return std::unexpected(exit_input_error);
  }
  return Prepared{std::move(*file), std::move(*configurations), *workers};
}

std::expected<opt::SearchReport, opt::SearchError> plan(const io::GraphFile& file,
                                                        const io::RunSettings& settings,
                                                        opt::SearchObserver* observer) {
  // The pipeline, the required outputs and the limits all come from the file combined with these
  // settings; a null observer gets no progress calls.
  return opt::plan_graph(file.graph, io::pipeline_config(file, settings),
                         io::required_outputs(file, settings), io::search_limits(file, settings), observer);
}

// The indices of `configurations`, the ones likely to take longest first (equal ones in input
// order). A search's time grows with the plans it may expand and with the tiles each plan is
// priced on, then with the beam and the conversions it tries: the order only decides which
// configuration a free worker starts next.
std::vector<std::size_t> longest_first(const std::vector<Configuration>& configurations) {
  // Starts as 0, 1, ..., n-1 so that the stable sort keeps equal keys in input order.
  std::vector<std::size_t> order(configurations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // With std::greater, larger key tuples come first and are compared field by field. For example,
  // 1000 expansions on 16 tiles (16000) sorts before 1000 on 8 tiles (8000) whatever the beam
  // widths. sat_mul keeps a huge product from wrapping to a small key that would sort last.
  std::ranges::stable_sort(order, std::greater{}, [&](std::size_t i) {
    const io::RunSettings& s = configurations[i].settings;
    return std::make_tuple(sat_mul(s.limits.max_expansions, s.tile_count), s.limits.beam_width,
                           s.limits.max_conversion_paths, s.limits.max_conversion_steps);
  });
  return order;
}

// --- Sweep rows ------------------------------------------------------------------------------------

// Not a plain record: it points at its configuration.
struct SweepRow {
  // Stays null until a worker plans the row; row_json dereferences it, so every row must be
  // planned before it is rendered.
  const Configuration* configuration = nullptr;
  // The default is an error, so a row that was never planned cannot read as a success.
  std::expected<opt::SearchReport, opt::SearchError> report = std::unexpected(opt::invalid("not planned"));
};

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(std::string_view text) {
  // Text without a comma, quote or line break is returned unchanged.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    // A quote is doubled inside the quoted field, e.g. a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

using Json = nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, and the CSV header takes its keys from the first
// row. Every row must therefore insert the same keys in the same order, which is why failed rows
// set each result key to null.
Json row_json(const SweepRow& row) {
  const io::RunSettings& s = row.configuration->settings;
  Json json = Json::object();
  json["tile_count"] = s.tile_count;
  json["tile_memory_bytes"] = s.tile_memory_bytes;
  json["memory_reserve_bytes"] = s.memory_reserve_bytes;
  json["beam_width"] = s.limits.beam_width;
  json["max_expansions"] = s.limits.max_expansions;
  json["max_conversion_steps"] = s.limits.max_conversion_steps;
  json["max_conversion_paths"] = s.limits.max_conversion_paths;
  json["max_fusion_group"] = s.limits.max_fusion_group;
  json["gemm_precisions"] = row.configuration->gemm_precisions;
  if (!row.report) {
    // NoCandidates becomes "no_plan" and any other error "failed", the same split run_plan makes
    // in its message.
    const bool no_plan = std::holds_alternative<opt::search_error::NoCandidates>(row.report.error());
    json["status"] = no_plan ? "no_plan" : "failed";
    json["error"] = opt::display(row.report.error());
    for (const char* key :
         {"optimistic_cycles", "conservative_cycles", "reference_cycles", "memory_standard",
          "memory_interleaved", "memory_total", "assumptions", "candidates", "expanded", "truncated"}) {
      json[key] = nullptr;
    }
    return json;
  }
  const opt::SearchReport& report = *row.report;
  // A successful report is taken to hold at least one candidate, and front() is read as the best.
  const opt::DiagnosticMidGraph& best = report.candidates.front();
  const opt::DiagnosticMidGraph* reference = report.reference();
  json["status"] = "ok";
  json["error"] = nullptr;
  json["optimistic_cycles"] = best.cycles.optimistic;
  json["conservative_cycles"] = best.cycles.conservative;
  // The report may have no reference plan; the field is then null.
  json["reference_cycles"] = reference != nullptr ? Json(reference->cycles.conservative) : Json(nullptr);
  json["memory_standard"] = best.memory.standard;
  json["memory_interleaved"] = best.memory.interleaved;
  json["memory_total"] = best.memory.total;
  json["assumptions"] = best.assumptions.size();
  json["candidates"] = report.candidates.size();
  json["expanded"] = report.expanded;
  json["truncated"] = report.truncated;
  return json;
}

// JSON gives one object, with a schema version and the rows array, indented by two spaces. CSV
// takes its header from the first row, so no rows yields empty text without a header.
std::string sweep_text(const std::vector<SweepRow>& rows, SweepFormat format) {
  if (format == SweepFormat::Json) {
    Json json = Json::object();
    json["schema_version"] = 1;
    Json list = Json::array();
    for (const SweepRow& row : rows) list.push_back(row_json(row));
    json["rows"] = std::move(list);
    return json.dump(2) + "\n";
  }
  std::string out;
  bool header = true;
  for (const SweepRow& row : rows) {
    const Json json = row_json(row);
    if (header) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : json.items()) keys.push_back(key);
      out += fmt::format("{}\n", fmt::join(keys, ","));
      header = false;
    }
    std::vector<std::string> fields;
    for (const auto& [key, value] : json.items()) {
      // Null becomes an empty field, and strings are quoted as needed.
      if (value.is_null()) {
        fields.emplace_back();
      } else if (value.is_string()) {
        fields.push_back(csv_field(value.get<std::string>()));
      } else if (value.is_array()) {
        // Array items are read as strings and joined with ';', e.g. two precisions become "a;b",
        // quoted if they hold a separator.
        std::vector<std::string> items;
        for (const Json& item : value) items.push_back(item.get<std::string>());
        fields.push_back(csv_field(fmt::format("{}", fmt::join(items, ";"))));
      } else {
        // Numbers and booleans print as their JSON text, e.g. true or 4096.
        fields.push_back(value.dump());
      }
    }
    out += fmt::format("{}\n", fmt::join(fields, ","));
  }
  return out;
}

}  // namespace

void print_error(std::ostream& err, std::string_view message) {
  // Flushed so that the line is out before the caller returns an exit status.
  err << "ostrand: error: " << message << '\n' << std::flush;
}

int run_plan(const PlanOptions& options, std::ostream& out, std::ostream& err) {
  // With `single` set, only the first configuration is planned.
  auto prepared = prepare(options.graph, options.what_if, options.threads, true, err);
  if (!prepared) return prepared.error();
  const io::GraphFile& file = prepared->file;
  const io::RunSettings& settings = prepared->configurations.front().settings;
  // Held until the function returns, so the cap covers the search and the file output.
  const auto threads = limit_threads(prepared->threads);

  ProgressLine progress(err);
  opt::SearchObserver observer;
  // The progress callback is installed only when the line can be shown.
  if (progress.enabled()) {
    observer.progress = [&progress](const opt::SearchProgress& p) {
      progress.update(fmt::format("planning: operation {} of {}, {} of {} expansions", p.operation + 1,
                                  p.operations, p.expanded, p.max_expansions));
    };
  }
  // Without stats or a visible line the search gets no observer, and observer.stats is not read.
  const bool observed = options.stats || progress.enabled();
  auto report = plan(file, settings, observed ? &observer : nullptr);
  // The line is erased before stats or errors are written, so they do not share a line with it.
  progress.clear();
  if (options.stats) print_stats(err, observer.stats);
  if (!report) {
    const bool no_plan = std::holds_alternative<opt::search_error::NoCandidates>(report.error());
    print_error(err,
                fmt::format("{}: {}", no_plan ? "no plan" : "planning failed", opt::display(report.error())));
    // Both "no plan" and any other planning failure give exit status 1.
    return exit_no_plan;
  }
  out << opt::report_lines(*report) << plan_summary(*report, file) << std::flush;

  // Every file is made before any is written, so a failure leaves all of them as they were.
  const opt::DiagnosticMidGraph& best = report->candidates.front();
  std::vector<OutputFile> files;
  if (options.dot) files.push_back({*options.dot, best.to_dot()});
  if (options.svg) {
    // The SVG is rendered before anything is written, so a Graphviz failure leaves every target
    // untouched.
    auto svg = render_svg(best.to_dot());
    if (!svg) {
      print_error(err, svg.error());
      return exit_no_plan;
    }
    files.push_back({*options.svg, std::move(*svg)});
  }
  if (options.json) files.push_back({*options.json, io::plan_json(*report, file, settings)});
  // Any write failure also gives status 1, as the plan itself was found.
  if (auto written = write_files_atomically(files); !written) {
    print_error(err, written.error());
    return exit_no_plan;
  }
  return exit_success;
}

int run_check(const std::string& graph, std::ostream& out, std::ostream& err) {
  // `check` skips prepare, so it reads no what-if or thread options.
  auto file = load(graph);
  if (!file) {
    print_error(err, file.error());
    return exit_input_error;
  }
  out << graph_listing(*file) << std::flush;
  return exit_success;
}

int run_example(std::ostream& out) {
  out << io::write_graph_file(io::example_graph_file()) << std::flush;
  return exit_success;
}

int run_sweep(const SweepOptions& options, std::ostream& out, std::ostream& err) {
  // With `single` false, every combination of the what-if lists becomes a configuration.
  auto prepared = prepare(options.graph, options.what_if, options.threads, false, err);
  if (!prepared) return prepared.error();
  const io::GraphFile& file = prepared->file;
  const std::vector<Configuration>& configurations = prepared->configurations;
  const auto threads = limit_threads(prepared->threads);

  // Each configuration is planned on its own, the likely longest first; results land by index, so
  // rows keep input order.
  std::vector<SweepRow> rows(configurations.size());
  ProgressLine progress(err);
  // Atomic because workers finish concurrently; each ++done yields a distinct count for the
  // progress text.
  std::atomic<std::size_t> done = 0;
  const std::vector<std::size_t> order = longest_first(configurations);
  // Each task writes only rows[i] for its own index, so the rows need no lock. configurations is
  // never resized, so the stored pointers stay valid. Progress moves once per finished
  // configuration, as each search runs without an observer.
  parallel_for_queue(order, [&](std::size_t i) {
    rows[i].configuration = &configurations[i];
    rows[i].report = plan(file, configurations[i].settings, nullptr);
    progress.update(fmt::format("sweep: {} of {} configurations planned", ++done, configurations.size()));
  });
  progress.clear();

  // Rendered only after every task has finished filling its row.
  const std::string text = sweep_text(rows, options.format);
  if (options.output) {
    // The output file goes through the same staged replace as plan's files; a failure gives status
    // 1.
    if (auto written = write_files_atomically(std::vector{OutputFile{*options.output, text}}); !written) {
      print_error(err, written.error());
      return exit_no_plan;
    }
  } else {
    out << text << std::flush;
  }
  // Every row is still written, but one configuration without a plan makes the status 1.
  const bool all_planned =
      std::ranges::all_of(rows, [](const SweepRow& row) { return row.report.has_value(); });
  return all_planned ? exit_success : exit_no_plan;
}

}  // namespace ostrand::tool
