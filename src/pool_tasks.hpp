// Indexed work on the default task arena that stays interruptible while the calling thread
// waits for the pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "interrupt.hpp"

namespace velmora {

// How often a calling thread with nothing left to run asks its run whether to stop.
inline constexpr std::chrono::milliseconds kPoolWaitPoll{20};

// Runs body(i) once for every i < count, on the calling thread and on up to one pool thread
// per further slot of the default arena, each index claimed by whichever thread is free. The
// calling thread claims indices like any other; once none are left it waits for the running
// ones by asking its run whether to stop at every kPoolWaitPoll, since only it can reach the
// interrupt hook: a stop is then seen by the bodies still running, which must end soon after.
// Pool threads see the caller's run while they work for it.
template <typename Body>
void run_indexed_on_pool(std::size_t count, Body&& body) {
  if (count == 0) return;
  RunControl* const run = current_run();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::condition_variable all_finished;
  const auto drain = [&] {
    const RunScope scope(run);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      struct Finish {  // counts the index even when its body throws
        std::atomic<std::size_t>& finished;
        std::size_t count;
        std::mutex& mutex;
        std::condition_variable& all_finished;
        ~Finish() {
          if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            const std::lock_guard lock(mutex);
            all_finished.notify_all();
          }
        }
      } finish{finished, count, mutex, all_finished};
      body(i);
    }
  };
  const auto slots = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  const std::size_t helpers = std::min(count, std::max<std::size_t>(slots, 1)) - 1;
  tbb::task_group group;
  for (std::size_t k = 0; k < helpers; ++k) group.run(drain);
  drain();
  {
    // Every index is claimed now, each by a thread that is running it, so this ends.
    std::unique_lock lock(mutex);
    while (finished.load(std::memory_order_acquire) < count) {
      all_finished.wait_for(lock, kPoolWaitPoll);
      if (run != nullptr) {
        lock.unlock();
        (void)run->stop_requested();
        lock.lock();
      }
    }
  }
  group.wait();
}

}  // namespace velmora
