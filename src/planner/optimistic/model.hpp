#pragma once
// The records of the optimistic search and the operations every part of it shares.
//
// A tour of the records:
// - `DiagnosticMidGraph` is one candidate plan of a region: a list of `Value`s (tensor values, each
//   a graph value in one tensor type; a graph value may appear several times, once per format) and
//   a list of `Step`s in execution order. A step runs an operator plan on its lowered fragment,
//   applies one conversion `Transform`, or runs a `Fused` chain of element-wise operations. The
//   candidate's cycles, memory peaks and assumptions are derived from its steps by `refresh`.
// - Every cycle count is a `CycleEstimate`: an optimistic figure and a conservative bound. They
//   differ where the candidate rests on an `Assumption` (a kernel or a cost model that does not exist
//   yet); the assumptions travel with the steps into the candidate.
// - A `State` is a candidate under construction plus the bindings from graph values to the value
//   that currently holds each of them. States are copied whenever the search branches, so the large
//   lists share their storage until a copy changes them.
// - `score` is the one sort key of every list of candidates or states.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "graph/ids.hpp"
#include "graph/operation.hpp"
#include "mid/estimate_record.hpp"
#include "mid/program.hpp"
#include "planner/operator.hpp"
#include "planner/optimistic/cow_list.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/debug.hpp"
#include "util/describe.hpp"
#include "util/saturating.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

using ostrand::AbslHashValue;

// A position in a candidate's `values`.
using ValueIndex = std::size_t;

class ConversionCache;
class LayoutBytesCache;
struct SearchError;

// The budgets of one search; the defaults are the planning driver's.
struct SearchLimits {
  std::uint64_t max_region_operations = 8;
  std::uint64_t beam_width = 16;
  // Transforms in one conversion path: 1 to 4.
  std::uint64_t max_conversion_steps = 3;
  std::uint64_t max_conversion_paths = 8;
  std::uint64_t max_expansions = 2048;
  // Below 2 disables fusion.
  std::uint64_t max_fusion_group = 4;

  bool operator==(const SearchLimits&) const = default;
};
BOOST_DESCRIBE_STRUCT(SearchLimits, (),
                      (max_region_operations, beam_width, max_conversion_steps, max_conversion_paths,
                       max_expansions, max_fusion_group))

// A half-open range [start, end) of positions in a graph's operation list.
struct OperationRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const OperationRange&) const = default;
};
BOOST_DESCRIBE_STRUCT(OperationRange, (), (start, end))

struct RegionRequest {
  OperationRange operations;
  // The formats in which the region's boundary inputs arrive.
  std::map<graph::ValueId, tensor::TensorFormat> inputs;
  // The formats required of the region's results that are used after it.
  std::map<graph::ValueId, tensor::TensorFormat> outputs;

  bool operator==(const RegionRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(RegionRequest, (), (operations, inputs, outputs))

struct CycleEstimate {
  std::uint64_t optimistic = 0;
  std::uint64_t conservative = 0;

  bool operator==(const CycleEstimate&) const = default;
};
BOOST_DESCRIBE_STRUCT(CycleEstimate, (), (optimistic, conservative))

// Field-by-field saturating sum.
[[nodiscard]] constexpr CycleEstimate operator+(const CycleEstimate& a, const CycleEstimate& b) {
  return {sat_add(a.optimistic, b.optimistic), sat_add(a.conservative, b.conservative)};
}
constexpr CycleEstimate& operator+=(CycleEstimate& a, const CycleEstimate& b) {
  return a = a + b;
}

// --- Assumptions -------------------------------------------------------------------------------

namespace assumption {
// A kernel that does not exist yet, described by its text.
struct MissingKernel {
  std::string text;
  auto operator<=>(const MissingKernel&) const = default;
};
BOOST_DESCRIBE_STRUCT(MissingKernel, (), (text))
// Two element orders treated as the same bytes without a rule that proves it.
struct MissingEquivalenceRule {
  auto operator<=>(const MissingEquivalenceRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(MissingEquivalenceRule, (), ())
// A cast priced as if its producer could emit the layout that makes it cheap.
struct ConversionEligibility {
  auto operator<=>(const ConversionEligibility&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConversionEligibility, (), ())
// A rearrangement the cost model cannot price.
struct MissingCostModel {
  auto operator<=>(const MissingCostModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(MissingCostModel, (), ())

using ostrand::AbslHashValue;
// A tuple variant: MissingKernel("text").
void debug_write(DebugWriter& w, const MissingKernel& v);
}  // namespace assumption

// Ordered by variant, then MissingKernel texts bytewise.
struct Assumption : std::variant<assumption::MissingKernel, assumption::MissingEquivalenceRule,
                                 assumption::ConversionEligibility, assumption::MissingCostModel> {
  using variant::variant;

  friend bool operator==(const Assumption& a, const Assumption& b) { return as_variant(a) == as_variant(b); }
  friend bool operator<(const Assumption& a, const Assumption& b) { return as_variant(a) < as_variant(b); }
};

using Assumptions = std::set<Assumption>;

// --- Transforms and conversion paths -----------------------------------------------------------

enum class TransformKind : std::uint8_t { Alias, Cast, Pack, CastAndPack, Redistribute };
BOOST_DESCRIBE_ENUM(TransformKind, Alias, Cast, Pack, CastAndPack, Redistribute)

// One conversion between two tensor types of one shape. An `Alias` moves no data: its output shares
// the storage of its input.
struct Transform {
  tensor::TensorType from;
  tensor::TensorType to;
  CycleEstimate cycles;
  Assumptions assumptions;
  TransformKind kind = TransformKind::Alias;

  bool operator==(const Transform&) const = default;
};
BOOST_DESCRIBE_STRUCT(Transform, (), (from, to, cycles, assumptions, kind))

struct ConversionPath {
  // In application order; empty when source and target are equal.
  std::vector<Transform> transforms;
  // The saturating sum over `transforms`.
  CycleEstimate cycles;
  // The union over `transforms`.
  Assumptions assumptions;

  // Appends `t`, adding its cycles and assumptions.
  void extend(const Transform& t);

  bool operator==(const ConversionPath&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConversionPath, (), (transforms, cycles, assumptions))

// --- Candidates --------------------------------------------------------------------------------

struct Value {
  tensor::TensorType tensor_type;
  graph::ValueId graph_value;

  bool operator==(const Value&) const = default;
};
BOOST_DESCRIBE_STRUCT(Value, (), (tensor_type, graph_value))

namespace step_kind {
// An operator plan and its lowered fragment. The fragment is shared with the fragment cache and
// with every copy of the step; equality and hashing read its content.
struct Operation {
  OperatorPlan plan;
  mid::SharedMidProgram fragment;

  bool operator==(const Operation& other) const;
  template <class H>
  friend H AbslHashValue(H h, const Operation& v) {
    h = H::combine(std::move(h), v.plan, v.fragment != nullptr);
    if (v.fragment) h = H::combine(std::move(h), *v.fragment);
    return h;
  }
};
struct Transform {
  optimistic::Transform transform;
  bool operator==(const Transform&) const = default;
};
BOOST_DESCRIBE_STRUCT(Transform, (), (transform))
// The graph operations one fused step realises.
struct Fused {
  std::vector<graph::Operation> operations;
  bool operator==(const Fused&) const = default;
};
BOOST_DESCRIBE_STRUCT(Fused, (), (operations))

using ostrand::AbslHashValue;
// The fragment prints as its program; Transform and Fused are tuple variants.
void debug_write(DebugWriter& w, const Operation& v);
void debug_write(DebugWriter& w, const Transform& v);
void debug_write(DebugWriter& w, const Fused& v);
}  // namespace step_kind

struct StepKind : std::variant<step_kind::Operation, step_kind::Transform, step_kind::Fused> {
  using variant::variant;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(static_cast<const variant*>(this));
  }
};

struct Step {
  // Empty for a transform, one id for an operation, several for a fused step.
  SmallVector<graph::OperationId, 1> operations;
  // Value indexes read, in operand order.
  SmallVector<ValueIndex, 3> inputs;
  // Value indexes written.
  SmallVector<ValueIndex, 1> outputs;
  StepKind kind;
  CycleEstimate cycles;
  Assumptions assumptions;

  bool operator==(const Step&) const = default;
};
BOOST_DESCRIBE_STRUCT(Step, (), (operations, inputs, outputs, kind, cycles, assumptions))

// One candidate plan of a region. `cycles`, `memory`, `balanced_tile_bytes` and `assumptions` are
// derived from the other fields by `refresh`.
struct DiagnosticMidGraph {
  CowList<Value> values;
  // The region's boundary inputs, in the key order of the request's inputs.
  SmallVector<ValueIndex, 4> inputs;
  // The region's results, in the key order of the request's outputs.
  SmallVector<ValueIndex, 4> outputs;
  CowList<Step> steps;
  CycleEstimate cycles;
  mid::MemoryPeaks memory;
  // The largest live stored bytes over time, spread evenly over the tiles (rounded up).
  std::uint64_t balanced_tile_bytes = 0;
  Assumptions assumptions;
  std::uint16_t tile_count = 0;

  // The Graphviz picture of this candidate: one box per value, one node per step (red when the
  // step rests on an assumption) and the region's results drawn with a heavy border.
  [[nodiscard]] std::string to_dot() const;

  bool operator==(const DiagnosticMidGraph&) const = default;
};
BOOST_DESCRIBE_STRUCT(DiagnosticMidGraph, (),
                      (values, inputs, outputs, steps, cycles, memory, balanced_tile_bytes, assumptions,
                       tile_count))

// A candidate under construction.
struct State {
  DiagnosticMidGraph graph;
  // For every graph value still needed, the value that currently holds it.
  std::map<graph::ValueId, ValueIndex> bindings;

  // Appends a value and returns its index; binds nothing and adds no step.
  ValueIndex value(graph::ValueId graph_value, tensor::TensorType type);

  // Copies of this state in which the graph value held at `value` is also available as `required`,
  // each with the index that holds it: the first existing value of that graph value and type if
  // there is one, otherwise one copy per cached conversion path (empty when there is none).
  // Bindings are left as they are.
  // `bytes`, when given, serves the refreshes of the copies.
  [[nodiscard]] std::expected<std::vector<std::pair<State, ValueIndex>>, SearchError> convert(
      ValueIndex value, const tensor::TensorType& required, ConversionCache& cache,
      LayoutBytesCache* bytes = nullptr) const;

  bool operator==(const State&) const = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (graph, bindings))

struct SearchReport {
  // Ascending by `score`; never empty.
  std::vector<DiagnosticMidGraph> candidates;
  // (state, operator plan) pairs expanded.
  std::uint64_t expanded = 0;
  std::uint64_t memory_rejections = 0;
  std::uint64_t implementation_rejections = 0;
  // Whether anything was cut off by a budget, a frontier limit or a pruning.
  bool truncated = false;

  // The best candidate that rests on no assumption: the smallest conservative cycle count, the
  // earliest on ties; nothing when every candidate carries an assumption.
  [[nodiscard]] const DiagnosticMidGraph* reference() const;

  // The candidates, in order, whose optimistic cycles would beat the reference's conservative cycles
  // if their assumptions were removed. A view over `candidates`; empty without a reference.
  [[nodiscard]] auto opportunities() const {
    const DiagnosticMidGraph* best = reference();
    return candidates | std::views::filter([best](const DiagnosticMidGraph& c) {
             return best != nullptr && !c.assumptions.empty() &&
                    c.cycles.optimistic < best->cycles.conservative;
           });
  }

  bool operator==(const SearchReport&) const = default;
};
BOOST_DESCRIBE_STRUCT(SearchReport, (),
                      (candidates, expanded, memory_rejections, implementation_rejections, truncated))

// --- Errors ------------------------------------------------------------------------------------

namespace search_error {
struct InvalidRequest {
  std::string text;
  bool operator==(const InvalidRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(InvalidRequest, (), (text))
struct UnsupportedOperation {
  graph::OperationId operation;
  bool operator==(const UnsupportedOperation&) const = default;
};
BOOST_DESCRIBE_STRUCT(UnsupportedOperation, (), (operation))
struct NoCandidates {
  std::uint64_t expanded = 0;
  std::uint64_t memory = 0;
  std::uint64_t implementations = 0;
  bool operator==(const NoCandidates&) const = default;
};
BOOST_DESCRIBE_STRUCT(NoCandidates, (), (expanded, memory, implementations))

using ostrand::AbslHashValue;
// Tuple variants: InvalidRequest("text"), UnsupportedOperation(OperationId(3)).
void debug_write(DebugWriter& w, const InvalidRequest& v);
void debug_write(DebugWriter& w, const UnsupportedOperation& v);
}  // namespace search_error

struct SearchError : std::variant<search_error::InvalidRequest, search_error::UnsupportedOperation,
                                  search_error::NoCandidates> {
  using variant::variant;
};

// The display message, for example "invalid optimistic search request: invalid operation range".
[[nodiscard]] std::string display(const SearchError& e);

// An `InvalidRequest` holding a copy of `text`.
[[nodiscard]] SearchError invalid(std::string_view text);

// --- Shared operations -------------------------------------------------------------------------

// The sort key of every list of candidates or states, smaller first: optimistic cycles,
// conservative cycles, total memory peak, number of assumptions.
using Score = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>;
[[nodiscard]] Score score(const DiagnosticMidGraph& graph);

// Whether `type` can be placed on a configuration of `tile_count` tiles: its tiling spans 1 to
// `tile_count` tiles, it resolves with a representable shard size, and a block-major or AMP order
// can store every shard shape it resolves to.
[[nodiscard]] bool valid_tensor(const tensor::TensorType& type, std::uint16_t tile_count);

// Shortens a list sorted best first to `limit` items, keeping the first item that satisfies
// `baseline`: when that item lies at or beyond `limit`, it is moved behind the first `limit` items
// (limit + 1 items in all).
template <class T, class Predicate>
[[nodiscard]] std::vector<T> truncate_with_baseline(std::vector<T> items, std::uint64_t limit,
                                                    Predicate&& baseline) {
  std::size_t found = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (baseline(std::as_const(items[i]))) {
      found = i;
      break;
    }
  }
  if (found == items.size() || found < limit) {
    if (items.size() > limit) items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
    return items;
  }
  T kept = std::move(items[found]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(found));
  if (items.size() > limit) items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
  items.push_back(std::move(kept));
  return items;
}

// What `refresh` needs to know of one tensor type: bytes on the fullest tile and over all tiles
// (saturated when the layout does not resolve), and whether it lives in interleaved memory.
struct LayoutBytes {
  std::uint64_t per_tile = saturated;
  std::uint64_t stored = saturated;
  bool interleaved = false;

  bool operator==(const LayoutBytes&) const = default;
};
BOOST_DESCRIBE_STRUCT(LayoutBytes, (), (per_tile, stored, interleaved))

// A fast hash of a tensor type for the search's own caches: its shape, precision, element order,
// memory class and the scalar fields of its tiling. Equal types hash equally; the few types that
// differ only in the finer tiling fields (padding, strides) collide and equality tells them apart.
struct TensorTypeKeyHash {
  [[nodiscard]] std::size_t operator()(const tensor::TensorType& type) const;
};

// The `LayoutBytes` of every tensor type met by the refreshes of one search, which meet the same
// few types over and over. A cache only: looked up and filled, never iterated.
class LayoutBytesCache {
 public:
  [[nodiscard]] const LayoutBytes& get(const tensor::TensorType& type);

 private:
  absl::flat_hash_map<tensor::TensorType, LayoutBytes, TensorTypeKeyHash> bytes_;
};

// Recomputes the derived fields of `graph` (cycles, memory peaks, balanced tile bytes, assumptions)
// from its values, inputs, outputs and steps.
void refresh(DiagnosticMidGraph& graph);
// The same, with the types' bytes taken from and added to `cache`. Returns the largest bytes any
// value (live or dead) holds on one tile, which the search's memory test needs too.
std::uint64_t refresh(DiagnosticMidGraph& graph, LayoutBytesCache& cache);

}  // namespace ostrand::planner::optimistic
