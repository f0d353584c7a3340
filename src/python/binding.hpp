// The binding layer's shared pieces: owned references, one-line failure plumbing, the
// per-object access flag, and the builders of result objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "module_state.hpp"

namespace velmora::py {

// Owned reference to a Python object; released on every path.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---- failures --------------------------------------------------------------------------

// What a step returns once its exception is set: nullptr from a method body, nullopt from
// a helper that returns an optional.
struct Raised {
  operator PyObject*() const { return nullptr; }
  template <typename T>
  operator std::optional<T>() const {
    return std::nullopt;
  }
};

// Raises a core failure as ValueError with its message.
Raised py_err(const VelmoraError& error);
// Raises ValueError with a fixed text.
Raised value_error(std::string_view text);

// Whether a step failed, with its exception set: a core failure is raised here.
template <typename T>
bool failed(const std::optional<T>& v) {
  return !v;
}
inline bool failed(const PyRef& r) { return !r; }
template <typename T>
bool failed(const Result<T>& r) {
  if (r) return false;
  py_err(r.error());
  return true;
}

// One-line early returns, so that the happy path of a body reads straight:
//   VELMORA_TRY(dag.add_edge(u, v));                 // Status, Result, optional or PyRef
//   VELMORA_ASSIGN(auto ids, lookup_nodes(dag, names));  // unwraps an optional or Result
#define VELMORA_TRY(expr)                                            \
  do {                                                               \
    if (::velmora::py::failed(expr)) return ::velmora::py::Raised{}; \
  } while (0)
#define VELMORA_ASSIGN(decl, expr) VELMORA_ASSIGN_IMPL(VELMORA_CAT(try_, __LINE__), decl, expr)
#define VELMORA_ASSIGN_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                              \
  if (::velmora::py::failed(tmp)) return ::velmora::py::Raised{}; \
  decl = *std::move(tmp)
#define VELMORA_CAT(a, b) VELMORA_CAT_IMPL(a, b)
#define VELMORA_CAT_IMPL(a, b) a##b

// The exception this module raises for internal faults: a BaseException subclass, not an
// Exception, so that `except Exception` does not hide it.
inline PyObject* internal_fault(const ModuleState& state) {
  return state.internal_fault != nullptr ? state.internal_fault : PyExc_SystemError;
}

// Interpreters before 3.14 end every thread but the finalizing one that asks for the lock
// once shutdown has begun, by a forced unwind that the worker pool's frames and every
// noexcept frame turn into an abort of the whole process. Such a thread is parked for good
// instead, as newer interpreters do themselves; the process is about to end.
[[noreturn]] void park_thread_forever();

// ---- per-object access flag ------------------------------------------------------------

// Any number of shared borrows or one exclusive borrow. Only touched with the interpreter
// lock held.
struct BorrowFlag {
  Py_ssize_t state = 0;  // > 0: shared borrows, -1: exclusive
};

class Borrow {
 public:
  // Sets RuntimeError and returns nullopt when the access conflicts.
  static std::optional<Borrow> shared(BorrowFlag& flag);
  static std::optional<Borrow> exclusive(BorrowFlag& flag);
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ~Borrow();

 private:
  explicit Borrow(BorrowFlag* flag) : flag_(flag) {}
  BorrowFlag* flag_;
};

// ---- results ---------------------------------------------------------------------------

PyObject* new_str(std::string_view s);
// list[str] of `names` in the given order.
PyObject* str_list(std::span<const std::string* const> names);
// list[str] of `names` sorted by code point (byte-wise UTF-8 order).
PyObject* sorted_str_list(std::vector<const std::string*> names);

// New references for result values; None for an absent optional. There is deliberately no
// overload for int or for C strings, so that neither picks bool by accident.
inline PyObject* to_py(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(std::string_view v) { return new_str(v); }
inline PyObject* to_py(const std::string& v) { return new_str(v); }
PyObject* to_py(const char*) = delete;
template <typename T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Py_NewRef(Py_None);
}

// A result dict built key by key in insertion order, for dicts whose keys depend on the
// call. The first failure sticks: later values are not even made, and `release` returns
// nullptr with that failure's exception set.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyRef::steal(PyDict_New())) {}

  // `value` is anything `to_py` takes, or a callable that returns a new reference.
  template <typename T>
  DictBuilder& put(const char* key, const T& value) {
    if (!dict_) return *this;
    PyRef v;
    if constexpr (std::is_invocable_r_v<PyObject*, const T&>) {
      v = PyRef::steal(value());
    } else {
      v = PyRef::steal(to_py(value));
    }
    if (!v || PyDict_SetItemString(dict_.get(), key, v.get()) < 0) dict_ = PyRef();
    return *this;
  }

  PyObject* release() { return dict_.release(); }

 private:
  PyRef dict_;
};

}  // namespace velmora::py
