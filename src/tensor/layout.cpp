/*
 * Implements the named Layout constructors. Each one is a single call to make with a fixed element
 * order, tile count, replica count, list of axis tilings and memory class. The AMP output and
 * left-result constructors share one grid builder, and so do their transposed forms; each pair
 * differs only in the AmpOrder it passes. Tile t holds partition (t / stride) mod partitions of
 * each tiling. Nothing here checks a grid against a shape: resolution does that.
 */
#include "tensor/layout.hpp"

#include "util/saturating.hpp"

namespace ostrand::tensor {

namespace {

Layout make(ElementOrder order, std::uint16_t tile_count, std::uint16_t replicas, AxisTilings axes,
            MemoryClass memory_class) {
  return Layout{order, TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

// The result grid shared by the AMP output and left-result orders.
Layout result_grid(AmpOrder order, std::uint32_t column_block, std::uint16_t tiles, std::uint16_t rows,
                   std::uint16_t columns, bool tile_order) {
  // Simpler form for one tile per row partition and a single 64-wide column partition. Tile t
  // still holds row partition t under either tile_order, but the row tiling is listed first and
  // its strides come from the defaults (row 1, column rows).
  if (tiles == rows && column_block == 64 && columns == 1) {
    return make(
        Amp{order}, rows, 1,
        {AxisTiling::from_end(2, rows, 1, Padding::Reject), AxisTiling::from_end(1, 1, 64, Padding::Zero)},
        MemoryClass::Ipu21Interleaved);
  }
  // With tile_order the row partitions vary fastest, otherwise the column partitions do. Example:
  // rows 2, columns 3, tile_order false gives column stride 1 and row stride 3, so tile 4 holds
  // column 1 and row 1. Resolution rejects a tile count other than rows x columns.
  const std::uint16_t column_stride = tile_order ? rows : 1;
  const std::uint16_t row_stride = tile_order ? 1 : columns;
  return make(Amp{order}, tiles, 1,
              {AxisTiling::from_end(1, columns, column_block, Padding::Zero, column_stride),
               AxisTiling::from_end(2, rows, 1, Padding::Reject, row_stride)},
              MemoryClass::Ipu21Interleaved);
}

Layout transposed_result_grid(AmpOrder order, std::uint32_t row_block, std::uint16_t tiles,
                              std::uint16_t columns, std::uint16_t rows, bool tile_order) {
  // The blocked row partitions sit on the second axis from the end and the columns on the last.
  // With tile_order the columns vary fastest; e.g. columns 2, rows 3: row stride 2, so tile 3
  // holds column 1, row 1.
  const std::uint16_t row_stride = tile_order ? columns : 1;
  const std::uint16_t column_stride = tile_order ? 1 : rows;
  return make(Amp{order}, tiles, 1,
              {AxisTiling::from_end(2, rows, row_block, Padding::Zero, row_stride),
               AxisTiling::from_end(1, columns, 1, Padding::Reject, column_stride)},
              MemoryClass::Ipu21Interleaved);
}

// c x r x p, or 0 when the product does not fit in 16 bits.
std::uint16_t zero_on_overflow(std::uint16_t c, std::uint16_t r, std::uint16_t p) {
  // Resolution rejects a zero tile count as an empty tile group.
  const auto cr = checked_mul<std::uint16_t>(c, r);
  if (!cr) return 0;
  return checked_mul<std::uint16_t>(*cr, p).value_or(0);
}

}  // namespace

Layout Layout::row_sharded(std::uint16_t tiles) {
  return make(RowMajor{}, tiles, 1, {AxisTiling::from_end(2, tiles, 1, Padding::Reject)},
              MemoryClass::Ipu21Standard);
}

Layout Layout::attention_key(std::uint16_t heads, std::uint16_t sequence_partitions) {
  // Tile t holds head t mod heads and sequence partition (t / heads) mod sequence_partitions; e.g.
  // 4 heads, 2 partitions: tile 5 holds head 1, partition 1. A saturated count of 65535 cannot
  // equal the partition product, so resolution reports a tile-count mismatch.
  return make(Amp{AmpOrder::TransposedRight}, sat_mul_as<std::uint16_t>(heads, sequence_partitions), 1,
              {AxisTiling::from_end(3, heads, 1, Padding::Reject, 1),
               AxisTiling::from_end(2, sequence_partitions, 64, Padding::Zero, heads),
               AxisTiling::from_end(1, 1, 16, Padding::Zero)},
              MemoryClass::Ipu21Standard);
}

Layout Layout::attention_output(std::uint16_t heads, std::uint16_t sequence_partitions) {
  // Same tile mapping as attention_key, row-major, with the sequence tiling listed before the
  // heads tiling.
  return make(
      RowMajor{}, sat_mul_as<std::uint16_t>(heads, sequence_partitions), 1,
      {AxisTiling::from_end(2, sequence_partitions, 1, Padding::Reject, heads),
       AxisTiling::from_end(3, heads, 1, Padding::Reject, 1), AxisTiling::from_end(1, 1, 16, Padding::Zero)},
      MemoryClass::Ipu21Standard);
}

Layout Layout::amp_output_grid(std::uint32_t column_block, std::uint16_t tiles, std::uint16_t row_partitions,
                               std::uint16_t column_partitions, bool tile_order) {
  return result_grid(AmpOrder::Output, column_block, tiles, row_partitions, column_partitions, tile_order);
}

Layout Layout::amp_left_result_grid(std::uint32_t column_block, std::uint16_t tiles,
                                    std::uint16_t row_partitions, std::uint16_t column_partitions,
                                    bool tile_order) {
  return result_grid(AmpOrder::Left, column_block, tiles, row_partitions, column_partitions, tile_order);
}

Layout Layout::amp_left_parallel_grid(std::uint32_t column_block, std::uint16_t tiles,
                                      std::uint16_t row_partitions, std::uint16_t replicas,
                                      std::uint16_t column_partitions) {
  // Default strides: columns get stride replicas and rows replicas x column_partitions, so the
  // copies of a cell sit on consecutive tiles. E.g. replicas 2, 3 columns, 2 rows: tile 7 holds
  // column 0, row 1.
  return make(Amp{AmpOrder::Left}, tiles, replicas,
              {AxisTiling::from_end(1, column_partitions, column_block, Padding::Zero),
               AxisTiling::from_end(2, row_partitions, 1, Padding::Reject)},
              MemoryClass::Ipu21Standard);
}

Layout Layout::amp_transposed_output_grid(std::uint32_t row_block, std::uint16_t tiles,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          bool tile_order) {
  return transposed_result_grid(AmpOrder::TransposedOutput, row_block, tiles, column_partitions,
                                row_partitions, tile_order);
}

Layout Layout::amp_transposed_left_result_grid(std::uint32_t row_block, std::uint16_t tiles,
                                               std::uint16_t column_partitions, std::uint16_t row_partitions,
                                               bool tile_order) {
  return transposed_result_grid(AmpOrder::TransposedLeft, row_block, tiles, column_partitions, row_partitions,
                                tile_order);
}

Layout Layout::amp_transposed_left_parallel_grid(std::uint32_t row_block, std::uint16_t tiles,
                                                 std::uint16_t column_partitions, std::uint16_t replicas,
                                                 std::uint16_t row_partitions) {
  // The rows come first here, so rows get stride replicas and columns replicas x row_partitions.
  return make(Amp{AmpOrder::TransposedLeft}, tiles, replicas,
              {AxisTiling::from_end(2, row_partitions, row_block, Padding::Zero),
               AxisTiling::from_end(1, column_partitions, 1, Padding::Reject)},
              MemoryClass::Ipu21Standard);
}

Layout Layout::block_major_matrix_storage(std::uint16_t row_block, std::uint16_t column_block,
                                          std::uint16_t column_partitions, std::uint16_t row_partitions,
                                          std::uint16_t replicas, MemoryClass memory_class) {
  // Column stride is fixed at 1 and the row stride defaults to replicas x column_partitions, so
  // copies of a cell sit column_partitions tiles apart (2 columns, 2 rows, 2 replicas: tiles 0 and
  // 2 share a cell). Resolution then counts the mapping tile by tile.
  return make(BlockMajor{BlockMajorOrder{BlockMajorKind::Matrix, row_block, 16}},
              zero_on_overflow(column_partitions, row_partitions, replicas), replicas,
              {AxisTiling::from_end(1, column_partitions, column_block, Padding::Zero, 1),
               AxisTiling::from_end(2, row_partitions, row_block, Padding::Zero)},
              memory_class);
}

Layout Layout::transposed_block_major_matrix_storage(std::uint16_t row_block, std::uint16_t column_block,
                                                     std::uint16_t column_partitions,
                                                     std::uint16_t row_partitions, std::uint16_t replicas,
                                                     MemoryClass memory_class) {
  // The column tiling moves to the second axis from the end, keeping stride 1, and the row tiling
  // to the last, with the same default stride.
  return make(BlockMajor{BlockMajorOrder{BlockMajorKind::TransposedMatrix, row_block, 16}},
              zero_on_overflow(column_partitions, row_partitions, replicas), replicas,
              {AxisTiling::from_end(2, column_partitions, column_block, Padding::Zero, 1),
               AxisTiling::from_end(1, row_partitions, row_block, Padding::Zero)},
              memory_class);
}

}  // namespace ostrand::tensor
