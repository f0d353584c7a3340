/*
 * Exposes the core Cpdag graph to Python as the immutable type velmora.CausalCPDAG. Each method
 * body is a plain function over a PyCpdag, declared by a constexpr Spec whose parameter table
 * yields both argument binding and docstring. Each is listed in kMethods with Access::Exclusive
 * for the two edge adders and Access::Shared for the other instance methods. Objects come from
 * new_causal_cpdag, either empty through the constructor or around a finished graph through
 * wrap_cpdag, which reads the type that register_causal_cpdag stored in the module state. Core
 * failures surface as ValueError through VELMORA_TRY and VELMORA_ASSIGN.
 */
#include "causal_cpdag.hpp"

#include "../cpdag_exchange.hpp"
#include "../d_convex.hpp"
#include "causal_dag.hpp"
#include "method.hpp"

namespace velmora::py {

namespace {

// Edge tuples that may be left out, and then count as an empty list (the text signature shows
// the default as `...`). None is no sequence and is refused like any other non-sequence.
struct EdgeTuples {
  // The converted pairs; their string views stay valid as long as pairs.holder does.
  StrPairSeq pairs;

  // Empty is what parse_default yields for `...`; assigning it resets pairs, so convert_param's
  // `out = parse_default(...)` leaves an empty list of edges.
  struct Empty {};
  EdgeTuples& operator=(Empty) {
    pairs = StrPairSeq{};
    return *this;
  }
};

}  // namespace

template <>
struct Converter<EdgeTuples> {
  static bool convert(const ArgContext& c, PyObject* o, EdgeTuples& out) {
    return Converter<StrPairSeq>::convert(c, o, out.pairs);
  }
  // Evaluated at compile time, so a default text other than "..." stops compilation instead of
  // failing at call time.
  static consteval EdgeTuples::Empty parse_default(std::string_view text) {
    if (text != "...") throw "edge tuples default to ..., the empty list";
    return {};
  }
};

namespace {

// tp_alloc hands back raw object memory, so the C++ members are constructed in place;
// causal_cpdag_dealloc must run the matching destructor.
PyObject* new_causal_cpdag(PyTypeObject* type, Cpdag graph) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<PyCpdag*>(obj);
  new (&self->flag) BorrowFlag();
  new (&self->graph) Cpdag(std::move(graph));
  return obj;
}

PyObject* wrap_cpdag(const ModuleState& state, Cpdag graph) {
  return new_causal_cpdag(state.causal_cpdag, std::move(graph));
}

PyObject* causal_cpdag_new(PyTypeObject* type) { return new_causal_cpdag(type, Cpdag()); }

// Only graph needs destroying, as BorrowFlag holds a plain integer. The type is read before
// tp_free and released after, since each instance of a heap type holds a reference to its type.
void causal_cpdag_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  reinterpret_cast<PyCpdag*>(obj)->graph.~Cpdag();
  type->tp_free(obj);
  Py_DECREF(type);
}

enum class EdgeKind { kDirected, kUndirected };

// Adds one edge by names, creating the nodes first: a refused edge keeps them.
Status add_named_edge(Cpdag& graph, EdgeKind kind, std::string_view a, std::string_view b) {
  const NodeId u = graph.add_node(a);
  const NodeId v = graph.add_node(b);
  return kind == EdgeKind::kDirected ? graph.add_directed_edge(u, v)
                                     : graph.add_undirected_edge(u, v);
}

// Directed edges go in before undirected ones; the first refused edge raises, and the partly built
// graph is dropped without ever being wrapped.
PyObject* from_edges(const ModuleState& state, const EdgeTuples& directed,
                     const EdgeTuples& undirected) {
  // Both lists were converted before the first edge is added.
  Cpdag graph;
  for (const auto& [a, b] : directed.pairs.items) {
    VELMORA_TRY(add_named_edge(graph, EdgeKind::kDirected, a, b));
  }
  for (const auto& [a, b] : undirected.pairs.items) {
    VELMORA_TRY(add_named_edge(graph, EdgeKind::kUndirected, a, b));
  }
  return wrap_cpdag(state, std::move(graph));
}

PyObject* nodes(const PyCpdag& self) {
  // Pointers into the graph's own names are enough, since str_list makes each new str before
  // returning.
  std::vector<const std::string*> names;
  names.reserve(self.graph.size());
  for (const auto& name : self.graph.names()) names.push_back(&name);
  return str_list(names);
}

// list[tuple[str, str]] of `edges`, one str object per node shared by all its tuples.
PyObject* name_pairs(const Cpdag& graph, std::span<const Edge> edges) {
  // One str per node, made up front and shared: 3 nodes with 10 edges make 3 str objects instead
  // of 20. PyTuple_Pack takes its own reference to each, so the strs vector can release them
  // afterwards.
  std::vector<PyRef> strs(graph.size());
  for (std::size_t v = 0; v < graph.size(); ++v) {
    strs[v] = PyRef::steal(new_str(graph.name(NodeId(v))));
    VELMORA_TRY(strs[v]);
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(edges.size())));
  VELMORA_TRY(list);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    PyObject* t =
        PyTuple_Pack(2, strs[edges[k].first.index()].get(), strs[edges[k].second.index()].get());
    // The list's PyRef frees the tuples already placed along with the still-null slots.
    if (t == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), t);
  }
  return list.release();
}

PyObject* directed_edges(const PyCpdag& self) {
  return name_pairs(self.graph, self.graph.directed_edges());
}

PyObject* undirected_edges(const PyCpdag& self) {
  return name_pairs(self.graph, self.graph.undirected_edges());
}

PyObject* add_directed_edge(PyCpdag& self, std::string_view from_name, std::string_view to_name) {
  VELMORA_TRY(add_named_edge(self.graph, EdgeKind::kDirected, from_name, to_name));
  Py_RETURN_NONE;
}

PyObject* add_undirected_edge(PyCpdag& self, std::string_view a_name, std::string_view b_name) {
  VELMORA_TRY(add_named_edge(self.graph, EdgeKind::kUndirected, a_name, b_name));
  Py_RETURN_NONE;
}

PyObject* validate_pdag(const PyCpdag& self) {
  VELMORA_TRY(self.graph.validate_pdag());
  Py_RETURN_NONE;
}

PyObject* validate_cpdag(const PyCpdag& self) {
  // validate_pdag runs first, so a structural error is reported before any extension is tried; the
  // extension's Dag is thrown away, only whether it was found matters.
  VELMORA_TRY(self.graph.validate_pdag());
  VELMORA_TRY(self.graph.consistent_extension());
  Py_RETURN_NONE;
}

PyObject* consistent_extension(const ModuleState& state, const PyCpdag& self) {
  // When no extension exists, the core error is raised here as ValueError and no DAG object is
  // made.
  VELMORA_ASSIGN(Dag dag, self.graph.consistent_extension());
  return wrap_dag(state, std::move(dag));
}

PyObject* strong_d_convex_hull(const PyCpdag& self, const StrSeq& names) {
  // Names first, so an unknown one is reported before any extension is tried; the store's
  // directed part holds the name index of the whole graph.
  VELMORA_ASSIGN(const auto ids, lookup_nodes(self.graph.directed_part(), names.items));
  // Every DAG of the class has the same hull, so any consistent extension answers.
  VELMORA_ASSIGN(const Dag dag, self.graph.consistent_extension());
  // The hull is computed on the extension, and its node ids index that dag's names, which is why
  // the names are read from dag.
  VELMORA_ASSIGN(const NodeSet hull, velmora::strong_d_convex_hull(dag, ids));
  return sorted_names(dag, hull.members());
}

PyObject* induced_subgraph(const ModuleState& state, const PyCpdag& self, const StrSeq& names) {
  // Names resolve against the directed part, as in the hull; an unknown name fails before any
  // subgraph is built.
  VELMORA_ASSIGN(const auto ids, lookup_nodes(self.graph.directed_part(), names.items));
  VELMORA_ASSIGN(Cpdag sub, self.graph.induced_subgraph(ids));
  return wrap_cpdag(state, std::move(sub));
}

PyObject* to_json(const PyCpdag& self) { return new_str(cpdag_to_json(self.graph)); }

PyObject* from_json(const ModuleState& state, const JsonText& s) {
  // This error is read through its message member and raised directly as ValueError rather than
  // through py_err.
  auto graph = cpdag_from_json(s.text);
  if (!graph) return value_error(graph.error().message);
  return wrap_cpdag(state, std::move(*graph));
}

// ---- declarations: parameters and docstrings, in the order of the method table ---------

constexpr Spec kNew{"CausalCPDAG", Kind::Constructor, std::tuple<>{}, ""};
// Both defaults are `...`, which Converter<EdgeTuples> turns into an empty list, so from_edges()
// with no arguments gives an empty graph.
constexpr Spec kFromEdges{"from_edges", Kind::StaticMethod,
                          std::tuple{arg("directed", "..."), arg("undirected", "...")},
                          "Construct a CPDAG from directed and undirected (from, to)/(a, b) edge\n"
                          "tuples. Nodes are created automatically."};
constexpr Spec kNodes{"nodes", Kind::Method, std::tuple<>{},
                      "Return all node names in insertion order."};
constexpr Spec kDirectedEdges{"directed_edges", Kind::Method, std::tuple<>{},
                              "Return all directed edges as (from, to) name pairs."};
constexpr Spec kUndirectedEdges{
    "undirected_edges", Kind::Method, std::tuple<>{},
    "Return all undirected edges as (a, b) name pairs, `a < b` by `NodeId`."};
constexpr Spec kAddDirectedEdge{
    "add_directed_edge", Kind::Method, std::tuple{arg("from_name"), arg("to_name")},
    "Add a compelled (directed) edge. Nodes are created automatically."};
constexpr Spec kAddUndirectedEdge{
    "add_undirected_edge", Kind::Method, std::tuple{arg("a_name"), arg("b_name")},
    "Add an unresolved (undirected) edge. Nodes are created automatically."};
constexpr Spec kValidatePdag{"validate_pdag", Kind::Method, std::tuple<>{},
                             "Cheap structural validation (non-empty, no directed cycle). Does "
                             "not\n"
                             "verify full CPDAG validity -- see `validate_cpdag`."};
constexpr Spec kValidateCpdag{"validate_cpdag", Kind::Method, std::tuple<>{},
                              "`validate_pdag` plus: a consistent DAG extension exists.\n"
                              "It does not verify that the directed edges are exactly the "
                              "compelled\n"
                              "edges of a genuine Markov equivalence class; the notes on CPDAG\n"
                              "validation of the core graph type `Cpdag` give the precise "
                              "boundary."};
constexpr Spec kConsistentExtension{
    "consistent_extension", Kind::Method, std::tuple<>{},
    "Construct a consistent DAG extension (Dor-Tarsi / Chickering\n"
    "PDAG-to-DAG algorithm). Raises `ValueError` if no valid extension\n"
    "exists (e.g. a chordless undirected cycle)."};
constexpr Spec kStrongDConvexHull{
    "strong_d_convex_hull", Kind::Method, std::tuple{arg("names")},
    "The strong d-convex hull of `names`: sorted node names. Computed by\n"
    "picking one consistent DAG extension and computing its strong\n"
    "d-convex hull there -- sound because the paper's Theorem 5 proves\n"
    "the hull's vertex set is identical across every DAG in a CPDAG's\n"
    "Markov equivalence class."};
constexpr Spec kInducedSubgraph{
    "induced_subgraph", Kind::Method, std::tuple{arg("names")},
    "Return the sub-CPDAG induced by `names`: nodes not listed are\n"
    "dropped, along with every edge touching a dropped node. Edge kind\n"
    "(directed/undirected) is preserved for retained pairs."};
constexpr Spec kToJson{
    "to_json", Kind::Method, std::tuple<>{},
    "Return a JSON string representing the CPDAG.\n"
    "\n"
    "Format: `{\"nodes\":[\"a\",\"b\"],\"directed_edges\":[{\"from\":\"a\",\"to\":\"b\"}],"
    "\"undirected_edges\":[{\"a\":\"b\",\"b\":\"c\"}]}`"};
constexpr Spec kFromJson{
    "from_json", Kind::StaticMethod, std::tuple{arg("s")},
    "Construct a CPDAG from the JSON format produced by `to_json()`.\n"
    "\n"
    "Accepts `{\"nodes\":[...],\"directed_edges\":[{\"from\":\"a\",\"to\":\"b\"},...],"
    "\"undirected_edges\":[{\"a\":\"b\",\"b\":\"c\"},...]}`,\n"
    "parsed as structural JSON (whitespace-insensitive). Unknown keys are\n"
    "ignored. Malformed JSON, or shapes not matching the above, raises\n"
    "`ValueError`."};

// The all-null entry ends the table for the interpreter; the two static methods sit among the
// instance methods in the order shown.
PyMethodDef kMethods[] = {
    static_method<kFromEdges, from_edges>(),
    method<kNodes, nodes, Access::Shared>(),
    method<kDirectedEdges, directed_edges, Access::Shared>(),
    method<kUndirectedEdges, undirected_edges, Access::Shared>(),
    method<kAddDirectedEdge, add_directed_edge, Access::Exclusive>(),
    method<kAddUndirectedEdge, add_undirected_edge, Access::Exclusive>(),
    method<kValidatePdag, validate_pdag, Access::Shared>(),
    method<kValidateCpdag, validate_cpdag, Access::Shared>(),
    method<kConsistentExtension, consistent_extension, Access::Shared>(),
    method<kStrongDConvexHull, strong_d_convex_hull, Access::Shared>(),
    method<kInducedSubgraph, induced_subgraph, Access::Shared>(),
    method<kToJson, to_json, Access::Shared>(),
    static_method<kFromJson, from_json>(),
    {nullptr, nullptr, 0, nullptr},
};

// The type's doc is built from kNew: name CausalCPDAG, no parameters and no $self for a
// Constructor give "CausalCPDAG()\n--\n\n" followed by the empty text.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(docstring<kNew>.data())},
    {Py_tp_new, constructor<kNew, causal_cpdag_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(causal_cpdag_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and Py_TPFLAGS_IMMUTABLETYPE forbids
// setting attributes on it.
PyType_Spec kSpec{
    "velmora.CausalCPDAG",
    sizeof(PyCpdag),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// Returns 0 on success and -1 with the exception set on failure. The type is stored in the state
// before bind_static_methods runs, so wrap_cpdag can find it once any method is callable.
int register_causal_cpdag(PyObject* module, ModuleState& state) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type == nullptr) return -1;
  // The state keeps one reference, the module attribute another.
  state.causal_cpdag = reinterpret_cast<PyTypeObject*>(type);
  if (bind_static_methods<kMethods>(state.causal_cpdag) < 0) return -1;
  return PyModule_AddObjectRef(module, "CausalCPDAG", type);
}

}  // namespace velmora::py
