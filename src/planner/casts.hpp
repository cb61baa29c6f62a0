#pragma once
// What layout conversions and fusion need to know about casts and element-wise kernels: the layout
// a cast kernel processes, the layout a producer should emit for a cheap cast, and which kernels
// may absorb their operands.

#include <optional>

#include "mid/kernel_spec.hpp"
#include "tensor/format.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner {

// The layout in which a cast kernel can process a value of `type`, if any.
[[nodiscard]] std::optional<tensor::Layout> cast_layout(const tensor::TensorType& type);

// The layout in which a producer should emit a value of `type` so that it casts cheaply into
// `target`, if any.
[[nodiscard]] std::optional<tensor::Layout> producer_layout(const tensor::TensorType& type,
                                                            const tensor::TensorFormat& target);

// Whether a kernel of `spec` may absorb operands of types `first` and `second` writing `output`:
// an F16 row-major element-wise kernel whose first operand has the output's form, with a second
// operand of the output's form (AddLayerNorm) or a bias along the last axis (BiasGelu).
[[nodiscard]] bool compatible_fusion(const mid::TileKernelSpec& spec, const tensor::TensorType& first,
                                     const tensor::TensorType& second, const tensor::TensorType& output);

}  // namespace ostrand::planner
