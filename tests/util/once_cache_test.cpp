/*
 * Exercises OnceCache::get. It takes a key and a builder callable, returns the value stored for
 * that key, and calls the builder only when no value is stored yet. The tests cover repeated keys,
 * concurrent callers of one key and parallel builds of different keys. They also cover a builder
 * that throws and a failure while creating a key's storage, after which the key can still be
 * built.
 */
#include "util/once_cache.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrand {
namespace {

using namespace std::chrono_literals;

TEST(OnceCache, BuildsEachKeyOnce) {
  OnceCache<int, std::string> cache;
  int builds = 0;
  // Returns a new builder for each call, and every builder counts its runs, so a final count of 2
  // proves that the second get of each key skipped its builder.
  const auto build = [&](int key) {
    return [&builds, key] {
      ++builds;
      return std::to_string(key * 10);
    };
  };
  EXPECT_EQ(cache.get(1, build(1)), "10");
  EXPECT_EQ(cache.get(2, build(2)), "20");
  EXPECT_EQ(cache.get(1, build(1)), "10");
  // A builder that would return other text shows that the stored value wins over whatever a later
  // builder produces.
  EXPECT_EQ(cache.get(2, [] { return std::string("not built again"); }), "20");
  EXPECT_EQ(builds, 2);
}

TEST(OnceCache, ConcurrentCallersOfOneKeyShareOneBuild) {
  OnceCache<int, int> cache;
  std::atomic<int> builds = 0;
  std::atomic<bool> go = false;
  std::vector<std::future<int>> results;
  for (int t = 0; t < 8; ++t) {
    // All eight tasks spin on go, so they reach get together instead of one finishing before the
    // next starts.
    results.push_back(std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      return cache.get(7, [&] {
        ++builds;
        std::this_thread::sleep_for(20ms);  // keeps the other callers waiting on this build
        return 49;
      });
    }));
  }
  go = true;
  for (auto& r : results) EXPECT_EQ(r.get(), 49);
  // Only one of the eight builders ran; the other seven callers got its 49.
  EXPECT_EQ(builds.load(), 1);
}

TEST(OnceCache, DifferentKeysBuildInParallel) {
  // The build of key 1 waits for the build of key 2 to start: with builds of different keys
  // serialised it would time out instead.
  OnceCache<int, bool> cache;
  std::promise<void> second_started;
  auto started = second_started.get_future();
  auto first = std::async(std::launch::async, [&] {
    // wait_for returns false after 10 seconds, so if builds of different keys blocked each other
    // the test would fail instead of hanging.
    return cache.get(1, [&] { return started.wait_for(10s) == std::future_status::ready; });
  });
  auto second = std::async(std::launch::async, [&] {
    return cache.get(2, [&] {
      second_started.set_value();
      return true;
    });
  });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST(OnceCache, AThrowingBuildIsRetriedByTheNextCaller) {
  OnceCache<int, int> cache;
  int builds = 0;
  EXPECT_THROW((void)cache.get(3,
                               [&]() -> int {
                                 ++builds;
                                 throw std::runtime_error("build failed");
                               }),
               std::runtime_error);
  // The throw left nothing stored for key 3, so this builder runs and its 9 is cached.
  EXPECT_EQ(cache.get(3,
                      [&] {
                        ++builds;
                        return 9;
                      }),
            9);
  // The retry's 9 is now stored, so this builder is skipped and builds stays at 2.
  EXPECT_EQ(cache.get(3, [] { return 0; }), 9);
  EXPECT_EQ(builds, 2);
}

// A cached value whose construction can be made to fail, as making a key's cell fails when memory
// runs out.
struct Fragile {
  static inline bool fail = false;
  int value = 0;
  // Only the default constructor throws; the builders use the int constructor, so the bad_alloc
  // expected below must come from get constructing a Fragile itself.
  Fragile() {
    if (fail) throw std::bad_alloc();
  }
  explicit Fragile(int v) : value(v) {}
};

TEST(OnceCache, AKeyWhoseCellCouldNotBeMadeIsBuiltLater) {
  OnceCache<int, Fragile> cache;
  Fragile::fail = true;
  EXPECT_THROW((void)cache.get(5, [] { return Fragile(1); }), std::bad_alloc);
  Fragile::fail = false;
  // The failed call left no value for key 5, so the new builder runs and its 2 is returned.
  EXPECT_EQ(cache.get(5, [] { return Fragile(2); }).value, 2);
}

}  // namespace
}  // namespace ostrand
