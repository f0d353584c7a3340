// The method boundary. Each kind of method (instance method, static method, constructor) has
// one entry wrapper that finds the module state, binds and converts the arguments by the
// method's table, takes the object's access flag and runs the typed body under `guarded`.
// A body is a plain function:
//
//   PyObject* body([const ModuleState&,] <lead>, <values>)
//
// where <lead> is `const Self&` (shared access) or `Self&` (exclusive access) for an instance
// method, `PyTypeObject*` for a constructor and nothing for a static method, and <values> are
// the converted arguments in table order, or one `const S&` when the table names members of S.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "arguments.hpp"

namespace velmora::py {

// Runs a method body; a C++ exception that escapes becomes MemoryError or the internal
// fault, never crossing into the interpreter. A length_error is a request for more than a
// container can ever hold (sizes come from arguments such as batch_size), so it is a
// MemoryError like a failed allocation.
template <typename F>
PyObject* guarded(const ModuleState& state, F&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_thread_forever();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(internal_fault(state), e.what());
  } catch (...) {
    PyErr_SetString(internal_fault(state), "unknown internal fault");
  }
  return nullptr;
}

// How an instance method uses its object's access flag.
enum class Access { Shared, Exclusive };

namespace detail {

template <typename... T>
struct Types {};

template <std::size_t N, typename L>
struct Drop {
  using type = L;
};
template <std::size_t N, typename H, typename... T>
requires(N > 0) struct Drop<N, Types<H, T...>> : Drop<N - 1, Types<T...>> {
};

template <typename L>
struct First;
template <typename H, typename... T>
struct First<Types<H, T...>> {
  using type = H;
};

// What a body's parameter list says: whether it takes the module state, its lead argument,
// and the type that holds its converted values.
template <const auto& S, auto Body>
struct BodyOf;
template <const auto& S, typename... A, PyObject* (*Body)(A...)>
struct BodyOf<S, Body> {
  using Params = Types<A...>;
  static constexpr bool takes_state =
      sizeof...(A) > 0 && std::is_same_v<typename First<Params>::type, const ModuleState&>;
  static constexpr std::size_t leads = S.kind == Kind::StaticMethod ? 0 : 1;
  using Rest = typename Drop<takes_state, Params>::type;
  using Lead = typename First<std::conditional_t<leads == 1, Rest, Types<void>>>::type;
  using ValueParams = typename Drop<leads, Rest>::type;

  template <typename L>
  struct ValuesFrom;
  template <typename... V>
  struct ValuesFrom<Types<V...>> {
    static_assert(Table<S>::fills_struct ? sizeof...(V) == 1 : sizeof...(V) == Table<S>::size,
                  "the body takes one value per parameter, or the struct the table fills");
    using type = std::conditional_t<Table<S>::fills_struct,
                                    std::remove_cvref_t<typename First<Types<V..., void>>::type>,
                                    std::tuple<std::remove_cvref_t<V>...>>;
  };
  using Values = typename ValuesFrom<ValueParams>::type;

  // Calls the body with the state when it takes it, `lead...`, and the values.
  template <typename... L>
  static PyObject* call(const ModuleState& state, Values& values, L&&... lead) {
    auto with = [&](auto&&... st) -> PyObject* {
      if constexpr (Table<S>::fills_struct) {
        return Body(st..., std::forward<L>(lead)..., std::as_const(values));
      } else {
        return std::apply(
            [&](auto&... v) -> PyObject* {
              return Body(st..., std::forward<L>(lead)..., std::move(v)...);
            },
            values);
      }
    };
    if constexpr (takes_state) {
      return with(state);
    } else {
      return with();
    }
  }
};

template <const auto& S, auto Body, Access A>
PyObject* run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using B = BodyOf<S, Body>;
  using Self = std::remove_cvref_t<typename B::Lead>;
  static_assert(std::is_const_v<std::remove_reference_t<typename B::Lead>> == (A == Access::Shared),
                "a shared borrow gives the body a const object, an exclusive one a mutable one");
  const ModuleState* state = module_state(Py_TYPE(self));
  if (state == nullptr) return nullptr;
  return guarded(*state, [&]() -> PyObject* {
    typename B::Values values{};
    if constexpr (Table<S>::size > 0) {
      if (!bind<S>(*state, values, args, nargs, kwnames)) return nullptr;
    }
    Self& obj = *reinterpret_cast<Self*>(self);
    auto borrow = A == Access::Shared ? Borrow::shared(obj.flag) : Borrow::exclusive(obj.flag);
    VELMORA_TRY(borrow);
    return B::call(*state, values, obj);
  });
}

template <const auto& S, auto Body, Access A>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return run_method<S, Body, A>(self, args, nargs, kwnames);
}

template <const auto& S, auto Body, Access A>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return run_method<S, Body, A>(self, nullptr, 0, nullptr);
}

// A static method's function is bound to its class (see bind_static_methods).
template <const auto& S, auto Body>
PyObject* static_fastcall(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using B = BodyOf<S, Body>;
  if (cls == nullptr || !PyType_Check(cls)) {
    PyErr_Format(PyExc_SystemError, "%s() is not bound to its class", S.name);
    return nullptr;
  }
  const ModuleState* state = module_state(reinterpret_cast<PyTypeObject*>(cls));
  if (state == nullptr) return nullptr;
  return guarded(*state, [&]() -> PyObject* {
    typename B::Values values{};
    if (!bind<S>(*state, values, args, nargs, kwnames)) return nullptr;
    return B::call(*state, values);
  });
}

template <const auto& S, auto Body>
PyObject* constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using B = BodyOf<S, Body>;
  const ModuleState* state = module_state(type);
  if (state == nullptr) return nullptr;
  return guarded(*state, [&]() -> PyObject* {
    typename B::Values values{};
    if (!bind<S>(*state, values, args, kwargs)) return nullptr;
    return B::call(*state, values, type);
  });
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace detail

// The method table entry of the method declared by `S` with body `Body`. Instance methods
// without parameters use METH_NOARGS, so that the interpreter words their argument errors.
template <const auto& S, auto Body, Access A>
PyMethodDef method() {
  static_assert(S.kind == Kind::Method);
  if constexpr (Table<S>::size == 0) {
    return {S.name, &detail::method_noargs<S, Body, A>, METH_NOARGS, docstring<S>.data()};
  } else {
    return {S.name, detail::as_cfunction(&detail::method_fastcall<S, Body, A>),
            METH_FASTCALL | METH_KEYWORDS, docstring<S>.data()};
  }
}

template <const auto& S, auto Body>
PyMethodDef static_method() {
  static_assert(S.kind == Kind::StaticMethod);
  return {S.name, detail::as_cfunction(&detail::static_fastcall<S, Body>),
          METH_STATIC | METH_FASTCALL | METH_KEYWORDS, docstring<S>.data()};
}

// The interpreter calls a static method made from a method table with NULL for its first
// argument, so it could not tell which module's class it was called through (METH_METHOD,
// which would say, makes a function type that loses __doc__ on 3.11). Once the class exists,
// each static method of `methods` is therefore replaced, at its place in the class dict, by
// the same function bound to the class: an entry without METH_STATIC, kept in `bound`
// (process-wide like the table itself, since the functions point at it). The one visible
// difference is the function's __self__, now the class instead of None.
int bind_static_methods(PyTypeObject* type, const PyMethodDef* methods, PyMethodDef* bound);
template <auto& Methods>
int bind_static_methods(PyTypeObject* type) {
  static PyMethodDef bound[std::size(Methods)];
  return bind_static_methods(type, Methods, bound);
}

// The Py_tp_new slot of the constructor declared by `S`; its docstring is the class's.
template <const auto& S, auto Body>
void* constructor() {
  static_assert(S.kind == Kind::Constructor);
  return reinterpret_cast<void*>(&detail::constructor_new<S, Body>);
}

}  // namespace velmora::py
