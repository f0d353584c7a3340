/*
 * Implements the Python ASVExplainer type, which wraps an AsvExplainer built from a validated copy
 * of a CausalDAG's graph. Every method follows the same path: its parameter tuple fills an
 * argument struct, the binding's own checks run, call_target makes a PyCallTarget, and the core
 * computation runs inside run_interruptible. finished or finish then turns the Result into a
 * raised exception or an Explained, and a builder produces the result dict, keyed by the target's
 * per-call name objects. explain, explain_with_diagnostics and the single path of
 * explain_exact_ideals release the interpreter lock around native work and take it per evaluation.
 * The other paths keep it held throughout.
 */
#include "explainer.hpp"

#include <variant>

#include "../numerics.hpp"
#include "causal_dag.hpp"
#include "method.hpp"
#include "run_guard.hpp"
#include "value_function.hpp"

namespace velmora::py {

namespace {

// ---- construction ----------------------------------------------------------------------

PyObject* explainer_new(PyTypeObject* type, PyCausalDAG* source) {
  // A shared borrow of the CausalDAG's flag is held until return and covers both validation and
  // the copy. If it cannot be taken, construction ends before anything is allocated.
  VELMORA_ASSIGN(const Borrow b, Borrow::shared(source->flag));
  // A graph that fails validation raises here, so every explainer holds a validated graph.
  VELMORA_TRY(source->dag.validate());
  // The explainer owns a copy: later edits of the CausalDAG never reach it.
  AsvExplainer core(source->dag);
  // Allocation comes after the core is built, so a failure while building leaves no half-made
  // object to free.
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* self = reinterpret_cast<PyASVExplainer*>(obj);
  new (&self->flag) BorrowFlag();
  // Placement new is needed because tp_alloc runs no constructors; explainer_dealloc runs the
  // matching destructor.
  new (&self->core) AsvExplainer(std::move(core));
  return obj;
}

void explainer_dealloc(PyObject* obj) {
  // The type is read before tp_free releases the memory, and the reference each heap-type instance
  // holds on its type is dropped last.
  PyTypeObject* type = Py_TYPE(obj);
  reinterpret_cast<PyASVExplainer*>(obj)->core.~AsvExplainer();
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---- arguments and dispatch ------------------------------------------------------------

// The arguments of explain / explain_with_diagnostics; kExplainParams below declares them.
struct ExplainArgs {
  // When value_fn_batch is given, compute takes the batched path and ignores value_fn.
  std::optional<PyObject*> value_fn;
  StrArg method;
  std::uint64_t n_samples = 0;
  std::optional<std::uint64_t> seed;
  std::optional<PyObject*> value_fn_batch;
  std::uint64_t batch_size = 0;
  bool parallel = false;
  std::optional<std::uint64_t> num_threads;
};

// These are the positional parameters in order, each with the member it fills and its default as
// written in the signature.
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

// Matching is exact and case-sensitive. An unmatched name yields nullopt, and compute builds the
// ValueError that lists the accepted names.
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
  // Only the sampling entries read `config`. The exact ones take just the value function, so
  // n_samples, seed and parallel have no effect on them.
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
  // This is reached only if `method` holds a value outside the enumerators, which parse_method
  // cannot produce.
  return std::unexpected(VelmoraError::invalid_config("unknown method"));
}

// The call target of one computation, made once the C stack has room for the computation:
// value functions that call the explainer again nest computations on this stack.
std::optional<PyCallTarget> call_target(PyObject* callable, std::span<const std::string> names) {
  // When the stack has no room, the exception is already set, and nullopt stops the caller before
  // anything runs.
  if (refuse_deep_nesting()) return std::nullopt;
  return PyCallTarget::make(callable, names);
}

// One finished computation together with the per-call name objects used for its keys.
struct Explained {
  // The target is kept beside the result because its name objects become the keys of every
  // per-node dict.
  PyCallTarget target;
  AsvResult result;
};

// The outcome of a run over `target`: the result, or its failure raised. A run that a signal
// handler interrupted raises that handler's exception even when it had finished.
template <typename T>
std::optional<T> finished(const PyCallTarget& target, Result<T>&& r) {
  // raise_failure turns the core's error into a Python exception and yields nullopt.
  if (!r) return target.raise_failure(r.error());
  // A successful result is still discarded when a signal arrived during the run, so the interrupt
  // is never lost.
  if (target.interrupted()) return target.raise_failure(VelmoraError::interrupted());
  return std::move(*r);
}

// The target is moved into the result only after it has served the checks in finished.
std::optional<Explained> finish(PyCallTarget&& target, Result<AsvResult>&& r) {
  VELMORA_ASSIGN(AsvResult result, finished(target, std::move(r)));
  return Explained{std::move(target), std::move(result)};
}

// The common part of both methods: picks the path, runs it, raises on failure.
std::optional<Explained> compute(const AsvExplainer& core, const ExplainArgs& a) {
  const auto& names = core.dag().names();
  // The batched path is chosen by the mere presence of value_fn_batch.
  if (a.value_fn_batch) {
    // Batched path: sampling only, with the lock held throughout.
    if (a.method.text != "auto" && a.method.text != "approx") {
      return value_error("value_fn_batch is only supported for method='approx' or 'auto'");
    }
    VELMORA_ASSIGN(PyCallTarget target, call_target(*a.value_fn_batch, names));
    // parallel and num_threads are not copied here, so they have no effect on the batched path.
    SamplingConfig config;
    config.n_samples = a.n_samples;
    config.seed = a.seed;
    config.batch_size = a.batch_size;
    auto r = run_interruptible(target, [&] {
      return core.approximate_batched(python_batch_value_function_held(target), config);
    });
    return finish(std::move(target), std::move(r));
  }
  // A missing function is reported before an unknown method name is.
  if (!a.value_fn) return value_error("must provide either value_fn or value_fn_batch");
  const auto method = parse_method(a.method.text);
  if (!method) {
    return value_error("unknown method '" + std::string(a.method.text) +
                       "': use 'auto', 'approx', 'exact', 'exact_tree', 'exact_dag', "
                       "'exact_dag_sparse', or 'uniform_sparse'");
  }
  VELMORA_ASSIGN(PyCallTarget target, call_target(*a.value_fn, names));
  SamplingConfig config;
  config.n_samples = a.n_samples;
  config.seed = a.seed;
  config.parallel = a.parallel;
  config.num_threads = a.num_threads;
  // The adapter is made while the lock is still held, before the GilRelease inside the lambda
  // drops it.
  ValueFunction f = python_value_function(target);
  Result<AsvResult> r = run_interruptible(target, [&] {
    // Native work runs without the lock; each evaluation takes it for one Python call.
    GilRelease release;
    return run(core, *method, std::move(f), config);
  });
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
    // PyDict_SetItem takes its own reference to the float, and PyRef releases the local one. The
    // first failure drops the whole dict.
    if (!v || PyDict_SetItem(dict.get(), target.name(NodeId(i)), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* values_map(const Explained& e) { return name_map(e.target, e.result.values); }

// The ratio is ess divided by n_samples, for example 2500 of 10000 gives 0.25. Results without an
// ess report None.
std::optional<double> ess_ratio(const AsvResult& r) {
  if (!r.ess) return std::nullopt;
  return *r.ess / static_cast<double>(r.n_samples);
}

// Most keys come from the result. parallel, num_threads and method echo the arguments, and
// "deterministic" is derived from them, so it is True only when parallel=True was passed together
// with a seed.
PyObject* diagnostics(const Explained& e, const ExplainArgs& a) {
  const AsvResult& r = e.result;
  return DictBuilder()
      .put("values", [&] { return values_map(e); })
      .put("ess", r.ess)
      .put("ess_ratio", ess_ratio(r))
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

// ---- adaptive and quality-first methods ------------------------------------------------

// The arguments of the four methods that report standard errors. Each method's table names
// the members it takes; the others keep these values, so the quality-first methods pass no
// ESS floor (0.0) and only explain_adaptive chooses a sampler.
struct AdaptiveArgs {
  PyObject* value_fn = nullptr;  // value_fn, or value_fn_batch in the batched methods
  std::uint64_t min_samples = 0;
  std::uint64_t max_samples = 0;
  std::uint64_t batch_size = 0;
  double rel_tol = 0.0;
  double ess_ratio_min = 0.0;
  std::optional<std::uint64_t> seed;
  std::optional<double> ci;
  StrArg method;
  StrArg proposal;  // explain_importance and its batched twin
};

// These stopping settings are shared by all four methods that report standard errors, with
// defaults of 1000 to 100000 samples, batches of 1000 and rel_tol 0.01.
constexpr std::tuple kStoppingParams{
    arg("min_samples", &AdaptiveArgs::min_samples, "1000"),
    arg("max_samples", &AdaptiveArgs::max_samples, "100000"),
    arg("batch_size", &AdaptiveArgs::batch_size, "1000"),
    arg("rel_tol", &AdaptiveArgs::rel_tol, "0.01"),
};
constexpr std::tuple kEssParam{arg("ess_ratio_min", &AdaptiveArgs::ess_ratio_min, "0.10")};
constexpr std::tuple kSeedParam{arg("seed", &AdaptiveArgs::seed, "None")};
constexpr std::tuple kCiParam{arg("ci", &AdaptiveArgs::ci, "None")};
// Both tuples fill the same member, so in the batched methods `value_fn` holds the callable passed
// as value_fn_batch.
constexpr std::tuple kValueFnParam{arg("value_fn", &AdaptiveArgs::value_fn)};
constexpr std::tuple kValueFnBatchParam{arg("value_fn_batch", &AdaptiveArgs::value_fn)};

// Only the sampler settings are copied. ci, method and proposal are read by the binding itself.
AdaptiveConfig adaptive_config(const AdaptiveArgs& a) {
  AdaptiveConfig c;
  c.seed = a.seed;
  c.min_samples = a.min_samples;
  c.max_samples = a.max_samples;
  c.batch_size = a.batch_size;
  c.rel_tol = a.rel_tol;
  c.ess_ratio_min = a.ess_ratio_min;
  return c;
}

// The binding's own checks, made before anything else runs; the sampling settings are the
// samplers' to check, so that an exact result of explain_quality needs none of them.
// NaN fails both comparisons and is refused with the rest.
bool ci_out_of_range(const std::optional<double>& ci) {
  // For example, ci=0.95 passes, while ci=0, ci=1 and ci=1.5 are refused, and None passes because
  // no interval is wanted.
  return ci.has_value() && !(*ci > 0.0 && *ci < 1.0);
}
constexpr std::string_view kCiRange = "ci must be in (0, 1), e.g. ci=0.95 for a 95% interval";

enum class AdaptiveSampler { Importance, Uniform };

std::optional<AdaptiveSampler> parse_adaptive_method(std::string_view m) {
  // "approx" selects the importance sampler, and "uniform_sparse" selects the uniform sampler.
  if (m == "approx") return AdaptiveSampler::Importance;
  if (m == "uniform_sparse") return AdaptiveSampler::Uniform;
  return std::nullopt;
}

// What a method reports besides the common keys.
struct AdaptiveKeys {
  const char* name_key;   // "method" or "selected_method"
  std::string_view name;  // the method that produced the values
  bool fallback;          // the quality-first methods report what they gave up
  std::optional<double> ci;
};

// Normal-approximation interval at level `ci` per node; a node without a standard error (an
// exact result) gets the value itself at both ends.
std::pair<std::vector<double>, std::vector<double>> normal_interval(const AsvResult& r, double ci) {
  // The two-sided level becomes a one-sided quantile. For ci=0.95, (1+0.95)/2 = 0.975 gives z ≈
  // 1.96, so a value of 2.0 with se 0.1 spans about [1.804, 2.196].
  const double z = normal_quantile((1.0 + ci) * 0.5);
  std::vector<double> low(r.values.size()), high(r.values.size());
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    // A missing or shorter stderr vector counts as zero width, which gives the point interval
    // stated above.
    const double se = r.stderr_ && i < r.stderr_->size() ? (*r.stderr_)[i] : 0.0;
    low[i] = r.values[i] - z * se;
    high[i] = r.values[i] + z * se;
  }
  return {std::move(low), std::move(high)};
}

// Keys are added in a fixed order. The fallback keys appear only for the quality-first methods and
// the ci keys only when an interval was asked for. An exact result gets an empty stderr dict.
PyObject* adaptive_result(const Explained& e, const AdaptiveKeys& k) {
  const AsvResult& r = e.result;
  DictBuilder d;
  d.put("values", [&] { return values_map(e); })
      .put("ess", r.ess)
      .put("ess_ratio", ess_ratio(r))
      .put("n_samples", r.n_samples)
      .put("seed", r.seed)
      .put("is_exact", r.is_exact)
      .put(k.name_key, k.name)
      .put("converged", r.converged)
      .put("stderr", [&] { return r.stderr_ ? name_map(e.target, *r.stderr_) : PyDict_New(); });
  if (k.fallback) {
    d.put("fallback_from", r.fallback_from).put("fallback_reason", r.fallback_reason);
  }
  if (k.ci) {
    const auto [low, high] = normal_interval(r, *k.ci);
    d.put("ci", *k.ci);
    d.put("ci_low", [&] { return name_map(e.target, low); });
    d.put("ci_high", [&] { return name_map(e.target, high); });
  }
  return d.release();
}

// The four methods keep the interpreter lock on the calling thread for the whole run, so
// their value functions are the held adapters: no lock operation per evaluation.

PyObject* explain_adaptive(const PyASVExplainer& self, const AdaptiveArgs& a) {
  // Both argument checks run before the call target exists, so bad arguments raise without any
  // value-function call.
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  const auto sampler = parse_adaptive_method(a.method.text);
  if (!sampler) {
    return value_error("unknown method '" + std::string(a.method.text) +
                       "' for explain_adaptive: use 'approx' or 'uniform_sparse'");
  }
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  ValueFunction f = python_value_function_held(target);
  const AdaptiveConfig config = adaptive_config(a);
  // The sampler choice also picks the method name reported in the dict.
  const bool uniform = *sampler == AdaptiveSampler::Uniform;
  auto r = run_interruptible(target, [&] {
    return uniform ? self.core.approximate_uniform_sparse_adaptive(std::move(f), config)
                   : self.core.approximate_adaptive(std::move(f), config);
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  return adaptive_result(
      e, {"method", uniform ? "uniform_sparse_adaptive" : "approx_adaptive", false, a.ci});
}

// There is no ci or method parameter in this method's table, so it uses the importance sampler and
// reports no interval.
PyObject* explain_adaptive_batch(const PyASVExplainer& self, const AdaptiveArgs& a) {
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  auto r = run_interruptible(target, [&] {
    return self.core.approximate_adaptive_batched(python_batch_value_function_held(target),
                                                  adaptive_config(a));
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  return adaptive_result(e, {"method", "approx_adaptive_batch", false, std::nullopt});
}

// All sampler choice, including any exact attempt and its fallback, is left to auto_quality.
PyObject* explain_quality(const PyASVExplainer& self, const AdaptiveArgs& a) {
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  auto r = run_interruptible(target, [&] {
    return self.core.auto_quality(python_value_function_held(target), adaptive_config(a));
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  // The core's own method name is reported when it gives one, otherwise "auto_quality".
  const std::string_view selected =
      e.result.selected_method ? std::string_view(*e.result.selected_method) : "auto_quality";
  return adaptive_result(e, {"selected_method", selected, true, a.ci});
}

PyObject* explain_quality_batch(const PyASVExplainer& self, const AdaptiveArgs& a) {
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  // By size alone: no exact attempt and no fallback.
  const bool uniform = self.core.dag().size() <= kCountingMaskNodes;
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  BatchValueFunction f = python_batch_value_function_held(target);
  const AdaptiveConfig config = adaptive_config(a);
  auto r = run_interruptible(target, [&] {
    return uniform ? self.core.approximate_uniform_sparse_adaptive_batched(std::move(f), config)
                   : self.core.approximate_adaptive_batched(std::move(f), config);
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  // fallback is set even though this path has no fallback, so the dict shape matches
  // explain_quality.
  return adaptive_result(
      e, {"selected_method", uniform ? "uniform_sparse_adaptive_batch" : "approx_adaptive_batch",
          true, a.ci});
}

// ---- methods over order ideals ---------------------------------------------------------

// The arguments of explain_exact_ideals and explain_uniform: a single or a batch value
// function (one of the two), the ideal budget, and for the sampler the stopping settings.
struct IdealsArgs {
  std::optional<PyObject*> value_fn;
  std::optional<PyObject*> value_fn_batch;
  std::uint64_t min_samples = 0;
  std::uint64_t max_samples = 0;
  std::uint64_t batch_size = 0;
  double rel_tol = 0.0;
  std::optional<std::uint64_t> seed;
  std::optional<double> ci;
  std::optional<std::uint64_t> max_ideals;
};

// Both default to None, and check_one_value_function requires exactly one of them.
constexpr std::tuple kIdealsValueParams{
    arg("value_fn", &IdealsArgs::value_fn, "None"),
    arg("value_fn_batch", &IdealsArgs::value_fn_batch, "None"),
};
// Here seed and ci sit with the stopping settings; explain_exact_ideals' table lists only the
// value functions and max_ideals.
constexpr std::tuple kIdealsStoppingParams{
    arg("min_samples", &IdealsArgs::min_samples, "1000"),
    arg("max_samples", &IdealsArgs::max_samples, "100000"),
    arg("batch_size", &IdealsArgs::batch_size, "1000"),
    arg("rel_tol", &IdealsArgs::rel_tol, "0.01"),
    arg("seed", &IdealsArgs::seed, "None"),
    arg("ci", &IdealsArgs::ci, "None"),
};
constexpr std::tuple kMaxIdealsParam{arg("max_ideals", &IdealsArgs::max_ideals, "None")};

// Exactly one of value_fn and value_fn_batch, checked before anything runs.
std::optional<std::monostate> check_one_value_function(const IdealsArgs& a) {
  if (!a.value_fn && !a.value_fn_batch) {
    return value_error("must provide either value_fn or value_fn_batch");
  }
  if (a.value_fn && a.value_fn_batch)
    return value_error("pass value_fn or value_fn_batch, not both");
  return std::monostate{};
}

// Adds what the programmes over ideals report to a result dict.
PyObject* with_ideals_keys(PyObject* dict, const IdealsResult& r) {
  // The dict reference is stolen, so a null from adaptive_result passes straight through as a
  // failure.
  PyRef d = PyRef::steal(dict);
  if (!d) return nullptr;
  // All five values are converted before any is inserted. Any failed conversion or insertion drops
  // the dict and returns null.
  const std::pair<const char*, PyRef> extra[] = {
      {"n_order_ideals", PyRef::steal(to_py(r.asv.n_order_ideals))},
      {"state_ratio", PyRef::steal(to_py(r.asv.state_ratio))},
      {"memory_mb", PyRef::steal(to_py(r.asv.memory_mb))},
      {"log2_orders", PyRef::steal(to_py(r.log2_orders))},
      {"weight_error_bound", PyRef::steal(to_py(r.weight_error_bound))},
  };
  for (const auto& [key, value] : extra) {
    if (!value || PyDict_SetItemString(d.get(), key, value.get()) < 0) return nullptr;
  }
  return d.release();
}

// Runs a programme over ideals and keeps its extra figures beside the common result.
struct IdealsExplained {
  Explained e;
  IdealsResult extra;
};
std::optional<IdealsExplained> finish_ideals(PyCallTarget&& target, Result<IdealsResult>&& r) {
  VELMORA_ASSIGN(IdealsResult extra, finished(target, std::move(r)));
  // The AsvResult is copied rather than moved, because `extra` still needs its own asv fields for
  // with_ideals_keys.
  AsvResult asv = extra.asv;
  return IdealsExplained{Explained{std::move(target), std::move(asv)}, std::move(extra)};
}

PyObject* explain_exact_ideals(const PyASVExplainer& self, const IdealsArgs& a) {
  // The value-function check runs before the config or a call target is made.
  VELMORA_TRY(check_one_value_function(a));
  IdealsConfig config;
  config.max_ideals = a.max_ideals;
  const auto& names = self.core.dag().names();
  std::optional<IdealsExplained> done;
  // A batch function gets the held adapter. A single function gets the unheld one, so the native
  // enumeration can run without the lock, as in compute.
  if (a.value_fn_batch) {
    VELMORA_ASSIGN(PyCallTarget target, call_target(*a.value_fn_batch, names));
    auto r = run_interruptible(target, [&] {
      return self.core.exact_ideals_batched(python_batch_value_function_held(target), config);
    });
    done = finish_ideals(std::move(target), std::move(r));
  } else {
    VELMORA_ASSIGN(PyCallTarget target, call_target(*a.value_fn, names));
    ValueFunction f = python_value_function(target);
    Result<IdealsResult> r = run_interruptible(target, [&] {
      // Native work runs without the lock; each evaluation takes it for one Python call.
      GilRelease release;
      return self.core.exact_ideals(std::move(f), config);
    });
    done = finish_ideals(std::move(target), std::move(r));
  }
  // Either branch may have left `done` empty after raising, and then the exception propagates.
  if (!done) return nullptr;
  // This method has no ci parameter, so no interval keys are added.
  return with_ideals_keys(adaptive_result(done->e, {"method", "exact_ideals", false, std::nullopt}),
                          done->extra);
}

PyObject* explain_uniform(const PyASVExplainer& self, const IdealsArgs& a) {
  // The ci range is checked before the value-function check, so an out-of-range ci is reported
  // first when both are wrong.
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  VELMORA_TRY(check_one_value_function(a));
  // The sampler settings are filled from IdealsArgs directly; no ess_ratio_min is passed.
  AdaptiveConfig config;
  config.seed = a.seed;
  config.min_samples = a.min_samples;
  config.max_samples = a.max_samples;
  config.batch_size = a.batch_size;
  config.rel_tol = a.rel_tol;
  IdealsConfig ideals;
  ideals.max_ideals = a.max_ideals;
  const auto& names = self.core.dag().names();
  // check_one_value_function guarantees that exactly one optional is set, so the dereference below
  // is on the one present.
  const bool batched = a.value_fn_batch.has_value();
  VELMORA_ASSIGN(PyCallTarget target,
                 call_target(batched ? *a.value_fn_batch : *a.value_fn, names));
  // Both paths use held adapters, so the lock stays with this thread for the whole run.
  auto r = run_interruptible(target, [&] {
    return batched ? self.core.uniform_ideals_batched(python_batch_value_function_held(target),
                                                      config, ideals)
                   : self.core.uniform_ideals(python_value_function_held(target), config, ideals);
  });
  VELMORA_ASSIGN(const IdealsExplained done, finish_ideals(std::move(target), std::move(r)));
  return with_ideals_keys(
      adaptive_result(done.e,
                      {"method", batched ? "uniform_ideals_batch" : "uniform_ideals", false, a.ci}),
      done.extra);
}

// ---- beyond the specified methods --------------------------------------------------------

std::optional<Proposal> checked_proposal(const StrArg& name, std::string_view method) {
  // An unmatched proposal raises a ValueError naming the method that was called and the accepted
  // names.
  if (const auto p = parse_proposal(name.text)) return p;
  return value_error("unknown proposal '" + std::string(name.text) + "' for " +
                     std::string(method) + ": use 'components', 'descendants' or 'uniform'");
}

// The adaptive result with the proposal that drew the orderings.
PyObject* importance_result(const Explained& e, const AdaptiveArgs& a, std::string_view name) {
  PyRef d = PyRef::steal(adaptive_result(e, {"method", name, false, a.ci}));
  if (!d) return nullptr;
  // The key echoes the proposal text as passed, for example "components", not the parsed value.
  PyRef proposal = PyRef::steal(to_py(a.proposal));
  if (!proposal || PyDict_SetItemString(d.get(), "proposal", proposal.get()) < 0) return nullptr;
  return d.release();
}

PyObject* explain_importance(const PyASVExplainer& self, const AdaptiveArgs& a) {
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  // The ci check and then the proposal check run before any value-function call.
  VELMORA_ASSIGN(const Proposal proposal, checked_proposal(a.proposal, "explain_importance"));
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  auto r = run_interruptible(target, [&] {
    return self.core.approximate_importance(python_value_function_held(target), adaptive_config(a),
                                            proposal);
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  return importance_result(e, a, "importance");
}

PyObject* explain_importance_batch(const PyASVExplainer& self, const AdaptiveArgs& a) {
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  // The method name in the check only changes the error message; otherwise the validation matches
  // explain_importance.
  VELMORA_ASSIGN(const Proposal proposal, checked_proposal(a.proposal, "explain_importance_batch"));
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  auto r = run_interruptible(target, [&] {
    return self.core.approximate_importance_batched(python_batch_value_function_held(target),
                                                    adaptive_config(a), proposal);
  });
  VELMORA_ASSIGN(const Explained e, finish(std::move(target), std::move(r)));
  return importance_result(e, a, "importance_batch");
}

// Unlike the other methods, ci here is a plain number with default 0.95, so an interval is always
// reported, and value_fn has no default.
struct AccurateArgs {
  PyObject* value_fn = nullptr;
  std::optional<double> rel_error;
  std::optional<std::uint64_t> max_calls;
  double ci = 0.0;
  std::optional<std::uint64_t> seed;
  std::uint64_t batch_size = 0;
  std::uint64_t max_samples = 0;
};

constexpr std::tuple kAccurateParams{
    arg("value_fn", &AccurateArgs::value_fn),
    arg("rel_error", &AccurateArgs::rel_error, "0.01"),
    arg("max_calls", &AccurateArgs::max_calls, "None"),
    arg("ci", &AccurateArgs::ci, "0.95"),
    arg("seed", &AccurateArgs::seed, "None"),
    arg("batch_size", &AccurateArgs::batch_size, "1000"),
    arg("max_samples", &AccurateArgs::max_samples, "10000000"),
};

PyObject* explain_accurate(const PyASVExplainer& self, const AccurateArgs& a) {
  // With no optional, every call is range-checked, including the default 0.95.
  if (ci_out_of_range(a.ci)) return value_error(kCiRange);
  AccurateConfig config;
  config.rel_error = a.rel_error;
  config.max_calls = a.max_calls;
  config.ci = a.ci;
  config.seed = a.seed;
  config.batch_size = a.batch_size;
  config.max_samples = a.max_samples;
  VELMORA_ASSIGN(PyCallTarget target, call_target(a.value_fn, self.core.dag().names()));
  auto r = run_interruptible(
      target, [&] { return self.core.accurate(python_value_function_held(target), config); });
  // finished is used directly because the result type is AccurateResult, whose AsvResult is copied
  // into `e` below.
  VELMORA_ASSIGN(const AccurateResult acc, finished(target, std::move(r)));
  const AsvResult& res = acc.result;
  const Explained e{std::move(target), res};
  // The interval uses the caller's ci level. An exact result has no stderr, so both of its ends
  // equal the value.
  const auto [low, high] = normal_interval(res, a.ci);
  std::optional<std::string_view> proposal;
  // The proposal is named only when the chosen method used one; otherwise the key is None.
  if (acc.proposal) proposal = proposal_name(*acc.proposal);
  return DictBuilder()
      .put("values", [&] { return values_map(e); })
      .put("stderr", [&] { return res.stderr_ ? name_map(e.target, *res.stderr_) : PyDict_New(); })
      .put("ci", a.ci)
      .put("ci_low", [&] { return name_map(e.target, low); })
      .put("ci_high", [&] { return name_map(e.target, high); })
      .put("is_exact", res.is_exact)
      .put("selected_method", res.selected_method)
      .put("proposal", proposal)
      .put("reason", acc.reason)
      .put("rel_error", a.rel_error)
      .put("rel_error_achieved", acc.relative_half_width)
      .put("target_met", acc.target_met)
      .put("max_calls", a.max_calls)
      .put("value_calls", acc.value_calls)
      .put("predicted_calls", acc.predicted_calls)
      .put("n_order_ideals",
           res.n_order_ideals ? std::optional<std::uint64_t>(*res.n_order_ideals) : std::nullopt)
      .put("n_samples", static_cast<std::uint64_t>(res.n_samples))
      .put("ess", res.ess)
      .put("ess_ratio", ess_ratio(res))
      .put("seed", res.seed)
      .release();
}

// ---- methods ---------------------------------------------------------------------------

PyObject* explain(const PyASVExplainer& self, const ExplainArgs& a) {
  // Only the per-node values are returned; explain_with_diagnostics runs the same computation and
  // adds the diagnostics.
  VELMORA_ASSIGN(const Explained e, compute(self.core, a));
  return values_map(e);
}

PyObject* explain_with_diagnostics(const PyASVExplainer& self, const ExplainArgs& a) {
  VELMORA_ASSIGN(const Explained e, compute(self.core, a));
  return diagnostics(e, a);
}

// This macro is spliced into the explain docstrings by string-literal concatenation.
#define VELMORA_BATCH_HINT \
  "Pass `value_fn_batch` to amortize Python GIL overhead over `batch_size` samples per call."

// explainer_new takes a PyCausalDAG*, so the dag argument goes through that type's converter.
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

constexpr Spec kExplainAdaptive{
    "explain_adaptive", Kind::Method,
    std::tuple_cat(kValueFnParam, kStoppingParams, kEssParam, kSeedParam, kCiParam,
                   std::tuple{arg("method", &AdaptiveArgs::method, "\"approx\"")}),
    "Adaptive approximate ASV: runs sampling in batches until convergence or max_samples.\n"
    "\n"
    "Returns a dict with keys: values, ess, ess_ratio, n_samples, seed, is_exact,\n"
    "method, converged, stderr.\n"
    "\n"
    "When `ci` is set (e.g. `ci=0.95`), also returns `ci_low`, `ci_high` using a\n"
    "normal approximation: value \xc2\xb1 \xce\xa6\xe2\x81\xbb\xc2\xb9((1+ci)/2) "
    "\xc3\x97 stderr."};
constexpr Spec kExplainAdaptiveBatch{
    "explain_adaptive_batch", Kind::Method,
    std::tuple_cat(kValueFnBatchParam, kStoppingParams, kEssParam, kSeedParam), ""};
constexpr Spec kExplainQuality{
    "explain_quality", Kind::Method,
    std::tuple_cat(kValueFnParam, kStoppingParams, kSeedParam, kCiParam),
    "Quality-first one-stop entry point: exact when feasible, uniform sparse adaptive\n"
    "otherwise. Always returns stderr and ci_low/ci_high when ci is set.\n"
    "\n"
    "Uses `auto_quality` dispatch under the hood \xe2\x80\x94 the same as `explain_adaptive` "
    "but\n"
    "exact methods are tried first and the approximate fallback has ESS = n_samples."};
constexpr Spec kExplainQualityBatch{
    "explain_quality_batch", Kind::Method,
    std::tuple_cat(kValueFnBatchParam, kStoppingParams, kSeedParam, kCiParam),
    "Adaptive batched approximate ASV: same convergence logic as `explain_adaptive`\n"
    "but calls `value_fn_batch(list[list[str]]) -> list[float]` once per sampling batch.\n"
    "\n"
    "Each sampling batch of `batch_size` samples becomes one Python function call,\n"
    "reducing GIL acquisition overhead for large models.\n"
    "Quality-first batched ASV: like `explain_quality` but accepts a batch value function.\n"
    "\n"
    "Routes `n \xe2\x89\xa4 63` to uniform sparse adaptive batch sampling (ESS = n_samples, "
    "no IS\n"
    "variance). Falls back to IS-adaptive batch for `n > 63`. Returns the same dict keys\n"
    "as `explain_quality`: values, stderr, ess, ess_ratio, n_samples, seed, is_exact,\n"
    "selected_method, converged, fallback_from, fallback_reason, and optionally "
    "ci/ci_low/ci_high."};

constexpr Spec kExplainExactIdeals{
    "explain_exact_ideals", Kind::Method, std::tuple_cat(kIdealsValueParams, kMaxIdealsParam),
    "Exact ASV over the order ideals of the graph, for any number of nodes.\n"
    "\n"
    "Pass `value_fn(list[str]) -> float` or `value_fn_batch(list[list[str]]) -> list[float]`\n"
    "(every ideal is known before any value is needed: calls of at most 4096 coalitions).\n"
    "Each order ideal is evaluated once. Order counts never overflow: exact integers below\n"
    "2^64, then 64-bit binary floating point with an unbounded exponent; `weight_error_bound`\n"
    "bounds the relative error of every weight (at most 1e-12, else the call fails).\n"
    "`max_ideals` caps the ideals enumerated (default: what 2 GiB holds); past it the call\n"
    "fails before any value is asked for, naming the count reached.\n"
    "\n"
    "Returns a dict with keys: values, ess, ess_ratio, n_samples, seed, is_exact, method,\n"
    "converged, stderr, n_order_ideals, state_ratio, memory_mb, log2_orders,\n"
    "weight_error_bound."};
constexpr Spec kExplainUniform{
    "explain_uniform", Kind::Method,
    std::tuple_cat(kIdealsValueParams, kIdealsStoppingParams, kMaxIdealsParam),
    "Adaptive ASV from uniformly drawn topological orders, for any number of nodes whose\n"
    "order ideals fit `max_ideals` (default: what 2 GiB holds).\n"
    "\n"
    "Orders are drawn from order counts over the ideals (exactly uniform while the graph's\n"
    "order count fits 64 bits), in batches until the estimates settle (as `explain_adaptive`)\n"
    "or `max_samples`; every ordering counts the same, so ess = n_samples. With\n"
    "`value_fn_batch`, each batch's new coalitions go in calls of at most 4096.\n"
    "\n"
    "Returns a dict with keys: values, ess, ess_ratio, n_samples, seed, is_exact, method,\n"
    "converged, stderr, (ci, ci_low, ci_high when `ci` is set), n_order_ideals,\n"
    "state_ratio, memory_mb, log2_orders, weight_error_bound."};

constexpr std::tuple kProposalParam{arg("proposal", &AdaptiveArgs::proposal, "\"components\"")};
constexpr Spec kExplainImportance{
    "explain_importance", Kind::Method,
    std::tuple_cat(kValueFnParam, kProposalParam, kStoppingParams, kEssParam, kSeedParam, kCiParam),
    "Adaptive importance-sampled ASV on graphs of any size, with orderings drawn from a\n"
    "proposal: \"components\" (default) picks the connected part of the remaining nodes by\n"
    "its size, then a ready node in it with probability proportional to 1 + its number of\n"
    "descendants; \"descendants\" does the latter among all ready nodes; \"uniform\" picks\n"
    "uniformly among ready nodes, as explain_adaptive. Both hook proposals draw exactly\n"
    "uniform orderings on forests.\n"
    "\n"
    "Stops like explain_adaptive. Returns a dict with keys: values, ess, ess_ratio,\n"
    "n_samples, seed, is_exact, method, converged, stderr (delta-method standard errors of\n"
    "the self-normalised estimate), proposal; with `ci`, also ci, ci_low, ci_high."};
constexpr Spec kExplainImportanceBatch{
    "explain_importance_batch", Kind::Method,
    std::tuple_cat(kValueFnBatchParam, kProposalParam, kStoppingParams, kEssParam, kSeedParam,
                   kCiParam),
    "explain_importance with a batch value function: each batch's missing coalitions go\n"
    "to `value_fn_batch` in calls of at most 4096 coalitions (one call up to 64 nodes). The\n"
    "same seed gives the same result as explain_importance."};
constexpr Spec kExplainAccurate{
    "explain_accurate", Kind::Method, kAccurateParams,
    "ASV to a relative-error target and/or within a budget of value calls, by the method\n"
    "predicted to need the fewest value calls: exact over the order ideals when they are\n"
    "fewer than the calls sampling would need, exactly uniform orderings where the order\n"
    "counts fit, otherwise importance sampling with the proposal whose weights are best on\n"
    "this graph.\n"
    "\n"
    "The target: every node's `ci` interval within rel_error times the largest |value|.\n"
    "`max_calls` is never exceeded; `rel_error=None` spends the budget. Returns a dict with\n"
    "keys: values, stderr (0 for exact), ci, ci_low, ci_high, is_exact, selected_method,\n"
    "proposal, reason, rel_error, rel_error_achieved, target_met, max_calls, value_calls,\n"
    "predicted_calls, n_order_ideals, n_samples, ess, ess_ratio, seed."};

// Every entry is Shared: the explainer's methods only read the core, so concurrent calls need no
// exclusive borrow.
PyMethodDef kMethods[] = {
    method<kExplain, explain, Access::Shared>(),
    method<kExplainWithDiagnostics, explain_with_diagnostics, Access::Shared>(),
    method<kExplainAdaptive, explain_adaptive, Access::Shared>(),
    method<kExplainAdaptiveBatch, explain_adaptive_batch, Access::Shared>(),
    method<kExplainQuality, explain_quality, Access::Shared>(),
    method<kExplainQualityBatch, explain_quality_batch, Access::Shared>(),
    method<kExplainExactIdeals, explain_exact_ideals, Access::Shared>(),
    method<kExplainUniform, explain_uniform, Access::Shared>(),
    method<kExplainImportance, explain_importance, Access::Shared>(),
    method<kExplainImportanceBatch, explain_importance_batch, Access::Shared>(),
    method<kExplainAccurate, explain_accurate, Access::Shared>(),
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

// The module state keeps no reference to this type, unlike CausalDAG, so the module attribute is
// its only owner. The creation reference is dropped once PyModule_AddObjectRef has taken its own,
// whether or not that succeeded.
int register_asv_explainer(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type == nullptr) return -1;
  const int rc = PyModule_AddObjectRef(module, "ASVExplainer", type);
  Py_DECREF(type);
  return rc;
}

}  // namespace velmora::py
