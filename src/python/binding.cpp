/*
 * Implements the binding layer's out-of-line helpers: taking and releasing the per-object borrow
 * flag, raising ValueError, and building str and list[str] results. A Borrow holds its flag from a
 * successful shared or exclusive call until its destructor, which tells the two kinds apart by the
 * sign of the state.
 */
#include "binding.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace velmora::py {

std::optional<Borrow> Borrow::shared(BorrowFlag& flag) {
  if (flag.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  // Shared borrows stack: two readers leave the state at 2, and each destructor takes away one.
  ++flag.state;
  return Borrow(&flag);
}

std::optional<Borrow> Borrow::exclusive(BorrowFlag& flag) {
  if (flag.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  flag.state = -1;
  return Borrow(&flag);
}

Borrow::~Borrow() {
  if (flag_ == nullptr) return;
  // An exclusive holder is the only one, so it resets the state to 0; a shared holder removes only
  // itself.
  if (flag_->state < 0) {
    flag_->state = 0;
  } else {
    --flag_->state;
  }
}

void park_thread_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Raised py_err(const VelmoraError& error) { return value_error(error.message()); }

Raised value_error(std::string_view text) {
  // If the str cannot be made, its exception stays set and no ValueError replaces it.
  PyRef msg = PyRef::steal(new_str(text));
  if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
  return {};
}

PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* str_list(std::span<const std::string* const> names) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = new_str(*names[i]);
    // The list is dropped by its PyRef; slots not yet set are still null, which list deallocation
    // tolerates.
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* sorted_str_list(std::vector<const std::string*> names) {
  // std::string compares bytes as unsigned chars: UTF-8 byte order is code point order.
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return str_list(names);
}

}  // namespace velmora::py
