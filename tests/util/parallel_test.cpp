/*
 * Tests parallel_for_queue, which runs a callback once for each index in an order vector, inside
 * the current TBB task arena. Reversed orders of length 0, 1, 5 and 200 run under arenas of one,
 * two and eight threads to check that each index is called exactly once. A one-thread arena checks
 * that the given order is followed.
 */
#include "util/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <numeric>
#include <vector>

#include <tbb/task_arena.h>

namespace ostrand {
namespace {

// Fills from the back with 0 upward, so for count 3 the result is {2, 1, 0} and the queue order
// differs from index order.
std::vector<std::size_t> reversed(std::size_t count) {
  std::vector<std::size_t> order(count);
  std::iota(order.rbegin(), order.rend(), std::size_t{0});
  return order;
}

TEST(ParallelForQueue, CallsEveryIndexOnceForAnyThreadCount) {
  for (const int threads : {1, 2, 8}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{200}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " items");
      // Atomic counters, because several workers may run the callback at once; each index writes
      // only its own results slot. With count 0, the empty order must call nothing.
      std::vector<std::atomic<int>> calls(count);
      std::vector<std::size_t> results(count, 0);
      const std::vector<std::size_t> order = reversed(count);
      tbb::task_arena arena(threads);
      arena.execute([&] {
        parallel_for_queue(order, [&](std::size_t i) {
          ++calls[i];
          results[i] = i * i;
        });
      });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(calls[i].load(), 1) << i;
        EXPECT_EQ(results[i], i * i) << i;
      }
    }
  }
}

TEST(ParallelForQueue, OneWorkerFollowsTheGivenOrder) {
  const std::vector<std::size_t> order{3, 0, 4, 1, 2};
  std::vector<std::size_t> seen;
  tbb::task_arena arena(1);
  arena.execute([&] { parallel_for_queue(order, [&](std::size_t i) { seen.push_back(i); }); });
  // A single worker takes the indices in exactly the order listed, not sorted.
  EXPECT_EQ(seen, order);
}

}  // namespace
}  // namespace ostrand
