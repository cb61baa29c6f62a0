/*
 * Renders search results as text: the report as a short summary and a mid graph as a Graphviz DOT
 * graph. Multi-line labels pass through wrap_label, which splits on line breaks and hands each
 * line to wrap_line. wrap_line cuts the line into words at Unicode white space and rewraps them to
 * label_width. reference picks the assumption-free candidate with the fewest conservative cycles,
 * and report_lines prints its cycles when there is one.
 */
#include "planner/optimistic/report.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/debug.hpp"
#include "util/overloaded.hpp"

namespace ostrand::planner::optimistic {

namespace {

// Unicode white space (the White_Space property).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Appends the words of one line to `out`, breaking before a word that would overflow the width.
void wrap_line(std::string_view line, std::string& out) {
  // Counts bytes, not characters. With a width of 10, "abc defgh ij" gives "abc defgh" (3+1+5=9)
  // and then "ij" on a new line, since 9+1+2=12 exceeds 10.
  std::size_t length = 0;
  bool first = true;
  std::size_t i = 0;
  while (i < line.size()) {
    // Skip white space; bytes that are not valid UTF-8 count as one-byte word characters.
    std::size_t word_start = i;
    std::size_t word_end = i;
    bool in_word = false;
    while (i < line.size()) {
      auto [c, size] = decode_utf8(line, i);
      // A size of 0 marks an invalid byte. Treating it as a one-byte non-space character keeps `i`
      // advancing, so the loop cannot stall.
      if (size == 0) c = 0xfffd, size = 1;
      if (is_white_space(c)) {
        // Leaves `i` on the white space, which the next outer pass skips.
        if (in_word) break;
      } else if (!in_word) {
        in_word = true;
        word_start = i;
      }
      i += size;
      word_end = i;
    }
    // Only white space remained, so trailing spaces are dropped.
    if (!in_word) break;
    const std::string_view word = line.substr(word_start, word_end - word_start);
    // The first word on a line is never broken before, so a word longer than the width stands
    // alone and overflows.
    if (first) {
      first = false;
    } else if (length + 1 + word.size() > label_width) {
      out.push_back('\n');
      length = 0;
    } else {
      out.push_back(' ');
      length += 1;
    }
    out.append(word);
    length += word.size();
  }
}

// A node label as a double-quoted DOT string.
std::string quoted(std::string_view label) {
  return fmt::format("\"{}\"", escaped(label));
}

std::string step_title(const Step& step) {
  // Visits the variant base of the step kind, giving each alternative its own title.
  return std::visit(Overloaded{
                        [](const step_kind::Operation& k) { return debug(k.plan.family); },
                        [](const step_kind::Transform& k) { return debug(k.transform.kind); },
                        [](const step_kind::Fused& k) {
                          std::vector<graph::OperationKind> kinds;
                          kinds.reserve(k.operations.size());
                          for (const graph::Operation& op : k.operations) kinds.push_back(op.kind);
                          return fmt::format("fused {}", debug(kinds));
                        },
                    },
                    static_cast<const StepKind::variant&>(step.kind));
}

}  // namespace

std::string wrap_label(std::string_view text) {
  std::string out;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR before the LF is dropped. A CR at the very end of text that has no final LF stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Each input line yields one output line, empty ones included. Text ending in a newline gets
    // no trailing empty line: "a\n" gives "a".
    if (!first) out.push_back('\n');
    first = false;
    wrap_line(line, out);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string report_lines(const SearchReport& report) {
  std::string out;
  const auto opportunities = std::ranges::distance(report.opportunities());
  fmt::format_to(std::back_inserter(out), "expanded={} truncated={} candidates={} opportunities={}\n",
                 report.expanded, report.truncated, report.candidates.size(), opportunities);
  // This line is omitted when no candidate is free of assumptions.
  if (const DiagnosticMidGraph* reference = report.reference()) {
    fmt::format_to(std::back_inserter(out), "referenceCycles={}\n", reference->cycles.conservative);
  }
  // Only the first five candidates are printed, in report order.
  const std::size_t shown = std::min<std::size_t>(report.candidates.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const DiagnosticMidGraph& c = report.candidates[i];
    fmt::format_to(std::back_inserter(out), "candidate={} cycles={} memory={} assumptions={}\n", i,
                   debug(c.cycles), debug(c.memory), debug(c.assumptions));
  }
  return out;
}

const DiagnosticMidGraph* SearchReport::reference() const {
  const DiagnosticMidGraph* best = nullptr;
  for (const DiagnosticMidGraph& candidate : candidates) {
    if (!candidate.assumptions.empty()) continue;
    // The strict comparison keeps the earlier candidate on ties.
    if (best == nullptr || candidate.cycles.conservative < best->cycles.conservative) best = &candidate;
  }
  return best;
}

std::string DiagnosticMidGraph::to_dot() const {
  std::string out =
      "digraph optimistic_mid {\n  rankdir=TB; nodesep=0.2; ranksep=0.35;\n  node "
      "[fontname=monospace,fontsize=11];\n";
  // Values are named v followed by their index and steps s followed by theirs, so the ValueIndex
  // edges below point at these nodes.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    const tensor::Layout& layout = v.tensor_type.format.layout;
    const std::string label =
        fmt::format("v{} / high {}\n{}\n{} {}\n{} owners, {} replicas", i, v.graph_value.number,
                    debug(v.tensor_type.shape.extents), debug(v.tensor_type.format.precision),
                    debug(layout.order), layout.tiling.tile_count, layout.tiling.replicas);
    // The label is wrapped first and then quoted.
    fmt::format_to(std::back_inserter(out), "  v{} [shape=box,label={}];\n", i, quoted(wrap_label(label)));
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    const std::string label = fmt::format("{}\n{} / {} cycles\n{}", step_title(step), step.cycles.optimistic,
                                          step.cycles.conservative, debug(step.assumptions));
    fmt::format_to(std::back_inserter(out), "  s{} [label={},color={}];\n", k, quoted(wrap_label(label)),
                   step.assumptions.empty() ? "black" : "red");
    for (ValueIndex input : step.inputs) fmt::format_to(std::back_inserter(out), "  v{} -> s{};\n", input, k);
    for (ValueIndex output : step.outputs)
      fmt::format_to(std::back_inserter(out), "  s{} -> v{};\n", k, output);
  }
  // Restates attributes of value nodes already declared; DOT merges them, giving region outputs a
  // thick border.
  for (ValueIndex output : outputs) fmt::format_to(std::back_inserter(out), "  v{} [penwidth=3];\n", output);
  out.append("}\n");
  return out;
}

}  // namespace ostrand::planner::optimistic
