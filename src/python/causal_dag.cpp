/*
 * Implements the Python CausalDAG type, a heap type whose instances pair a BorrowFlag with a
 * native Dag. Objects come from new_causal_dag: the constructor makes an empty one, and wrap_dag
 * makes one that owns a finished Dag, which the static constructors and induced_subgraph use. The
 * method table wraps each body together with an access mode; add_edge alone asks for Exclusive
 * access and every other entry for Shared. register_causal_dag must run before wrap_dag or the
 * argument converter, because both read the type from the module state. The lookup helpers raise
 * ValueError for names the graph lacks.
 */
#include "causal_dag.hpp"

#include "causal_dag_exchange.hpp"
#include "method.hpp"

namespace velmora::py {

namespace {

// tp_alloc hands back raw zeroed storage and runs no C++ constructors, so both members are built
// in place here. If allocation fails, the by-value `dag` is simply destroyed on return.
PyObject* new_causal_dag(PyTypeObject* type, Dag dag) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<PyCausalDAG*>(obj);
  new (&self->flag) BorrowFlag();
  new (&self->dag) Dag(std::move(dag));
  return obj;
}

// The constructor takes no arguments, so a fresh CausalDAG starts with no nodes and no edges.
PyObject* causal_dag_new(PyTypeObject* type) { return new_causal_dag(type, Dag()); }

void causal_dag_dealloc(PyObject* obj) {
  // The type is read before tp_free releases the object's memory. Instances of a heap type hold a
  // reference to their type, which the final Py_DECREF gives back.
  PyTypeObject* type = Py_TYPE(obj);
  // The explicit destructor call mirrors the placement new in new_causal_dag.
  reinterpret_cast<PyCausalDAG*>(obj)->dag.~Dag();
  type->tp_free(obj);
  Py_DECREF(type);
}

// Collects pointers to the stored names rather than copies, in the order names() yields them.
// str_list then builds the Python list from them.
PyObject* nodes(const PyCausalDAG& self) {
  std::vector<const std::string*> names;
  names.reserve(self.dag.size());
  for (const auto& name : self.dag.names()) names.push_back(&name);
  return str_list(names);
}

// Pairs are listed by source NodeId and, within one source, in the order children() gives. For
// example, edges a->b, a->c and b->c give [(a, b), (a, c), (b, c)].
PyObject* edges(const PyCausalDAG& self) {
  const Dag& dag = self.dag;
  // One str object per node, shared by all the tuples that name it.
  std::vector<PyRef> strs(dag.size());
  // Each name is converted once, up front. Any failure here ends the call before the list exists.
  for (std::size_t v = 0; v < dag.size(); ++v) {
    strs[v] = PyRef::steal(new_str(dag.name(NodeId(v))));
    VELMORA_TRY(strs[v]);
  }
  // The list is preallocated to num_edges and filled slot by slot, so the loops must produce
  // exactly that many tuples. On an early return, PyRef drops the partly filled list, whose unset
  // slots are still NULL.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(dag.num_edges())));
  VELMORA_TRY(list);
  Py_ssize_t k = 0;
  for (std::size_t u = 0; u < dag.size(); ++u) {
    for (NodeId v : dag.children(NodeId(u))) {
      PyObject* t = PyTuple_Pack(2, strs[u].get(), strs[v.index()].get());
      if (t == nullptr) return nullptr;
      // PyList_SET_ITEM steals the tuple reference. The str objects gain their own references
      // through PyTuple_Pack.
      PyList_SET_ITEM(list.get(), k++, t);
    }
  }
  return list.release();
}

// Both endpoints go through add_node before the edge is checked. If add_edge then fails, the nodes
// it created stay in the graph while the error is raised.
PyObject* add_edge(PyCausalDAG& self, std::string_view from_name, std::string_view to_name) {
  const NodeId u = self.dag.add_node(from_name);
  const NodeId v = self.dag.add_node(to_name);
  VELMORA_TRY(self.dag.add_edge(u, v));
  Py_RETURN_NONE;
}

// Returns None when the graph passes and raises otherwise. The graph is not changed either way.
PyObject* validate(const PyCausalDAG& self) {
  VELMORA_TRY(self.dag.validate());
  Py_RETURN_NONE;
}

// Everything reachable from `name` over parents (up) or children (down), the node itself
// excluded unless a cycle leads back to it.
PyObject* reachable(const Dag& dag, std::string_view name, bool up) {
  // An unknown start name raises ValueError before any traversal.
  VELMORA_ASSIGN(const NodeId start, lookup_node(dag, name));
  std::vector<char> seen(dag.size(), 0);
  std::vector<NodeId> found;
  std::vector<NodeId> queue{start};
  // This is a breadth-first walk in which `queue` doubles as the visited list and `head` advances
  // through it. For example, with a->b->c, descendants of a enqueue b, then c, and the result is
  // [b, c].
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const NodeId u = queue[head];
    for (NodeId w : up ? dag.parents(u) : dag.children(u)) {
      if (seen[w.index()]) continue;
      seen[w.index()] = 1;
      found.push_back(w);
      queue.push_back(w);
    }
  }
  // The walk order is discarded: callers get the names sorted by code point.
  return sorted_names(dag, found);
}

PyObject* ancestors(const PyCausalDAG& self, std::string_view name) {
  return reachable(self.dag, name, true);
}

PyObject* descendants(const PyCausalDAG& self, std::string_view name) {
  return reachable(self.dag, name, false);
}

// Every name is resolved before the subgraph is built, so one unknown name raises and builds
// nothing. The result is a new CausalDAG owning its own Dag, separate from this one.
PyObject* induced_subgraph(const ModuleState& state, const PyCausalDAG& self, const StrSeq& names) {
  VELMORA_ASSIGN(const auto ids, lookup_nodes(self.dag, names.items));
  VELMORA_ASSIGN(Dag sub, self.dag.induced_subgraph(ids));
  return wrap_dag(state, std::move(sub));
}

// ---- declarations: parameters and docstrings, in the order of the method table ---------

constexpr Spec kNew{"CausalDAG", Kind::Constructor, std::tuple<>{}, ""};
constexpr Spec kFromNetworkx{
    "from_networkx", Kind::StaticMethod, std::tuple{arg("g")},
    "Construct a DAG from any graph object that has an `edges()` method returning\n"
    "(from, to) pairs \xe2\x80\x94 compatible with networkx DiGraph and similar libraries."};
constexpr Spec kFromEdges{"from_edges", Kind::StaticMethod, std::tuple{arg("edges")},
                          "Construct a DAG from a list of (from, to) edge tuples.\n"
                          "Nodes are created automatically."};
constexpr Spec kNodes{"nodes", Kind::Method, std::tuple<>{},
                      "Return all node names in insertion order."};
constexpr Spec kEdges{"edges", Kind::Method, std::tuple<>{},
                      "Return all edges as (from, to) name pairs."};
constexpr Spec kToJson{
    "to_json", Kind::Method, std::tuple<>{},
    "Return a JSON string representing the DAG.\n"
    "\n"
    "Format: `{\"nodes\":[\"a\",\"b\"],\"edges\":[{\"from\":\"a\",\"to\":\"b\"}]}`"};
constexpr Spec kFromJson{
    "from_json", Kind::StaticMethod, std::tuple{arg("s")},
    "Construct a DAG from the JSON format produced by `to_json()`.\n"
    "\n"
    "Accepts `{\"nodes\":[...],\"edges\":[{\"from\":\"a\",\"to\":\"b\"},...]}`, parsed as\n"
    "structural JSON (whitespace/formatting-insensitive, matching e.g. Python's\n"
    "`json.dumps()` default output, not just `to_json()`'s own compact style).\n"
    "Unknown keys are ignored. Nodes listed only in `\"nodes\"` (no edges) are added\n"
    "as isolates. Malformed JSON, or `\"nodes\"`/`\"edges\"` present but not shaped as\n"
    "documented, raises `ValueError` rather than silently producing an empty or\n"
    "partial graph."};
constexpr Spec kToDot{"to_dot", Kind::Method, std::tuple<>{},
                      "Return a Graphviz DOT representation of the DAG."};
constexpr Spec kAddEdge{
    "add_edge", Kind::Method, std::tuple{arg("from_name"), arg("to_name")},
    "Add a directed edge. Nodes are created automatically if they do not exist."};
constexpr Spec kValidate{"validate", Kind::Method, std::tuple<>{},
                         "Validate the graph (check for cycles, empty graph, etc.)."};
constexpr Spec kAncestors{
    "ancestors", Kind::Method, std::tuple{arg("name")},
    "Return sorted ancestor names \xe2\x80\x94 nodes from which `name` is reachable."};
constexpr Spec kDescendants{
    "descendants", Kind::Method, std::tuple{arg("name")},
    "Return sorted descendant names \xe2\x80\x94 nodes reachable from `name`."};
constexpr Spec kTopologicalLayers{"topological_layers", Kind::Method, std::tuple<>{},
                                  "Return nodes grouped by topological layer (roots in layer 0).\n"
                                  "\n"
                                  "All nodes in layer k have their parents in layers 0..k."};
constexpr Spec kInspect{
    "inspect", Kind::Method, std::tuple<>{},
    "Return a structural summary of the DAG.\n"
    "\n"
    "Keys:\n"
    "  - `\"n_nodes\"`: int\n"
    "  - `\"n_edges\"`: int\n"
    "  - `\"is_dag\"`: bool \xe2\x80\x94 always True for a validated graph\n"
    "  - `\"is_rooted_tree\"`: bool \xe2\x80\x94 single root, all others have in-degree 1\n"
    "  - `\"n_roots\"`: int \xe2\x80\x94 nodes with in-degree 0\n"
    "  - `\"n_leaves\"`: int \xe2\x80\x94 nodes with out-degree 0\n"
    "  - `\"max_depth\"`: int \xe2\x80\x94 length of longest root-to-leaf path\n"
    "  - `\"recommended_method\"`: str \xe2\x80\x94 which AsvExplainer method auto() would pick\n"
    "  - `\"estimated_dense_states\"`: int | None \xe2\x80\x94 2^n_nodes; None if n > 63"};
constexpr Spec kDConvexHull{"d_convex_hull", Kind::Method, std::tuple{arg("names")},
                            "The d-convex hull of `names`: sorted node names."};
constexpr Spec kStrongDConvexHull{"strong_d_convex_hull", Kind::Method, std::tuple{arg("names")},
                                  "The strong d-convex hull of `names`: sorted node names. This "
                                  "is the\n"
                                  "minimal set that preserves a causal-effect estimate after\n"
                                  "marginalizing out every other variable."};
constexpr Spec kInducedSubgraph{"induced_subgraph", Kind::Method, std::tuple{arg("names")},
                                "Return the sub-DAG induced by `names`."};

// Each entry pairs a declaration with its body; the all-null entry ends the table, as CPython
// requires.
PyMethodDef kMethods[] = {
    static_method<kFromNetworkx, dag_from_networkx>(),
    static_method<kFromEdges, dag_from_edges>(),
    method<kNodes, nodes, Access::Shared>(),
    method<kEdges, edges, Access::Shared>(),
    method<kToJson, dag_to_json, Access::Shared>(),
    static_method<kFromJson, dag_from_json>(),
    method<kToDot, dag_to_dot, Access::Shared>(),
    method<kAddEdge, add_edge, Access::Exclusive>(),
    method<kValidate, validate, Access::Shared>(),
    method<kAncestors, ancestors, Access::Shared>(),
    method<kDescendants, descendants, Access::Shared>(),
    method<kTopologicalLayers, dag_topological_layers, Access::Shared>(),
    method<kInspect, dag_inspect, Access::Shared>(),
    method<kDConvexHull, dag_d_convex_hull, Access::Shared>(),
    method<kStrongDConvexHull, dag_strong_d_convex_hull, Access::Shared>(),
    method<kInducedSubgraph, induced_subgraph, Access::Shared>(),
    {nullptr, nullptr, 0, nullptr},
};

// The class docstring and the argument parsing for tp_new both come from kNew. Dealloc runs the
// C++ destructor that the generic slot would skip.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(docstring<kNew>.data())},
    {Py_tp_new, constructor<kNew, causal_dag_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(causal_dag_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE stops Python code from setting attributes on the type itself.
PyType_Spec kSpec{
    "velmora.CausalDAG",
    sizeof(PyCausalDAG),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// The type is created from kSpec and bound to `module`.
int register_causal_dag(PyObject* module, ModuleState& state) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type == nullptr) return -1;
  // The state keeps one reference, the module attribute another.
  state.causal_dag = reinterpret_cast<PyTypeObject*>(type);
  // Static methods are bound before the type is published, so if binding fails, no CausalDAG
  // attribute appears on the module.
  if (bind_static_methods<kMethods>(state.causal_dag) < 0) return -1;
  // PyModule_AddObjectRef does not steal `type`, so the creation reference stays with the state.
  return PyModule_AddObjectRef(module, "CausalDAG", type);
}

// `state` must already hold the registered type. The new object takes ownership of `dag` by move.
PyObject* wrap_dag(const ModuleState& state, Dag dag) {
  return new_causal_dag(state.causal_dag, std::move(dag));
}

bool Converter<PyCausalDAG*>::convert(const ArgContext& c, PyObject* o, PyCausalDAG*& out) {
  // The check is made against the type stored in this module's state, so a CausalDAG object of a
  // different module instance is refused with a TypeError message.
  if (!PyObject_TypeCheck(o, c.state.causal_dag)) return wrong_type(c, "be CausalDAG", o);
  out = reinterpret_cast<PyCausalDAG*>(o);
  return true;
}

// On a miss, value_error sets the exception, and the empty result tells the caller to return.
std::optional<NodeId> lookup_node(const Dag& dag, std::string_view name) {
  if (auto id = dag.find(name)) return id;
  return value_error("unknown node: " + std::string(name));
}

// Resolution stops at the first unknown name. Otherwise ids keep the order of `names`, duplicates
// included.
std::optional<std::vector<NodeId>> lookup_nodes(const Dag& dag,
                                                std::span<const std::string_view> names) {
  std::vector<NodeId> ids;
  ids.reserve(names.size());
  for (std::string_view name : names) {
    VELMORA_ASSIGN(const NodeId id, lookup_node(dag, name));
    ids.push_back(id);
  }
  return ids;
}

// The list holds pointers into the Dag's own names, so `dag` must outlive the sort.
// sorted_str_list makes the Python strings.
PyObject* sorted_names(const Dag& dag, std::span<const NodeId> ids) {
  std::vector<const std::string*> names;
  names.reserve(ids.size());
  for (NodeId id : ids) names.push_back(&dag.name(id));
  return sorted_str_list(std::move(names));
}

}  // namespace velmora::py
