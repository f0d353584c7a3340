// The CausalDAG class.
#pragma once

#include "../graph.hpp"
#include "arguments.hpp"

namespace velmora::py {

struct PyCausalDAG {
  PyObject_HEAD
  BorrowFlag flag;
  Dag dag;
};

// Creates the class, adds it to `module` and keeps it in `state`.
int register_causal_dag(PyObject* module, ModuleState& state);
// A new CausalDAG of this module that owns `dag`.
PyObject* wrap_dag(const ModuleState& state, Dag dag);

// An argument that must be a CausalDAG of the same module.
template <>
struct Converter<PyCausalDAG*> {
  static bool convert(const ArgContext& c, PyObject* o, PyCausalDAG*& out);
};

// Name lookups that raise ValueError "unknown node: {name}".
std::optional<NodeId> lookup_node(const Dag& dag, std::string_view name);
std::optional<std::vector<NodeId>> lookup_nodes(const Dag& dag,
                                                std::span<const std::string_view> names);
// Names of `ids`, sorted by code point, as a list.
PyObject* sorted_names(const Dag& dag, std::span<const NodeId> ids);

}  // namespace velmora::py
