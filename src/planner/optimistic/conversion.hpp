#pragma once
// Layout conversions: the costed chains of transforms that turn a value of one tensor type into
// another type of the same shape.
//
// The chains run over a small graph of types: the two endpoints and the types that mix their
// tiling and memory class, element order and precision. A transform either keeps the layout (tiling
// and memory class) and changes the precision and/or element order, or keeps the precision and
// moves the data to another layout. Kernels that do not exist yet and rearrangements the cost model
// cannot price become assumptions with a penalised conservative bound instead of failures.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "estimate/cost_model.hpp"
#include "planner/optimistic/model.hpp"
#include "tensor/layout.hpp"

namespace ostrand::planner::optimistic {

// Whether `a` and `b` hold the same bytes in the same place although one is row-major and the other
// AMP `Left`: every axis of `a` but the last is split into single rows, and the last axis into
// whole 32-byte vectors. Only `a`'s layout is examined.
[[nodiscard]] bool equivalent(const tensor::TensorType& a, const tensor::TensorType& b);

// Whether AMP `Left`-ordered `a` becomes row-major `b` by unpacking whole 32-bit words: both lay
// out their last axis in shards of whole words.
[[nodiscard]] bool word_unpack(const tensor::TensorType& a, const tensor::TensorType& b);

// The direct transform from `a` to `b`, if one is feasible. With `use_equivalence`, two equivalent
// types of one layout are connected by a free `Alias`.
[[nodiscard]] std::optional<Transform> edge(const tensor::TensorType& a, const tensor::TensorType& b,
                                            bool use_equivalence);
// The same, priced by `model` (the IPU21 model or a memo of it).
[[nodiscard]] std::optional<Transform> edge(const tensor::TensorType& a, const tensor::TensorType& b,
                                            bool use_equivalence, const estimate::CostModel& model);

// The edges and type checks met while enumerating the conversions of one search: endpoint pairs
// share most of their intermediate types, so their transforms recur. A cache only: never iterated.
class ConversionMemo {
 public:
  // Edges are priced by `model` when given (it must outlive the memo), else by the IPU21 model.
  explicit ConversionMemo(const estimate::CostModel* model = nullptr) : model_(model) {}

  // `edge(a, b, use_equivalence)`, computed once per triple.
  [[nodiscard]] const std::optional<Transform>& edge(const tensor::TensorType& a, const tensor::TensorType& b,
                                                     bool use_equivalence);
  // `equivalent(a, b)`, computed once per pair.
  [[nodiscard]] bool equivalent(const tensor::TensorType& a, const tensor::TensorType& b);
  // `valid_tensor(type, tile_count)` for the search's one tile count, computed once per type.
  [[nodiscard]] bool valid(const tensor::TensorType& type, std::uint16_t tile_count);

 private:
  // A pair of types; looked up through references to the caller's types, so a hit copies no type.
  using Pair = std::pair<tensor::TensorType, tensor::TensorType>;
  using PairView = std::pair<const tensor::TensorType&, const tensor::TensorType&>;
  struct PairHash {
    using is_transparent = void;
    std::size_t operator()(const Pair& k) const { return (*this)(PairView(k.first, k.second)); }
    std::size_t operator()(const PairView& k) const {
      const TensorTypeKeyHash hash;
      return hash(k.first) * 31 + hash(k.second);
    }
  };
  struct PairEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.first == b.first && a.second == b.second;
    }
  };
  absl::flat_hash_map<Pair, std::optional<Transform>, PairHash, PairEqual> edges_[2];
  absl::flat_hash_map<Pair, bool, PairHash, PairEqual> equivalent_;
  absl::flat_hash_map<tensor::TensorType, bool, TensorTypeKeyHash> valid_;
  const estimate::CostModel* model_;
};

// The conversion paths from `from` to `to`, best first: at most `max_conversion_paths` of them, plus
// the best assumption-free path when none of those is free of assumptions. An empty list when
// there is no path; an error when the endpoints differ in shape, fail `valid_tensor` for
// `tile_count`, or the limits allow no path.
[[nodiscard]] std::expected<std::vector<ConversionPath>, SearchError> enumerate_conversions(
    const tensor::TensorType& from, const tensor::TensorType& to, std::uint16_t tile_count,
    const SearchLimits& limits);
// The same, with edges and checks taken from and added to `memo`; `memo` serves one tile count.
[[nodiscard]] std::expected<std::vector<ConversionPath>, SearchError> enumerate_conversions(
    const tensor::TensorType& from, const tensor::TensorType& to, std::uint16_t tile_count,
    const SearchLimits& limits, ConversionMemo& memo);

// The conversion paths of one region search, enumerated once per (source, target) pair for its
// tile count and limits. A cache only: looked up and filled, never iterated.
class ConversionCache {
 public:
  using Paths = std::shared_ptr<const std::vector<ConversionPath>>;

  // Edges are priced by `model` when given (it must outlive the cache), else by the IPU21 model.
  ConversionCache(std::uint16_t tile_count, SearchLimits limits, const estimate::CostModel* model = nullptr)
      : tile_count_(tile_count), limits_(limits), memo_(model) {}

  // The paths from `from` to `to`; an enumeration error is returned and not remembered.
  [[nodiscard]] std::expected<Paths, SearchError> get(const tensor::TensorType& from,
                                                      const tensor::TensorType& to);

  // `valid_tensor(type, tile_count)` for this cache's tile count, remembered per type.
  [[nodiscard]] bool valid(const tensor::TensorType& type) { return memo_.valid(type, tile_count_); }

  // Pairs enumerated so far.
  [[nodiscard]] std::size_t size() const { return paths_.size(); }
  // Calls of `get` so far.
  [[nodiscard]] std::uint64_t requests() const { return requests_; }
  // Counts `n` requests that a caller answered from its own memo of earlier answers of `get`.
  void count_reuse(std::uint64_t n) { requests_ = sat_add(requests_, n); }

 private:
  // A (source, target) pair; looked up through references to the caller's types, so a hit copies
  // no type.
  using Key = std::pair<tensor::TensorType, tensor::TensorType>;
  using KeyView = std::pair<const tensor::TensorType&, const tensor::TensorType&>;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView(k.first, k.second)); }
    std::size_t operator()(const KeyView& k) const {
      const TensorTypeKeyHash hash;
      return hash(k.first) * 31 + hash(k.second);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.first == b.first && a.second == b.second;
    }
  };

  std::uint16_t tile_count_;
  SearchLimits limits_;
  absl::flat_hash_map<Key, Paths, KeyHash, KeyEqual> paths_;
  ConversionMemo memo_;
  std::uint64_t requests_ = 0;
};

}  // namespace ostrand::planner::optimistic
