/*
 * Implements the shared operations of the optimistic search: debug writers and error messages for
 * its records, the score used to sort candidates, the tensor placement test, and refresh. refresh
 * sums each step's cycles and assumptions into the candidate, then builds value lifetimes to
 * derive memory peaks and balanced tile bytes. Each value's per-tile and stored bytes come from
 * layout_bytes, which resolves the type's layout. The per-call overload resolves each distinct
 * type through a short list. The cached overload resolves it through LayoutBytesCache, keyed by
 * TensorTypeKeyHash, which persists across the refreshes of one search.
 */
#include "planner/optimistic/model.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "estimate/tensor.hpp"
#include "planner/optimistic/lifetimes.hpp"
#include "storage/matrix.hpp"
#include "tensor/resolved.hpp"
#include "util/check.hpp"
#include "util/overloaded.hpp"
#include "util/small_vector.hpp"

namespace ostrand::planner::optimistic {

void assumption::debug_write(DebugWriter& w, const MissingKernel& v) {
  w.tuple("MissingKernel", v.text);
}

void ConversionPath::extend(const Transform& t) {
  transforms.push_back(t);
  // Cycles add through the saturating operator+=, and assumptions join as a set union, so repeated
  // assumptions appear once.
  cycles += t.cycles;
  assumptions.insert(t.assumptions.begin(), t.assumptions.end());
}

// Plans must match first; equal pointers (both null included) are equal, a null against a non-null
// fragment is unequal, and otherwise the fragments' contents are compared.
bool step_kind::Operation::operator==(const Operation& other) const {
  if (!(plan == other.plan)) return false;
  if (fragment == other.fragment) return true;
  return fragment != nullptr && other.fragment != nullptr && *fragment == *other.fragment;
}

void step_kind::debug_write(DebugWriter& w, const Operation& v) {
  auto record = w.record("Operation");
  record.field("plan", v.plan);
  if (v.fragment) {
    record.field("fragment", *v.fragment);
  } else {
    // A missing fragment is written as an empty optional so the record always carries a fragment
    // field.
    record.field("fragment", std::optional<int>());
  }
}

void step_kind::debug_write(DebugWriter& w, const Transform& v) {
  w.tuple("Transform", v.transform);
}

void step_kind::debug_write(DebugWriter& w, const Fused& v) {
  w.tuple("Fused", v.operations);
}

ValueIndex State::value(graph::ValueId graph_value, tensor::TensorType type) {
  graph.values.push_back(Value{std::move(type), graph_value});
  // The new value's index is the old size, so a graph holding 5 values returns 5.
  return graph.values.size() - 1;
}

// --- Errors ------------------------------------------------------------------------------------

void search_error::debug_write(DebugWriter& w, const InvalidRequest& v) {
  w.tuple("InvalidRequest", v.text);
}

void search_error::debug_write(DebugWriter& w, const UnsupportedOperation& v) {
  w.tuple("UnsupportedOperation", v.operation);
}

std::string display(const SearchError& e) {
  return std::visit(Overloaded{
                        [](const search_error::InvalidRequest& v) {
                          return fmt::format("invalid optimistic search request: {}", v.text);
                        },
                        [](const search_error::UnsupportedOperation& v) {
                          return fmt::format(
                              "unsupported regional operator {}; choose a straight-line region", v.operation);
                        },
                        [](const search_error::NoCandidates& v) {
                          return fmt::format(
                              "no regional candidates; expanded {}, memory rejections {}, implementation "
                              "rejections {}",
                              v.expanded, v.memory, v.implementations);
                        },
                    },
                    as_variant(e));
}

SearchError invalid(std::string_view text) {
  return search_error::InvalidRequest{std::string(text)};
}

// --- Shared operations -------------------------------------------------------------------------

Score score(const DiagnosticMidGraph& graph) {
  // Tuples compare lexicographically: equal optimistic cycles are ordered by conservative cycles,
  // then total memory, then assumption count.
  return {graph.cycles.optimistic, graph.cycles.conservative, graph.memory.total, graph.assumptions.size()};
}

namespace {

// Whether the matrix storage of `order` can hold a `rows` x `columns` shard.
bool stores_matrix(const tensor::ElementOrder& order, const tensor::Precision& precision, std::uint32_t rows,
                   std::uint32_t columns) {
  // Row-major storage accepts any shard shape; the other orders accept a shape only when the
  // storage layer yields coordinates for it.
  return std::visit(
      Overloaded{
          [](const tensor::RowMajor&) { return true; },
          [&](const tensor::BlockMajor& b) {
            return storage::block_major_matrix_coordinates(b.order, precision, rows, columns, 0).has_value();
          },
          [&](const tensor::Amp& a) {
            return storage::amp_matrix_coordinates(a.order, precision, rows, columns, 0).has_value();
          },
      },
      as_variant(order));
}

// The distinct non-zero padded shard sizes of one resolved axis.
std::set<std::uint32_t> nonzero_extents(const tensor::ResolvedAxis& axis) {
  std::set<std::uint32_t> extents;
  for (const tensor::ShardExtent& s : axis.shards) {
    const std::uint32_t size = s.padded_end - s.start;
    // Zero-size shards are skipped, so they are never tested against matrix storage.
    if (size != 0) extents.insert(size);
  }
  return extents;
}

}  // namespace

bool valid_tensor(const tensor::TensorType& type, std::uint16_t tile_count) {
  const tensor::TensorTiling& tiling = type.format.layout.tiling;
  if (tiling.tile_count < 1 || tiling.tile_count > tile_count) return false;
  // A saturated shard byte count means the shard size is not representable.
  if (estimate::maximum_shard_bytes(type) == saturated) return false;
  const auto resolved_shared = type.format.layout.resolve_shared(type.shape);
  const tensor::ResolvedLayout* resolved = resolved_shared ? resolved_shared->get() : nullptr;
  if (!resolved) return false;
  const tensor::ElementOrder& order = type.format.layout.order;
  if (std::holds_alternative<tensor::RowMajor>(order)) return true;
  // A linear layout resolves to no axes.
  if (resolved->axes.size() < 2) return true;
  // The last two axes serve as rows and columns, and every pair of distinct extents is tested:
  // rows {32, 16} with columns {64} gives two checks.
  const std::size_t n = resolved->axes.size();
  const std::set<std::uint32_t> rows = nonzero_extents(resolved->axes[n - 2]);
  const std::set<std::uint32_t> columns = nonzero_extents(resolved->axes[n - 1]);
  for (const std::uint32_t r : rows) {
    for (const std::uint32_t c : columns) {
      if (!stores_matrix(order, type.format.precision, r, c)) return false;
    }
  }
  return true;
}

namespace {

LayoutBytes layout_bytes(const tensor::TensorType& type) {
  LayoutBytes bytes;
  bytes.interleaved = type.format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved;
  const auto resolved_shared = type.format.layout.resolve_shared(type.shape);
  const tensor::ResolvedLayout* resolved = resolved_shared ? resolved_shared->get() : nullptr;
  // An unresolved layout keeps the saturated per_tile and stored defaults of LayoutBytes.
  if (!resolved) return bytes;
  const std::uint64_t size = tensor::element_bytes(type.format.precision);
  bytes.per_tile = sat_mul(resolved->maximum_tile_elements(), size);
  std::uint64_t elements = 1;
  // Without a linear block, elements are replicas times, per axis, the summed padded shard sizes:
  // 2 replicas over one axis with shards of 8 and 8 give 32 elements, or 64 stored bytes at 2
  // bytes per element.
  if (resolved->linear_block.has_value()) {
    elements = sat_product(resolved->padded_shape);
  } else {
    elements = resolved->replicas;
    for (const tensor::ResolvedAxis& axis : resolved->axes) {
      std::uint64_t summed = 0;
      for (const tensor::ShardExtent& s : axis.shards) summed = sat_add(summed, s.padded_end - s.start);
      elements = sat_mul(elements, summed);
    }
  }
  bytes.stored = sat_mul(elements, size);
  return bytes;
}

// The body of `refresh`, with the bytes of each value's type from `bytes_of`. Returns the largest
// per-tile bytes of any value.
template <class BytesOf>
std::uint64_t refresh_with(DiagnosticMidGraph& graph, BytesOf&& bytes_of) {
  // The derived fields are cleared before the sums, so refreshing twice gives the same result.
  graph.cycles = {};
  graph.assumptions.clear();
  for (const Step& step : graph.steps) {
    graph.cycles += step.cycles;
    graph.assumptions.insert(step.assumptions.begin(), step.assumptions.end());
  }
  // graph.outputs are passed as region outputs, so they stay live to the end of the candidate.
  const LifetimeFigures figures = lifetimes_of(graph, bytes_of).figures(graph.outputs, graph.tile_count);
  graph.memory = figures.memory;
  graph.balanced_tile_bytes = figures.balanced_tile_bytes;
  // The largest shard is returned for the cached overload; the uncached one discards it.
  return figures.largest_shard;
}

}  // namespace

void refresh(DiagnosticMidGraph& graph) {
  // Values often repeat a type (a value and its aliases, one format per operand): each distinct type
  // is resolved once.
  std::vector<std::pair<const tensor::TensorType*, LayoutBytes>> resolved;
  refresh_with(graph, [&](const tensor::TensorType& type) {
    // Lookup compares whole types; the stored pointers refer to the graph's value types, which
    // refresh does not change while it runs.
    const auto known = std::ranges::find_if(resolved, [&](const auto& r) { return *r.first == type; });
    if (known != resolved.end()) return known->second;
    resolved.emplace_back(&type, layout_bytes(type));
    return resolved.back().second;
  });
}

std::uint64_t refresh(DiagnosticMidGraph& graph, LayoutBytesCache& cache) {
  // Sharing one cache across a search's refreshes resolves each type at most once for the whole
  // search.
  return refresh_with(graph, [&](const tensor::TensorType& type) { return cache.get(type); });
}

namespace {

// The finaliser of MurmurHash3: spreads every input bit over the whole word.
constexpr std::uint64_t fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

}  // namespace

std::size_t TensorTypeKeyHash::operator()(const tensor::TensorType& type) const {
  // The fields are packed into two words, which are mixed once at the end.
  const std::uint32_t* extents = type.shape.extents.data();
  const std::size_t rank = type.shape.extents.size();
  std::uint64_t shape = rank;
  // The rank starts the fold, then each extent is mixed in by multiply-and-add, so [4, 8] gives
  // (2·K + 4)·K + 8 for the constant K.
  for (std::size_t i = 0; i < rank; ++i) shape = shape * 0x100000001b3ULL + extents[i];
  const tensor::TensorFormat& format = type.format;
  const tensor::Layout& layout = format.layout;
  // Bit fields: precision index from bit 0, order index from bit 2, memory class from bit 4, tile
  // count from bit 8, replicas from bit 24.
  std::uint64_t rest = format.precision.index() | (layout.order.index() << 2) |
                       (static_cast<std::uint64_t>(layout.memory_class) << 4) |
                       (std::uint64_t{layout.tiling.tile_count} << 8) |
                       (std::uint64_t{layout.tiling.replicas} << 24);
  if (const auto* f8 = std::get_if<tensor::F8F143>(&as_variant(format.precision))) {
    // The uint8_t cast keeps the exponent's low byte, so a negative exponent fills only bits 40 to
    // 47.
    rest ^= std::uint64_t{static_cast<std::uint8_t>(f8->scale_exponent)} << 40;
  }
  const tensor::AxisTiling* axes = layout.tiling.axes.data();
  const std::size_t axis_count = layout.tiling.axes.size();
  for (std::size_t i = 0; i < axis_count; ++i) {
    const tensor::AxisTiling& axis = axes[i];
    // Each axis tiling folds in partitions from bit 34, block size from bit 2 and the axis index
    // in the low bits.
    rest = rest * 0x100000001b3ULL + ((std::uint64_t{axis.partitions} << 34) ^
                                      (std::uint64_t{axis.block_size} << 2) ^ axis.axis.index());
  }
  // rest is mixed once, xored into the shape word, and the result is mixed again.
  return static_cast<std::size_t>(fmix(shape ^ fmix(rest)));
}

const LayoutBytes& LayoutBytesCache::get(const tensor::TensorType& type) {
  auto found = bytes_.find(type);
  // The layout is resolved only on a miss; the returned reference points into the flat map, so it
  // stays valid only until the next insertion into this cache.
  if (found == bytes_.end()) found = bytes_.emplace(type, layout_bytes(type)).first;
  return found->second;
}

}  // namespace ostrand::planner::optimistic
