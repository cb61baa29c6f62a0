/*
 * Gives an element order's parity among the matrix orders by visiting the order's variant,
 * returning one case per alternative; orders with no parity yield nothing.
 */
#include "estimate/orders.hpp"

#include <variant>

#include "util/overloaded.hpp"

namespace ostrand::estimate {

std::optional<int> order_parity(const tensor::ElementOrder& order) {
  // The cast exposes ElementOrder as its underlying std::variant so that std::visit can select the
  // alternative.
  return std::visit(Overloaded{
                        [](const tensor::RowMajor&) -> std::optional<int> { return std::nullopt; },
                        [](const tensor::BlockMajor& b) -> std::optional<int> {
                          // Only the Matrix kind of block-major counts as row-block-wise; every
                          // other block-major kind gets parity 0.
                          return b.order.kind == tensor::BlockMajorKind::Matrix ? 1 : 0;
                        },
                        [](const tensor::Amp& a) -> std::optional<int> {
                          switch (a.order) {
                            case tensor::AmpOrder::TransposedLeft:
                              return 1;
                            case tensor::AmpOrder::Left:
                            case tensor::AmpOrder::TransposedRight:
                              return 0;
                            case tensor::AmpOrder::Output:
                            case tensor::AmpOrder::TransposedOutput:
                              return std::nullopt;
                          }
                          // Reached only when the AMP order holds a value outside the enumerators
                          // listed above.
                          return std::nullopt;
                        },
                    },
                    static_cast<const tensor::ElementOrder::variant&>(order));
}

}  // namespace ostrand::estimate
