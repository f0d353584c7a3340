/*
 * Keeps each thread's current run in a thread-local pointer, which RunScope sets and then restores
 * on exit.
 */
#include "interrupt.hpp"

namespace velmora {

namespace {
thread_local RunControl* this_thread_run = nullptr;
}  // namespace

bool RunControl::stop_requested() {
  if (stopped_.load(std::memory_order_relaxed)) return true;
  // Other threads, and runs without a hook, only read the flag. Once the owner's hook says yes,
  // the flag makes later calls return true without asking the hook again.
  if (hook_.stop_requested == nullptr || std::this_thread::get_id() != owner_) return false;
  if (!hook_.stop_requested(hook_.context)) return false;
  stopped_.store(true, std::memory_order_relaxed);
  return true;
}

RunScope::RunScope(RunControl* control) : previous_(this_thread_run) { this_thread_run = control; }

RunScope::~RunScope() { this_thread_run = previous_; }

RunControl* current_run() { return this_thread_run; }

}  // namespace velmora
