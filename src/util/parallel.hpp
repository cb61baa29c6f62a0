#pragma once
// parallel_for_index(count, body): calls body(i) for every i in [0, count) on TBB's worker threads
// (as many as the current task arena allows) and returns once every call has returned. The calls
// run in any order and at the same time, so each writes only what belongs to its index, typically
// one slot of a pre-sized vector; the results then stay in index order whatever the scheduling.
//
// ThreadSanitizer cannot see how TBB hands work to its threads when libtbb is not instrumented (as
// Debian's is not), and would then report every read of what the caller prepared as a race. In a
// ThreadSanitizer build the two hand-offs are therefore announced: everything the caller did before
// the loop happens before every call, and every call happens before the loop returns. The closure
// TBB copies between threads then holds nothing: the body is reached through a pointer kept per
// call site, and a lock per call site keeps two loops of one call site apart (so a body must not
// start a loop at its own call site).
//
// parallel_for_queue(order, body): calls body(i) for every index i in `order`, handing the indices
// to the workers one at a time in the given order: each worker takes the next index when it is
// done with its last. With the longest items first, the last items to start are short ones, so no
// worker idles long while another finishes (a split range instead hands one worker a block of
// neighbouring items, long ones together). Each call runs isolated: while it waits for a parallel
// loop of its own, its thread takes no other item of the queue, so an item never stays half done
// under another one on the same thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <span>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <mutex>
#endif

namespace ostrand {

#if defined(__SANITIZE_THREAD__)
namespace detail {
// The state of one call site (one body type) of parallel_for_index.
template <class Body>
struct ParallelSite {
  static inline std::mutex lock;
  static inline const Body* body = nullptr;
  // Addresses that name the hand-off to the calls and the hand-off back.
  static inline char start = 0;
  static inline char done = 0;
};
}  // namespace detail
#endif

template <class Body>
void parallel_for_index(std::size_t count, const Body& body) {
#if defined(__SANITIZE_THREAD__)
  using Site = detail::ParallelSite<Body>;
  const std::lock_guard lock(Site::lock);
  Site::body = &body;
  __tsan_release(&Site::start);
  tbb::parallel_for(std::size_t{0}, count, [](std::size_t i) {
    __tsan_acquire(&Site::start);
    (*Site::body)(i);
    __tsan_release(&Site::done);
  });
  __tsan_acquire(&Site::done);
#else
  tbb::parallel_for(std::size_t{0}, count, body);
#endif
}

template <class Body>
void parallel_for_queue(std::span<const std::size_t> order, const Body& body) {
  const auto workers =
      std::min(order.size(), static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  std::atomic<std::size_t> next{0};
  parallel_for_index(workers, [&](std::size_t) {
    for (std::size_t k = next.fetch_add(1); k < order.size(); k = next.fetch_add(1)) {
      tbb::this_task_arena::isolate([&] { body(order[k]); });
    }
  });
}

}  // namespace ostrand
