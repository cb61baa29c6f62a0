#pragma once
// OnceCache<Key, Value>: a memo shared between threads in which every key's value is computed once.
// A lock guards only finding or inserting the key's cell; the first caller computes the value outside
// the lock, callers of the same key meanwhile wait for that one computation, and different keys
// compute in parallel. Keys are hashed before the lock is taken (hashing a large key can cost more
// than the lookup itself), so threads asking at once serialise only on the table. Entries are never
// removed or iterated, so the hash seed affects no result.
//
// Exceptions leave the cache usable. A key gets its entry only together with a fully made cell, so
// a failure to make the cell or to insert it leaves the key absent. A computation that throws
// leaves its cell unfilled (std::call_once lets the next caller run it again), and the exception
// reaches the caller that ran it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace ostrand {

template <class Key, class Value>
class OnceCache {
 public:
  OnceCache() = default;
  OnceCache(const OnceCache&) = delete;
  OnceCache& operator=(const OnceCache&) = delete;

  // The value of `key`, computed by `compute()` on the first request.
  template <class Compute>
  [[nodiscard]] Value get(Key key, Compute&& compute) const {
    HashedKey hashed{absl::Hash<Key>{}(key), std::move(key)};
    std::shared_ptr<Cell> cell;
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = cells_.find(hashed); found != cells_.end()) {
        cell = found->second;
      } else {
        cell = std::make_shared<Cell>();
        cells_.emplace(std::move(hashed), cell);
      }
    }
    std::call_once(cell->once, [&] { cell->value = std::forward<Compute>(compute)(); });
    return cell->value;
  }

 private:
  // Filled once by the first caller of its key; never changed afterwards.
  struct Cell {
    std::once_flag once;
    Value value;
  };

  // A key with its hash, computed once outside the lock; equal keys have equal hashes, so the hash
  // is compared first.
  struct HashedKey {
    std::size_t hash = 0;
    Key key;
    bool operator==(const HashedKey& other) const { return hash == other.hash && key == other.key; }
  };
  struct HashOf {
    std::size_t operator()(const HashedKey& k) const { return k.hash; }
  };

  mutable std::mutex mutex_;
  mutable absl::flat_hash_map<HashedKey, std::shared_ptr<Cell>, HashOf> cells_;
};

}  // namespace ostrand
