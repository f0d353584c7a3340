#include "run_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velmora::py {

namespace {

struct StackBounds {
  std::uintptr_t low = 0;
  std::size_t size = 0;  // 0: unknown
};

StackBounds this_thread_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* addr = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return {};
  return {reinterpret_cast<std::uintptr_t>(addr), size};
}

// Stack kept free below the frame that starts a computation: a level of nesting takes some
// 5 to 15 KiB, and the innermost computation still needs room for its own work.
constexpr std::size_t kStackReserve = std::size_t{1} << 20;

}  // namespace

bool refuse_deep_nesting() {
  thread_local const StackBounds stack = this_thread_stack();
  if (stack.size == 0) return false;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t reserve = std::min(kStackReserve, stack.size / 4);
  if (here >= stack.low + reserve) return false;
  PyErr_SetString(PyExc_RecursionError,
                  "maximum recursion depth exceeded while calling an ASVExplainer method: too "
                  "little C stack is left for one more nested explainer call");
  return true;
}

bool SignalCheck::stop_requested(void* context) {
  auto& check = *static_cast<SignalCheck*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now < check.next) return false;
  check.next = now + kSignalCheckInterval;
  const PyCallTarget& t = check.target;
  if (!t.may_take_lock()) return false;
  // The runs that keep the lock ask from within their own hold; the others take the calling
  // thread's state back for the question (RestoreThread ends a thread during shutdown).
  const bool held = current_thread_state() == t.caller_state();
  if (!held) {
    try {
      PyEval_RestoreThread(t.caller_state());
    } catch (abi::__forced_unwind&) {
      park_thread_forever();
    }
  }
  bool stop = false;
  if (PyErr_CheckSignals() < 0) {
    t.keep_interrupt(fetch_exception());
    stop = true;
  }
  if (!held) (void)PyEval_SaveThread();
  return stop;
}

}  // namespace velmora::py
