/*
 * Builds the two texts a person reads. `graph_listing` walks a file's inputs, operations and
 * output requirements and ends with its run settings. `plan_summary` takes the report's front
 * candidate and prints one line per operation or fused step, then the conversion steps it set
 * aside during that walk, then the assumption ledger. The helpers in the anonymous namespace turn
 * kinds, formats, tilings, plans and cycle estimates into short phrases, often by trimming debug
 * text. Values are named as the file names them, falling back to their numbers.
 */
#include "summary.hpp"

#include <cctype>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "planner/optimistic/ledger.hpp"
#include "util/debug.hpp"
#include "util/overloaded.hpp"
#include "what_if.hpp"

namespace ostrand::tool {

namespace {

namespace opt = planner::optimistic;

// The name a file gives `value`, or its number when it has none.
std::string name_of(const io::GraphFile& file, graph::ValueId value) {
  // An unnamed value with number 7 prints as "value7".
  const std::string_view name = io::value_name(file, value);
  return name.empty() ? fmt::format("value{}", value.number) : std::string(name);
}

// The debug text of a variant's alternative without its payload: "RowGroups" of "RowGroups { ... }".
std::string alternative_name(const std::string& debug_text) {
  // When none of space, '(' or '{' occurs, find_first_of gives npos and substr keeps the whole
  // text, so an alternative without payload is returned unchanged.
  return debug_text.substr(0, debug_text.find_first_of(" ({"));
}

// The file's name of an operation kind, with the options that tell two of one kind apart.
std::string kind_text(const graph::OperationKind& kind) {
  // The variant is visited through its base type; the catch-all lambda gives every kind other than
  // these four its bare file name, and a Gemm adds only the transpose flags that are set.
  const std::string name(io::operation_kind_name(kind));
  return std::visit(
      Overloaded{
          [&](const graph::op::Gemm& k) {
            return fmt::format("{}{}{}", name, k.options.transpose_left ? " transpose_left" : "",
                               k.options.transpose_right ? " transpose_right" : "");
          },
          [&](const graph::op::View& k) { return fmt::format("{} {}", name, debug(k.view)); },
          [&](const graph::op::Slice& k) { return fmt::format("{} {}", name, debug(k.slice)); },
          [&](const graph::op::FlashAttention& k) { return fmt::format("{} {}", name, debug(k.options)); },
          [&](const auto&) { return name; },
      },
      static_cast<const graph::OperationKind::variant&>(kind));
}

// Precision, axis order and tile count always appear; " x2" is added only for more than one
// replica, and " interleaved" only for the Ipu21Interleaved memory class.
std::string format_text(const tensor::TensorFormat& format) {
  const tensor::Layout& layout = format.layout;
  std::string text = fmt::format("{} {} on {} tiles", precision_text(format.precision), debug(layout.order),
                                 layout.tiling.tile_count);
  if (layout.tiling.replicas > 1) fmt::format_to(std::back_inserter(text), " x{}", layout.tiling.replicas);
  if (layout.memory_class == tensor::MemoryClass::Ipu21Interleaved) text += " interleaved";
  return text;
}

// How a tiling cuts its axes, e.g. "FromEnd(2) in 8, FromEnd(1) in 8 blocks of 16"; "whole on every
// tile" when it cuts none.
std::string tiling_text(const tensor::TensorTiling& tiling) {
  // One phrase per cut axis, joined by ", "; block size appears only above 1 and tile stride only
  // when one is set.
  std::vector<std::string> axes;
  for (const tensor::AxisTiling& axis : tiling.axes) {
    std::string text = fmt::format("{} in {}", debug(axis.axis), axis.partitions);
    if (axis.block_size > 1) fmt::format_to(std::back_inserter(text), " blocks of {}", axis.block_size);
    if (axis.tile_stride) fmt::format_to(std::back_inserter(text), " tile stride {}", *axis.tile_stride);
    axes.push_back(std::move(text));
  }
  return axes.empty() ? std::string("whole on every tile") : fmt::format("{}", fmt::join(axes, ", "));
}

// The two sides of a conversion; where the short texts read the same, each side also says how it
// cuts its axes, which is then what the conversion changes.
std::pair<std::string, std::string> conversion_texts(const tensor::TensorFormat& from,
                                                     const tensor::TensorFormat& to) {
  std::string from_text = format_text(from);
  std::string to_text = format_text(to);
  // Tilings are compared only when the short texts match; if the texts differ they already show
  // the change, and if both texts and tilings match, nothing is added.
  if (from_text == to_text && !(from.layout.tiling == to.layout.tiling)) {
    fmt::format_to(std::back_inserter(from_text), " ({})", tiling_text(from.layout.tiling));
    fmt::format_to(std::back_inserter(to_text), " ({})", tiling_text(to.layout.tiling));
  }
  return {std::move(from_text), std::move(to_text)};
}

std::string plan_text(const planner::OperatorPlan& plan) {
  // The family's alternative name, plus for a Gemm its multiply precision and its lowercased
  // accumulate text; the unsigned char cast keeps tolower defined for bytes above 127.
  std::string family = alternative_name(debug(plan.family));
  if (const auto* gemm = std::get_if<planner::family::Gemm>(&plan.family)) {
    std::string accumulate = debug(gemm->accumulate);
    for (char& c : accumulate) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    family += fmt::format(" {} accumulating {}", precision_text(gemm->multiply), accumulate);
  }
  return fmt::format("{}, {} dispatch", family, alternative_name(debug(plan.dispatch)));
}

std::string cycles_text(const opt::CycleEstimate& cycles) {
  // Optimistic first, e.g. an estimate of 120 and 180 reads "120 / 180 cycles".
  return fmt::format("{} / {} cycles", cycles.optimistic, cycles.conservative);
}

}  // namespace

// Sections appear in a fixed order: inputs, operations, outputs, configuration.
std::string graph_listing(const io::GraphFile& file) {
  const graph::ComputeGraph& g = file.graph;
  std::string out;
  auto put = std::back_inserter(out);
  fmt::format_to(put, "inputs:\n");
  for (const graph::GraphInput& input : g.inputs) {
    fmt::format_to(put, "  {} {}{}\n", input.name, debug(input.shape.extents),
                   input.is_parameter ? " parameter" : "");
  }
  fmt::format_to(put, "operations:\n");
  for (const graph::Operation& op : g.operations) {
    std::vector<std::string> inputs;
    for (graph::ValueId input : op.inputs) inputs.push_back(name_of(file, input));
    // An operation with several results gets one line per result, each repeating the same input
    // list; a result with no known shape shows "?".
    for (graph::ValueId result : op.results) {
      const std::optional<graph::TensorShape> shape = g.value_shape(result);
      fmt::format_to(put, "  {} {} = {}({})\n", name_of(file, result),
                     shape ? debug(shape->extents) : std::string("?"), kind_text(op.kind),
                     fmt::join(inputs, ", "));
    }
  }
  fmt::format_to(put, "outputs:\n");
  for (const io::OutputRequirement& output : file.outputs) {
    const std::string layout = std::visit(
        Overloaded{
            [](const io::NamedLayout& named) {
              // A tile count of 0 prints only the layout's name.
              return named.tiles == 0 ? named.name : fmt::format("{} over {} tiles", named.name, named.tiles);
            },
            [](const tensor::Layout& layout) { return debug(layout); },
        },
        static_cast<const io::OutputLayout::variant&>(output.layout));
    fmt::format_to(put, "  {} {} {}\n", name_of(file, output.value), precision_text(output.precision),
                   layout);
  }
  const io::RunSettings& s = file.settings;
  fmt::format_to(put, "configuration: {} tiles, {} bytes per tile, {} reserved\n", s.tile_count,
                 s.tile_memory_bytes, s.memory_reserve_bytes);
  return out;
}

std::string plan_summary(const opt::SearchReport& report, const io::GraphFile& file) {
  std::string out;
  auto put = std::back_inserter(out);
  // The report must hold at least one candidate; front() on an empty vector is undefined.
  const opt::DiagnosticMidGraph& best = report.candidates.front();
  fmt::format_to(put, "\nbest plan: {}, {} bytes per tile at peak, {} assumption{}\n",
                 cycles_text(best.cycles), best.memory.total, best.assumptions.size(),
                 best.assumptions.size() == 1 ? "" : "s");

  std::vector<const opt::Step*> conversions;
  // Operation and Fused steps print at once in step order; any other step is set aside for the
  // conversions section.
  for (const opt::Step& step : best.steps) {
    if (const auto* operation = step.kind.get_if<opt::step_kind::Operation>()) {
      // A step's output indices point into best.values; a step with no outputs prints "?" and an
      // empty format.
      const std::string result = step.outputs.empty()
                                     ? std::string("?")
                                     : name_of(file, best.values[step.outputs.front()].graph_value);
      const std::string format = step.outputs.empty()
                                     ? std::string()
                                     : format_text(best.values[step.outputs.front()].tensor_type.format);
      fmt::format_to(put, "  {}: {}, {}, {}\n", result, plan_text(operation->plan), format,
                     cycles_text(step.cycles));
    } else if (const auto* fused = step.kind.get_if<opt::step_kind::Fused>()) {
      std::vector<std::string> names;
      for (const graph::Operation& op : fused->operations) {
        for (graph::ValueId result : op.results) names.push_back(name_of(file, result));
      }
      fmt::format_to(put, "  {}: fused, {}\n", fmt::join(names, " + "), cycles_text(step.cycles));
    } else {
      conversions.push_back(&step);
    }
  }

  fmt::format_to(put, "conversions: {}\n", conversions.size());
  for (const opt::Step* step : conversions) {
    // Every set-aside step is taken to be a Transform, and the get_if result is dereferenced
    // without a check.
    const opt::Transform& t = step->kind.get_if<opt::step_kind::Transform>()->transform;
    const std::string value = step->inputs.empty()
                                  ? std::string("?")
                                  : name_of(file, best.values[step->inputs.front()].graph_value);
    const auto [from, to] = conversion_texts(t.from.format, t.to.format);
    fmt::format_to(put, "  {}: {} {} -> {}, {}\n", value, debug(t.kind), from, to, cycles_text(step->cycles));
  }

  // An entry with a gain prints it next to the two cycle counts it came from; an entry without a
  // reference prints only the best optimistic count.
  const std::vector<opt::LedgerEntry> ledger = opt::assumption_ledger(report);
  fmt::format_to(put, "assumption ledger: {}\n",
                 ledger.empty() ? "no assumptions" : "what each would buy if it held");
  for (const opt::LedgerEntry& entry : ledger) {
    if (entry.gain) {
      fmt::format_to(put, "  {} cycles ({} against {}): {}\n", *entry.gain, entry.best_optimistic_cycles,
                     *entry.reference_cycles, opt::assumption_text(entry.assumption));
    } else {
      fmt::format_to(put, "  no reference ({} cycles): {}\n", entry.best_optimistic_cycles,
                     opt::assumption_text(entry.assumption));
    }
  }
  return out;
}

}  // namespace ostrand::tool
