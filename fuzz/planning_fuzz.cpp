// Candidate planning and the region search on small random graphs: a graph of a few operations is
// built through the builder from the bytes (operands, shapes and options chosen by the bytes; calls
// the builder refuses are skipped), then every operation's plans are listed and the whole graph is
// planned on a few tiles under a configuration and search limits also chosen by the bytes. Sizes
// stay small so that one run takes milliseconds. A successful search must return candidates sorted
// by score, each with a reference-consistent report and a DOT picture.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compile/config.hpp"
#include "decode.hpp"
#include "estimate/cost_model.hpp"
#include "graph/graph.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/candidates/plans.hpp"
#include "planner/optimistic/report.hpp"
#include "planner/optimistic/search.hpp"
#include "require.hpp"

namespace {

using namespace ostrand;
using graph::ValueId;

// Builds a graph from the decoder's bytes and remembers, in `values_`, every value the builder
// accepted, so that later operands are drawn from them. Bytes are consumed in call order, so
// reordering any call here changes what every stored corpus input decodes to.
class GraphDecoder {
 public:
  explicit GraphDecoder(fuzz::Decoder& in) : in_(in) {}

  // Adds one to four inputs, then one to four operations, skipping any the builder refuses. Then
  // it marks outputs. Each operation's first result is an output when its flag is set. The last
  // operation's result is an output regardless, so a graph with at least one operation has at
  // least one output. The result of `set_outputs` is ignored.
  graph::ComputeGraph graph() {
    graph::ComputeGraph g;
    const std::size_t inputs = in_.range<std::size_t>(1, 4);
    for (std::size_t i = 0; i < inputs; ++i) {
      const std::string name = "v" + std::to_string(i);
      // One time in three a parameter is built from two extents. Otherwise an input is built, with
      // its parameter flag set one time in three. Only the chosen branch consumes bytes.
      const auto v = in_.choice(3) == 0 ? g.parameter(name, extent(), extent())
                                        : g.input(name, in_.choice(3) == 0, shape());
      if (v) values_.push_back(*v);
    }
    const std::size_t operations = in_.range<std::size_t>(1, 4);
    for (std::size_t i = 0; i < operations; ++i) {
      if (const auto v = operation(g)) values_.push_back(*v);
    }
    std::vector<ValueId> outputs;
    for (const graph::Operation& op : g.operations) {
      // `in_.flag()` is evaluated first for every operation, so a byte is consumed even for the
      // last one. The address comparison identifies the last operation.
      if (in_.flag() || &op == &g.operations.back()) outputs.push_back(op.results.front());
    }
    (void)g.set_outputs(std::move(outputs));
    return g;
  }

 private:
  // Three times in four one of the powers of two from 1 to 128, otherwise `in_.positive` with
  // bound 160.
  std::uint32_t extent() {
    static constexpr std::uint32_t common[] = {1, 2, 4, 8, 16, 32, 64, 128};
    if (in_.choice(4) != 0) return common[in_.choice(std::size(common))];
    return in_.positive<std::uint32_t>(160);
  }

  graph::TensorShape shape() {
    // Rank from one to four, each axis an independent extent.
    graph::Extents extents(in_.range<std::size_t>(1, 4));
    for (std::uint32_t& e : extents) e = extent();
    return graph::TensorShape(std::move(extents));
  }

  ValueId operand() {
    // With no values yet, or one time in sixteen, a raw 32-bit number is taken as the id, which
    // may name no value of the graph.
    if (values_.empty() || in_.choice(16) == 0) return ValueId{in_.number<std::uint32_t>()};
    // Recent values more often, so that chains form.
    const std::size_t back = in_.flag() ? in_.choice(2) : in_.choice(values_.size());
    // `std::min` clamps `back` to the oldest value. With one value and `back` = 1, min(1, 0) = 0
    // picks that value.
    return values_[values_.size() - 1 - std::min(back, values_.size() - 1)];
  }

  // A fresh input (or parameter) of the given shape, or nothing when the builder refuses it.
  std::optional<ValueId> fresh(graph::ComputeGraph& g, graph::TensorShape shape, bool parameter) {
    // The name follows the current input count, e.g. "f2" when two inputs exist. The value joins
    // `values_` so later operands can reuse it.
    const auto v = g.input("f" + std::to_string(g.inputs.size()), parameter, std::move(shape));
    if (!v) return std::nullopt;
    values_.push_back(*v);
    return *v;
  }

  std::optional<ValueId> operation(graph::ComputeGraph& g) {
    // Half the time a well-formed operation is built. Otherwise one of seven operations is built
    // on arbitrary operands, which the builder may refuse.
    if (in_.flag()) return well_formed_operation(g);
    // The lambda gives every branch the same `std::expected` type, so one refusal check below
    // covers them all.
    const auto result = [&]() -> std::expected<ValueId, graph::GraphError> {
      switch (in_.choice(7)) {
        case 0:
          return g.gemm(operand(), operand(), graph::GemmOptions{in_.flag(), in_.flag()});
        case 1:
          return g.gelu(operand());
        case 2:
          return g.add(operand(), operand());
        case 3:
          return g.layer_norm(operand(), operand(), operand());
        case 4:
          // Arguments inside a braced initialiser are evaluated left to right, so the bytes map to
          // these fields in a fixed order.
          return g.view(operand(), graph::AxisFactorView{in_.choice(4), in_.choice(4),
                                                         in_.positive<std::uint32_t>(8), in_.flag()});
        case 5:
          return g.slice(operand(), graph::AxisSlice{in_.choice(4), in_.number<std::uint32_t>(),
                                                     in_.positive<std::uint32_t>(64)});
        default: {
          graph::AttentionOptions options;
          options.causal = in_.flag();
          // Without the flag the options keep their default scale.
          if (in_.flag()) options.scale = graph::ValueBits{in_.number<std::uint32_t>()};
          return g.flash_attention(operand(), operand(), operand(), options);
        }
      }
    }();
    if (!result) return std::nullopt;
    return *result;
  }

  // An operation whose operands fit: a GEMM or layer normalisation of an existing value with fresh
  // parameters, or an attention over fresh query, key and value inputs.
  std::optional<ValueId> well_formed_operation(graph::ComputeGraph& g) {
    // `x` may be a raw id naming no value. Then `value_shape` yields nothing and the GEMM and
    // layer-norm cases return nothing.
    const ValueId x = operand();
    const auto shape = g.value_shape(x);
    // Starts as an error because the expected must hold something. Each case either returns or
    // assigns it.
    std::expected<ValueId, graph::GraphError> result = std::unexpected(graph::GraphError{});
    switch (in_.choice(3)) {
      case 0: {
        // The fresh weight's first axis is `x`'s last one. For example, `x` of 4×8×16 gets a
        // weight of 16×N, with N a new extent.
        if (!shape || shape->rank() < 2) return std::nullopt;
        const auto w = fresh(g, graph::TensorShape{shape->extents.back(), extent()}, true);
        if (!w) return std::nullopt;
        result = g.gemm(x, *w);
        break;
      }
      case 1: {
        if (!shape || shape->rank() < 1) return std::nullopt;
        const std::uint32_t n = shape->extents.back();
        // Scale and bias are both created before the check, so if one is refused the other can
        // remain in the graph unused.
        const auto scale = fresh(g, graph::TensorShape{1, 1, n}, true);
        const auto bias = fresh(g, graph::TensorShape{1, 1, n}, true);
        if (!scale || !bias) return std::nullopt;
        result = g.layer_norm(x, *scale, *bias);
        break;
      }
      default: {
        // Heads fall in 1..8: an extent of 16 gives 1 and 7 gives 8. Queries and keys get separate
        // lengths, query and key share `width`, and the value takes its own width.
        const std::uint32_t heads = extent() % 8 + 1;
        const std::uint32_t queries = extent();
        const std::uint32_t keys = extent();
        const std::uint32_t width = extent();
        const auto q = fresh(g, graph::TensorShape{heads, queries, width}, false);
        const auto k = fresh(g, graph::TensorShape{heads, keys, width}, false);
        const auto v = fresh(g, graph::TensorShape{heads, keys, extent()}, false);
        if (!q || !k || !v) return std::nullopt;
        result = g.flash_attention(*q, *k, *v, graph::AttentionOptions{in_.flag(), {}});
        break;
      }
    }
    if (!result) return std::nullopt;
    return *result;
  }

  // Must outlive this decoder.
  fuzz::Decoder& in_;
  // Every value accepted so far, inputs and operation results, in creation order; `operand()`
  // favours the end.
  std::vector<ValueId> values_;
};

compile::PipelineConfig configuration(fuzz::Decoder& in, const graph::ComputeGraph& g, std::uint16_t tiles) {
  compile::PipelineConfig config = compile::PipelineConfig::create(tiles);
  for (const graph::GraphInput& input : g.inputs) {
    // Per input, one time in eight nothing is set. One time in eight a decoded format is fixed,
    // and one time in eight a row-sharded F16 format over all tiles. Five times in eight the input
    // is automatic.
    switch (in.choice(8)) {
      case 0:
        break;  // neither fixed nor automatic: the search must refuse it
      case 1:
        config.input_formats.insert_or_assign(input.value,
                                              tensor::TensorFormat{in.precision(), in.layout(4)});
        break;
      case 2:
        config.input_formats.insert_or_assign(
            input.value, tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(tiles)});
        break;
      default:
        // `std::move` selects the `&&` overload, which erases any fixed format and updates this
        // configuration without copying it.
        config = std::move(config).with_automatic_input(
            input.value, in.choice(4) == 0 ? in.precision() : tensor::Precision{});
        break;
    }
  }
  if (in.flag()) {
    // The driver's choice: GEMMs only from one split-reduction template.
    std::erase_if(config.operator_candidates, [](const planner::OperatorCandidate& candidate) {
      const auto* concrete = std::get_if<planner::ConcreteOperatorCandidate>(&candidate);
      // Removes every non-concrete candidate as well as the concrete GEMM ones, so the appended
      // parallel GEMM candidate is the only non-concrete entry left.
      return concrete == nullptr || std::holds_alternative<planner::family::Gemm>(concrete->plan.family);
    });
    config.operator_candidates.push_back(planner::ParallelGemmCandidate{
        {},
        in.flag() ? tensor::Precision{tensor::F8F143{-4}} : in.precision(),
        tiles,
        in.flag() ? mid::AccumulationPrecision::F16 : mid::AccumulationPrecision::F32});
  }
  if (in.choice(4) == 0) {
    // Both take any 64-bit value. A tile memory above `candidate_memory_limit` is still capped by
    // `candidate_tile_memory_bytes`.
    config.memory_reserve_bytes = in.number<std::uint64_t>();
    config.tile_memory_bytes = in.number<std::uint64_t>();
  }
  if (in.choice(4) == 0) {
    // A limit of 0 acts as 1 through `gemm_retention_limit`. The modulo ranges also reach one code
    // past the named constants: 3 for the packed, format-preserving and key-blocking policies, and
    // 4 for product grids.
    config.gemm_candidate_limit = in.number<std::uint64_t>() % 8;
    config.gemm_candidate_keep_smallest = in.flag();
    config.packed_gemm_output_policy = in.number<std::uint8_t>() % 4;
    config.format_preserving_policy = in.number<std::uint8_t>() % 4;
    config.attention_key_blocking = in.number<std::uint8_t>() % 4;
    config.attention_product_policy = in.number<std::uint8_t>() % 5;
    if (in.flag()) config.attention_score_exponent = in.number<std::int8_t>();
    if (in.flag()) config.attention_value_exponent = in.number<std::int8_t>();
  }
  if (!g.operations.empty() && in.choice(4) == 0) {
    // The chosen operation need not be a GEMM.
    const graph::Operation& op = g.operations[in.choice(g.operations.size())];
    config.gemm_precision_overrides.insert_or_assign(op.id, in.precision());
  }
  return config;
}

// Each limit usually falls in a small positive range. One time in eight it is drawn so that it can
// be zero: beam width and conversion paths become exactly 0 then. The fusion group limit is always
// 0..4.
planner::optimistic::SearchLimits limits(fuzz::Decoder& in) {
  planner::optimistic::SearchLimits l;
  l.max_region_operations = in.choice(8) == 0 ? in.choice(4) : 8;
  l.beam_width = in.choice(8) == 0 ? 0 : in.range<std::uint64_t>(1, 4);
  l.max_conversion_steps = in.choice(8) == 0 ? in.choice(6) : in.range<std::uint64_t>(1, 3);
  l.max_conversion_paths = in.choice(8) == 0 ? 0 : in.range<std::uint64_t>(1, 4);
  l.max_expansions = in.choice(8) == 0 ? in.choice(3) : in.range<std::uint64_t>(1, 48);
  l.max_fusion_group = in.choice(5);
  return l;
}

// The plans of every operation, with its inputs row-sharded at F16 as boundary inputs arrive.
void list_plans(const graph::ComputeGraph& g, const compile::PipelineConfig& config, bool distributed) {
  // Demands are built once for the whole graph and looked up by each operation's result.
  const auto demands =
      planner::candidates::demand::OutputDemands::create(g.operations, g.value_shapes, config);
  // Model and cache are local, so nothing carries over between calls.
  const estimate::MemoizedCostModel<estimate::Ipu21CostModel> model;
  const planner::FragmentCache cache;
  const tensor::Layout rows = tensor::Layout::row_sharded(config.tile_count);
  for (const graph::Operation& op : g.operations) {
    std::vector<tensor::TensorType> inputs;
    std::vector<bool> parameters;
    for (const ValueId v : op.inputs) {
      // Each operand is typed with its graph shape at F16, row-sharded over all tiles. It is
      // marked as a parameter only when a graph input with that value has `is_parameter` set.
      inputs.push_back(tensor::TensorType{*g.value_shape(v), {tensor::F16{}, rows}});
      parameters.push_back(std::ranges::any_of(
          g.inputs, [&](const graph::GraphInput& i) { return i.value == v && i.is_parameter; }));
    }
    // The search hands over only types that fit its tiles.
    if (!std::ranges::all_of(inputs, [&](const tensor::TensorType& t) {
          return planner::optimistic::valid_tensor(t, config.tile_count);
        })) {
      continue;
    }
    // The first result supplies the output shape and the demand key.
    const ValueId result = op.results.front();
    (void)planner::candidates::plans(op, inputs, parameters, *g.value_shape(result), config, model, cache,
                                     distributed, std::nullopt, {}, demands.get(result));
  }
}

}  // namespace

// Decodes the graph, the tile count, the configuration, optionally a plan listing, the output
// formats and the search limits, in this fixed order. It then plans the graph and checks the
// report's properties.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace opt = planner::optimistic;
  fuzz::Decoder in(data, size);
  const graph::ComputeGraph g = GraphDecoder(in).graph();
  static constexpr std::uint16_t tile_counts[] = {1, 2, 3, 4, 8, 16};
  // One time in sixteen the tile count is 0. That skips `list_plans` but is still passed to the
  // configuration and the search.
  const std::uint16_t tiles = in.choice(16) == 0 ? 0 : tile_counts[in.choice(std::size(tile_counts))];
  const compile::PipelineConfig config = configuration(in, g, tiles);
  if (tiles != 0 && in.flag()) list_plans(g, config, in.flag());

  // Each output gets a decoded format one time in four, otherwise row-sharded F16 over all tiles.
  std::map<ValueId, tensor::TensorFormat> outputs;
  for (const ValueId v : g.outputs) {
    outputs.insert_or_assign(
        v, in.choice(4) == 0 ? tensor::TensorFormat{in.precision(), in.layout(4)}
                             : tensor::TensorFormat{tensor::F16{}, tensor::Layout::row_sharded(tiles)});
  }
  const auto report = opt::plan_graph(g, config, outputs, limits(in));
  // A refused graph is a valid outcome. The error texts are built only to exercise that code, and
  // no property is checked.
  if (!report) {
    (void)opt::display(report.error());
    (void)debug(report.error());
    return 0;
  }
  // The graph's debug text is built once and attached to any violation below.
  const std::string where = debug(g);
  REQUIRE(!report->candidates.empty(), where);
  // With the default `std::less` and the `opt::score` projection, scores must be non-decreasing.
  REQUIRE(std::ranges::is_sorted(report->candidates, {}, opt::score), where);
  // A reference, when present, carries no assumptions, while every opportunity must carry at least
  // one.
  if (const opt::DiagnosticMidGraph* reference = report->reference()) {
    REQUIRE(reference->assumptions.empty(), where);
  }
  for (const opt::DiagnosticMidGraph& c : report->opportunities()) REQUIRE(!c.assumptions.empty(), where);
  (void)report->candidates.front().to_dot();
  (void)debug(*report);
  return 0;
}
