/*
 * Out-of-line members of the storage format types: the byte width of each precision, detection of
 * the block-major shape a GEMM writes, the two AxisTiling factories, and tuple-style debug texts.
 */
#include "tensor/format.hpp"

#include "util/overloaded.hpp"

namespace ostrand::tensor {

std::uint32_t element_bytes(const Precision& p) {
  // The visit must handle every Precision alternative, so adding a precision fails to compile
  // until it gets a byte width here.
  return std::visit(Overloaded{
                        [](const F8F143&) -> std::uint32_t { return 1; },
                        [](const F16&) -> std::uint32_t { return 2; },
                        [](const F32&) -> std::uint32_t { return 4; },
                    },
                    p);
}

std::optional<std::uint16_t> ElementOrder::gemm_output_group() const {
  const auto* block_major = std::get_if<BlockMajor>(this);
  if (block_major == nullptr) return std::nullopt;
  const std::uint16_t rows = block_major->order.row_block;
  // Clearing the lowest set bit leaves zero only for powers of two: 32 & 31 is 0, while 48 & 47 is
  // 32. Zero also passes, so the rows < 16 test is what rejects it.
  const bool power_of_two = (rows & (rows - 1)) == 0;
  if (block_major->order.column_block != 16 || rows < 16 || !power_of_two) return std::nullopt;
  return rows;
}

AxisTiling AxisTiling::simple(TensorAxis axis, std::uint16_t partitions, std::uint32_t block_size,
                              std::uint32_t padding_multiple, Padding padding,
                              std::optional<std::uint16_t> tile_stride) {
  return AxisTiling{axis, partitions, 1, block_size, padding_multiple, 1, padding, tile_stride};
}

AxisTiling AxisTiling::from_end(std::uint16_t index, std::uint16_t partitions, std::uint32_t block,
                                Padding padding, std::optional<std::uint16_t> tile_stride) {
  // Block doubles as the padding multiple, so the padded extent rounds up to whole blocks.
  return simple(FromEnd{index}, partitions, block, block, padding, tile_stride);
}

void debug_write(DebugWriter& w, const BlockMajorOrder& v) {
  w.record(enumerator_name(v.kind)).field("row_block", v.row_block).field("column_block", v.column_block);
}
void debug_write(DebugWriter& w, const BlockMajor& v) {
  w.tuple("BlockMajor", v.order);
}
void debug_write(DebugWriter& w, const Amp& v) {
  w.tuple("Amp", v.order);
}
void debug_write(DebugWriter& w, const FromStart& v) {
  w.tuple("FromStart", v.index);
}
void debug_write(DebugWriter& w, const FromEnd& v) {
  w.tuple("FromEnd", v.index);
}

}  // namespace ostrand::tensor
