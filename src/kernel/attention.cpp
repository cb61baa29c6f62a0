/*
 * Works out the tensor types of the per-row statistics that the attention softmax keeps.
 * softmax_row_workspaces picks the list of workspaces from the probability precision and the key
 * block. softmax_workspaces then forms the type of each through RowWorkspace::tensor, and it fails
 * as a whole if any one of them cannot be formed.
 */
#include "kernel/attention.hpp"

#include <cstddef>
#include <variant>

#include "tensor/resolved.hpp"

namespace ostrand::kernel {

std::optional<tensor::TensorType> RowWorkspace::tensor(const tensor::TensorType& rows) const {
  const std::size_t rank = rows.shape.rank();
  if (rank < 2) return std::nullopt;
  // Every axis of rows except the last maps onto the same workspace axis. The last axis maps to
  // nothing, so the workspace tiling carries no partitions of it.
  auto tiling = tensor::project_tiling(rows, [&](std::size_t axis) -> std::optional<std::size_t> {
    if (axis + 1 < rank) return axis;
    return std::nullopt;
  });
  if (!tiling) return std::nullopt;
  tensor::TensorType workspace;
  // For example, rows of shape [4, 128, 64] with extents {2, 3} give a workspace of shape [4, 128,
  // 2, 3].
  workspace.shape.extents.assign(rows.shape.extents.begin(), rows.shape.extents.end() - 1);
  workspace.shape.extents.insert(workspace.shape.extents.end(), extents.begin(), extents.end());
  workspace.format.precision = precision;
  workspace.format.layout.order = tensor::RowMajor{};
  workspace.format.layout.tiling = std::move(*tiling);
  workspace.format.layout.memory_class = rows.format.layout.memory_class;
  return workspace;
}

std::vector<RowWorkspace> softmax_row_workspaces(const tensor::Precision& probabilities,
                                                 std::uint32_t key_block) {
  std::vector<RowWorkspace> workspaces{
      RowWorkspace{{2}, tensor::F32{}},
      RowWorkspace{{2, 3}, tensor::F32{}},
  };
  // The third workspace is added only for F8 probabilities with a key block of 65 or more; a block
  // of exactly 64 does not add it.
  if (std::holds_alternative<tensor::F8F143>(probabilities) && key_block > 64) {
    workspaces.push_back(RowWorkspace{{16}, tensor::F16{}});
  }
  return workspaces;
}

std::optional<std::vector<tensor::TensorType>> softmax_workspaces(std::span<const RowWorkspace> workspaces,
                                                                  const tensor::TensorType& rows) {
  std::vector<tensor::TensorType> types;
  types.reserve(workspaces.size());
  for (const RowWorkspace& workspace : workspaces) {
    auto type = workspace.tensor(rows);
    if (!type) return std::nullopt;
    types.push_back(std::move(*type));
  }
  return types;
}

}  // namespace ostrand::kernel
