// Stopping a long native run from outside. Whoever starts a computation (the Python binding,
// for Ctrl-C) installs a RunControl for its thread; every long loop counts its work in an
// InterruptPoll and asks, once per kInterruptInterval units, whether to stop. The hook runs
// only on the thread that installed it (only there may it reach the interpreter); the other
// threads of the run, pool workers, see its answer through a flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <thread>

#include "error.hpp"

namespace velmora {

// What a run asks whether to stop. `stop_requested(context)` answers true to stop; it may be
// slow (it may wait for a lock), so the run asks it at most once per poll interval.
struct InterruptHook {
  bool (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
};

// One computation's stop request, shared by all threads that work for it.
class RunControl {
 public:
  explicit RunControl(InterruptHook hook) : hook_(hook), owner_(std::this_thread::get_id()) {}
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // On the installing thread asks the hook, and remembers a yes; elsewhere only reads that.
  bool stop_requested();

 private:
  InterruptHook hook_;
  std::thread::id owner_;
  std::atomic<bool> stopped_{false};
};

// Makes `control` (null: none) the run of this thread for its scope, then restores the one
// before it, so that nested computations and pool tasks of other runs each see their own.
class RunScope {
 public:
  explicit RunScope(RunControl* control);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunControl* previous_;
};

// The run of this thread, or null.
RunControl* current_run();

// Whether the run of this thread, if any, is to stop; for loops that count their work in
// their own way (the size of a memo, say).
inline bool interrupt_requested() {
  RunControl* run = current_run();
  return run != nullptr && run->stop_requested();
}

// Units of work (about one value lookup or one ideal each) between two questions: well under
// a millisecond of the cheapest loops, so Ctrl-C is seen at once, yet nothing next to them.
inline constexpr std::size_t kInterruptInterval = std::size_t{1} << 16;

// The work counter of one loop; made where the loop starts, on the thread that runs it.
class InterruptPoll {
 public:
  InterruptPoll()
      : run_(current_run()),
        left_(run_ != nullptr ? kInterruptInterval : std::numeric_limits<std::size_t>::max()) {}

  // Counts `units` of work; true when the run is to stop (asked once per interval).
  bool tick(std::size_t units = 1) {
    if (left_ > units) [[likely]] {
      left_ -= units;
      return false;
    }
    left_ = kInterruptInterval;
    return run_ != nullptr && run_->stop_requested();
  }
  // The same as a Status: Interrupted when the run is to stop.
  Status check(std::size_t units = 1) {
    if (tick(units)) [[unlikely]]
      return std::unexpected(VelmoraError::interrupted());
    return {};
  }

 private:
  RunControl* run_;
  std::size_t left_;
};

}  // namespace velmora
