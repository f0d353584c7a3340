// What one module object owns: its classes and its exception object. Every import makes its
// own (a sub-interpreter's, or another one after the module left sys.modules), so methods
// reach them through the class they were called on, never through process globals that the
// latest import would replace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::py {

struct ModuleState {
  PyObject* internal_fault = nullptr;    // the exception raised for internal faults
  PyTypeObject* causal_dag = nullptr;    // what graph arguments and graph results are
  PyTypeObject* causal_cpdag = nullptr;  // what partially directed graph results are
};

// The definition every module object of this extension is created from.
extern PyModuleDef velmora_module_def;

// The state of the module that defined `type` (one of this module's classes or a subclass
// of one); nullptr with TypeError set when no such module exists.
inline ModuleState* module_state(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &velmora_module_def);
  return module == nullptr ? nullptr : static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace velmora::py
