// The CausalCPDAG class: a partially directed graph, its JSON document, and the DAG it
// extends to.
#pragma once

#include "../cpdag.hpp"
#include "arguments.hpp"

namespace velmora::py {

struct PyCpdag {
  PyObject_HEAD
  BorrowFlag flag;
  Cpdag graph;
};

// Creates the class, adds it to `module` and keeps it in `state`.
int register_causal_cpdag(PyObject* module, ModuleState& state);

}  // namespace velmora::py
