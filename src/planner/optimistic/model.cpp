#include "planner/optimistic/model.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "estimate/tensor.hpp"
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
  cycles += t.cycles;
  assumptions.insert(t.assumptions.begin(), t.assumptions.end());
}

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
  return {graph.cycles.optimistic, graph.cycles.conservative, graph.memory.total, graph.assumptions.size()};
}

namespace {

// Whether the matrix storage of `order` can hold a `rows` x `columns` shard.
bool stores_matrix(const tensor::ElementOrder& order, const tensor::Precision& precision, std::uint32_t rows,
                   std::uint32_t columns) {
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
    if (size != 0) extents.insert(size);
  }
  return extents;
}

}  // namespace

bool valid_tensor(const tensor::TensorType& type, std::uint16_t tile_count) {
  const tensor::TensorTiling& tiling = type.format.layout.tiling;
  if (tiling.tile_count < 1 || tiling.tile_count > tile_count) return false;
  if (estimate::maximum_shard_bytes(type) == saturated) return false;
  const auto resolved_shared = type.format.layout.resolve_shared(type.shape);
  const tensor::ResolvedLayout* resolved = resolved_shared ? resolved_shared->get() : nullptr;
  if (!resolved) return false;
  const tensor::ElementOrder& order = type.format.layout.order;
  if (std::holds_alternative<tensor::RowMajor>(order)) return true;
  // A linear layout resolves to no axes.
  if (resolved->axes.size() < 2) return true;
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

constexpr std::uint64_t never = saturated;

// Sums of up to 2^64 byte counts, each below 2^64, without overflow.
__extension__ using Wide = unsigned __int128;

// A wide sum as a saturated byte count.
constexpr std::uint64_t clamp(Wide sum) {
  return sum > Wide{saturated} ? saturated : static_cast<std::uint64_t>(sum);
}

LayoutBytes layout_bytes(const tensor::TensorType& type) {
  LayoutBytes bytes;
  bytes.interleaved = type.format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved;
  const auto resolved_shared = type.format.layout.resolve_shared(type.shape);
  const tensor::ResolvedLayout* resolved = resolved_shared ? resolved_shared->get() : nullptr;
  if (!resolved) return bytes;
  const std::uint64_t size = tensor::element_bytes(type.format.precision);
  bytes.per_tile = sat_mul(resolved->maximum_tile_elements(), size);
  std::uint64_t elements = 1;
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
  const std::size_t m = graph.values.size();
  const std::size_t s = graph.steps.size();
  graph.cycles = {};
  graph.assumptions.clear();
  graph.memory = {};
  graph.balanced_tile_bytes = 0;

  // Birth and death times: a step's outputs are born and die at the step, its inputs live at least
  // until it; region inputs are born at the start and region outputs live to the end.
  SmallVector<std::uint64_t, 32> birth(m, never);
  SmallVector<std::uint64_t, 32> death(m, 0);
  for (const ValueIndex i : graph.inputs) {
    OSTRAND_CHECK(i < m, "region input outside the values");
    birth[i] = 0;
  }
  for (std::size_t k = 0; k < s; ++k) {
    const Step& step = graph.steps[k];
    for (const ValueIndex o : step.outputs) {
      OSTRAND_CHECK(o < m, "step output outside the values");
      birth[o] = k;
      death[o] = k;
    }
    for (const ValueIndex i : step.inputs) {
      OSTRAND_CHECK(i < m, "step input outside the values");
      death[i] = std::max<std::uint64_t>(death[i], k);
    }
    graph.cycles += step.cycles;
    graph.assumptions.insert(step.assumptions.begin(), step.assumptions.end());
  }
  for (const ValueIndex o : graph.outputs) {
    OSTRAND_CHECK(o < m, "region output outside the values");
    death[o] = s;
  }

  // Storage owners: an alias shares the storage of its input, so its lifetime extends the owner's.
  // Steps run in order, so a chain of aliases ends at its first owner.
  SmallVector<ValueIndex, 32> owner(m);
  for (std::size_t i = 0; i < m; ++i) owner[i] = i;
  for (const Step& step : graph.steps) {
    const auto* transform = step.kind.get_if<step_kind::Transform>();
    if (transform == nullptr || transform->transform.kind != TransformKind::Alias || step.inputs.empty()) {
      continue;
    }
    const ValueIndex root = owner[step.inputs.front()];
    for (const ValueIndex o : step.outputs) {
      owner[o] = root;
      birth[root] = std::min(birth[root], birth[o]);
      death[root] = std::max(death[root], death[o]);
    }
  }

  SmallVector<LayoutBytes, 32> bytes;
  bytes.reserve(m);
  std::uint64_t largest_shard = 0;
  for (const Value& v : graph.values) {
    bytes.push_back(bytes_of(v.tensor_type));
    largest_shard = std::max(largest_shard, bytes.back().per_tile);
  }

  // One sweep over time instead of a scan of every value at every step: each storage owner adds its
  // bytes at its birth and takes them away after its death. The running sums are kept wide and
  // clamped where they are read, which gives exactly the saturating sums of the live values.
  const std::uint64_t tiles = graph.tile_count == 0 ? 1 : graph.tile_count;
  struct Change {
    Wide standard = 0;
    Wide interleaved = 0;
    Wide stored = 0;
  };
  SmallVector<Change, 32> change(s + 2);
  for (std::size_t i = 0; i < m; ++i) {
    if (owner[i] != i || birth[i] > death[i]) continue;
    Change& born = change[birth[i]];
    Change& gone = change[death[i] + 1];
    if (bytes[i].interleaved) {
      born.interleaved += bytes[i].per_tile;
      gone.interleaved -= bytes[i].per_tile;
    } else {
      born.standard += bytes[i].per_tile;
      gone.standard -= bytes[i].per_tile;
      // The largest allocation live at any time is the largest of any value that is ever live.
      graph.memory.maximum_standard_allocation =
          std::max(graph.memory.maximum_standard_allocation, bytes[i].per_tile);
    }
    born.stored += bytes[i].stored;
    gone.stored -= bytes[i].stored;
  }
  Change live;
  for (std::size_t t = 0; t <= s; ++t) {
    live.standard += change[t].standard;
    live.interleaved += change[t].interleaved;
    live.stored += change[t].stored;
    std::uint64_t standard = clamp(live.standard);
    std::uint64_t interleaved = clamp(live.interleaved);
    if (t < s) {
      // A fragment's own working memory, on top of the values live around it. Fragments from the
      // cache are always estimated; one without an estimate adds nothing.
      const auto* operation = graph.steps[t].kind.get_if<step_kind::Operation>();
      if (operation != nullptr && operation->fragment != nullptr && operation->fragment->estimates) {
        const mid::MemoryPeaks& peaks = operation->fragment->estimates->memory;
        standard = sat_add(standard, peaks.standard);
        interleaved = sat_add(interleaved, peaks.interleaved);
      }
    }
    graph.memory.standard = std::max(graph.memory.standard, standard);
    graph.memory.interleaved = std::max(graph.memory.interleaved, interleaved);
    graph.memory.total = std::max(graph.memory.total, sat_add(standard, interleaved));
    graph.balanced_tile_bytes = std::max(graph.balanced_tile_bytes, ceil_div(clamp(live.stored), tiles));
  }
  return largest_shard;
}

}  // namespace

void refresh(DiagnosticMidGraph& graph) {
  // Values often repeat a type (a value and its aliases, one format per operand): each distinct type
  // is resolved once.
  std::vector<std::pair<const tensor::TensorType*, LayoutBytes>> resolved;
  refresh_with(graph, [&](const tensor::TensorType& type) {
    const auto known = std::ranges::find_if(resolved, [&](const auto& r) { return *r.first == type; });
    if (known != resolved.end()) return known->second;
    resolved.emplace_back(&type, layout_bytes(type));
    return resolved.back().second;
  });
}

std::uint64_t refresh(DiagnosticMidGraph& graph, LayoutBytesCache& cache) {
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
  for (std::size_t i = 0; i < rank; ++i) shape = shape * 0x100000001b3ULL + extents[i];
  const tensor::TensorFormat& format = type.format;
  const tensor::Layout& layout = format.layout;
  std::uint64_t rest = format.precision.index() | (layout.order.index() << 2) |
                       (static_cast<std::uint64_t>(layout.memory_class) << 4) |
                       (std::uint64_t{layout.tiling.tile_count} << 8) |
                       (std::uint64_t{layout.tiling.replicas} << 24);
  if (const auto* f8 = std::get_if<tensor::F8F143>(&as_variant(format.precision))) {
    rest ^= std::uint64_t{static_cast<std::uint8_t>(f8->scale_exponent)} << 40;
  }
  const tensor::AxisTiling* axes = layout.tiling.axes.data();
  const std::size_t axis_count = layout.tiling.axes.size();
  for (std::size_t i = 0; i < axis_count; ++i) {
    const tensor::AxisTiling& axis = axes[i];
    rest = rest * 0x100000001b3ULL + ((std::uint64_t{axis.partitions} << 34) ^
                                      (std::uint64_t{axis.block_size} << 2) ^ axis.axis.index());
  }
  return static_cast<std::size_t>(fmix(shape ^ fmix(rest)));
}

const LayoutBytes& LayoutBytesCache::get(const tensor::TensorType& type) {
  auto found = bytes_.find(type);
  if (found == bytes_.end()) found = bytes_.emplace(type, layout_bytes(type)).first;
  return found->second;
}

}  // namespace ostrand::planner::optimistic
