// Guards around one explainer computation: enough C stack for it, and Ctrl-C during its native
// work.
#pragma once

#include <chrono>
#include <utility>

#include "../interrupt.hpp"
#include "value_function.hpp"

namespace velmora::py {

// With the lock held: raises RecursionError when the calling thread has too little C stack
// left for one more computation, as when value functions nest explainer calls deeply. The
// reserve (1 MiB, or a quarter of a smaller stack) is never reached by the nesting that the
// default recursion limit allows, so there the interpreter's own RecursionError still ends it.
// Returns whether it did.
bool refuse_deep_nesting();

// How often, at most, a run asks the interpreter for pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{25};

// The interrupt hook of one call: on the calling thread, takes the lock (or nests in its own
// hold) and runs the signal handlers the interpreter has pending; an exception they raise
// (KeyboardInterrupt for Ctrl-C) is kept on `target` and stops the run.
struct SignalCheck {
  const PyCallTarget& target;
  std::chrono::steady_clock::time_point next{};

  static bool stop_requested(void* context);
};

// Runs `body` (a core computation for `target`, on this thread, lock held or not) so that its
// long loops stop soon after a signal handler raises; the call then raises that exception.
template <typename Body>
auto run_interruptible(const PyCallTarget& target, Body&& body) {
  SignalCheck check{target};
  RunControl control(InterruptHook{&SignalCheck::stop_requested, &check});
  const RunScope scope(&control);
  return std::forward<Body>(body)();
}

}  // namespace velmora::py
