#include "explainer.hpp"

#include "causal_dag.hpp"
#include "method.hpp"
#include "value_function.hpp"

namespace velmora::py {

namespace {

// ---- construction ----------------------------------------------------------------------

PyObject* explainer_new(PyTypeObject* type, PyCausalDAG* source) {
  VELMORA_ASSIGN(const Borrow b, Borrow::shared(source->flag));
  VELMORA_TRY(source->dag.validate());
  // The explainer owns a copy: later edits of the CausalDAG never reach it.
  AsvExplainer core(source->dag);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<PyASVExplainer*>(obj);
  new (&self->flag) BorrowFlag();
  new (&self->core) AsvExplainer(std::move(core));
  return obj;
}

void explainer_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  reinterpret_cast<PyASVExplainer*>(obj)->core.~AsvExplainer();
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---- arguments and dispatch ------------------------------------------------------------

// The arguments of explain / explain_with_diagnostics; kExplainParams below declares them.
struct ExplainArgs {
  std::optional<PyObject*> value_fn;
  StrArg method;
  std::uint64_t n_samples = 0;
  std::optional<std::uint64_t> seed;
  std::optional<PyObject*> value_fn_batch;
  std::uint64_t batch_size = 0;
  bool parallel = false;
  std::optional<std::uint64_t> num_threads;
};

constexpr std::tuple kExplainParams{
    arg("value_fn", &ExplainArgs::value_fn, "None"),
    arg("method", &ExplainArgs::method, "\"auto\""),
    arg("n_samples", &ExplainArgs::n_samples, "10000"),
    arg("seed", &ExplainArgs::seed, "None"),
    arg("value_fn_batch", &ExplainArgs::value_fn_batch, "None"),
    arg("batch_size", &ExplainArgs::batch_size, "256"),
    arg("parallel", &ExplainArgs::parallel, "False"),
    arg("num_threads", &ExplainArgs::num_threads, "None"),
};

enum class Method { Auto, Approx, Exact, ExactTree, ExactDag, ExactDagSparse, UniformSparse };

std::optional<Method> parse_method(std::string_view m) {
  if (m == "auto") return Method::Auto;
  if (m == "approx") return Method::Approx;
  if (m == "exact") return Method::Exact;
  if (m == "exact_tree") return Method::ExactTree;
  if (m == "exact_dag") return Method::ExactDag;
  if (m == "exact_dag_sparse") return Method::ExactDagSparse;
  if (m == "uniform_sparse") return Method::UniformSparse;
  return std::nullopt;
}

// Method dispatch of the single path. Every name reaches its entry point, so an entry point
// that lands later needs no change here.
Result<AsvResult> run(const AsvExplainer& core, Method method, ValueFunction f,
                      const SamplingConfig& config) {
  switch (method) {
    case Method::Auto:
      return core.auto_select(std::move(f), config);
    case Method::Approx:
      return core.approximate(std::move(f), config);
    case Method::Exact:
      return core.exact(std::move(f));
    case Method::ExactTree:
      return core.exact_tree(std::move(f));
    case Method::ExactDag:
      return core.exact_dag(std::move(f));
    case Method::ExactDagSparse:
      return core.exact_dag_sparse(std::move(f));
    case Method::UniformSparse:
      return core.approximate_uniform_sparse(std::move(f), config);
  }
  return std::unexpected(VelmoraError::invalid_config("unknown method"));
}

// One finished computation together with the per-call name objects used for its keys.
struct Explained {
  PyCallTarget target;
  AsvResult result;
};

// The outcome of a run over `target`: the result, or its failure raised.
std::optional<Explained> finish(PyCallTarget&& target, Result<AsvResult>&& r) {
  if (!r) return target.raise_failure(r.error());
  return Explained{std::move(target), std::move(*r)};
}

// The common part of both methods: picks the path, runs it, raises on failure.
std::optional<Explained> compute(const AsvExplainer& core, const ExplainArgs& a) {
  const auto& names = core.dag().names();
  if (a.value_fn_batch) {
    // Batched path: sampling only, with the lock held throughout.
    if (a.method.text != "auto" && a.method.text != "approx") {
      return value_error("value_fn_batch is only supported for method='approx' or 'auto'");
    }
    VELMORA_ASSIGN(PyCallTarget target, PyCallTarget::make(*a.value_fn_batch, names));
    SamplingConfig config;
    config.n_samples = a.n_samples;
    config.seed = a.seed;
    config.batch_size = a.batch_size;
    auto r = core.approximate_batched(python_batch_value_function_held(target), config);
    return finish(std::move(target), std::move(r));
  }
  if (!a.value_fn) return value_error("must provide either value_fn or value_fn_batch");
  const auto method = parse_method(a.method.text);
  if (!method) {
    return value_error("unknown method '" + std::string(a.method.text) +
                       "': use 'auto', 'approx', 'exact', 'exact_tree', 'exact_dag', "
                       "'exact_dag_sparse', or 'uniform_sparse'");
  }
  VELMORA_ASSIGN(PyCallTarget target, PyCallTarget::make(*a.value_fn, names));
  SamplingConfig config;
  config.n_samples = a.n_samples;
  config.seed = a.seed;
  config.parallel = a.parallel;
  config.num_threads = a.num_threads;
  ValueFunction f = python_value_function(target);
  Result<AsvResult> r = [&] {
    // Native work runs without the lock; each evaluation takes it for one Python call.
    GilRelease release;
    return run(core, *method, std::move(f), config);
  }();
  return finish(std::move(target), std::move(r));
}

// ---- results ---------------------------------------------------------------------------

// name -> per-node number (values, standard errors, interval ends), inserted in ascending
// NodeId order, keyed by the call's name objects.
PyObject* name_map(const PyCallTarget& target, std::span<const double> per_node) {
  PyRef dict = PyRef::steal(PyDict_New());
  VELMORA_TRY(dict);
  for (std::size_t i = 0; i < per_node.size(); ++i) {
    PyRef v = PyRef::steal(PyFloat_FromDouble(per_node[i]));
    if (!v || PyDict_SetItem(dict.get(), target.name(NodeId(i)), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* values_map(const Explained& e) { return name_map(e.target, e.result.values); }

PyObject* diagnostics(const Explained& e, const ExplainArgs& a) {
  const AsvResult& r = e.result;
  std::optional<double> ess_ratio;
  if (r.ess) ess_ratio = *r.ess / static_cast<double>(r.n_samples);
  return DictBuilder()
      .put("values", [&] { return values_map(e); })
      .put("ess", r.ess)
      .put("ess_ratio", ess_ratio)
      .put("n_samples", r.n_samples)
      .put("seed", r.seed)
      .put("is_exact", r.is_exact)
      .put("method", a.method)
      .put("parallel", a.parallel)
      .put("num_threads", a.num_threads)
      .put("deterministic", a.parallel && a.seed.has_value())
      .put("n_order_ideals", r.n_order_ideals)
      .put("state_ratio", r.state_ratio)
      .put("memory_mb", r.memory_mb)
      .put("fallback_from", r.fallback_from)
      .put("fallback_reason", r.fallback_reason)
      .put("selected_method",
           [&] { return r.selected_method ? to_py(*r.selected_method) : to_py(a.method); })
      .release();
}

// ---- methods ---------------------------------------------------------------------------

PyObject* explain(const PyASVExplainer& self, const ExplainArgs& a) {
  VELMORA_ASSIGN(const Explained e, compute(self.core, a));
  return values_map(e);
}

PyObject* explain_with_diagnostics(const PyASVExplainer& self, const ExplainArgs& a) {
  VELMORA_ASSIGN(const Explained e, compute(self.core, a));
  return diagnostics(e, a);
}

#define VELMORA_BATCH_HINT \
  "Pass `value_fn_batch` to amortize Python GIL overhead over `batch_size` samples per call."

constexpr Spec kNew{"ASVExplainer", Kind::Constructor, std::tuple{arg("dag")}, ""};
constexpr Spec kExplain{
    "explain", Kind::Method, kExplainParams,
    "Compute ASV values.\n"
    "\n"
    "Returns a `dict[str, float]` mapping node name to its ASV value.\n" VELMORA_BATCH_HINT
    "\n"
    "Set `parallel=True` with a `seed` for deterministic parallel sampling."};
constexpr Spec kExplainWithDiagnostics{
    "explain_with_diagnostics", Kind::Method, kExplainParams,
    "Compute ASV values with diagnostics.\n"
    "\n"
    "Returns a dict with keys:\n"
    "  - `\"values\"`: dict[str, float] \xe2\x80\x94 ASV per node\n"
    "  - `\"ess\"`: float | None \xe2\x80\x94 effective sample size (approx only)\n"
    "  - `\"n_samples\"`: int \xe2\x80\x94 orderings used\n"
    "  - `\"is_exact\"`: bool\n"
    "  - `\"parallel\"`: bool \xe2\x80\x94 whether parallel sampling was used\n"
    "  - `\"num_threads\"`: int | None \xe2\x80\x94 worker count for seeded parallel\n"
    "  - `\"deterministic\"`: bool \xe2\x80\x94 True when seed + parallel \xe2\x86\x92 "
    "per-worker seeds\n"
    "\n" VELMORA_BATCH_HINT};

PyMethodDef kMethods[] = {
    method<kExplain, explain, Access::Shared>(),
    method<kExplainWithDiagnostics, explain_with_diagnostics, Access::Shared>(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(docstring<kNew>.data())},
    {Py_tp_new, constructor<kNew, explainer_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(explainer_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec{
    "velmora.ASVExplainer",
    sizeof(PyASVExplainer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

int register_asv_explainer(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type == nullptr) return -1;
  const int rc = PyModule_AddObjectRef(module, "ASVExplainer", type);
  Py_DECREF(type);
  return rc;
}

}  // namespace velmora::py
