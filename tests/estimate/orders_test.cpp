/*
 * Checks, case by case, which element orders order_parity maps to a parity of 0 or 1 and which it
 * maps to none.
 */
#include "estimate/orders.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrand::estimate {
namespace {

using tensor::AmpOrder;
using tensor::BlockMajorKind;

TEST(OrderParity, MatrixOrdersByBlockDirection) {
  struct Case {
    tensor::ElementOrder order;
    // Empty where the order has no parity, as for row-major and both AMP output orders.
    std::optional<int> parity;
  };
  const std::vector<Case> cases = {
      {tensor::RowMajor{}, std::nullopt},
      {tensor::BlockMajor{{BlockMajorKind::Matrix, 16, 16}}, 1},
      {tensor::BlockMajor{{BlockMajorKind::TransposedMatrix, 16, 16}}, 0},
      {tensor::Amp{AmpOrder::TransposedLeft}, 1},
      {tensor::Amp{AmpOrder::Left}, 0},
      {tensor::Amp{AmpOrder::TransposedRight}, 0},
      {tensor::Amp{AmpOrder::Output}, std::nullopt},
      {tensor::Amp{AmpOrder::TransposedOutput}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Tags any failure with the order's debug text, so the failing case shows in the loop.
    SCOPED_TRACE(debug(c.order));
    EXPECT_EQ(order_parity(c.order), c.parity);
  }
}

}  // namespace
}  // namespace ostrand::estimate
