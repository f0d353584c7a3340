// Module entry: multi-phase initialisation with per-module state; the one execution step
// creates the module's objects and registers the classes.
#include "causal_cpdag.hpp"
#include "causal_dag.hpp"
#include "explainer.hpp"
#include "module_state.hpp"

namespace velmora::py {
namespace {

ModuleState& state_of(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

int exec_module(PyObject* module) {
  ModuleState& state = state_of(module);
  state.internal_fault = PyErr_NewExceptionWithDoc("velmora.InternalFault",
                                                   "An internal fault of velmora escaped a method.",
                                                   PyExc_BaseException, nullptr);
  if (state.internal_fault == nullptr) return -1;
  // Classes in their published order; a failure stops here and fails the import.
  if (register_causal_dag(module, state) < 0) return -1;
  if (register_causal_cpdag(module, state) < 0) return -1;
  if (register_asv_explainer(module) < 0) return -1;
  return 0;
}

// The classes refer back to the module, so the state's references take part in the cyclic
// collection that frees a module nobody uses any more.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = state_of(module);
  Py_VISIT(state.internal_fault);
  Py_VISIT(state.causal_dag);
  Py_VISIT(state.causal_cpdag);
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState& state = state_of(module);
  Py_CLEAR(state.internal_fault);
  Py_CLEAR(state.causal_dag);
  Py_CLEAR(state.causal_cpdag);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

}  // namespace

PyModuleDef velmora_module_def = {
    PyModuleDef_HEAD_INIT, "velmora",    "Asymmetric Shapley Values over causal DAGs.",
    sizeof(ModuleState),   nullptr,      kSlots,
    traverse_module,       clear_module, free_module,
};

}  // namespace velmora::py

PyMODINIT_FUNC PyInit_velmora(void) { return PyModuleDef_Init(&velmora::py::velmora_module_def); }
