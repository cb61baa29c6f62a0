#include "planner/cache.hpp"

namespace ostrand::planner {

std::uint64_t FragmentCache::next_identity() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

Fragment FragmentCache::get(const OperatorPlan& plan, std::span<const tensor::TensorType> inputs,
                            const tensor::TensorType& output) const {
  // The key is built before the cache's lock is taken, and the build runs outside it.
  FragmentKey key{plan, std::vector<tensor::TensorType>(inputs.begin(), inputs.end()), output};
  requests_.fetch_add(1, std::memory_order_relaxed);
  return fragments_.get(std::move(key), [&] {
    builds_.fetch_add(1, std::memory_order_relaxed);
    return build_(plan, inputs, output);
  });
}

}  // namespace ostrand::planner
