// The region search.
//
// How the pieces meet:
// - `plan_region` first checks the request (range, limits, supported operations, that the boundary
//   inputs are exactly the values the region reads without producing, that every escaping result
//   has a required format) and builds the initial `State`: one value per boundary input, bound to
//   its graph value.
// - It then walks the region's operations in order. The beam holds the best partial candidates.
//   For every state of the beam, candidate planning offers the operation's concrete plans; each
//   plan is expanded: its required tensor types are checked, its fragment is fetched from the
//   call's `FragmentCache`, and the state's operands are converted into the required types. The
//   conversions of the operands branch: the conversion frontier holds every combination of
//   conversion paths tried so far, cut to the beam width after each operand position. Every
//   frontier entry with the operation appended as a step must pass the memory test before it joins
//   the next beam, which pruning cuts down.
// - Nothing is built before it survives: a frontier entry and an expanded branch are held as what
//   they append to their beam state and scored from the state's `Lifetimes` extended by it, exactly
//   as `refresh` would score the built state; pruning works on the branches, and only the states of
//   the next beam are built. A state's frontier depends only on the input types a plan requires, so
//   it is built once per list of those types.
// - The number of expanded plans is bounded by `max_expansions`: each operation gets an equal share
//   of what is left, and each state of the beam an equal share of its operation's share; budget a
//   state or an operation does not spend passes on to the next.
// - After the last operation the region's results are converted into their required formats, every
//   surviving state is offered to `fuse`, and the candidates are sorted by `score`.
// - The call owns its caches (cost model memo, fragments, conversion paths) and the `OutputDemands`
//   of the region; they are looked up, never iterated, and dropped when the call returns.

#include "planner/optimistic/search.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "estimate/cost_model.hpp"
#include "planner/cache.hpp"
#include "planner/candidates/demand.hpp"
#include "planner/candidates/plans.hpp"
#include "planner/optimistic/conversion.hpp"
#include "planner/optimistic/fusion.hpp"
#include "planner/optimistic/lifetimes.hpp"
#include "planner/optimistic/observer.hpp"
#include "planner/optimistic/pruning.hpp"
#include "util/check.hpp"
#include "util/debug.hpp"
#include "util/hash.hpp"
#include "util/saturating.hpp"

namespace ostrand::planner::optimistic {

namespace {

using graph::ValueId;

struct InputTypesHash {
  std::size_t operator()(const std::vector<tensor::TensorType>& types) const {
    std::size_t h = types.size();
    for (const tensor::TensorType& t : types) h = h * 1000003 + TensorTypeKeyHash{}(t);
    return h;
  }
};

// Whether a candidate fits a tile: its balanced stored bytes plus the reserve within the tile
// memory, and no value (live or dead) with a shard larger than the tile memory. The budget is the
// configured one, without the cap that candidate planning applies.
bool fits_memory(std::uint64_t balanced_tile_bytes, std::uint64_t largest_shard,
                 const compile::PipelineConfig& config) {
  return sat_add(balanced_tile_bytes, config.memory_reserve_bytes) <= config.tile_memory_bytes &&
         largest_shard <= config.tile_memory_bytes;
}

// Stable sort of `items` by the score `score_of` returns for each, computed once per item.
template <class T, class ScoreOf>
void sort_by_score(std::vector<T>& items, ScoreOf&& score_of) {
  std::vector<std::pair<Score, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(score_of(items[i]), i);
  std::ranges::stable_sort(keys, {}, &std::pair<Score, std::size_t>::first);
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// A beam state being expanded, with the lifetimes of its values.
struct Base {
  const State& state;
  Lifetimes lifetimes;
};

// A value a branch appends to its beam state; `type` points into a cached conversion path.
struct AddedValue {
  ValueId graph_value;
  const tensor::TensorType* type = nullptr;
  LayoutBytes bytes;
};

// A conversion step a branch appends to its beam state: `transform` (in a cached conversion path)
// turns value `input` into value `output`.
struct AddedConversion {
  ValueIndex input = 0;
  ValueIndex output = 0;
  const Transform* transform = nullptr;
};

// One entry of a conversion frontier: the beam state with the conversions of its operands so far,
// held as what they append to it, so that entries cut off by the frontier are never built. `score`
// is that of the candidate the entry stands for, as `State::convert` and `refresh` would leave it.
struct FrontierEntry {
  SmallVector<AddedValue, 4> values;
  SmallVector<AddedConversion, 4> conversions;
  // The assumptions of the conversions that the beam state does not already rest on.
  SmallVector<const Assumption*, 2> assumptions;
  SmallVector<ValueIndex, 3> chosen;
  Score score;
};

// The lifetimes of a beam state with a frontier entry's values and conversion steps appended.
Lifetimes extended_lifetimes(const Base& base, const FrontierEntry& entry) {
  Lifetimes lifetimes = base.lifetimes;
  for (const AddedValue& v : entry.values) lifetimes.add_value(v.bytes);
  for (const AddedConversion& c : entry.conversions) {
    lifetimes.add_step(std::span(&c.input, 1), std::span(&c.output, 1),
                       c.transform->kind == TransformKind::Alias, nullptr);
  }
  return lifetimes;
}

// The conversion frontier of a beam state for one list of required input types, with the
// lifetimes and cycles of each entry; `requests` counts the conversion requests that built it, and
// `truncated` whether the frontier limit cut any entry.
struct CachedFrontier {
  std::vector<FrontierEntry> entries;
  std::vector<Lifetimes> lifetimes;
  std::vector<CycleEstimate> cycles;
  std::uint64_t requests = 0;
  bool truncated = false;
  // The memory figures with the operation step appended, by entry, the bytes of the result and the
  // fragment's own working memory (standard, interleaved), which is all they read of a plan.
  using StepKey =
      std::tuple<std::size_t, std::uint64_t, std::uint64_t, bool, bool, std::uint64_t, std::uint64_t>;
  absl::flat_hash_map<StepKey, LifetimeFigures> with_step;
};

// The cycles of a beam state with a frontier entry appended.
CycleEstimate extended_cycles(const Base& base, const FrontierEntry& entry) {
  CycleEstimate cycles = base.state.graph.cycles;
  for (const AddedConversion& c : entry.conversions) cycles += c.transform->cycles;
  return cycles;
}

// Extends `frontier` by the ways `entry` makes the graph value held at `value` available as
// `required`, each with its score: the first value that already holds it in that type (and then
// returns true), otherwise one entry per cached conversion path.
std::expected<bool, SearchError> widen(const Base& base, const FrontierEntry& entry, ValueIndex value,
                                       const tensor::TensorType& required, ConversionCache& cache,
                                       absl::flat_hash_map<const Transform*, LayoutBytes>& transform_bytes,
                                       LayoutBytesCache& layout_bytes, std::vector<FrontierEntry>& frontier) {
  const DiagnosticMidGraph& graph = base.state.graph;
  const std::size_t base_values = graph.values.size();
  OSTRAND_CHECK(value < base_values + entry.values.size(), "converted value index outside the candidate");
  const ValueId carried =
      value < base_values ? graph.values[value].graph_value : entry.values[value - base_values].graph_value;
  const tensor::TensorType& type =
      value < base_values ? graph.values[value].tensor_type : *entry.values[value - base_values].type;
  // The first value of the beam state, then of `e`, that carries the same graph value in `t`.
  const auto existing = [&](const FrontierEntry& e,
                            const tensor::TensorType& t) -> std::optional<ValueIndex> {
    for (ValueIndex i = 0; i < base_values; ++i) {
      if (graph.values[i].graph_value == carried && graph.values[i].tensor_type == t) return i;
    }
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      if (e.values[i].graph_value == carried && *e.values[i].type == t) return base_values + i;
    }
    return std::nullopt;
  };

  if (std::optional<ValueIndex> found = existing(entry, required)) {
    FrontierEntry& next = frontier.emplace_back(entry);
    next.chosen.push_back(*found);
    return true;
  }

  auto paths = cache.get(type, required);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const ConversionPath& path : **paths) {
    FrontierEntry& next = frontier.emplace_back(entry);
    ValueIndex current = value;
    for (const Transform& t : path.transforms) {
      // A type the value already has (in the beam state, the entry or this path) is reused.
      if (std::optional<ValueIndex> found = existing(next, t.to)) {
        current = *found;
        continue;
      }
      auto bytes = transform_bytes.find(&t);
      if (bytes == transform_bytes.end()) bytes = transform_bytes.emplace(&t, layout_bytes.get(t.to)).first;
      const ValueIndex added = base_values + next.values.size();
      next.values.push_back(AddedValue{carried, &t.to, bytes->second});
      next.conversions.push_back(AddedConversion{current, added, &t});
      for (const Assumption& a : t.assumptions) {
        if (!graph.assumptions.contains(a) &&
            std::ranges::none_of(next.assumptions, [&](const Assumption* b) { return *b == a; })) {
          next.assumptions.push_back(&a);
        }
      }
      current = added;
    }
    const CycleEstimate cycles = extended_cycles(base, next);
    const LifetimeFigures figures = extended_lifetimes(base, next).figures(graph.outputs, graph.tile_count);
    next.score = Score{cycles.optimistic, cycles.conservative, figures.memory.total,
                       graph.assumptions.size() + next.assumptions.size()};
    next.chosen.push_back(current);
  }
  return false;
}

// Appends a frontier entry's values and conversion steps to `state`, which is its beam state.
void append_conversions(State& state, const FrontierEntry& entry) {
  for (const AddedValue& v : entry.values) state.value(v.graph_value, *v.type);
  for (const AddedConversion& c : entry.conversions) {
    const Transform& t = *c.transform;
    state.graph.steps.push_back(
        Step{{}, {c.input}, {c.output}, step_kind::Transform{t}, t.cycles, t.assumptions});
  }
}

// What the branches of one operation share: the operation, the graph value it produces and the
// graph values still needed after it.
struct OperationContext {
  const graph::Operation& operation;
  ValueId result;
  const std::set<ValueId>& live;
};

// A beam state with one plan's conversions and operation step appended, kept as what it appends
// until it survives pruning. The plan lives in the operation's plan lists, the state in the beam.
struct Branch {
  const State* base = nullptr;
  // In the cached frontier of `base`, which outlives the branch.
  const FrontierEntry* entry = nullptr;
  const OperatorPlan* plan = nullptr;
  mid::SharedMidProgram fragment;
  tensor::TensorType output_type;
  std::uint64_t operation_cycles = 0;
  // The derived fields of the state it stands for.
  CycleEstimate cycles;
  LifetimeFigures figures;
  Score score;

  [[nodiscard]] bool assumption_free() const {
    return base->graph.assumptions.empty() && entry->assumptions.empty();
  }
  [[nodiscard]] ValueIndex output() const { return base->graph.values.size() + entry->values.size(); }
};

// The state a branch stands for.
State build(const Branch& branch, const OperationContext& context) {
  State state = *branch.base;
  append_conversions(state, *branch.entry);
  const ValueIndex output = state.value(context.result, branch.output_type);
  state.bindings.insert_or_assign(context.result, output);
  state.graph.steps.push_back(Step{{context.operation.id},
                                   branch.entry->chosen,
                                   {output},
                                   step_kind::Operation{*branch.plan, branch.fragment},
                                   {branch.operation_cycles, branch.operation_cycles},
                                   {}});
  std::erase_if(state.bindings, [&](const auto& binding) { return !context.live.contains(binding.first); });
  // The derived fields, as `refresh` computes them.
  state.graph.cycles = branch.cycles;
  for (const Assumption* a : branch.entry->assumptions) state.graph.assumptions.insert(*a);
  state.graph.memory = branch.figures.memory;
  state.graph.balanced_tile_bytes = branch.figures.balanced_tile_bytes;
  return state;
}

// Whether two branches stand for equal states. Branches of one beam state are compared by what
// they append (the bindings and derived fields follow from it); branches of different beam states
// are built and compared whole.
bool same_state(const Branch& a, const Branch& b, const OperationContext& context) {
  if (a.base != b.base) {
    // Equal states hold equal values; most pairs differ there, before anything is built.
    const auto value_at = [&](const Branch& branch,
                              ValueIndex i) -> std::pair<ValueId, const tensor::TensorType*> {
      const CowList<Value>& values = branch.base->graph.values;
      if (i < values.size()) return {values[i].graph_value, &values[i].tensor_type};
      if (i - values.size() < branch.entry->values.size()) {
        const AddedValue& added = branch.entry->values[i - values.size()];
        return {added.graph_value, added.type};
      }
      return {context.result, &branch.output_type};
    };
    if (a.output() != b.output()) return false;
    for (ValueIndex i = 0; i < a.output(); ++i) {
      const auto [x_value, x_type] = value_at(a, i);
      const auto [y_value, y_type] = value_at(b, i);
      if (!(x_value == y_value) || !(*x_type == *y_type)) return false;
    }
    return build(a, context) == build(b, context);
  }
  const FrontierEntry& x = *a.entry;
  const FrontierEntry& y = *b.entry;
  const bool same_entry =
      &x == &y ||
      (x.chosen == y.chosen &&
       std::ranges::equal(x.values, y.values,
                          [](const AddedValue& p, const AddedValue& q) {
                            return p.graph_value == q.graph_value && (p.type == q.type || *p.type == *q.type);
                          }) &&
       std::ranges::equal(x.conversions, y.conversions,
                          [](const AddedConversion& p, const AddedConversion& q) {
                            return p.input == q.input && p.output == q.output &&
                                   (p.transform == q.transform || *p.transform == *q.transform);
                          }));
  return a.score == b.score && a.figures == b.figures && a.cycles == b.cycles &&
         a.operation_cycles == b.operation_cycles && same_entry && a.output_type == b.output_type &&
         (a.plan == b.plan || *a.plan == *b.plan) &&
         (a.fragment == b.fragment ||
          (a.fragment != nullptr && b.fragment != nullptr && *a.fragment == *b.fragment));
}

// The bindings of the state a branch stands for, in key order, each with the type of its value.
using BranchSignature = SmallVector<std::pair<ValueId, const tensor::TensorType*>, 8>;
BranchSignature signature_of(const Branch& branch, const OperationContext& context) {
  BranchSignature out;
  const DiagnosticMidGraph& graph = branch.base->graph;
  bool placed = !context.live.contains(context.result);
  for (const auto& [value, index] : branch.base->bindings) {
    if (!placed && !(value < context.result)) {
      out.emplace_back(context.result, &branch.output_type);
      placed = true;
    }
    if (value == context.result || !context.live.contains(value)) continue;
    OSTRAND_CHECK(index < graph.values.size(), "binding outside the values");
    out.emplace_back(value, &graph.values[index].tensor_type);
  }
  if (!placed) out.emplace_back(context.result, &branch.output_type);
  return out;
}

// `prune` over branches: the states that survive it, in the same order, without building any but
// the few that must be compared whole.
std::vector<Branch> prune_branches(std::vector<Branch> branches, std::uint64_t limit, SearchReport& report,
                                   const OperationContext& context) {
  // The hash of what the state's equality reads first; `same_state` decides.
  const auto duplicate_hash = [&](std::size_t i) {
    const Branch& b = branches[i];
    return hash_of(std::tuple(b.score, b.output(), b.entry->chosen, b.entry->conversions.size()));
  };
  const auto signature_with_hash = [&](std::size_t i) {
    BranchSignature signature = signature_of(branches[i], context);
    std::size_t h = signature.size();
    for (const auto& [value, type] : signature) {
      h = h * 31 + value.number;
      h = h * 1000003 + TensorTypeKeyHash{}(*type);
    }
    return std::pair{h, std::move(signature)};
  };
  const auto same_signature = [](const BranchSignature& a, const BranchSignature& b) {
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
      return x.first == y.first && (x.second == y.second || *x.second == *y.second);
    });
  };
  const std::vector<std::size_t> kept = prune_positions(
      branches.size(), limit, report, [&](std::size_t i) -> const Score& { return branches[i].score; },
      [&](std::size_t i) { return branches[i].assumption_free(); }, duplicate_hash,
      [&](std::size_t a, std::size_t b) { return same_state(branches[a], branches[b], context); },
      signature_with_hash, same_signature);

  std::vector<Branch> out;
  out.reserve(kept.size());
  for (const std::size_t i : kept) out.push_back(std::move(branches[i]));
  return out;
}

// Checks the request and collects the values the region reads without producing them (`free`)
// and those it produces.
std::expected<void, SearchError> validate_request(const graph::ComputeGraph& graph,
                                                  const RegionRequest& request,
                                                  const compile::PipelineConfig& config,
                                                  const SearchLimits& limits) {
  const OperationRange range = request.operations;
  if (range.end < range.start || range.end > graph.operations.size())
    return std::unexpected(invalid("invalid operation range"));
  const std::size_t size = range.end - range.start;
  if (size == 0 || size > limits.max_region_operations || limits.beam_width == 0 ||
      limits.max_conversion_steps == 0 || limits.max_conversion_paths == 0 || limits.max_expansions == 0 ||
      config.tile_count == 0) {
    return std::unexpected(invalid("empty region or invalid/exceeded search limits"));
  }

  std::set<ValueId> free;
  std::set<ValueId> produced;
  for (std::size_t k = range.start; k < range.end; ++k) {
    const graph::Operation& operation = graph.operations[k];
    if (std::holds_alternative<graph::op::Repeat>(operation.kind) || operation.results.size() != 1) {
      return std::unexpected(SearchError{search_error::UnsupportedOperation{operation.id}});
    }
    for (ValueId input : operation.inputs) {
      if (!produced.contains(input)) free.insert(input);
    }
    produced.insert(operation.results.front());
  }

  if (!std::ranges::equal(free, request.inputs | std::views::keys)) {
    return std::unexpected(invalid("boundary inputs must exactly cover region free values"));
  }

  const auto escapes_unrequested = [&](ValueId value) {
    return produced.contains(value) && !request.outputs.contains(value);
  };
  bool escaping = request.outputs.empty() || std::ranges::any_of(graph.outputs, escapes_unrequested);
  for (std::size_t k = range.end; k < graph.operations.size() && !escaping; ++k) {
    escaping = std::ranges::any_of(graph.operation_inputs(graph.operations[k]), escapes_unrequested);
  }
  if (escaping || std::ranges::any_of(request.outputs | std::views::keys,
                                      [&](ValueId value) { return !produced.contains(value); })) {
    return std::unexpected(invalid("outputs must include every escaping regional result"));
  }
  return {};
}

// Adds the wall time of its scope to a phase of an observed search; does nothing for a search
// without an observer.
class PhaseTimer {
 public:
  PhaseTimer(SearchObserver* observer, std::uint64_t SearchStats::*phase)
      : slot_(observer != nullptr ? &(observer->stats.*phase) : nullptr) {
    if (slot_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    if (slot_ == nullptr) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    *slot_ = sat_add(*slot_, static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  }

 private:
  std::uint64_t* slot_;
  std::chrono::steady_clock::time_point start_{};
};

// Adds the cache counters and the expansions of a search to its observer when the search ends,
// whichever way it ends.
class CountRecorder {
 public:
  CountRecorder(SearchObserver* observer, const SearchReport& report, const FragmentCache& fragments,
                const ConversionCache& conversions)
      : observer_(observer), report_(report), fragments_(fragments), conversions_(conversions) {}
  CountRecorder(const CountRecorder&) = delete;
  CountRecorder& operator=(const CountRecorder&) = delete;
  ~CountRecorder() {
    if (observer_ == nullptr) return;
    SearchStats& stats = observer_->stats;
    stats.expansions = sat_add(stats.expansions, report_.expanded);
    stats.fragments_built = sat_add(stats.fragments_built, fragments_.builds());
    stats.fragments_reused = sat_add(stats.fragments_reused, fragments_.requests() - fragments_.builds());
    stats.conversions_built = sat_add(stats.conversions_built, conversions_.size());
    stats.conversions_reused =
        sat_add(stats.conversions_reused, conversions_.requests() - conversions_.size());
  }

 private:
  SearchObserver* observer_;
  const SearchReport& report_;
  const FragmentCache& fragments_;
  const ConversionCache& conversions_;
};

SearchError no_candidates(const SearchReport& report) {
  return search_error::NoCandidates{report.expanded, report.memory_rejections,
                                    report.implementation_rejections};
}

}  // namespace

std::expected<std::vector<std::pair<State, ValueIndex>>, SearchError> State::convert(
    ValueIndex value, const tensor::TensorType& required, ConversionCache& cache,
    LayoutBytesCache* bytes) const {
  LayoutBytesCache local_bytes;
  LayoutBytesCache& layout_bytes = bytes != nullptr ? *bytes : local_bytes;
  const Base base{
      *this, lifetimes_of(graph, [&](const tensor::TensorType& type) { return layout_bytes.get(type); })};
  absl::flat_hash_map<const Transform*, LayoutBytes> transform_bytes;
  std::vector<FrontierEntry> entries;
  const auto existing =
      widen(base, FrontierEntry{}, value, required, cache, transform_bytes, layout_bytes, entries);
  if (!existing) return std::unexpected(std::move(existing.error()));

  std::vector<std::pair<State, ValueIndex>> result;
  result.reserve(entries.size());
  for (const FrontierEntry& entry : entries) {
    State copy = *this;
    append_conversions(copy, entry);
    // Already available in the required type: the state itself. A converted copy is re-estimated.
    if (!*existing) refresh(copy.graph, layout_bytes);
    result.emplace_back(std::move(copy), entry.chosen.back());
  }
  return result;
}

std::expected<SearchReport, SearchError> plan_graph(const graph::ComputeGraph& graph,
                                                    const compile::PipelineConfig& config,
                                                    const std::map<ValueId, tensor::TensorFormat>& outputs,
                                                    const SearchLimits& limits, SearchObserver* observer) {
  std::map<ValueId, tensor::TensorFormat> inputs;
  if (!graph.inputs.empty() && !graph.operations.empty()) {
    for (const graph::GraphInput& input : graph.inputs) {
      const bool read = std::ranges::any_of(graph.operations, [&](const graph::Operation& op) {
        return std::ranges::find(op.inputs, input.value) != op.inputs.end();
      });
      if (!read) continue;
      if (auto format = config.input_formats.find(input.value); format != config.input_formats.end()) {
        inputs.insert_or_assign(input.value, format->second);
      } else if (auto automatic = config.automatic_inputs.find(input.value);
                 automatic != config.automatic_inputs.end()) {
        inputs.insert_or_assign(
            input.value,
            tensor::TensorFormat{automatic->second, tensor::Layout::row_sharded(config.tile_count)});
      } else {
        return std::unexpected(invalid(fmt::format("missing boundary input {}", debug(input.value))));
      }
    }
  }
  return plan_region(graph, RegionRequest{{0, graph.operations.size()}, std::move(inputs), outputs}, config,
                     limits, observer);
}

std::expected<SearchReport, SearchError> plan_region(const graph::ComputeGraph& graph,
                                                     const RegionRequest& request,
                                                     const compile::PipelineConfig& config,
                                                     const SearchLimits& limits, SearchObserver* observer) {
  const PhaseTimer total_time(observer, &SearchStats::total_ns);
  if (auto valid = validate_request(graph, request, config, limits); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const std::uint16_t tiles = config.tile_count;
  const std::span<const graph::Operation> region(graph.operations.data() + request.operations.start,
                                                 request.operations.end - request.operations.start);

  // The initial state: one value per boundary input.
  State initial;
  initial.graph.tile_count = tiles;
  for (const auto& [value, format] : request.inputs) {
    std::optional<tensor::TensorShape> shape = graph.value_shape(value);
    if (!shape) return std::unexpected(invalid("unknown input"));
    tensor::TensorType type{std::move(*shape), format};
    if (!valid_tensor(type, tiles)) return std::unexpected(invalid("invalid input format"));
    const ValueIndex index = initial.value(value, std::move(type));
    initial.graph.inputs.push_back(index);
    initial.bindings.emplace(value, index);
  }
  std::vector<tensor::TensorType> output_types;
  for (const auto& [value, format] : request.outputs) {
    std::optional<tensor::TensorShape> shape = graph.value_shape(value);
    if (!shape) return std::unexpected(invalid("unknown output"));
    tensor::TensorType type{std::move(*shape), format};
    if (!valid_tensor(type, tiles)) return std::unexpected(invalid("invalid output format"));
    output_types.push_back(std::move(type));
  }

  std::set<ValueId> parameters;
  for (const graph::GraphInput& input : graph.inputs) {
    if (input.is_parameter) parameters.insert(input.value);
  }
  const estimate::MemoizedCostModel<estimate::Ipu21CostModel> cost_model;
  const FragmentCache fragments;
  ConversionCache conversions(tiles, limits, &cost_model);
  LayoutBytesCache layout_bytes;
  // The bytes of the type each cached transform produces.
  absl::flat_hash_map<const Transform*, LayoutBytes> transform_bytes;
  const candidates::demand::OutputDemands demands =
      candidates::demand::OutputDemands::create(region, graph.value_shapes, config);

  SearchReport report;
  const CountRecorder counts(observer, report, fragments, conversions);
  std::vector<State> beam{std::move(initial)};
  const std::uint64_t beam_width = limits.beam_width;
  const bool early_prune = beam_width <= std::numeric_limits<std::uint64_t>::max() / 4;

  for (std::size_t k = 0; k < region.size(); ++k) {
    const graph::Operation& operation = region[k];
    const ValueId result = operation.results.front();
    const std::uint64_t cap_operation =
        report.expanded + sat_sub(limits.max_expansions, report.expanded) / (region.size() - k);

    std::optional<tensor::TensorShape> result_shape = graph.value_shape(result);
    if (!result_shape) return std::unexpected(invalid("unknown result"));
    std::set<ValueId> live;
    for (const auto& [value, format] : request.outputs) live.insert(value);
    for (std::size_t later = k + 1; later < region.size(); ++later) {
      live.insert(region[later].inputs.begin(), region[later].inputs.end());
    }
    std::vector<bool> parameter_flags;
    parameter_flags.reserve(operation.inputs.size());
    for (ValueId input : operation.inputs) parameter_flags.push_back(parameters.contains(input));
    const std::span<const candidates::demand::OutputDemand> result_demands = demands.get(result);

    // States of the beam often bind the operation's inputs to the same types, and the plans depend
    // on nothing else that changes between them: they are generated once per distinct input types.
    absl::flat_hash_map<std::vector<tensor::TensorType>, std::shared_ptr<const std::vector<OperatorPlan>>,
                        InputTypesHash>
        plans_by_inputs;

    const OperationContext context{operation, result, live};
    // The branches point into these frontiers, so they live until the next beam is built.
    std::vector<absl::flat_hash_map<std::vector<tensor::TensorType>, CachedFrontier, InputTypesHash>>
        frontiers_by_state(beam.size());
    std::vector<Branch> next;
    next.reserve(early_prune ? 4 * beam_width + 1 : 0);
    for (std::size_t j = 0; j < beam.size(); ++j) {
      const State& state = beam[j];
      const Base base{state, lifetimes_of(state.graph, [&](const tensor::TensorType& type) {
                        return layout_bytes.get(type);
                      })};
      const std::uint64_t cap_state =
          report.expanded + sat_sub(cap_operation, report.expanded) / (beam.size() - j);
      // The conversion frontiers of this state, by the input types a plan requires.
      auto& frontiers = frontiers_by_state[j];

      std::vector<tensor::TensorType> input_types;
      input_types.reserve(operation.inputs.size());
      for (ValueId input : operation.inputs) {
        auto binding = state.bindings.find(input);
        OSTRAND_CHECK(binding != state.bindings.end(), "an operand of the region has no binding");
        input_types.push_back(state.graph.values[binding->second].tensor_type);
      }

      if (observer != nullptr && observer->progress) {
        observer->progress(SearchProgress{k, region.size(), report.expanded, limits.max_expansions});
      }
      std::shared_ptr<const std::vector<OperatorPlan>>& generated = plans_by_inputs[input_types];
      if (generated == nullptr) {
        const PhaseTimer timer(observer, &SearchStats::candidate_planning_ns);
        generated = std::make_shared<const std::vector<OperatorPlan>>(
            candidates::plans(operation, input_types, parameter_flags, *result_shape, config, cost_model,
                              fragments, true, std::nullopt, {}, result_demands));
      }
      const std::vector<OperatorPlan>& plans = *generated;
      for (const OperatorPlan& plan : plans) {
        if (report.expanded >= cap_state) {
          report.truncated = true;
          break;
        }
        ++report.expanded;

        const PlanTensorTypes types = plan.tensor_types(input_types, *result_shape);
        const bool valid_types =
            std::ranges::all_of(types.inputs,
                                [&](const tensor::TensorType& t) { return conversions.valid(t); }) &&
            conversions.valid(types.output);
        if (!valid_types) continue;

        const Fragment fragment = [&] {
          const PhaseTimer timer(observer, &SearchStats::lowering_ns);
          return fragments.get(plan, types.inputs, types.output);
        }();
        if (!fragment) {
          ++report.implementation_rejections;
          continue;
        }

        // Convert the operands one position at a time, cutting the frontier after each. The frontier
        // depends only on the state and the required input types, which many plans share.
        const std::uint64_t requests_before = conversions.requests();
        auto [cached, fresh] = frontiers.try_emplace(types.inputs);
        CachedFrontier& frontier = cached->second;
        if (fresh) {
          std::vector<FrontierEntry> entries{FrontierEntry{{}, {}, {}, {}, score(state.graph)}};
          const std::size_t operands = std::min(types.inputs.size(), operation.inputs.size());
          for (std::size_t i = 0; i < operands; ++i) {
            std::vector<FrontierEntry> widened;
            const ValueIndex bound = state.bindings.at(operation.inputs[i]);
            for (const FrontierEntry& entry : entries) {
              const PhaseTimer timer(observer, &SearchStats::conversions_ns);
              auto converted = widen(base, entry, bound, types.inputs[i], conversions, transform_bytes,
                                     layout_bytes, widened);
              if (!converted) return std::unexpected(std::move(converted.error()));
            }
            sort_by_score(widened, [](const FrontierEntry& e) { return e.score; });
            if (widened.size() > beam_width) frontier.truncated = true;
            entries = truncate_with_baseline(std::move(widened), beam_width, [&](const FrontierEntry& e) {
              return state.graph.assumptions.empty() && e.assumptions.empty();
            });
          }
          for (const FrontierEntry& entry : entries) {
            frontier.lifetimes.push_back(extended_lifetimes(base, entry));
            frontier.cycles.push_back(extended_cycles(base, entry));
          }
          frontier.entries = std::move(entries);
          frontier.requests = conversions.requests() - requests_before;
        } else {
          conversions.count_reuse(frontier.requests);
        }
        if (frontier.truncated) report.truncated = true;

        const std::uint64_t cycles = (*fragment)->estimates ? (*fragment)->estimates->cycles : 0;
        const LayoutBytes output_bytes = layout_bytes.get(types.output);
        for (std::size_t e = 0; e < frontier.entries.size(); ++e) {
          const FrontierEntry& entry = frontier.entries[e];
          const mid::MemoryPeaks* peaks = (*fragment)->estimates ? &(*fragment)->estimates->memory : nullptr;
          const CachedFrontier::StepKey key{e,
                                            output_bytes.per_tile,
                                            output_bytes.stored,
                                            output_bytes.interleaved,
                                            peaks != nullptr,
                                            peaks != nullptr ? peaks->standard : 0,
                                            peaks != nullptr ? peaks->interleaved : 0};
          auto [known, missing] = frontier.with_step.try_emplace(key);
          if (missing) {
            Lifetimes lifetimes = frontier.lifetimes[e];
            const ValueIndex output = state.graph.values.size() + entry.values.size();
            lifetimes.add_value(output_bytes);
            lifetimes.add_step(entry.chosen, std::span(&output, 1), false, peaks);
            known->second = lifetimes.figures(state.graph.outputs, state.graph.tile_count);
          }
          const LifetimeFigures& figures = known->second;
          if (!fits_memory(figures.balanced_tile_bytes, figures.largest_shard, config)) {
            ++report.memory_rejections;
            continue;
          }
          const CycleEstimate total = frontier.cycles[e] + CycleEstimate{cycles, cycles};
          const Score branch_score{total.optimistic, total.conservative, figures.memory.total,
                                   state.graph.assumptions.size() + entry.assumptions.size()};
          next.push_back(
              Branch{&state, &entry, &plan, *fragment, types.output, cycles, total, figures, branch_score});
          if (early_prune && next.size() > 4 * beam_width) {
            next = prune_branches(std::move(next), beam_width, report, context);
          }
        }
      }
    }
    std::vector<State> built;
    for (const Branch& branch : prune_branches(std::move(next), beam_width, report, context)) {
      built.push_back(build(branch, context));
    }
    beam = std::move(built);
    if (beam.empty()) return std::unexpected(no_candidates(report));
  }

  // Bring the region's results into their required formats.
  std::size_t position = 0;
  for (const auto& [value, format] : request.outputs) {
    const tensor::TensorType& required = output_types[position++];
    std::vector<State> survivors;
    for (const State& state : beam) {
      auto converted = [&] {
        const PhaseTimer timer(observer, &SearchStats::conversions_ns);
        return state.convert(state.bindings.at(value), required, conversions, &layout_bytes);
      }();
      if (!converted) return std::unexpected(std::move(converted.error()));
      for (auto& [converted_state, index] : *converted) {
        converted_state.graph.outputs.push_back(index);
        const std::uint64_t largest_shard = refresh(converted_state.graph, layout_bytes);
        if (!fits_memory(converted_state.graph.balanced_tile_bytes, largest_shard, config)) {
          ++report.memory_rejections;
          continue;
        }
        survivors.push_back(std::move(converted_state));
      }
    }
    beam = prune(std::move(survivors), beam_width, report);
  }

  // Each state's fused variant first, then its own graph unless an equal one is listed.
  for (State& state : beam) {
    if (std::optional<DiagnosticMidGraph> fused = fuse(state.graph, region, limits.max_fusion_group)) {
      report.candidates.push_back(std::move(*fused));
    }
    if (std::ranges::find(report.candidates, state.graph) == report.candidates.end()) {
      report.candidates.push_back(std::move(state.graph));
    }
  }
  if (report.candidates.empty()) return std::unexpected(no_candidates(report));
  sort_by_score(report.candidates, [](const DiagnosticMidGraph& g) { return score(g); });
  return report;
}

}  // namespace ostrand::planner::optimistic
