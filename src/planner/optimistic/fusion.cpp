/*
 * Merges runs of consecutive Add, Gelu and LayerNorm steps of a DiagnosticMidGraph into Fused
 * steps. fuse walks the steps and grows a Group while each operation step reads the one before it
 * and keeps its output type; Transform steps that read nothing the group produced are set aside.
 * Each group becomes one step whose inputs are values read from outside and whose outputs are
 * those still read later. A fitting BiasGelu or AddLayerNorm kernel prices it when one is known;
 * otherwise it costs the summed cycles minus saved traffic and launches, under a MissingKernel
 * assumption. Set-aside transforms follow the fused step, and the graph is refreshed.
 */
#include "planner/optimistic/fusion.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "estimate/mid.hpp"
#include "estimate/tensor.hpp"
#include "mid/program.hpp"
#include "planner/casts.hpp"

namespace ostrand::planner::optimistic {

namespace {

// The fixed cost of one kernel launch, which fusing saves once per merged step and which bounds a
// fused kernel's cost from below.
constexpr std::uint64_t kernel_launch_cycles = 330;

template <class Kind>
bool is(const graph::Operation& op) {
  return std::holds_alternative<Kind>(op.kind);
}

// The operation steps collected for one fused step.
struct Group {
  // Indices into graph.steps, in graph order.
  std::vector<std::size_t> steps;
  // Copies of each step's graph operation, parallel to steps.
  std::vector<graph::Operation> operations;
  // A sorted set, so live outputs and internal values are visited in index order.
  std::set<ValueIndex> produced;
  // Transform steps inside the group that read nothing it produces, by position.
  std::vector<std::size_t> deferred;
};

// Linear search by id; nullptr when the step's operation is not among operations.
const graph::Operation* find_operation(std::span<const graph::Operation> operations, graph::OperationId id) {
  const auto found = std::ranges::find(operations, id, &graph::Operation::id);
  return found == operations.end() ? nullptr : &*found;
}

// Whether the operation step `step` may join `group`, and its graph operation if so.
const graph::Operation* joins(const Step& step, const Group& group, const DiagnosticMidGraph& graph,
                              std::span<const graph::Operation> operations) {
  // Only single-operation steps of kind Gelu, LayerNorm or Add can join, and the first such step
  // starts a group without further checks.
  if (step.operations.size() != 1) return nullptr;
  const graph::Operation* op = find_operation(operations, step.operations.front());
  if (op == nullptr ||
      !(is<graph::op::Gelu>(*op) || is<graph::op::LayerNorm>(*op) || is<graph::op::Add>(*op))) {
    return nullptr;
  }
  if (group.steps.empty()) return op;
  const Step& previous = graph.steps[group.steps.back()];
  // A later step must read an output of the step just before it in the group and give its first
  // output the same tensor type, so a group is a chain of equally typed results.
  const bool reads_previous = std::ranges::any_of(step.inputs, [&](ValueIndex i) {
    return std::ranges::find(previous.outputs, i) != previous.outputs.end();
  });
  if (!reads_previous || step.outputs.empty() || previous.outputs.empty()) return nullptr;
  const auto& type = graph.values[step.outputs.front()].tensor_type;
  if (type != graph.values[previous.outputs.front()].tensor_type) return nullptr;
  return op;
}

// The cost of the known fused kernel for a group of an Add and a Gelu or LayerNorm with one live
// output; nothing when the group has no such kernel or it cannot be costed.
std::optional<std::uint64_t> known_kernel_cycles(const Group& group, const std::vector<ValueIndex>& live,
                                                 const DiagnosticMidGraph& graph) {
  // Only the two-step Add-then-Gelu or Add-then-LayerNorm chain with exactly one live output has a
  // known kernel.
  if (group.steps.size() != 2 || live.size() != 1 || !is<graph::op::Add>(group.operations[0])) {
    return std::nullopt;
  }
  mid::TileKernelSpec spec;
  if (is<graph::op::Gelu>(group.operations[1])) {
    spec = mid::kernels::BiasGelu{};
  } else if (is<graph::op::LayerNorm>(group.operations[1])) {
    spec = mid::kernels::AddLayerNorm{};
  } else {
    return std::nullopt;
  }
  const Step& add = graph.steps[group.steps[0]];
  const Step& second = graph.steps[group.steps[1]];
  // The Add's first output must feed the second step as its first input.
  if (add.inputs.size() < 2 || add.outputs.empty() || second.inputs.empty() ||
      second.inputs.front() != add.outputs.front()) {
    return std::nullopt;
  }
  const auto type = [&](ValueIndex i) -> const tensor::TensorType& { return graph.values[i].tensor_type; };
  if (!compatible_fusion(spec, type(add.inputs[0]), type(add.inputs[1]), type(live.front())))
    return std::nullopt;

  mid::MidOperation op;
  // The fused operation reads the Add's inputs followed by the second step's remaining inputs:
  // Add(x, b) -> t followed by Gelu(t) -> y becomes BiasGelu(x, b) -> y.
  for (const ValueIndex i : add.inputs) op.inputs.push_back(mid::MidValueId{static_cast<std::uint32_t>(i)});
  for (std::size_t k = 1; k < second.inputs.size(); ++k) {
    op.inputs.push_back(mid::MidValueId{static_cast<std::uint32_t>(second.inputs[k])});
  }
  op.outputs = {mid::MidValueId{static_cast<std::uint32_t>(live.front())}};
  mid::Kernel kernel;
  kernel.spec = spec;
  kernel.operands.assign(op.inputs.size(), mid::OperandIndexing{mid::indexing::Broadcast{0}});
  op.kind = mid::Compute{std::move(kernel)};

  std::vector<mid::MidValue> values;
  values.reserve(graph.values.size());
  // Each graph value becomes a MidValue whose id is its own index, matching the ids given to the
  // operation's inputs and output above.
  for (std::size_t i = 0; i < graph.values.size(); ++i) {
    const mid::MidValueId id{static_cast<std::uint32_t>(i)};
    values.push_back(
        mid::MidValue{graph.values[i].tensor_type, {}, id, graph.values[i].graph_value.number, id});
  }
  const std::optional<estimate::OperationCost> cost = estimate::operation_cost(op, values);
  // When no cost is available, fuse falls back to the estimate under MissingKernel.
  if (!cost) return std::nullopt;
  return cost->cycles;
}

std::string kinds_text(const std::vector<graph::Operation>& operations) {
  std::vector<graph::OperationKind> kinds;
  for (const graph::Operation& op : operations) kinds.push_back(op.kind);
  return debug(kinds);
}

}  // namespace

std::optional<DiagnosticMidGraph> fuse(const DiagnosticMidGraph& graph,
                                       std::span<const graph::Operation> operations,
                                       std::uint64_t max_fusion_group) {
  // A limit below 2 can form no group, so the graph stays unfused.
  if (max_fusion_group < 2) return std::nullopt;
  const std::size_t s = graph.steps.size();
  std::vector<Step> steps;
  bool fused = false;

  std::size_t g = 0;
  while (g < s) {
    Group group;
    std::size_t e = g;
    for (; e < s && group.steps.size() < max_fusion_group; ++e) {
      const Step& step = graph.steps[e];
      // A Fused step ends the group and is never merged again.
      if (step.kind.get_if<step_kind::Fused>() != nullptr) break;
      if (step.kind.get_if<step_kind::Transform>() != nullptr) {
        // A transform at the group's start ends the group, and so does one reading a group output,
        // since it would have to follow the fused step. Other transforms are set aside and skipped
        // without counting toward max_fusion_group.
        if (group.steps.empty()) break;
        const bool reads_group =
            std::ranges::any_of(step.inputs, [&](ValueIndex i) { return group.produced.contains(i); });
        if (reads_group) break;
        group.deferred.push_back(e);
        continue;
      }
      const graph::Operation* op = joins(step, group, graph, operations);
      if (op == nullptr) break;
      group.steps.push_back(e);
      group.operations.push_back(*op);
      group.produced.insert(step.outputs.begin(), step.outputs.end());
    }

    const std::size_t n = group.steps.size();
    // With fewer than two steps, step g is emitted unchanged and the scan retries from g + 1,
    // where any set-aside transforms are met again.
    if (n < 2) {
      steps.push_back(graph.steps[g]);
      ++g;
      continue;
    }

    // Inputs not produced inside the group become the fused step's inputs.
    std::set<ValueIndex> external;
    CycleEstimate summed;
    for (const std::size_t k : group.steps) {
      const Step& step = graph.steps[k];
      for (const ValueIndex i : step.inputs) {
        if (!group.produced.contains(i)) external.insert(i);
      }
      summed += step.cycles;
    }
    // A produced value stays live if the graph outputs it or any step from e on reads it.
    // Set-aside transforms lie before e but read nothing produced, so they cannot keep a value
    // live.
    std::set<ValueIndex> later(graph.outputs.begin(), graph.outputs.end());
    for (std::size_t k = e; k < s; ++k)
      later.insert(graph.steps[k].inputs.begin(), graph.steps[k].inputs.end());
    std::vector<ValueIndex> live;
    std::uint64_t internal_bytes = 0;
    for (const ValueIndex v : group.produced) {
      if (later.contains(v)) {
        live.push_back(v);
      } else {
        // Written and read back once each on the tile.
        internal_bytes =
            sat_add(internal_bytes, sat_mul(2, estimate::maximum_shard_bytes(graph.values[v].tensor_type)));
      }
    }

    Step out;
    if (const std::optional<std::uint64_t> cost = known_kernel_cycles(group, live, graph)) {
      // A known kernel must beat the summed conservative cycles. Otherwise step g is emitted alone
      // and the scan resumes at g + 1, where a shorter group may still fuse.
      if (*cost >= summed.conservative) {
        // The fused kernel does not pay: keep the first step and look again one step later.
        steps.push_back(graph.steps[g]);
        ++g;
        continue;
      }
      out.cycles = {*cost, *cost};
    } else {
      // Fusing saves the internal bytes over 8 plus one launch per merged step. Three steps
      // summing 3000 optimistic cycles with 4096 internal bytes save 512 + 660 = 1172, giving
      // 1828. The result never drops below one launch, and the conservative bound stays the
      // unfused sum.
      const std::uint64_t saved = sat_add(ceil_div(internal_bytes, 8), sat_mul(kernel_launch_cycles, n - 1));
      out.cycles = {std::max(sat_sub(summed.optimistic, saved), kernel_launch_cycles), summed.conservative};
      out.assumptions.insert(assumption::MissingKernel{
          fmt::format("fused {} with {} live outputs", kinds_text(group.operations), live.size())});
    }
    for (const graph::Operation& op : group.operations) out.operations.push_back(op.id);
    out.inputs.assign(external.begin(), external.end());
    out.outputs.assign(live.begin(), live.end());
    out.kind = step_kind::Fused{std::move(group.operations)};
    steps.push_back(std::move(out));
    // Set-aside transforms follow the fused step in their original order.
    for (const std::size_t k : group.deferred) steps.push_back(graph.steps[k]);
    fused = true;
    // Resuming after the last step examined keeps set-aside transforms from being emitted twice.
    g = e;
  }

  // When no group fused, the result is nullopt rather than an unchanged copy.
  if (!fused) return std::nullopt;
  DiagnosticMidGraph result = graph;
  result.steps = CowList<Step>(std::move(steps));
  refresh(result);
  return result;
}

}  // namespace ostrand::planner::optimistic
