#include "value_function.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velmora::py {

PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

namespace {

// Holds the interpreter lock for one evaluation over a call target. The calling thread takes
// its own thread state back, or nests where it holds the lock already (the batched path), so
// the callable runs in the interpreter it belongs to, a sub-interpreter included. Any other
// thread (the pool's) uses a thread state of its own that it keeps for its lifetime, instead
// of having one created and destroyed around every call.
class GilHold {
 public:
  explicit GilHold(const PyCallTarget& t);
  ~GilHold();
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyThreadState* restored_ = nullptr;        // the caller's state, when this hold took it
  std::optional<PyGILState_STATE> ensured_;  // a pool thread's hold
};

GilHold::GilHold(const PyCallTarget& t) {
  // A thread that was already waiting for the lock when shutdown began is ended inside
  // RestoreThread or Ensure; the unwind stops here, before any frame of the core or the pool.
  try {
    if (t.on_caller_thread()) {
      if (current_thread_state() == t.caller_state()) return;
      PyEval_RestoreThread(t.caller_state());
      restored_ = t.caller_state();
      return;
    }
    if (PyGILState_GetThisThreadState() == nullptr) {
      // The outer hold is never released: it keeps this thread's state alive, and the lock
      // is given back at once. Interpreter shutdown clears such states with all others.
      (void)PyGILState_Ensure();
      (void)PyEval_SaveThread();
    }
    ensured_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  }
}

GilHold::~GilHold() {
  // Reached without the lock only by the unwind of a thread that shutdown ended while it
  // ran Python; releasing would corrupt the finalizing thread's hold.
  if (restored_ != nullptr) {
    if (current_thread_state() != restored_) park_thread_forever();
    (void)PyEval_SaveThread();
  } else if (ensured_) {
    if (PyGILState_GetThisThreadState() == nullptr || !PyGILState_Check()) {
      park_thread_forever();
    }
    PyGILState_Release(*ensured_);
  }
}

// With the lock held: `r` as a double, or the conversion's failure.
[[gnu::always_inline]] inline Result<double> to_double(const PyCallTarget& t, PyObject* r) {
  if (PyFloat_CheckExact(r)) [[likely]]
    return PyFloat_AS_DOUBLE(r);
  const double v = PyFloat_AsDouble(r);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(fetch_value_function_error(t));
  return v;
}

// With the lock held: a new list of the names of `ids`, sharing the per-call str objects,
// tracked by the cyclic collector as any new list is.
PyObject* names_list(const PyCallTarget& t, std::span<const NodeId> ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* s = t.name(ids[i]);
    Py_INCREF(s);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// The same, left out of the cyclic collector's lists: a list of str objects cannot be part
// of a reference cycle, so the collector need not track it while the callable runs
// (track_if_kept restores it for lists the callable keeps). For batches, which build tens of
// thousands of these at a time; a single call's list is freed at once, and the free
// untracks it anyway.
PyObject* untracked_names_list(const PyCallTarget& t, std::span<const NodeId> ids) {
  PyObject* list = names_list(t, ids);
  if (list != nullptr) PyObject_GC_UnTrack(list);
  return list;
}

// With the lock held: the names of `ids` in a list of that length that an earlier batch call
// left behind, when there is one, else in a new untracked list. Every item is replaced,
// without first testing whether it holds that name already: in a list reused for another
// coalition that test goes either way at random, and its mispredictions cost more than the
// stores. Whatever an item held (the callable may have stored anything there) is released
// after its slot is filled, as freeing the list would have released it.
PyObject* batch_names_list(const PyCallTarget& t, std::span<const NodeId> ids) {
  std::vector<PyRef>& spare = t.spare_lists(ids.size());
  if (spare.empty()) return untracked_names_list(t, ids);
  PyObject* list = spare.back().release();
  spare.pop_back();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* s = t.name(ids[i]);
    PyObject* old = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    Py_INCREF(s);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    Py_DECREF(old);
  }
  return list;
}

// With the lock held, after the call: a list that the callable kept a reference to goes
// back under the cyclic collector, which must see any cycle the callable ties it into.
// `ours` counts the references this adapter still holds.
void track_if_kept(PyObject* list, Py_ssize_t ours) {
  if (Py_REFCNT(list) > ours && !PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
}

// With the lock held: calls the target with one positional argument. The spare slot in
// front of the argument lets a bound method prepend `self` without building a tuple.
PyObject* call_one(const PyCallTarget& t, PyObject* arg) {
  PyObject* argv[2] = {nullptr, arg};
  try {
    return PyObject_Vectorcall(t.callable(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } catch (abi::__forced_unwind&) {
    // Shutdown ended this thread inside the callable: park it before any of the adapter's
    // references is dropped without the lock.
    park_thread_forever();
  }
}

// Refusal of an evaluation that would have to wait for the lock during shutdown: a pool
// thread cannot be parked there, since the finalizing thread may be waiting for its work.
std::optional<VelmoraError> refuse_during_shutdown(const PyCallTarget& t) {
  if (t.may_take_lock()) return std::nullopt;
  return VelmoraError::value_function_failed("the interpreter is shutting down");
}

// With the lock held: one evaluation, the Python call and the conversion of its answer.
[[gnu::always_inline]] inline Result<double> evaluate_held(const PyCallTarget& t,
                                                           std::span<const NodeId> coalition) {
  PyRef list = PyRef::steal(names_list(t, coalition));
  if (!list) return std::unexpected(fetch_value_function_error(t));
  PyRef r = PyRef::steal(call_one(t, list.get()));
  if (!r) return std::unexpected(fetch_value_function_error(t));
  return to_double(t, r.get());
}

Result<double> evaluate(const PyCallTarget& t, std::span<const NodeId> coalition) {
  if (auto refused = refuse_during_shutdown(t)) return std::unexpected(std::move(*refused));
  GilHold hold(t);
  return evaluate_held(t, coalition);
}

// With the lock held: a contiguous one-dimensional buffer of doubles (a float64 array) is
// read directly; nullopt (no exception pending) when `r` offers no such buffer.
std::optional<std::vector<double>> read_double_buffer(PyObject* r) {
  if (!PyObject_CheckBuffer(r)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(r, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<double>> out;
  const char* fmt = view.format;
  if (fmt != nullptr && (*fmt == '@' || *fmt == '=' || *fmt == '<')) ++fmt;
  if (view.ndim == 1 && view.itemsize == sizeof(double) && fmt != nullptr &&
      std::strcmp(fmt, "d") == 0) {
    out.emplace(static_cast<std::size_t>(view.shape[0]));
    if (!out->empty()) std::memcpy(out->data(), view.buf, out->size() * sizeof(double));
  }
  PyBuffer_Release(&view);
  return out;
}

// With the lock held: one batch call and the conversion of its answer.
Result<std::vector<double>> evaluate_batch_held(const PyCallTarget& t,
                                                std::span<const CoalitionView> batch) {
  PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(batch.size())));
  if (!outer) return std::unexpected(fetch_value_function_error(t));
  // Own references to the inner lists as well: the callable may take them out of the outer
  // one and keep them elsewhere. They live in the target's reused storage, emptied (with the
  // lock held) before this call returns.
  std::vector<PyRef>& inners = t.batch_lists();
  struct Drop {
    std::vector<PyRef>& lists;
    ~Drop() { lists.clear(); }
  } drop{inners};
  inners.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PyObject* inner = batch_names_list(t, batch[i]);
    if (inner == nullptr) return std::unexpected(fetch_value_function_error(t));
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
    inners.push_back(PyRef::borrow(inner));
  }
  PyRef r = PyRef::steal(call_one(t, outer.get()));
  // A kept outer list keeps every inner one reachable; otherwise dropping it first leaves
  // only the references of whoever kept an inner list.
  const Py_ssize_t ours = Py_REFCNT(outer.get()) > 1 ? 0 : 1;
  outer = PyRef();
  // A list only this adapter still holds (the callable may have resized it) is kept for the
  // next call: building batch after batch of fresh lists, and freeing them, cost more than
  // the Python call the batch saves. At most as many wait as this call had, so that calls
  // whose coalition sizes drift apart cannot pile up lists of every size.
  std::size_t room = batch.size() - std::min(batch.size(), t.spare_count());
  for (PyRef& inner : inners) {
    const Py_ssize_t size = PyList_GET_SIZE(inner.get());
    if (room > 0 && Py_REFCNT(inner.get()) == ours &&
        static_cast<std::size_t>(size) <= t.node_count()) {
      --room;
      t.spare_lists(static_cast<std::size_t>(size)).push_back(std::move(inner));
    } else {
      track_if_kept(inner.get(), ours);
    }
  }
  if (!r) return std::unexpected(fetch_value_function_error(t));
  // A string is a sequence of characters, never one of numbers.
  if (PyUnicode_Check(r.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "value_fn_batch returned a str; a string cannot be taken as a sequence "
                    "of numbers");
    return std::unexpected(fetch_value_function_error(t));
  }
  if (!PySequence_Check(r.get())) {
    PyErr_Format(PyExc_TypeError, "value_fn_batch must return a sequence of numbers, not %s",
                 Py_TYPE(r.get())->tp_name);
    return std::unexpected(fetch_value_function_error(t));
  }
  if (auto direct = read_double_buffer(r.get())) return std::move(*direct);
  PyRef items = PyRef::steal(PySequence_Fast(r.get(), "value_fn_batch result is not iterable"));
  if (!items) return std::unexpected(fetch_value_function_error(t));
  // For a list `items` is that very list, and an item's __float__ may change or empty it:
  // the size is read afresh and each item is held while it converts.
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
    auto v = to_double(t, item.get());
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

Result<std::vector<double>> evaluate_batch(const PyCallTarget& t,
                                           std::span<const CoalitionView> batch) {
  if (auto refused = refuse_during_shutdown(t)) return std::unexpected(std::move(*refused));
  GilHold hold(t);
  return evaluate_batch_held(t, batch);
}

// UTF-8 text of a str object, or nullopt (exception cleared) when it has none. Lone
// surrogates (file names decoded by os.fsdecode, say) are written as \udcxx escapes
// rather than losing the whole text.
std::optional<std::string> utf8_of(PyObject* s) {
  if (s == nullptr) return std::nullopt;
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  PyRef escaped = PyRef::steal(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
  if (!escaped) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(escaped.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

// The message of an exception whose str() failed: a RecursionError raised at the limit itself
// has no room left for the call to str(). Its one argument when that is a str, which is what
// str() gives for it, read without running any Python code; nothing otherwise.
PyRef sole_str_argument(PyObject* exc) {
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
  if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return {};
  PyObject* arg = PyTuple_GET_ITEM(args, 0);
  if (!PyUnicode_Check(arg)) return {};
  return PyRef::borrow(arg);
}

// At most this many exceptions of failed evaluations are kept per computation.
constexpr std::size_t kMaxCauses = 16;

}  // namespace

// With the lock held: takes the pending exception (nullptr when none), normalised and with
// its traceback attached, so it can be kept and raised again later.
PyRef fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef traceback_ref = PyRef::steal(traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return PyRef::steal(value);
#endif
}

namespace {

// With the lock held: makes `exc` (a normalised exception) the pending one.
void restore_exception(PyRef exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
}

// With the lock held: hands the exception a value function raised, with its traceback, to
// the ValueError that reports it as the attribute `value_fn_exception`. Not chained: the
// ValueError carries the failure as its text and stands on its own. Best effort: without
// memory for the attribute the ValueError travels without it.
void attach_value_function_exception(PyObject* raised, PyObject* exc) {
  if (PyObject_SetAttrString(raised, "value_fn_exception", exc) < 0) PyErr_Clear();
}

}  // namespace

bool interpreter_closing() {
  // Py_IsInitialized turns false as shutdown begins and stays false after it.
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

std::optional<PyCallTarget> PyCallTarget::make(PyObject* callable,
                                               std::span<const std::string> names) {
  PyCallTarget t;
  t.callable_ = PyRef::borrow(callable);
  t.caller_thread_ = this_thread_key();
  t.caller_state_ = PyThreadState_Get();
  t.caller_finalizing_ = interpreter_closing();
  t.names_.reserve(names.size());
  for (const std::string& name : names) {
    PyRef s = PyRef::steal(new_str(name));
    if (!s) return std::nullopt;
    t.names_.push_back(std::move(s));
  }
  return t;
}

ValueFunction python_value_function(const PyCallTarget& target) {
  return [t = &target](std::span<const NodeId> coalition) { return evaluate(*t, coalition); };
}

BatchValueFunction python_batch_value_function(const PyCallTarget& target) {
  return [t = &target](std::span<const CoalitionView> batch) { return evaluate_batch(*t, batch); };
}

ValueFunction python_value_function_held(const PyCallTarget& target) {
  return [t = &target](std::span<const NodeId> coalition) {
    assert(current_thread_state() == t->caller_state());
    return evaluate_held(*t, coalition);
  };
}

BatchValueFunction python_batch_value_function_held(const PyCallTarget& target) {
  return [t = &target](std::span<const CoalitionView> batch) {
    assert(current_thread_state() == t->caller_state());
    return evaluate_batch_held(*t, batch);
  };
}

VelmoraError fetch_value_function_error(const PyCallTarget& t) {
  PyRef exc = fetch_exception();
  if (!exc) return VelmoraError::value_function_failed("<unknown error>");
  // Ctrl-C and sys.exit() inside a value function stop the computation like any failure,
  // but the caller gets them back as themselves rather than as a ValueError.
  const bool interrupt = PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyboardInterrupt) ||
                         PyErr_GivenExceptionMatches(exc.get(), PyExc_SystemExit);
  if (interrupt && !t.interrupt_) t.interrupt_ = PyRef::borrow(exc.get());
  PyTypeObject* exc_type = Py_TYPE(exc.get());
  PyRef qualname = PyRef::steal(PyType_GetQualName(exc_type));
  std::string text = utf8_of(qualname.get()).value_or(exc_type->tp_name);
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exc.get()));
  if (!str) {
    PyErr_Clear();
    str = sole_str_argument(exc.get());
  }
  text += utf8_of(str.get()).value_or("<exception str() failed>");
  if (!interrupt && t.causes_.size() < kMaxCauses &&
      std::ranges::find(t.causes_, text, &std::pair<std::string, PyRef>::first) ==
          t.causes_.end()) {
    // Best effort: without memory for it the failure still travels, only without its cause.
    try {
      t.causes_.emplace_back(text, std::move(exc));
    } catch (const std::bad_alloc&) {
    }
  }
  return VelmoraError::value_function_failed(std::move(text));
}

bool PyCallTarget::may_take_lock() const {
  // No thread but the finalizing one holds the lock during shutdown, and PyGILState_Check
  // answers yes for every thread once shutdown is over, so it cannot help here.
  if (!interpreter_closing()) return true;
  return caller_finalizing_ && on_caller_thread();
}

Raised PyCallTarget::raise_failure(const VelmoraError& error) const {
  if (interrupt_) {
    restore_exception(std::move(interrupt_));
    return {};
  }
  py_err(error);
  if (error.kind() != ErrorKind::ValueFunctionFailed) return {};
  auto cause = std::ranges::find(causes_, error.detail(), &std::pair<std::string, PyRef>::first);
  if (cause == causes_.end()) return {};  // a refused batch count, say: no exception
  PyRef raised = fetch_exception();
  if (!raised) return {};
  attach_value_function_exception(raised.get(), cause->second.get());
  causes_.erase(cause);
  restore_exception(std::move(raised));
  return {};
}

}  // namespace velmora::py
