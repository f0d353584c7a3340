#include "causal_dag_exchange.hpp"

#include "../d_convex.hpp"
#include "../graph_exchange.hpp"
#include "../graph_summary.hpp"

namespace velmora::py {

namespace {

// item[k] of one edge item, which must be a str: an owned reference and its UTF-8 text.
std::optional<std::string_view> endpoint(PyObject* item, Py_ssize_t k, PyRef& holder) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) > k) {
    // An exact tuple's subscription cannot be overridden; read it directly.
    holder = PyRef::borrow(PyTuple_GET_ITEM(item, k));
  } else {
    PyRef index = PyRef::steal(PyLong_FromSsize_t(k));
    VELMORA_TRY(index);
    holder = PyRef::steal(PyObject_GetItem(item, index.get()));
    VELMORA_TRY(holder);
  }
  if (!PyUnicode_Check(holder.get())) {
    PyErr_Format(PyExc_TypeError, "from_networkx() edge endpoints must be str, not %s",
                 Py_TYPE(holder.get())->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(holder.get(), &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace

PyObject* dag_from_networkx(const ModuleState& state, PyObject* g) {
  // Whatever edges(), the iteration or the subscription raise reaches the caller as is.
  PyRef edges = PyRef::steal(PyObject_CallMethod(g, "edges", nullptr));
  VELMORA_TRY(edges);
  PyRef it = PyRef::steal(PyObject_GetIter(edges.get()));
  VELMORA_TRY(it);
  Dag dag;
  // Graph libraries list the edges of one source together and hand out the same str
  // object for a node each time: the previous source, held alive here, is recognised by
  // identity and keeps its id without a lookup.
  PyRef last_from;
  NodeId last_u;
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    if (!item) break;
    PyRef from_holder, to_holder;
    VELMORA_ASSIGN(const std::string_view from, endpoint(item.get(), 0, from_holder));
    VELMORA_ASSIGN(const std::string_view to, endpoint(item.get(), 1, to_holder));
    const NodeId u = from_holder.get() == last_from.get() ? last_u : dag.add_node(from);
    VELMORA_TRY(dag.add_edge(u, dag.add_node(to)));
    last_from = std::move(from_holder);
    last_u = u;
  }
  if (PyErr_Occurred()) return nullptr;
  return wrap_dag(state, std::move(dag));
}

PyObject* dag_from_edges(const ModuleState& state, const StrPairSeq& edges) {
  // Every element was converted before the first edge is added.
  Dag dag;
  std::optional<std::pair<std::string_view, NodeId>> last_from;  // as in from_json
  for (const auto& [from, to] : edges.items) {
    const NodeId u = last_from && last_from->first == from ? last_from->second : dag.add_node(from);
    last_from.emplace(from, u);
    VELMORA_TRY(dag.add_edge(u, dag.add_node(to)));
  }
  return wrap_dag(state, std::move(dag));
}

PyObject* dag_from_json(const ModuleState& state, const JsonText& s) {
  auto dag = velmora::dag_from_json(s.text);
  if (!dag) return value_error(dag.error().message);
  return wrap_dag(state, std::move(*dag));
}

PyObject* dag_to_json(const PyCausalDAG& self) { return new_str(velmora::dag_to_json(self.dag)); }

PyObject* dag_to_dot(const PyCausalDAG& self) { return new_str(velmora::dag_to_dot(self.dag)); }

PyObject* dag_topological_layers(const PyCausalDAG& self) {
  const auto layers = topological_layers(self.dag);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(layers.size())));
  VELMORA_TRY(list);
  for (std::size_t k = 0; k < layers.size(); ++k) {
    PyObject* names = sorted_names(self.dag, layers[k]);
    if (names == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), names);
  }
  return list.release();
}

PyObject* dag_inspect(const PyCausalDAG& self) {
  const DagSummary s = summarize(self.dag);
  // Keys in the documented order.
  return DictBuilder()
      .put("n_nodes", s.n_nodes)
      .put("n_edges", s.n_edges)
      .put("is_dag", true)
      .put("is_rooted_tree", s.is_rooted_tree)
      .put("n_roots", s.n_roots)
      .put("n_leaves", s.n_leaves)
      .put("max_depth", s.max_depth)
      .put("recommended_method", s.recommended_method)
      .put("estimated_dense_states", s.estimated_dense_states)
      .release();
}

namespace {

// Shared body of the two hull queries: names -> ids -> hull -> sorted names.
PyObject* hull_query(const Dag& dag, const StrSeq& names, bool strong) {
  VELMORA_ASSIGN(const auto ids, lookup_nodes(dag, names.items));
  Result<NodeSet> hull = [&] {
    if (strong) return strong_d_convex_hull(dag, ids);
    NodeSet set(dag.size());
    for (NodeId id : ids) set.insert(id);
    return d_convex_closure(dag, std::move(set));
  }();
  VELMORA_TRY(hull);
  return sorted_names(dag, hull->members());
}

}  // namespace

PyObject* dag_d_convex_hull(const PyCausalDAG& self, const StrSeq& names) {
  return hull_query(self.dag, names, false);
}

PyObject* dag_strong_d_convex_hull(const PyCausalDAG& self, const StrSeq& names) {
  return hull_query(self.dag, names, true);
}

}  // namespace velmora::py
