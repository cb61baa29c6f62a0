#pragma once
// Element orders as the cost of converting between them sees them.

#include <optional>

#include "tensor/format.hpp"

namespace ostrand::estimate {

// The parity of an element order among the matrix orders: 1 for orders stored row-block-wise
// (block-major matrices, the transposed AMP left operand), 0 for column-block-wise ones (transposed
// block-major matrices, the AMP left and transposed right operands). Two orders of equal parity
// convert into each other cheaply. Row-major and the AMP output orders have none.
[[nodiscard]] std::optional<int> order_parity(const tensor::ElementOrder& order);

}  // namespace ostrand::estimate
