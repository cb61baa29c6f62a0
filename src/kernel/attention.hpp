#pragma once
// The per-row statistics the attention softmax kernel keeps between key blocks: which workspaces it
// writes next to the probabilities, and the tensor type of each for a given row tensor.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tensor/format.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"
#include "util/small_vector.hpp"

namespace ostrand::kernel {

// One per-row statistics tensor of the softmax kernel: every row of the row tensor gets a block of
// `extents` (up to two trailing extents) in `precision`.
struct RowWorkspace {
  SmallVector<std::uint32_t, 2> extents;
  tensor::Precision precision;

  // The workspace of `rows`: its shape without the last extent followed by `extents`, row-major in
  // this workspace's precision, in the memory class of `rows`, on the tiles that hold each row
  // (the tiling of `rows` without its last axis, whose partitions become replicas). Nothing when
  // `rows` has rank below 2 or its tiling cannot be carried over.
  [[nodiscard]] std::optional<tensor::TensorType> tensor(const tensor::TensorType& rows) const;

  bool operator==(const RowWorkspace&) const = default;
};
BOOST_DESCRIBE_STRUCT(RowWorkspace, (), (extents, precision))

// The workspaces the softmax writes for probabilities of `probabilities` precision over key blocks
// of `key_block` keys, in output order: the running row maximum and sum (F32), the rescaling
// factors (F32) and, for 8-bit probabilities over blocks wider than 64 keys, the F16 staging of a
// row's scaled exponentials.
[[nodiscard]] std::vector<RowWorkspace> softmax_row_workspaces(const tensor::Precision& probabilities,
                                                               std::uint32_t key_block);

// The type of every workspace for `rows`, in order; nothing when any of them cannot be formed.
[[nodiscard]] std::optional<std::vector<tensor::TensorType>> softmax_workspaces(
    std::span<const RowWorkspace> workspaces, const tensor::TensorType& rows);

using ostrand::AbslHashValue;

}  // namespace ostrand::kernel
