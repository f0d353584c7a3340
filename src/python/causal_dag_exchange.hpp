// CausalDAG methods that move graphs in and out and summarise them: the bodies that the
// method table in causal_dag.cpp declares.
#pragma once

#include "causal_dag.hpp"

namespace velmora::py {

// Static constructors (no instance).
PyObject* dag_from_networkx(const ModuleState& state, PyObject* g);
PyObject* dag_from_edges(const ModuleState& state, const StrPairSeq& edges);
PyObject* dag_from_json(const ModuleState& state, const JsonText& s);

// Instance methods.
PyObject* dag_to_json(const PyCausalDAG& self);
PyObject* dag_to_dot(const PyCausalDAG& self);
PyObject* dag_topological_layers(const PyCausalDAG& self);
PyObject* dag_inspect(const PyCausalDAG& self);
PyObject* dag_d_convex_hull(const PyCausalDAG& self, const StrSeq& names);
PyObject* dag_strong_d_convex_hull(const PyCausalDAG& self, const StrSeq& names);

}  // namespace velmora::py
