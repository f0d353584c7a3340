/*
 * Binds the arguments of a Python call to a fixed list of named parameters and converts each bound
 * object to a C++ value. bind_args fills one slot per parameter, from a vectorcall-style array or
 * from a tuple and dict laid out the same way; a Converter specialisation then checks and converts
 * one slot. Every failure leaves a Python exception set and returns false. String views point into
 * the argument objects or into an output's holder, so they live only as long as those.
 */
#include "arguments.hpp"

namespace velmora::py {

// Defaults are written as Python source; they must read as the literals a C++ compiler makes.
static_assert(defaults::parse_f64("0.10") == 0.10 && defaults::parse_f64("0.01") == 0.01);
static_assert(defaults::parse_f64("0.95") == 0.95 && defaults::parse_f64("1000") == 1000.0);
static_assert(defaults::parse_f64("123456.789") == 123456.789);
static_assert(defaults::parse_u64("18446744073709551615") == 18446744073709551615ULL);
static_assert(defaults::parse_str("\"auto\"") == "auto" && defaults::parse_str("\"\"").empty());

namespace {

// Only exactly one takes the singular; zero takes "s" as well.
const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Index of keyword `key` among the parameters, or -1.
Py_ssize_t find_param(std::span<const char* const> params, PyObject* key) {
  // Compares against each name in turn; a result of 0 means equal, and the first match wins.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, params[i]) == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

}  // namespace

bool bind_args(const char* method, std::span<const char* const> params, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t max = params.size();
  const auto given = static_cast<std::size_t>(nargs);
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (max == 0 && (nargs > 0 || nkw > 0)) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments", method);
    return false;
  }
  // The wording follows the counts: "exactly" when every parameter is required, otherwise "at
  // most".
  if (given > max) {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)", method,
                 required == max ? "exactly" : "at most", max, plural(max), nargs);
    return false;
  }
  // Slots past the positional arguments start null, which marks them unset for the duplicate and
  // required checks and leaves optional parameters absent.
  for (std::size_t i = 0; i < max; ++i) slots[i] = i < given ? args[i] : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t i = find_param(params, key);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
      return false;
    }
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                   method, params[i], i + 1);
      return false;
    }
    // In the vectorcall layout keyword values follow the positional ones in kwnames order.
    // Example: params (a, b, c), required 1, call f(1, c=2): slots become [1, null, 2].
    slots[i] = args[nargs + k];
  }
  // Only the first `required` parameters must be set; a missing one is named with its 1-based
  // position.
  for (std::size_t i = 0; i < required; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", method,
                   params[i], i + 1);
      return false;
    }
  }
  return true;
}

bool bind_args(const char* method, std::span<const char* const> params, std::size_t required,
               PyObject* args, PyObject* kwargs, PyObject** slots) {
  // Lay the tuple and dict out as a fast call so that the one binder serves here too.
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  // argv borrows its items; the tuple and dict hold them for the duration of the call.
  std::vector<PyObject*> argv(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i)
    argv[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef kwnames;
  // An empty dict counts as no keywords and leaves kwnames null, as a fast call without keywords
  // would.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Keys and values come from the same PyDict_Next pass, so key k names value nargs + k.
    // PyTuple_SET_ITEM steals a reference, hence the new one for each key.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      argv.push_back(value);
    }
  }
  return bind_args(method, params, required, argv.data(), nargs, kwnames.get(), slots);
}

// Always returns false, so a converter can return its result directly.
bool wrong_type(const ArgContext& c, const char* requirement, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must %s, not %s", c.method, c.param,
               requirement, Py_TYPE(got)->tp_name);
  return false;
}

namespace {

// UTF-8 view of a str object (cached inside it), or nullopt with the codec's error set.
std::optional<std::string_view> utf8_view(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Items of a sequence argument, kept alive by `holder`. A bare string is a sequence too, but
// never one of names: it is refused like any non-sequence. `requirement` says what it must be.
std::optional<std::span<PyObject* const>> sequence_items(const ArgContext& c, PyObject* o,
                                                         const char* requirement, PyRef& holder) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    wrong_type(c, requirement, o);
    return std::nullopt;
  }
  // The fast sequence is a list or tuple whose item array is borrowed, so the span is valid only
  // while holder lives.
  holder = PyRef::steal(PySequence_Fast(o, "expected a sequence"));
  if (!holder) return std::nullopt;
  return std::span<PyObject* const>(
      PySequence_Fast_ITEMS(holder.get()),
      static_cast<std::size_t>(PySequence_Fast_GET_SIZE(holder.get())));
}

}  // namespace

// The view points into the str's cached UTF-8 form and lives as long as o does.
bool Converter<std::string_view>::convert(const ArgContext& c, PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return wrong_type(c, "be str", o);
  auto text = utf8_view(o);
  if (!text) return false;
  out = *text;
  return true;
}

bool Converter<StrArg>::convert(const ArgContext& c, PyObject* o, StrArg& out) {
  // The object is recorded before conversion, so it is set even when the text fails.
  out.object = o;
  return Converter<std::string_view>::convert(c, o, out.text);
}

bool Converter<JsonText>::convert(const ArgContext& c, PyObject* o, JsonText& out) {
  // ASCII strings and strings with a UTF-8 form take the plain path; a non-str falls through to it
  // as well and is refused there by type.
  if (PyUnicode_Check(o) && !PyUnicode_IS_ASCII(o) && PyUnicode_AsUTF8(o) == nullptr) {
    // A lone surrogate has no UTF-8 form. Pass it through in its 3-byte form instead, which
    // the reader refuses with its own message and position like any other bad character.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    out.holder = PyRef::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (!out.holder) return false;
    out.text = std::string_view(PyBytes_AS_STRING(out.holder.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(out.holder.get())));
    return true;
  }
  return Converter<std::string_view>::convert(c, o, out.text);
}

bool Converter<StrSeq>::convert(const ArgContext& c, PyObject* o, StrSeq& out) {
  auto items = sequence_items(c, o, "be a sequence of str", out.holder);
  if (!items) return false;
  out.items.reserve(items->size());
  // Each view points into an item held by out.holder; on failure the items converted so far stay
  // in out.
  for (PyObject* item : *items) {
    if (!PyUnicode_Check(item)) return wrong_type(c, "contain only str", item);
    auto text = utf8_view(item);
    if (!text) return false;
    out.items.push_back(*text);
  }
  return true;
}

bool Converter<StrPairSeq>::convert(const ArgContext& c, PyObject* o, StrPairSeq& out) {
  auto items = sequence_items(c, o, "be a sequence of (str, str) tuples", out.holder);
  if (!items) return false;
  out.items.reserve(items->size());
  for (PyObject* item : *items) {
    if (!PyTuple_Check(item)) return wrong_type(c, "contain only (str, str) tuples", item);
    // A tuple of the wrong length is a ValueError, not a TypeError.
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(item));
      return false;
    }
    std::string_view ends[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
      PyObject* e = PyTuple_GET_ITEM(item, k);
      if (!PyUnicode_Check(e)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument '%s' must contain only (str, str) tuples, not a tuple "
                     "holding %s",
                     c.method, c.param, Py_TYPE(e)->tp_name);
        return false;
      }
      auto text = utf8_view(e);
      if (!text) return false;
      ends[k] = *text;
    }
    out.items.emplace_back(ends[0], ends[1]);
  }
  return true;
}

bool Converter<std::uint64_t>::convert(const ArgContext& c, PyObject* o, std::uint64_t& out) {
  // Accepts int and any object with __index__, bool included; floats are refused.
  if (!PyIndex_Check(o)) return wrong_type(c, "be int", o);
  PyRef as_int = PyRef::steal(PyNumber_Index(o));
  if (!as_int) return false;
  // Negative values and values from 2^64 up raise OverflowError. Since 2^64 − 1 also comes back as
  // the all-ones sentinel, only a set error marks a failure.
  const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool Converter<double>::convert(const ArgContext& c, PyObject* o, double& out) {
  // An exact float needs no call; float subclasses and other numbers go through PyFloat_AsDouble.
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  // Objects with neither __float__ nor __index__ are refused by type before any conversion is
  // tried.
  if (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr)) {
    return wrong_type(c, "be a real number", o);
  }
  const double v = PyFloat_AsDouble(o);
  // −1.0 is both a valid value and the error sentinel, so the error indicator decides.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Converter<bool>::convert(const ArgContext& c, PyObject* o, bool& out) {
  // Only True and False pass, not 0 or 1; both are singletons, so an identity test reads the
  // value.
  if (!PyBool_Check(o)) return wrong_type(c, "be bool", o);
  out = o == Py_True;
  return true;
}

}  // namespace velmora::py
