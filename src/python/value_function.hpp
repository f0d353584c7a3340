// Python callables behind the core's value-function contracts.
#pragma once

#include <cxxabi.h>

#include <cstdint>

#include "../coalition.hpp"
#include "binding.hpp"

namespace velmora::py {

// Whether interpreter shutdown has begun or is over; callable without the lock.
bool interpreter_closing();

// Gives the interpreter lock up for its scope; the thread must hold it on entry.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_thread_forever();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Without the lock: a key of the running thread, unique among live threads. The thread
// pointer is one register read; asked before every value call, it must be cheap.
inline std::uintptr_t this_thread_key() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<std::uintptr_t>(PyThread_get_thread_ident());
#endif
}

// What one explainer call hands to its value functions: the callable and one `str` per node,
// created once per call. Built and destroyed with the lock held, on the calling thread's
// stack; the std::function adapters only point at it, so copying or dropping them inside
// the core (without the lock) never touches a reference count.
class PyCallTarget {
 public:
  // `names[i]` is the name of NodeId i. Returns nullopt with an exception set on failure.
  static std::optional<PyCallTarget> make(PyObject* callable, std::span<const std::string> names);

  PyObject* callable() const { return callable_.get(); }
  PyObject* name(NodeId id) const { return names_[id.index()].get(); }

  // Without the lock: whether the current thread is the one the call began on, and the
  // thread state it began with (the interpreter the callable belongs to).
  bool on_caller_thread() const { return this_thread_key() == caller_thread_; }
  PyThreadState* caller_state() const { return caller_state_; }

  // With the lock held: raises the failure of a run over this target. An interrupt of a
  // value function (KeyboardInterrupt or SystemExit) is raised as itself, anything else as
  // ValueError with the failure's message; a value-function failure carries the exception
  // the value function raised, traceback included, as `value_fn_exception`.
  Raised raise_failure(const VelmoraError& error) const;

  // With the lock held: where a batch call keeps its inner lists; empty between calls.
  std::vector<PyRef>& batch_lists() const { return batch_lists_; }
  // With the lock held: the inner lists of `size` names that earlier batch calls built and
  // nobody holds any more, for later calls to refill instead of allocating afresh. Sizes up
  // to the node count only.
  std::vector<PyRef>& spare_lists(std::size_t size) const {
    if (spare_lists_.size() <= size) spare_lists_.resize(size + 1);
    return spare_lists_[size];
  }
  std::size_t node_count() const { return names_.size(); }
  // With the lock held: how many lists wait in spare_lists, all lengths together.
  std::size_t spare_count() const {
    std::size_t count = 0;
    for (const std::vector<PyRef>& lists : spare_lists_) count += lists.size();
    return count;
  }

  // Without the lock: whether the current thread may wait for the lock. Once shutdown has
  // begun only the finalizing thread gets it; that thread is the caller exactly when the
  // call itself began during shutdown.
  bool may_take_lock() const;

  // With the lock held: keeps `exc`, raised while the run was asked about a stop (by a signal
  // handler: KeyboardInterrupt for Ctrl-C), as the run's interrupt unless it has one already.
  // Once kept, the call raises it whatever the run returns.
  void keep_interrupt(PyRef exc) const {
    if (!interrupt_) interrupt_ = std::move(exc);
  }
  bool interrupted() const { return static_cast<bool>(interrupt_); }

 private:
  friend VelmoraError fetch_value_function_error(const PyCallTarget& t);
  PyRef callable_;
  std::vector<PyRef> names_;
  // The first interrupt seen by any evaluation; written only with the lock held.
  mutable PyRef interrupt_;
  // The exceptions behind value-function failures, one per failure text, so that the one
  // failure the run reports finds its own even when parallel workers failed differently.
  // Touched (and released) only with the lock held; bounded, since a worker stops at its
  // first failure.
  mutable std::vector<std::pair<std::string, PyRef>> causes_;
  // The inner lists of the batch call in progress, held by the adapter; the storage is kept
  // from call to call and emptied with the lock held.
  mutable std::vector<PyRef> batch_lists_;
  // Lists no longer seen by anyone but this target, by length; untracked by the collector.
  mutable std::vector<std::vector<PyRef>> spare_lists_;
  std::uintptr_t caller_thread_ = 0;
  PyThreadState* caller_state_ = nullptr;
  bool caller_finalizing_ = false;
};

// The thread state that holds the lock now, if any; callable without the lock.
PyThreadState* current_thread_state();

// With the lock held: takes the pending exception (nullptr when none), normalised and with
// its traceback attached, so it can be kept and raised again later.
PyRef fetch_exception();

// The single contract over `target` (one Python call per coalition, the lock taken for it).
// Safe to call from several threads at once: the lock serialises the Python part.
ValueFunction python_value_function(const PyCallTarget& target);
// The batched contract over `target` (one Python call per batch).
BatchValueFunction python_batch_value_function(const PyCallTarget& target);

// The same contracts for runs that keep the lock on the calling thread from start to end
// (the batched path, the adaptive and quality-first methods): an evaluation is the Python
// call alone, with no lock operation and no shutdown test, since the lock is never waited
// for. Only for computations that evaluate on the calling thread alone.
ValueFunction python_value_function_held(const PyCallTarget& target);
BatchValueFunction python_batch_value_function_held(const PyCallTarget& target);

// With the lock held: fetches and clears the pending exception and returns it as
// ValueFunctionFailed "QualifiedTypeName: str(exc)"; the exception is kept on `t`, as the
// interrupt or as the exception behind that text.
VelmoraError fetch_value_function_error(const PyCallTarget& t);

}  // namespace velmora::py
