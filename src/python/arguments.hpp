// Argument binding: one parameter table per method (names, defaults as Python source, and
// the member each fills when the body takes a struct) yields the binder, the defaults and
// the text signature of the docstring. Converters are chosen by the C++ type a value has in
// the body: str, str sequence, unsigned int, float, bool, any object, optional of these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding.hpp"

namespace velmora::py {

// ---- binding ---------------------------------------------------------------------------

// Binds METH_FASTCALL | METH_KEYWORDS arguments to `slots` (borrowed; nullptr when not
// given); the first `required` parameters have no default. On failure sets TypeError in
// the interpreter's own wording and returns false.
bool bind_args(const char* method, std::span<const char* const> params, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
// The same for a constructor's argument tuple and keyword dict (which may be nullptr).
bool bind_args(const char* method, std::span<const char* const> params, std::size_t required,
               PyObject* args, PyObject* kwargs, PyObject** slots);

// Where a converter is: its messages name the method and the parameter.
struct ArgContext {
  const char* method;
  const char* param;
  const ModuleState& state;
};

// TypeError "{method}() argument '{param}' must {requirement}, not {type of got}"; false.
bool wrong_type(const ArgContext& c, const char* requirement, PyObject* got);

// ---- converters ------------------------------------------------------------------------

// Converter<T>::convert(context, object, out) fills `out` or sets the exception and returns
// false; Converter<T>::parse_default turns a default's Python source into a T at compile
// time (only types that can have a default have one).
template <typename T>
struct Converter;

namespace defaults {

consteval std::uint64_t parse_u64(std::string_view text) {
  if (text.empty()) throw "an integer default needs digits";
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw "an integer default is plain decimal digits";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) throw "an integer default fits in 64 bits";
    v = v * 10 + digit;
  }
  return v;
}

// Digits with an optional fraction. Mantissa and power of ten are both exact doubles, so
// the one division rounds correctly, as a float literal does.
consteval double parse_f64(std::string_view text) {
  std::uint64_t mantissa = 0;
  int fraction_digits = -1;
  for (char c : text) {
    if (c == '.' && fraction_digits < 0) {
      fraction_digits = 0;
      continue;
    }
    if (c < '0' || c > '9') throw "a float default is decimal digits with one optional point";
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    if (fraction_digits >= 0) ++fraction_digits;
  }
  if (mantissa >= (std::uint64_t{1} << 53) || fraction_digits > 22) {
    throw "a float default must be exact before its one rounding";
  }
  double scale = 1.0;
  for (int i = 0; i < fraction_digits; ++i) scale *= 10.0;
  return static_cast<double>(mantissa) / scale;
}

consteval std::string_view parse_str(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    throw "a str default is written in double quotes";
  }
  text = text.substr(1, text.size() - 2);
  for (char c : text) {
    if (c == '"' || c == '\\') throw "a str default has no escapes";
  }
  return text;
}

}  // namespace defaults

template <>
struct Converter<std::string_view> {
  static bool convert(const ArgContext& c, PyObject* o, std::string_view& out);
  static consteval std::string_view parse_default(std::string_view text) {
    return defaults::parse_str(text);
  }
};

// A str argument with the object it came from (nullptr for the default), for results that
// hand the argument back as given.
struct StrArg {
  std::string_view text;
  PyObject* object = nullptr;  // borrowed
};
template <>
struct Converter<StrArg> {
  static bool convert(const ArgContext& c, PyObject* o, StrArg& out);
  static consteval StrArg parse_default(std::string_view text) {
    return {defaults::parse_str(text), nullptr};
  }
};
inline PyObject* to_py(const StrArg& s) {
  return s.object != nullptr ? Py_NewRef(s.object) : new_str(s.text);
}

// A str as UTF-8, where lone surrogates (which have no UTF-8 form) keep their 3-byte form
// instead of failing: the JSON readers refuse them with a message and position of their own.
struct JsonText {
  PyRef holder;  // the encoded bytes when the text needed them
  std::string_view text;
};
template <>
struct Converter<JsonText> {
  static bool convert(const ArgContext& c, PyObject* o, JsonText& out);
};

// A sequence of str (never a bare str); the views live as long as `holder`.
struct StrSeq {
  PyRef holder;
  std::vector<std::string_view> items;
};
template <>
struct Converter<StrSeq> {
  static bool convert(const ArgContext& c, PyObject* o, StrSeq& out);
};

// A sequence (never a bare str) of 2-tuples of str; a tuple of another length is a
// ValueError "expected tuple of length 2, but got tuple of length {}". The views live as long
// as `holder`.
struct StrPairSeq {
  PyRef holder;
  std::vector<std::pair<std::string_view, std::string_view>> items;
};
template <>
struct Converter<StrPairSeq> {
  static bool convert(const ArgContext& c, PyObject* o, StrPairSeq& out);
};

// Non-negative integer through __index__; OverflowError for negatives and values > 2^64-1.
template <>
struct Converter<std::uint64_t> {
  static bool convert(const ArgContext& c, PyObject* o, std::uint64_t& out);
  static consteval std::uint64_t parse_default(std::string_view text) {
    return defaults::parse_u64(text);
  }
};

// Any real number, an int included.
template <>
struct Converter<double> {
  static bool convert(const ArgContext& c, PyObject* o, double& out);
  static consteval double parse_default(std::string_view text) { return defaults::parse_f64(text); }
};

// True or False only.
template <>
struct Converter<bool> {
  static bool convert(const ArgContext& c, PyObject* o, bool& out);
  static consteval bool parse_default(std::string_view text) {
    if (text == "True") return true;
    if (text == "False") return false;
    throw "a bool default is True or False";
  }
};

// Any object, borrowed.
template <>
struct Converter<PyObject*> {
  static bool convert(const ArgContext&, PyObject* o, PyObject*& out) {
    out = o;
    return true;
  }
};

// None, or what T accepts; passing None is the same as leaving the parameter out.
template <typename T>
struct Converter<std::optional<T>> {
  static bool convert(const ArgContext& c, PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::convert(c, o, value)) return false;
    out = std::move(value);
    return true;
  }
  static consteval std::optional<T> parse_default(std::string_view text) {
    if (text == "None") return std::nullopt;
    if constexpr (requires { Converter<T>::parse_default(text); }) {
      return Converter<T>::parse_default(text);
    } else {
      throw "this type's only default is None";
    }
  }
};

// ---- parameter tables ------------------------------------------------------------------

// Methods get `$self` in their text signature; static methods and constructors do not.
enum class Kind { Method, StaticMethod, Constructor };

// One parameter. `field` is the member it fills when the body takes a struct, nullptr when
// the body takes its values as parameters in table order.
template <typename Field = std::nullptr_t>
struct Param {
  const char* name;
  const char* default_text;  // Python source of the default; nullptr when required
  Field field;
};

consteval Param<> arg(const char* name, const char* default_text = nullptr) {
  return {name, default_text, nullptr};
}
template <typename S, typename T>
consteval Param<T S::*> arg(const char* name, T S::*field, const char* default_text = nullptr) {
  return {name, default_text, field};
}

// A method's declaration: name, kind, parameter table and the docstring's text after the
// signature line.
template <typename... P>
struct Spec {
  static constexpr std::size_t size = sizeof...(P);
  const char* name;
  Kind kind;
  std::tuple<P...> params;
  const char* doc;
};
template <typename... P>
Spec(const char*, Kind, std::tuple<P...>, const char*) -> Spec<P...>;

// Facts of a table known at compile time.
template <const auto& S>
struct Table {
  static constexpr std::size_t size = std::remove_cvref_t<decltype(S)>::size;
  static constexpr std::array<const char*, size> names = std::apply(
      [](const auto&... p) { return std::array<const char*, size>{p.name...}; }, S.params);
  static constexpr std::size_t required = std::apply(
      [](const auto&... p) { return (std::size_t{0} + ... + (p.default_text == nullptr)); },
      S.params);
  static_assert(std::apply(
                    [](const auto&... p) {
                      std::size_t position = 0;
                      bool ok = true;
                      ((ok = ok && (p.default_text != nullptr || position < required), ++position),
                       ...);
                      return ok;
                    },
                    S.params),
                "parameters with a default come after all those without");
  // Whether the body takes a struct whose members the table names, rather than the values
  // as parameters in table order.
  static constexpr std::size_t fields = std::apply(
      [](const auto&... p) {
        return (std::size_t{0} + ... + !std::is_null_pointer_v<decltype(p.field)>);
      },
      S.params);
  static_assert(fields == 0 || fields == size, "a table names the members of all or none");
  static constexpr bool fills_struct = size > 0 && fields == size;
};

// ---- text signatures -------------------------------------------------------------------

namespace docs {

// Writes text into `out`, or only counts it when `out` is nullptr.
struct Writer {
  char* out = nullptr;
  std::size_t size = 0;
  constexpr void put(const char* s) {
    for (; *s != '\0'; ++s, ++size) {
      if (out != nullptr) out[size] = *s;
    }
  }
};

// "name($self, a, b=default)\n--\n\n" and the text: the form from which the interpreter
// takes __text_signature__ and __doc__.
template <typename... P>
constexpr void write(const Spec<P...>& s, Writer& w) {
  w.put(s.name);
  w.put("(");
  const char* separator = "";
  if (s.kind == Kind::Method) {
    w.put("$self");
    separator = ", ";
  }
  std::apply(
      [&](const auto&... p) {
        ((w.put(separator), separator = ", ", w.put(p.name),
          p.default_text != nullptr ? (w.put("="), w.put(p.default_text)) : void()),
         ...);
      },
      s.params);
  w.put(")\n--\n\n");
  w.put(s.doc);
}

template <const auto& S>
consteval auto build() {
  constexpr std::size_t size = [] {
    Writer w;
    write(S, w);
    return w.size;
  }();
  std::array<char, size + 1> text{};
  Writer w{text.data()};
  write(S, w);
  return text;
}

}  // namespace docs

// The docstring of the method declared by `S`, built at compile time.
template <const auto& S>
inline constexpr auto docstring = docs::build<S>();

// ---- conversion ------------------------------------------------------------------------

namespace detail {

template <const auto& S, std::size_t I, typename Values>
auto& value_slot(Values& out) {
  constexpr auto field = std::get<I>(S.params).field;
  if constexpr (std::is_null_pointer_v<std::remove_const_t<decltype(field)>>) {
    return std::get<I>(out);
  } else {
    return out.*field;
  }
}

template <const auto& S, std::size_t I, typename V>
bool convert_param(const ModuleState& state, PyObject* o, V& out) {
  constexpr const char* default_text = std::get<I>(S.params).default_text;
  if (o == nullptr) {
    // Left out: only parameters with a default get here.
    if constexpr (default_text != nullptr) out = Converter<V>::parse_default(default_text);
    return true;
  }
  return Converter<V>::convert(ArgContext{S.name, Table<S>::names[I], state}, o, out);
}

template <const auto& S, typename Values>
bool convert_all(const ModuleState& state, PyObject* const* slots, Values& out) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (convert_param<S, I>(state, slots[I], value_slot<S, I>(out)) && ...);
  }
  (std::make_index_sequence<Table<S>::size>{});
}

}  // namespace detail

// Binds and converts a call's arguments, in table order, into `out`: a tuple of the values
// in table order, or the struct whose members the table names. Nothing runs before every
// argument has converted; on failure the exception is set and false returned.
template <const auto& S, typename Values, typename... Call>
bool bind(const ModuleState& state, Values& out, Call... call) {
  using T = Table<S>;
  std::array<PyObject*, T::size> slots{};
  if (!bind_args(S.name, T::names, T::required, call..., slots.data())) return false;
  return detail::convert_all<S>(state, slots.data(), out);
}

}  // namespace velmora::py
