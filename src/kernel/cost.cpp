/*
 * Estimates the cycles one kernel takes on a tile. kernel_cycles is the entry point: it first
 * tries the 8-bit GELU, bias GELU and layer normalisation costs, then reads the output dimensions
 * from a Geometry and dispatches on the kernel spec to a per-kernel formula. A Geometry is either
 * a shard box with a format or a whole tensor, and it answers rank, dimensions and element counts
 * for both. All arithmetic saturates, and unaffordable marks a kernel that cannot be priced; less
 * carries that mark through subtraction.
 */
#include "kernel/cost.hpp"

#include <algorithm>
#include <variant>

#include "kernel/cast.hpp"
#include "util/check.hpp"
#include "util/overloaded.hpp"

namespace ostrand::kernel {
namespace {

// `a - b` stopping at zero, except that an unaffordable `a` stays unaffordable.
constexpr std::uint64_t less(std::uint64_t a, std::uint64_t b) {
  // A plain saturating subtraction would turn unaffordable into a finite count. For example,
  // less(500, 222) is 278 and less(100, 222) is 0.
  return a == unaffordable ? a : sat_sub(a, b);
}

constexpr bool multiple_of(std::uint64_t value, std::uint64_t m) {
  return value % m == 0;
}

// Constants of a kernel that spreads element pairs over the six workers: worker w starts 8 pairs
// after worker w - 1, handles whole blocks of 48 pairs and then a tail pair by pair.
struct PairSchedule {
  // These are the cycles for each whole 48-pair block and for each leftover pair. Which of the two
  // set-up costs applies depends on whether the worker's blocks fall short of its pairs.
  std::uint64_t per_block;
  std::uint64_t per_tail_pair;
  std::uint64_t setup_with_tail;
  std::uint64_t setup_without_tail;
};

// pair_worker_maximum and f16_packed_gemm_cycles both divide their work among this many workers.
constexpr std::uint64_t workers = 6;

// The cost of the busiest worker over the pairs of `elements` elements.
std::uint64_t pair_worker_maximum(std::uint64_t elements, const PairSchedule& s) {
  // An odd element count rounds up to one more pair.
  const std::uint64_t pairs = ceil_div(elements, 2);
  std::uint64_t busiest = 0;
  for (std::uint64_t w = 0; w < workers; ++w) {
    const std::uint64_t offset = 8 * w;
    // Worker 0 always counts; later workers only when pairs are left for them.
    if (w > 0 && pairs <= offset) break;
    const std::uint64_t x = pairs - offset;
    // Any x of at least 8 opens a block, so the blocks can cover more pairs than x, and the tail
    // then clamps to zero. With 20 elements (10 pairs), worker 0 gets 1 block and no tail, worker
    // 1 gets x = 2 with no block and a tail of 2, and worker 2 stops the loop.
    const std::uint64_t blocks = x >= 8 ? (x - 8) / 48 + 1 : 0;
    const std::uint64_t covered = sat_product(48, blocks);
    const std::uint64_t tail = sat_sub(x, covered);
    const std::uint64_t setup = covered < x ? s.setup_with_tail : s.setup_without_tail;
    // With the GELU schedule {480, 120, 342, 330} and 20 elements, worker 0 costs 480 + 330 = 810
    // and worker 1 costs 240 + 342 = 582, so the result is 810.
    busiest = std::max(busiest,
                       sat_sum(sat_product(s.per_block, blocks), sat_product(s.per_tail_pair, tail), setup));
  }
  return busiest;
}

// Callers take the cheaper of the two schedules, and a tie goes to the standard one.
struct SoftmaxSchedules {
  std::uint64_t standard;
  std::uint64_t split;  // unaffordable where the split schedule does not apply
};

// rows are the output rows, active the keys that hold real data, and width the full row width; the
// keys are counted in groups of 16.
SoftmaxSchedules softmax_schedules(std::uint64_t rows, std::uint64_t active, std::uint64_t width) {
  const std::uint64_t active_groups = active / 16;
  const std::uint64_t width_groups = width / 16;
  const std::uint64_t remainder = active % 16;
  const bool narrow = active < 16;
  const std::uint64_t first = sat_sum(sat_product(41, active_groups), narrow ? 28 : 30);
  std::uint64_t group = 0;
  // When every key is active, the per-row cost is first + 7. With 32 active keys of 32, first is
  // 41*2 + 30 = 112, so the group cost is 119; for 6 rows the standard schedule costs 222 +
  // 6*1*119 = 936.
  if (active == width) {
    group = sat_sum(first, 7);
  } else {
    const std::uint64_t k = ceil_div(remainder, 2);
    const std::uint64_t t = sat_sum(first, narrow ? 5 : 11, 21, narrow ? 2 : 4, remainder >= 2 ? 2 : 0);
    const std::uint64_t w = sat_sum(t, 12 * k);
    // gap is the number of empty 16-key groups past the first partial group, clamped at zero.
    const std::uint64_t gap = sat_sub(sat_sub(width_groups, active_groups), 1);
    // k is the remainder of active keys taken in pairs; it reaches 8 only for a remainder of 15,
    // which also removes one extra cycle.
    group = less(sat_sum(w, 17, active_groups + 1 < width_groups ? 1 : 0, sat_product(10, gap)),
                 2 * k + (k == 8 ? 1 : 0));
  }
  const std::uint64_t standard =
      rows == 0 ? 0 : sat_sum(active == width ? 222 : 234, sat_product(6, ceil_div(rows, 6), group));
  std::uint64_t split = unaffordable;
  // The split schedule applies only with at least 128 active keys. It takes rows two at a time and
  // the width in units of 48.
  if (active >= 128 && rows > 0) {
    split =
        sat_sum(408, sat_product(6, ceil_div(rows, 2), sat_sum(123, sat_product(41, ceil_div(width, 48)))),
                sat_product(126, ceil_div(rows, 6)));
  }
  return {standard, split};
}

}  // namespace

// Takes the cheaper-to-model broadcast path when the output equals one operand, all three sizes
// are multiples of 4, and the output is a whole multiple of the shorter operand; otherwise it
// prices by 12-element steps.
std::uint64_t f16_add_cycles(std::uint64_t output, std::uint64_t left, std::uint64_t right) {
  const bool aligned = multiple_of(output, 4) && multiple_of(left, 4) && multiple_of(right, 4);
  const std::uint64_t shorter = std::min(left, right);
  // Chunk and repeat count of the fast path, when it applies.
  std::uint64_t chunk = 0;
  std::uint64_t repeats = 0;
  bool fast = false;
  if (output == left) {
    if (aligned && left == right) {
      fast = true;
      chunk = output;
      repeats = 1;
    } else if (aligned && shorter != 0 && multiple_of(output, shorter)) {
      fast = true;
      chunk = shorter;
      repeats = output / shorter;
    }
  } else if (output == right && shorter > 0) {
    if (aligned && multiple_of(output, shorter)) {
      fast = true;
      chunk = shorter;
      repeats = output / shorter;
    }
  }
  if (fast) {
    // Here repeats is at least 1, since a non-empty output is a multiple of a non-zero shorter
    // operand. Example: output = left = 96 and right = 24 give 504 + 4*18*1 + 234*3 = 1278.
    return sat_sum(504, sat_product(repeats, 18, ceil_div(chunk, 24)), sat_product(234, repeats - 1));
  }
  // Example: an output of 96 costs 450 + 54*8 = 882 on this path.
  return sat_sum(450, sat_product(54, ceil_div(output, 12)));
}

std::uint64_t f16_gelu_cycles(std::uint64_t elements) {
  if (elements == 0) return 0;
  // Element counts that are multiples of 16 are priced per 96 elements; any other count falls back
  // to the pair schedule.
  if (multiple_of(elements, 16)) return sat_sum(330, sat_product(462, ceil_div(elements, 96)));
  return pair_worker_maximum(elements, {480, 120, 342, 330});
}

std::uint64_t f16_bias_gelu_cycles(std::uint64_t rows, std::uint64_t row_length) {
  if (rows == 0 || row_length == 0) return 0;
  std::uint64_t row = 0;
  if (multiple_of(row_length, 4)) {
    // Rows whose length is a multiple of 4 are priced per 24 elements. Example: 2 rows of 48 give
    // row = 630, and the total is 222 + 2*(630 - 222) = 1038.
    row = sat_sum(450, sat_product(90, ceil_div(row_length, 24)));
  } else {
    row = sat_sum(36, pair_worker_maximum(row_length, {534, 138, 462, 426}));
  }
  // The 222 set-up cycles are paid once, not per row.
  return sat_sum(222, sat_product(rows, less(row, 222)));
}

std::uint64_t f16_layernorm_cycles(std::uint64_t rows, std::uint64_t row_length, bool fused_add) {
  const std::uint64_t m = row_length;
  const std::uint64_t f = !multiple_of(m, 4) ? sat_product(fused_add ? 72 : 60, ceil_div(m, 12))
                                             : sat_sum(66, sat_product(fused_add ? 84 : 72, ceil_div(m, 24)));
  std::uint64_t base = 0;
  std::uint64_t g = 0;
  // Rows of at least 96 elements that are a multiple of 8 take the wide formula, which costs more
  // per row but less per element.
  if (m >= 96 && multiple_of(m, 8)) {
    base = fused_add ? 1386 : 1329;
    g = sat_sum(24, sat_product(fused_add ? 30 : 12, ceil_div(m, 48)),
                sat_product(fused_add ? 42 : 30, ceil_div(m, 24)));
  } else {
    base = fused_add ? 1290 : 1200;
    g = sat_product(fused_add ? 72 : 48, ceil_div(m, 12));
  }
  return sat_sum(132, sat_product(rows, sat_sum(base, f, g)));
}

std::uint64_t f16_layernorm_moments_cycles(std::uint64_t rows, std::uint64_t row_length) {
  const std::uint64_t m = row_length;
  const std::uint64_t c = (m < 96 || !multiple_of(m, 8)) ? sat_product(48, ceil_div(m, 12))
                                                         : sat_sum(24, sat_product(12, ceil_div(m, 48)),
                                                                   sat_product(30, ceil_div(m, 24)));
  // Uses the same row split as the wide layer-norm path, plus a set-up of 126 and 1080 cycles per
  // row.
  return sat_sum(126, sat_product(rows, sat_sum(1080, c)));
}

std::uint64_t fp8_elementwise_cycles(bool gelu, std::uint64_t rows, std::uint64_t row_length,
                                     bool left_output) {
  const std::uint64_t m = row_length;
  // The GELU path is priced per 192 elements of each row; the remaining terms below are unused
  // when gelu is set.
  if (gelu) return sat_sum(138, sat_product(rows, sat_sum(372, sat_product(1002, ceil_div(m, 192)))));
  const bool wide = m >= 96 && multiple_of(m, 8);
  const std::uint64_t f = sat_product(60, ceil_div(m, 12));
  const std::uint64_t g =
      wide ? sat_sum(24, sat_product(12, ceil_div(m, 48)), sat_product(30, ceil_div(m, 24)))
           : sat_product(48, ceil_div(m, 12));
  const std::uint64_t per_row = sat_sum(wide ? 1329 : 1200, f, g);
  const std::uint64_t t = sat_sum(132, sat_product(rows, per_row));
  // An AMP-left output with more than one row pays 162 per 24 elements for each row instead of 6.
  const std::uint64_t u = sat_sum(270, sat_product(ceil_div(m, 24), rows > 1 && left_output ? 162 : 6));
  return sat_sum(t, sat_product(rows, u));
}

std::uint64_t softmax_output_cycles(std::uint64_t rows, std::uint64_t active_width, std::uint64_t row_width,
                                    bool eight_bit) {
  const SoftmaxSchedules s = softmax_schedules(rows, active_width, row_width);
  std::uint64_t cycles = std::min(s.standard, s.split);
  if (eight_bit) {
    // The 8-bit conversion follows the chosen schedule: the split schedule works two rows at a
    // time over 48 keys, the standard one six rows at a time over 16 keys.
    const bool split = s.split < s.standard;
    const std::uint64_t k = split ? 2 : 6;
    const std::uint64_t q = split ? 48 : 16;
    cycles = sat_sum(cycles,
                     sat_product(6, ceil_div(rows, k), sat_sum(8, sat_product(7, ceil_div(row_width, q)))));
  }
  return cycles;
}

bool f16_softmax_split_rows(std::uint64_t rows, std::uint64_t active_width, std::uint64_t row_width) {
  const SoftmaxSchedules s = softmax_schedules(rows, active_width, row_width);
  // Uses the same comparison as softmax_output_cycles, so a tie keeps the standard schedule.
  return s.split < s.standard;
}

std::uint64_t f16_packed_gemm_cycles(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                                     bool interleaved) {
  const std::uint64_t share = rows / workers;
  const std::uint64_t extra = rows % workers;
  std::uint64_t busiest = 0;
  for (std::uint64_t w = 0; w < workers; ++w) {
    // The first rows % 6 workers each take one extra row.
    const std::uint64_t worker_rows = share + (extra > w ? 1 : 0);
    if (worker_rows == 0) continue;
    const std::uint64_t first_row = w * share + std::min(extra, w);
    // Counts the 16-row blocks a worker's rows touch, given where its first row falls within a
    // block. With 20 rows, worker 5 takes 3 rows from row 17, which touch one block.
    const std::uint64_t row_blocks = sat_sum(worker_rows, first_row % 16, 15) / 16;
    busiest = std::max(busiest, sat_sum(sat_product(24, worker_rows), sat_product(184, row_blocks)));
  }
  // Example: 20 rows give a busiest worker of 24*4 + 184 = 280. With inner 32, 16 columns and no
  // interleaving, the cost is 342 + 2*1*(202 + 280) = 1306.
  return sat_sum(342, sat_product(ceil_div(inner, 16), ceil_div(columns, 16),
                                  sat_sum(interleaved ? 170 : 202, busiest)));
}

std::uint64_t f16_coefficient_pack_cycles(std::uint64_t groups, std::uint64_t row_block,
                                          std::uint64_t columns) {
  // Exactly 16 columns have their own, cheaper rate; any other count is priced per 16 columns.
  const std::uint64_t f = columns == 16 ? 60 : sat_sum(12, sat_product(140, ceil_div(columns, 16)));
  return sat_sum(300, sat_product(groups, ceil_div(row_block, 12), 6, f));
}

// --- Geometry --------------------------------------------------------------------------------

Geometry Geometry::shard(std::span<const tensor::ShardExtent> box, const tensor::TensorFormat& format) {
  return Geometry(box, &format, nullptr);
}

Geometry Geometry::whole(const tensor::TensorType& tensor) {
  return Geometry({}, &tensor.format, &tensor);
}

std::size_t Geometry::rank() const {
  // A whole tensor takes its rank from its shape, and a shard from the number of box extents.
  return tensor_ != nullptr ? tensor_->shape.rank() : box_.size();
}

std::uint64_t Geometry::dimension(std::size_t axis) const {
  OSTRAND_CHECK(axis < rank(), "geometry axis outside the rank");
  if (tensor_ != nullptr) return tensor_->shape[axis];
  // A malformed box whose padded end lies before its start holds nothing.
  return sat_sub(box_[axis].padded_end, box_[axis].start);
}

// from_end 0 means the last axis. When the rank is too small, the fallback is returned with found
// set to false.
Geometry::Trailing Geometry::trailing_dimension(std::size_t from_end, std::uint64_t fallback) const {
  const std::size_t r = rank();
  if (r <= from_end) return {fallback, false};
  return {dimension(r - 1 - from_end), true};
}

std::uint64_t Geometry::elements() const {
  return widths(0, rank());
}

// The product covers axes [first, min(last, rank)), and an empty range gives 1, so a rank-0
// geometry has 1 element.
std::uint64_t Geometry::widths(std::size_t first, std::size_t last) const {
  std::uint64_t result = 1;
  for (std::size_t axis = first; axis < std::min(last, rank()); ++axis)
    result = sat_mul(result, dimension(axis));
  return result;
}

// --- Kernel dispatch -------------------------------------------------------------------------

namespace {

using tensor::AmpOrder;

bool is_amp(const tensor::ElementOrder& order, AmpOrder which) {
  const auto* amp = std::get_if<tensor::Amp>(&order);
  return amp != nullptr && amp->order == which;
}

bool is_block_major_matrix(const tensor::ElementOrder& order) {
  const auto* block = std::get_if<tensor::BlockMajor>(&order);
  return block != nullptr && block->order.kind == tensor::BlockMajorKind::Matrix;
}

std::uint64_t last_extent(const tensor::TensorShape& shape) {
  // A scalar has no last extent and counts as 0.
  return shape.rank() == 0 ? 0 : shape[shape.rank() - 1];
}

// Rows of an input seen as rows of its last extent: (row length, rows), with no rows for an empty
// row length.
struct Rows {
  std::uint64_t length;
  std::uint64_t count;
};

Rows input_rows(const tensor::TensorType& input) {
  const std::uint64_t m = last_extent(input.shape);
  // Example: shape [2, 3, 64] gives rows of length 64 and a count of 6.
  return {m, m == 0 ? 0 : sat_product(input.shape) / m};
}

bool interleaved(std::span<const tensor::TensorType> inputs, std::size_t index) {
  // An input index past the end counts as not interleaved.
  return inputs.size() > index &&
         inputs[index].format.layout.memory_class == tensor::MemoryClass::Ipu21Interleaved;
}

// The output dimensions of the geometry: E elements, n in the last dimension and R rows of n.
struct OutputShape {
  std::uint64_t elements;
  std::uint64_t last;
  std::uint64_t rows;
};

OutputShape output_shape(const Geometry& g) {
  const std::size_t rank = g.rank();
  // Example: [4, 8, 32] gives E = 1024, n = 32 and R = 32. A rank-0 geometry has n = 1 and R = 1.
  return {g.elements(), g.trailing_dimension(0, 1).value, rank <= 1 ? 1 : g.widths(0, rank - 1)};
}

std::uint64_t packed_gemm_cycles(const mid::kernels::PackedGemm& gemm,
                                 std::span<const tensor::TensorType> inputs, const Geometry& output) {
  const tensor::ElementOrder& order = output.order();
  // In these orders the column axis is second last; in every other order it is last.
  const bool column_second_last = is_block_major_matrix(order) || is_amp(order, AmpOrder::TransposedLeft) ||
                                  is_amp(order, AmpOrder::TransposedOutput);
  const std::size_t rank = output.rank();
  // M: every output dimension but the column axis (all of them when there is no such axis).
  std::uint64_t m = 1;
  const std::size_t from_end = column_second_last ? 2 : 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    // Example: a row-major output of [2, 64, 16] skips axis 2, so m = 128.
    if (rank >= from_end && axis == rank - from_end) continue;
    m = sat_mul(m, output.dimension(axis));
  }
  const std::uint64_t k = gemm.inner;
  const std::uint64_t c = gemm.columns;
  const bool f8 = std::holds_alternative<tensor::F8F143>(gemm.multiply);
  const bool f16 = std::holds_alternative<tensor::F16>(gemm.multiply);
  const bool f32 = std::holds_alternative<tensor::F32>(gemm.multiply);
  // F8 multiplies take the inner dimension in pairs.
  const std::uint64_t inner = f8 ? ceil_div(k, 2) : k;
  if (f16 && order.gemm_output_group()) return f16_packed_gemm_cycles(m, k, c, interleaved(inputs, 1));
  if ((f16 || f8) && interleaved(inputs, 1)) {
    return sat_sum(294, sat_product(ceil_div(inner, 16), ceil_div(c, 16), sat_sum(160, sat_product(4, m))));
  }
  // F32 counts each row as 4 rows and pays twice the per-column-group constant.
  const std::uint64_t q = f32 ? 2126 : 1063;
  const std::uint64_t rows = f32 ? sat_product(4, m) : m;
  return sat_sum(294,
                 sat_product(ceil_div(inner, 16), sat_sum(ceil_div(sat_product(rows, c), 4),
                                                          ceil_div(sat_product(ceil_div(c, 16), q), 4))));
}

std::uint64_t moments_cycles(bool fused_add, std::span<const tensor::TensorType> inputs) {
  if (inputs.empty()) return unaffordable;
  const auto [m, r] = input_rows(inputs[0]);
  // Rows of at least 96 elements that are a multiple of 8 take the wide formula.
  const std::uint64_t c = (m >= 96 && multiple_of(m, 8)) ? sat_sum(54, sat_product(30, ceil_div(m, 24)),
                                                                   sat_product(12, ceil_div(m, 48)))
                                                         : sat_product(48, ceil_div(m, 12));
  std::uint64_t cycles = sat_sum(126, sat_product(r, sat_sum(1080, c)));
  // The fused add costs 4 times 27 plus 6 per 48 elements, for each row.
  if (fused_add) cycles = sat_sum(cycles, sat_product(4, r, sat_sum(27, sat_product(6, ceil_div(m, 48)))));
  return cycles;
}

std::uint64_t attention_cycles(std::span<const tensor::TensorType> inputs) {
  if (inputs.size() != 3) return unaffordable;
  const tensor::TensorShape& query = inputs[0].shape;
  const tensor::TensorShape& key = inputs[1].shape;
  const tensor::TensorShape& value = inputs[2].shape;
  const std::size_t rank = query.rank();
  // Query, key and value must share a rank of at least 2; any other input is unaffordable.
  if (rank < 2 || key.rank() != rank || value.rank() != rank) return unaffordable;
  std::uint64_t query_rows = 1;
  for (std::size_t axis = 0; axis + 1 < rank; ++axis) query_rows = sat_mul(query_rows, query[axis]);
  const std::uint64_t widths = sat_add(query[rank - 1], value[rank - 1]);
  // The cost is query rows times keys (the second-last key extent) times the query and value
  // widths, 4 cycles each, over 6 workers. Example: [128,64], [256,64], [256,64] give 16,777,216,
  // and the result is 11 + 2,796,203.
  const std::uint64_t x = sat_product(query_rows, key[rank - 2], widths, 4);
  return sat_sum(11, ceil_div(x, 6));
}

std::uint64_t attention_merge_cycles(const mid::kernels::AttentionMerge& merge, const Geometry& output,
                                     std::uint64_t rows) {
  if (rows == 0) return 0;
  const std::uint64_t w = merge.output_width;
  // Every key block after the first merges into a running result.
  const bool merges = !merge.first_key_block;
  const std::uint64_t v = merge.final_key_block ? 1 : 0;
  const bool f16 = std::holds_alternative<tensor::F16>(output.precision());
  // Per-row cost: a base that grows with 16-wide groups of the output width, extra for merging,
  // for the final block and for F16, then a per-pair rate of 4 + 2 when merging + 1 for F16.
  const std::uint64_t group =
      sat_sum(less(sat_sum(25, 3 * (w / 16)), w < 16 ? 1 : 0), merges ? 5 * v + 7 : 3 * v, f16 ? 3 : 0,
              sat_product(ceil_div(w, 2), 4 + (merges ? 2 : 0) + (f16 ? 1 : 0)));
  return sat_sum(222, sat_product(6, ceil_div(rows, 6), group));
}

std::uint64_t cast_kernel_cycles(const mid::kernels::Cast& cast, std::span<const tensor::TensorType> inputs,
                                 const Geometry& output, const OutputShape& out) {
  // The group of elements that share one scale in the output order.
  const std::uint64_t last = output.is_whole_tensor() ? 1 : out.last;
  const std::uint64_t group =
      std::visit(Overloaded{
                     [](const tensor::RowMajor&) -> std::uint64_t { return 0; },
                     [](const tensor::BlockMajor& b) -> std::uint64_t { return b.order.column_block; },
                     [&](const tensor::Amp& a) -> std::uint64_t {
                       switch (a.order) {
                         case AmpOrder::Left: {
                           // An empty last dimension has no rows to group.
                           std::uint64_t q = last == 0 ? 0 : out.elements / last;
                           if (q == 1 && !inputs.empty())
                             q = sat_product(inputs[0].shape) != out.elements ? 1 : 0;
                           return q;
                         }
                         case AmpOrder::TransposedLeft:
                           return last;
                         case AmpOrder::TransposedRight:
                           return 16;
                         case AmpOrder::Output:
                         case AmpOrder::TransposedOutput:
                           return 0;
                       }
                       return 0;
                     },
                 },
                 static_cast<const tensor::ElementOrder::variant&>(output.order()));
  return cast_cycles(cast.from, cast.to, out.elements, group);
}

std::uint64_t repack_cycles(const mid::kernels::Repack& repack, const Geometry& output,
                            const OutputShape& out) {
  const bool row_major_output = std::holds_alternative<tensor::RowMajor>(output.order());
  const std::size_t rank = output.rank();
  // An F16 repack from transposed-left into a row-major output of rank 2 or more has its own
  // formula per 12 rows and per 2 columns.
  if (std::holds_alternative<tensor::F16>(output.precision()) &&
      is_amp(repack.source.order, AmpOrder::TransposedLeft) && row_major_output && rank >= 2) {
    const std::uint64_t y = output.dimension(rank - 2);
    const std::uint64_t x = output.dimension(rank - 1);
    const std::uint64_t b = output.widths(0, rank - 2);
    return sat_sum(300, sat_product(b, ceil_div(y, 12), sat_sum(100, sat_product(90, ceil_div(x, 2)))));
  }
  if (!row_major_output) return pack_geometry_cycles(output, out.elements);
  return sat_sum(11, sat_product(10, out.elements));
}

// 8-bit GELU, bias GELU and layer normalisation; nothing for any other kernel or output.
std::optional<std::uint64_t> eight_bit_cycles(const mid::TileKernelSpec& spec,
                                              std::span<const tensor::TensorType> inputs,
                                              const Geometry& output) {
  // Returning nothing lets kernel_cycles fall through to the general dispatch.
  if (!std::holds_alternative<tensor::F8F143>(output.precision())) return std::nullopt;
  const bool gelu = spec.is<mid::kernels::Gelu>();
  const bool bias_gelu = spec.is<mid::kernels::BiasGelu>();
  if (!gelu && !bias_gelu && !spec.is<mid::kernels::LayerNorm>()) return std::nullopt;
  // No inputs returns unaffordable as a value, which ends the dispatch instead of falling through.
  if (inputs.empty()) return unaffordable;
  const auto [m, r] = input_rows(inputs[0]);
  const bool left = is_amp(output.order(), AmpOrder::Left);
  if (bias_gelu)
    return sat_sum(330, sat_product(r, sat_sum(left ? 210 : 198, sat_product(1104, ceil_div(m, 192)))));
  return fp8_elementwise_cycles(gelu, r, m, left);
}

}  // namespace

std::uint64_t pack_geometry_cycles(const Geometry& geometry, std::uint64_t elements) {
  const tensor::ElementOrder& order = geometry.order();
  // A row-major order needs no packing.
  if (std::holds_alternative<tensor::RowMajor>(order)) return 0;
  if (const auto* block = std::get_if<tensor::BlockMajor>(&order);
      block != nullptr && block->order.kind == tensor::BlockMajorKind::Matrix) {
    const std::uint64_t h = block->order.row_block;
    // A row block of 0 counts as a multiple of 16, like any zero count.
    if (multiple_of(h, 16) && block->order.column_block == 16) {
      const Geometry::Trailing rows = geometry.trailing_dimension(1, 0);
      // A geometry of rank below 2 has no row dimension and cannot be packed this way.
      if (!rows.found) return unaffordable;
      const Geometry::Trailing last = geometry.trailing_dimension(0, 0);
      // The row block must cover the whole second-last dimension, and the last dimension must be a
      // multiple of 4.
      if (h >= rows.value && last.found && multiple_of(last.value, 4)) {
        const std::uint64_t l = last.value;
        // A group of no elements (a zero row block over zero rows, or no columns) cannot be
        // counted: the pack is unaffordable rather than a division by zero.
        const std::uint64_t group = sat_product(16, h, ceil_div(l, 16));
        if (group == 0) return unaffordable;
        // Example: h = 16 over 16 rows with l = 64 gives a group of 16*16*4 = 1024. 2048 elements
        // form 2 groups, costing 300 + 2*2*6*572 = 14028.
        return f16_coefficient_pack_cycles(ceil_div(elements, group), h, l);
      }
    }
  }
  const std::uint64_t per_element =
      is_amp(order, AmpOrder::Left) ? 1 : (is_amp(order, AmpOrder::TransposedRight) ? 3 : 10);
  return sat_sum(11, sat_product(elements, per_element));
}

std::uint64_t kernel_cycles(const mid::TileKernelSpec& spec, std::span<const tensor::TensorType> inputs,
                            const Geometry& output) {
  // 8-bit GELU, bias GELU and layer normalisation are settled here, so they never reach the F16
  // formulas below.
  if (const std::optional<std::uint64_t> cycles = eight_bit_cycles(spec, inputs, output)) return *cycles;
  const OutputShape out = output_shape(output);
  const bool f16_output = std::holds_alternative<tensor::F16>(output.precision());
  namespace k = mid::kernels;
  return std::visit(
      Overloaded{
          [](const k::Sized& s) -> std::uint64_t { return sat_sum(11, ceil_div(s.second, 48)); },
          [&](const k::PackedGemm& g) { return packed_gemm_cycles(g, inputs, output); },
          [&](const k::Gelu&) {
            // A GELU whose output is not F16 is priced as 10 cycles per element.
            return f16_output ? f16_gelu_cycles(out.elements) : sat_sum(11, sat_product(10, out.elements));
          },
          [&](const k::BiasGelu&) {
            // The row length is E divided by R, and no rows give a length of 0.
            return f16_bias_gelu_cycles(out.rows, out.rows == 0 ? 0 : out.elements / out.rows);
          },
          [&](const k::AddLayerNorm&) { return f16_layernorm_cycles(out.rows, out.last, true); },
          [&](const k::LayerNorm&) { return f16_layernorm_cycles(out.rows, out.last, false); },
          [&](const k::LayerNormMoments&) { return moments_cycles(false, inputs); },
          [&](const k::AddLayerNormMoments&) { return moments_cycles(true, inputs); },
          [&](const k::LayerNormApply& a) {
            const std::uint64_t parts = sat_product(54, a.parts);
            // Rows whose length is not a multiple of 4 are priced per 12 elements with lower fixed
            // costs. Each part adds 54 cycles per row.
            if (!multiple_of(out.last, 4)) {
              return sat_sum(
                  558, sat_product(out.rows, sat_sum(sat_product(60, ceil_div(out.last, 12)), parts, 324)));
            }
            return sat_sum(
                774, sat_product(out.rows, sat_sum(sat_product(72, ceil_div(out.last, 24)), parts, 402)));
          },
          [&](const k::SplitApply& a) -> std::uint64_t {
            // Fewer than 2 parts, or an empty output, cost nothing.
            if (a.parts < 2 || out.elements == 0) return 0;
            return sat_sum(282, sat_product(6, 2 * std::uint64_t{a.parts} + 9, ceil_div(out.elements, 48)));
          },
          [&](const k::Add&) {
            if (!f16_output) return sat_sum(11, sat_product(3, out.elements));
            // Without operands there is nothing to add from.
            if (inputs.empty()) return unaffordable;
            // Without a second input, the right operand is taken to be as long as the output.
            const std::uint64_t right = inputs.size() > 1 ? sat_product(inputs[1].shape) : out.elements;
            return f16_add_cycles(out.elements, sat_product(inputs[0].shape), right);
          },
          [&](const k::FlashAttention&) { return attention_cycles(inputs); },
          [&](const k::SoftmaxOutput& s) {
            return softmax_output_cycles(out.rows, s.real_keys, s.key_block,
                                         std::holds_alternative<tensor::F8F143>(output.precision()));
          },
          [&](const k::AttentionMerge& m) { return attention_merge_cycles(m, output, out.rows); },
          [&](const k::Cast& c) { return cast_kernel_cycles(c, inputs, output, out); },
          [&](const k::Repack& r) { return repack_cycles(r, output, out); },
      },
      static_cast<const mid::TileKernelSpec::variant&>(spec));
}

}  // namespace ostrand::kernel
