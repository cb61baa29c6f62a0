/*
 * Sizes in bytes the largest shard that any one tile holds of a tensor.
 */
#include "estimate/tensor.hpp"

#include "tensor/resolved.hpp"
#include "util/saturating.hpp"

namespace ostrand::estimate {

std::uint64_t maximum_shard_bytes(const tensor::TensorType& tensor) {
  const auto resolved = tensor.format.layout.resolve_shared(tensor.shape);
  // An unresolvable layout reports the saturated maximum instead of failing.
  if (!resolved) return saturated;
  return sat_mul((*resolved)->maximum_tile_elements(), tensor::element_bytes(tensor.format.precision));
}

}  // namespace ostrand::estimate
