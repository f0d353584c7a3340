#include "method.hpp"

namespace velmora::py {

int bind_static_methods(PyTypeObject* type, const PyMethodDef* methods, PyMethodDef* bound) {
  for (std::size_t i = 0; methods[i].ml_name != nullptr; ++i) {
    const PyMethodDef& m = methods[i];
    if ((m.ml_flags & METH_STATIC) == 0) continue;
    // The same entry for every module object, so rewriting it never changes what an earlier
    // import's functions see.
    bound[i] = {m.ml_name, m.ml_meth, m.ml_flags & ~METH_STATIC, m.ml_doc};
    PyRef function =
        PyRef::steal(PyCFunction_NewEx(&bound[i], reinterpret_cast<PyObject*>(type), nullptr));
    if (!function) return -1;
    PyRef wrapper = PyRef::steal(PyStaticMethod_New(function.get()));
    if (!wrapper || PyDict_SetItemString(type->tp_dict, m.ml_name, wrapper.get()) < 0) return -1;
  }
  PyType_Modified(type);
  return 0;
}

}  // namespace velmora::py
