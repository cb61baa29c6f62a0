#pragma once
// The fragment cache: every distinct (plan, input types, output type) is lowered and estimated at
// most once per cache, failures included, and every caller of one key receives the same program.
// Safe to share between threads: a lock guards only the map; each entry is a once-initialised cell,
// so different keys build in parallel and concurrent callers of one key wait for its single build.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "planner/fragments.hpp"
#include "planner/lowering.hpp"
#include "planner/operator.hpp"
#include "tensor/layout.hpp"
#include "util/describe.hpp"
#include "util/once_cache.hpp"

namespace ostrand::planner {

// What a fragment is built from: a plan and the concrete input types (in operand order) and output
// type it is lowered for.
struct FragmentKey {
  OperatorPlan plan;
  std::vector<tensor::TensorType> inputs;
  tensor::TensorType output;

  bool operator==(const FragmentKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(FragmentKey, (), (plan, inputs, output))

using ostrand::AbslHashValue;

class FragmentCache {
 public:
  // How a missing entry is built; build_fragment unless a caller substitutes another.
  using Build = std::function<Fragment(const OperatorPlan&, std::span<const tensor::TensorType>,
                                       const tensor::TensorType&)>;

  FragmentCache() : FragmentCache(build_fragment) {}
  explicit FragmentCache(Build build) : build_(std::move(build)), identity_(next_identity()) {}

  FragmentCache(const FragmentCache&) = delete;
  FragmentCache& operator=(const FragmentCache&) = delete;

  // The fragment of `plan` for these input types (in operand order) and output type: built on the
  // first request, then shared; nothing when the plan cannot be lowered.
  [[nodiscard]] Fragment get(const OperatorPlan& plan, std::span<const tensor::TensorType> inputs,
                             const tensor::TensorType& output) const;

  // Requests so far, and how many of them lowered a new entry; the others were answered from the
  // cache.
  [[nodiscard]] std::uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

  // A number no other cache of this process has had: memos of results derived from this cache's
  // fragments key on it, so they never answer for another cache (whose builder may differ).
  [[nodiscard]] std::uint64_t identity() const { return identity_; }

 private:
  static std::uint64_t next_identity();

  Build build_;
  std::uint64_t identity_;
  OnceCache<FragmentKey, Fragment> fragments_;
  mutable std::atomic<std::uint64_t> requests_{0};
  mutable std::atomic<std::uint64_t> builds_{0};
};

}  // namespace ostrand::planner
