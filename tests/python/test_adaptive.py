"""The methods that report standard errors: explain_adaptive, explain_adaptive_batch,
explain_quality and explain_quality_batch. Their signatures and documentation, the result
keys, the order of their checks, bad input, and how each setting reaches the samplers."""

import math
import statistics
import sys
import threading
import time

import pytest

import velmora
from graphs import chain, chains, independent, make_dag, pairs_beside_loose
from oracles import shrinking_result

A = velmora.ASVExplainer
CI_RANGE = "ci must be in (0, 1), e.g. ci=0.95 for a 95% interval"
UNKNOWN = "unknown method '{}' for explain_adaptive: use 'approx' or 'uniform_sparse'"

# Importance weights differ between the orderings of two chains of two.
UNEVEN = chains(2, 2)
# A diamond beside a pair: no node has the same place in every ordering.
DIAMOND = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f")]


def game(c):
    """Order matters: weights, a pair bonus and a size term."""
    w = {"a": 1.0, "b": 2.0, "c": -1.5, "d": 0.5, "e": 3.0}
    s = set(c)
    return sum(w.get(x, 0.7) for x in s) + (3.0 if {"a", "b"} <= s else 0.0) + 0.25 * len(s) ** 2


def batch_of(f):
    return lambda cs: [f(c) for c in cs]


def never(c):
    raise AssertionError("no value may be asked for")


def size(c):
    return float(len(c))


def call(ex, name, f, **kw):
    """Method `name` of `ex` over the coalition function f (as a batch function for the
    batched methods)."""
    if name.endswith("_batch"):
        return getattr(ex, name)(batch_of(f), **kw)
    return getattr(ex, name)(f, **kw)


METHODS = ["explain_adaptive", "explain_adaptive_batch", "explain_quality", "explain_quality_batch"]
WITH_CI = ["explain_adaptive", "explain_quality", "explain_quality_batch"]

# ---- signatures and documentation ------------------------------------------------------

STOP = "min_samples=1000, max_samples=100000, batch_size=1000, rel_tol=0.01"
SIGNATURES = {
    "explain_adaptive": f'($self, value_fn, {STOP}, ess_ratio_min=0.10, seed=None, ci=None, '
    'method="approx")',
    "explain_adaptive_batch": f"($self, value_fn_batch, {STOP}, ess_ratio_min=0.10, seed=None)",
    "explain_quality": f"($self, value_fn, {STOP}, seed=None, ci=None)",
    "explain_quality_batch": f"($self, value_fn_batch, {STOP}, seed=None, ci=None)",
}
DOCS = {
    "explain_adaptive": [
        "Adaptive approximate ASV: runs sampling in batches until convergence or max_samples.",
        "",
        "Returns a dict with keys: values, ess, ess_ratio, n_samples, seed, is_exact,",
        "method, converged, stderr.",
        "",
        "When `ci` is set (e.g. `ci=0.95`), also returns `ci_low`, `ci_high` using a",
        "normal approximation: value ± Φ⁻¹((1+ci)/2) × stderr.",
    ],
    "explain_adaptive_batch": [],
    "explain_quality": [
        "Quality-first one-stop entry point: exact when feasible, uniform sparse adaptive",
        "otherwise. Always returns stderr and ci_low/ci_high when ci is set.",
        "",
        "Uses `auto_quality` dispatch under the hood — the same as `explain_adaptive` but",
        "exact methods are tried first and the approximate fallback has ESS = n_samples.",
    ],
    "explain_quality_batch": [
        "Adaptive batched approximate ASV: same convergence logic as `explain_adaptive`",
        "but calls `value_fn_batch(list[list[str]]) -> list[float]` once per sampling batch.",
        "",
        "Each sampling batch of `batch_size` samples becomes one Python function call,",
        "reducing GIL acquisition overhead for large models.",
        "Quality-first batched ASV: like `explain_quality` but accepts a batch value function.",
        "",
        "Routes `n ≤ 63` to uniform sparse adaptive batch sampling (ESS = n_samples, no IS",
        "variance). Falls back to IS-adaptive batch for `n > 63`. Returns the same dict keys",
        "as `explain_quality`: values, stderr, ess, ess_ratio, n_samples, seed, is_exact,",
        "selected_method, converged, fallback_from, fallback_reason, and optionally "
        "ci/ci_low/ci_high.",
    ],
}


@pytest.mark.parametrize("name", METHODS)
def test_signatures_and_documentation(name):
    m = getattr(A, name)
    assert m.__text_signature__ == SIGNATURES[name]
    assert (m.__doc__ or "") == "\n".join(DOCS[name])


# ---- result keys -----------------------------------------------------------------------

COMMON = ["values", "ess", "ess_ratio", "n_samples", "seed", "is_exact"]
ADAPTIVE = COMMON + ["method", "converged", "stderr"]
QUALITY = COMMON + ["selected_method", "converged", "stderr", "fallback_from",
                    "fallback_reason"]
CI_KEYS = ["ci", "ci_low", "ci_high"]


@pytest.mark.parametrize(
    "name, kwargs, keys",
    [
        ("explain_adaptive", {}, ADAPTIVE),
        ("explain_adaptive", {"ci": 0.9}, ADAPTIVE + CI_KEYS),
        ("explain_adaptive", {"ci": 0.9, "method": "uniform_sparse"}, ADAPTIVE + CI_KEYS),
        ("explain_adaptive_batch", {}, ADAPTIVE),
        ("explain_quality", {}, QUALITY),
        ("explain_quality", {"ci": 0.9}, QUALITY + CI_KEYS),
        ("explain_quality_batch", {}, QUALITY),
        ("explain_quality_batch", {"ci": 0.9}, QUALITY + CI_KEYS),
        # None counts as not given.
        ("explain_quality_batch", {"ci": None, "seed": None}, QUALITY),
    ],
)
def test_result_keys_in_insertion_order(make_dag, name, kwargs, keys):
    d = call(A(make_dag(DIAMOND)), name, game, **{"seed": 3, "max_samples": 3000, **kwargs})
    assert list(d) == keys
    nodes = set("abcdef")
    for k in ["values", "stderr", "ci_low", "ci_high"]:
        if k in d and not (k == "stderr" and d["is_exact"]):
            assert set(d[k]) == nodes and all(type(x) is float for x in d[k].values()), k
    if "ci" in d:
        assert d["ci"] == 0.9 and type(d["ci"]) is float


# The sampled results of each method on DIAMOND, and what they report.
REPORTS = {
    "explain_adaptive": ("method", "approx_adaptive", dict()),
    "explain_adaptive uniform": ("method", "uniform_sparse_adaptive",
                                 dict(method="uniform_sparse")),
    "explain_adaptive_batch": ("method", "approx_adaptive_batch", dict()),
    "explain_quality_batch": ("selected_method", "uniform_sparse_adaptive_batch", dict()),
}


@pytest.mark.parametrize("case", REPORTS)
def test_sampled_results_report_their_method_and_statistics(make_dag, case):
    key, name, extra = REPORTS[case]
    ex = A(make_dag(DIAMOND))
    d = call(ex, case.split()[0], game, seed=12, min_samples=400, max_samples=2400,
             batch_size=400, **extra)
    assert d[key] == name
    assert d["is_exact"] is False and d["seed"] == 12
    assert type(d["converged"]) is bool
    assert 400 <= d["n_samples"] <= 2400 and d["n_samples"] % 400 == 0
    assert d["ess_ratio"] == d["ess"] / d["n_samples"]
    if "uniform" in name:
        assert d["ess"] == d["n_samples"]
    else:
        assert 0 < d["ess"] < d["n_samples"]
    assert all(se > 0 for se in d["stderr"].values())
    if key == "selected_method":
        assert d["fallback_from"] is None and d["fallback_reason"] is None


# ---- confidence intervals ---------------------------------------------------------------

# A&S 26.2.17 in its one-sided form, at p = (1 + ci) / 2: the pinned values to five decimals,
# and for other levels the true quantile within the approximation's 4.5e-4.
Z_PINNED = {0.95: 1.96039, 0.9: 1.64521}


@pytest.mark.parametrize("name", WITH_CI)
@pytest.mark.parametrize("ci", [0.95, 0.9, 0.5, 0.99, 0.999999, 1e-9])
def test_interval_is_value_plus_minus_z_stderr(make_dag, name, ci):
    ex = A(make_dag(DIAMOND) if name != "explain_quality" else make_dag(*pairs_beside_loose(7)))
    d = call(ex, name, game, seed=5, min_samples=200, max_samples=400, batch_size=200, ci=ci)
    assert d["is_exact"] is False
    z_true = statistics.NormalDist().inv_cdf((1 + ci) / 2)
    for node, v in d["values"].items():
        se = d["stderr"][node]
        assert se > 0
        lo, hi = d["ci_low"][node], d["ci_high"][node]
        assert hi - v == pytest.approx(v - lo, rel=1e-9, abs=1e-12)
        z = (hi - v) / se
        assert z == pytest.approx(z_true, abs=4.5e-4)
        if ci in Z_PINNED:
            assert round(z, 5) == Z_PINNED[ci]


@pytest.mark.parametrize("ci", [0.9, 0.5])
def test_exact_quality_results_have_no_error_bars(make_dag, ci):
    d = A(make_dag([("a", "b"), ("a", "c")])).explain_quality(game, ci=ci)
    assert d["selected_method"] == "exact" and d["is_exact"] is True
    assert d["stderr"] == {} and d["converged"] is None
    assert d["ess"] is None and d["ess_ratio"] is None and d["seed"] is None
    assert d["ci_low"] == d["ci_high"] == d["values"]
    assert d["ci"] == ci


# ---- bad input ---------------------------------------------------------------------------

BAD_CI = [0.0, 1.0, -0.5, 1.5, 2.0, math.nan, math.inf, -math.inf, -0.0, True, False, 1, 0]


@pytest.mark.parametrize("ci", BAD_CI, ids=repr)
@pytest.mark.parametrize("name", WITH_CI)
def test_ci_outside_the_open_unit_interval_is_refused_first(make_dag, name, ci):
    # bool and int go through the float conversion like every float argument (rel_tol=True
    # is 1.0 too); none of them lies strictly between 0 and 1. Refused before anything runs,
    # even with other settings that are wrong as well.
    ex = A(make_dag(DIAMOND))
    kwargs = dict(ci=ci, batch_size=0, min_samples=5, max_samples=1)
    if name == "explain_adaptive":
        kwargs["method"] = "exact"
    with pytest.raises(ValueError) as info:
        call(ex, name, never, **kwargs)
    assert str(info.value) == CI_RANGE


def test_ci_accepts_what_float_arguments_accept(make_dag):
    ex = A(make_dag(DIAMOND))

    class Level:
        def __float__(self):
            return 0.8

    d = ex.explain_adaptive(game, seed=1, max_samples=1000, ci=Level())
    assert d["ci"] == 0.8
    for bad in ["0.9", b"0.9", [0.9]]:
        with pytest.raises(TypeError,
                           match=r"explain_adaptive\(\) argument 'ci' must be a real number"):
            ex.explain_adaptive(never, ci=bad)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ci'"):
        ex.explain_adaptive_batch(never, ci=0.9)
    with pytest.raises(TypeError, match="unexpected keyword argument 'method'"):
        ex.explain_quality(never, method="approx")
    with pytest.raises(TypeError, match="unexpected keyword argument 'ess_ratio_min'"):
        ex.explain_quality_batch(never, ess_ratio_min=0.5)


@pytest.mark.parametrize("method", ["exact", "EXACT", "auto", "approx_adaptive", "", "approx "])
def test_unknown_sampler_of_explain_adaptive(make_dag, method):
    ex = A(make_dag(DIAMOND))
    with pytest.raises(ValueError) as info:
        ex.explain_adaptive(never, method=method, batch_size=0)
    assert str(info.value) == UNKNOWN.format(method)
    with pytest.raises(ValueError) as info:
        ex.explain_adaptive(never, method=method, ci=2.0)
    assert str(info.value) == CI_RANGE


@pytest.mark.parametrize("param, value, error", [
    ("min_samples", -1, OverflowError), ("max_samples", 2**64, OverflowError),
    ("batch_size", 1.0, TypeError), ("seed", -1, OverflowError), ("rel_tol", "0.1", TypeError),
    ("ess_ratio_min", None, TypeError), ("method", None, TypeError),
])
def test_argument_types_are_checked_before_anything_runs(make_dag, param, value, error):
    with pytest.raises(error):
        A(make_dag(DIAMOND)).explain_adaptive(never, **{param: value})


def test_value_function_is_required(make_dag):
    ex = A(make_dag(DIAMOND))
    for name in METHODS:
        with pytest.raises(TypeError, match=r"missing required argument"):
            getattr(ex, name)()
    # Anything is taken; a non-callable fails at its first call.
    with pytest.raises(ValueError, match=r"^value function error: TypeError: 'NoneType' object "
                                         r"is not callable$"):
        ex.explain_adaptive(None)


SETTINGS_ERRORS = [
    (dict(batch_size=0), "batch_size must be > 0"),
    # The batch size is tested first.
    (dict(batch_size=0, min_samples=10, max_samples=5), "batch_size must be > 0"),
    (dict(min_samples=10, max_samples=5), "min_samples must be ≤ max_samples"),
    (dict(min_samples=0, max_samples=0), "max_samples must be > 0"),
]

# Graphs on which each method reaches its sampler: explain_quality samples from 21 nodes
# with more than 250000 order ideals on.
SAMPLING_GRAPH = {
    "explain_adaptive": lambda: make_dag(DIAMOND),
    "explain_adaptive_batch": lambda: make_dag(DIAMOND),
    "explain_quality": lambda: make_dag(*pairs_beside_loose(7)),
    "explain_quality_batch": lambda: make_dag(DIAMOND),
}


@pytest.mark.parametrize("kwargs, detail", SETTINGS_ERRORS, ids=[d for _, d in SETTINGS_ERRORS])
@pytest.mark.parametrize("name", METHODS + ["explain_adaptive uniform"])
def test_sampling_settings_are_refused_before_any_value(name, kwargs, detail):
    name, *uniform = name.split()
    ex = A(SAMPLING_GRAPH[name]())
    if uniform:
        kwargs = dict(kwargs, method="uniform_sparse")
    with pytest.raises(ValueError) as info:
        call(ex, name, never, **kwargs)
    assert str(info.value) == "invalid configuration: " + detail
    values = call(ex, name, size, seed=1, max_samples=1000)["values"]
    assert values == pytest.approx(dict.fromkeys(values, 1.0))


def test_quality_checks_sampling_settings_only_where_it_samples():
    bad = dict(min_samples=10, max_samples=5)
    d = A(independent(6)).explain_quality(size, **bad)
    assert d["selected_method"] == "exact" and d["values"] == dict.fromkeys(
        [f"v{i}" for i in range(6)], 1.0)
    assert A(independent(6)).explain_quality(size, max_samples=0, min_samples=0)["is_exact"]
    for n in (64, 70):
        with pytest.raises(ValueError) as info:
            A(make_dag(chains(n // 2, n - n // 2))).explain_quality(never, **bad)
        assert str(info.value) == "invalid configuration: min_samples must be ≤ max_samples"


def test_uniform_sampler_is_for_63_nodes_at_most(make_dag):
    ex = A(make_dag(chains(32, 32)))
    with pytest.raises(ValueError) as info:
        ex.explain_adaptive(never, method="uniform_sparse")
    assert str(info.value) == (
        "invalid configuration: approximate_uniform_sparse_adaptive requires n ≤ 63, got 64")
    d = ex.explain_adaptive(size, seed=2, max_samples=2000)
    assert d["method"] == "approx_adaptive" and d["values"] == pytest.approx(
        dict.fromkeys(d["values"], 1.0))
    d = A(make_dag(chains(31, 32))).explain_adaptive(size, method="uniform_sparse", seed=2)
    assert d["method"] == "uniform_sparse_adaptive" and d["converged"] is True


def failing_at(k, exc=RuntimeError):
    calls = []

    def f(c):
        calls.append(c)
        if len(calls) == k:
            raise exc(f"call {k} failed")
        return game(c)

    return f, calls


@pytest.mark.parametrize("name", METHODS + ["explain_adaptive uniform", "explain_quality exact"])
def test_a_late_value_function_failure_ends_the_run(name, make_dag):
    # The 40th distinct coalition fails: the whole call fails with its text, no other method
    # is tried after it, and the explainer answers the next call as if nothing happened.
    name, *variant = name.split()
    if name == "explain_quality":
        ex = A(independent(15) if variant else SAMPLING_GRAPH[name]())
    else:
        ex = A(make_dag(chains(3, 3, 2)))
    kwargs = dict(seed=4, max_samples=5000)
    if variant == ["uniform"]:
        kwargs["method"] = "uniform_sparse"
    f, calls = failing_at(40)
    if name.endswith("_batch"):
        g = lambda cs: [f(c) for c in cs]
        with pytest.raises(ValueError) as info:
            getattr(ex, name)(g, **kwargs)
    else:
        with pytest.raises(ValueError) as info:
            getattr(ex, name)(f, **kwargs)
    assert str(info.value) == "value function error: RuntimeError: call 40 failed"
    assert info.value.__cause__ is None and info.value.__context__ is None
    cause = info.value.value_fn_exception
    assert type(cause) is RuntimeError and str(cause) == "call 40 failed"
    assert cause.__traceback__ is not None
    assert len(calls) == 40
    want = call(ex, name, size, seed=4, max_samples=2000, **{k: v for k, v in kwargs.items()
                                                             if k == "method"})
    assert want["values"] == pytest.approx(dict.fromkeys(want["values"], 1.0))


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("name", METHODS + ["explain_adaptive uniform"])
def test_interrupts_pass_through_as_themselves(make_dag, name, exc_type):
    name, *uniform = name.split()
    ex = A(make_dag(chains(3, 3, 2)) if name != "explain_quality" else SAMPLING_GRAPH[name]())
    f, calls = failing_at(25, exc_type)
    kwargs = dict(seed=1, method="uniform_sparse") if uniform else dict(seed=1)
    with pytest.raises(exc_type, match="call 25 failed"):
        call(ex, name, f, **kwargs)
    assert len(calls) == 25
    assert call(ex, name, size, seed=1, max_samples=1000)["n_samples"] >= 1000


def batch_results():
    count = r"^value function error: value_fn_batch returned {} values for \d+ coalitions$"
    return [
        ("one too many", lambda cs: [0.0] * (len(cs) + 1), count.format(r"\d+")),
        ("none", lambda cs: [], count.format(0)),
        ("one too few", lambda cs: [0.0] * (len(cs) - 1), count.format(r"\d+")),
        ("generator", lambda cs: (0.0 for _ in cs),
         r"^value function error: TypeError: value_fn_batch must return a sequence of numbers, "
         r"not generator$"),
        ("str", lambda cs: "1" * len(cs), r"^value function error: TypeError: .*str"),
        ("non-numbers", lambda cs: ["x"] * len(cs),
         r"^value function error: TypeError: must be real number, not str$"),
        ("None", lambda cs: None, r"^value function error: TypeError: .*NoneType$"),
        ("raises", lambda cs: 1 / 0,
         r"^value function error: ZeroDivisionError: division by zero$"),
        ("shrinks while read", shrinking_result, count.format(1)),
    ]


@pytest.mark.parametrize("result, message", [c[1:] for c in batch_results()],
                         ids=[c[0] for c in batch_results()])
@pytest.mark.parametrize("name, graph", [
    ("explain_adaptive_batch", lambda: chains(2, 2)),
    ("explain_quality_batch", lambda: chains(2, 2)),
    ("explain_quality_batch", lambda: chains(32, 32)),
], ids=["adaptive", "quality uniform", "quality importance"])
def test_bad_batch_results_fail_the_run(make_dag, name, graph, result, message):
    ex = A(make_dag(graph()))
    with pytest.raises(ValueError, match=message):
        getattr(ex, name)(result, seed=1)
    d = getattr(ex, name)(batch_of(size), seed=1, max_samples=1000)
    assert d["values"] == pytest.approx(dict.fromkeys(d["values"], 1.0))


def test_tuples_and_arrays_are_accepted_from_batch_functions(make_dag):
    np = pytest.importorskip("numpy")
    ex = A(make_dag(DIAMOND))
    want = ex.explain_adaptive_batch(batch_of(game), seed=6, max_samples=2000)
    for wrap in (tuple, np.array, lambda xs: np.array(xs, dtype=np.float32)):
        got = ex.explain_adaptive_batch(lambda cs: wrap([game(c) for c in cs]), seed=6,
                                        max_samples=2000)
        assert got["values"] == pytest.approx(want["values"], rel=1e-5)


# ---- how the settings reach the samplers -------------------------------------------------

SAMPLERS = {
    "importance": ("explain_adaptive", {}),
    "uniform": ("explain_adaptive", {"method": "uniform_sparse"}),
    "importance batch": ("explain_adaptive_batch", {}),
    "uniform batch": ("explain_quality_batch", {}),
}


@pytest.mark.parametrize("sampler", SAMPLERS)
@pytest.mark.parametrize(
    "settings, n_samples, converged",
    [
        # A chain has one ordering: the estimates never change, so the second test passes.
        (dict(), 2000, True),
        (dict(min_samples=2500), 4000, True),
        (dict(min_samples=0, batch_size=300), 600, True),
        (dict(min_samples=1000, max_samples=1000), 1000, False),
        (dict(min_samples=100, max_samples=100, batch_size=1000), 100, False),
        (dict(rel_tol=0.0, max_samples=2500), 2500, False),
        (dict(rel_tol=0.0, max_samples=1001, batch_size=100), 1001, False),
    ],
)
def test_stopping_on_a_chain(make_dag, sampler, settings, n_samples, converged):
    name, extra = SAMPLERS[sampler]
    edges = chain("abcde")
    d = call(A(make_dag(edges)), name, game, seed=3, **settings, **extra)
    assert (d["n_samples"], d["converged"]) == (n_samples, converged)
    assert d["ess"] == pytest.approx(n_samples)
    assert all(abs(se) < 1e-9 for se in d["stderr"].values())
    want = {x: game(list("abcde"[: i + 1])) - game(list("abcde"[:i]))
            for i, x in enumerate("abcde")}
    assert d["values"] == pytest.approx(want, abs=1e-9)


def test_ess_floor_applies_to_the_importance_sampler_only(make_dag):
    ex = A(make_dag(UNEVEN))
    # ESS never exceeds the sample count: no test is ever made.
    d = ex.explain_adaptive(game, seed=1, ess_ratio_min=1.5, max_samples=5000)
    assert (d["n_samples"], d["converged"]) == (5000, False)
    d = ex.explain_adaptive_batch(batch_of(game), seed=1, ess_ratio_min=1.5, max_samples=5000)
    assert (d["n_samples"], d["converged"]) == (5000, False)
    # With a floor of 0 the same run may stop early.
    d = ex.explain_adaptive(game, seed=1, ess_ratio_min=0.0, rel_tol=0.5, max_samples=5000)
    assert d["converged"] is True and d["n_samples"] < 5000
    # Uniform orderings have no weights: the floor is not theirs.
    d = ex.explain_adaptive(game, seed=1, ess_ratio_min=1.5, rel_tol=0.5, max_samples=5000,
                            method="uniform_sparse")
    assert d["converged"] is True and d["n_samples"] < 5000


@pytest.mark.parametrize("sampler", SAMPLERS)
def test_seeds_repeat_and_are_reported(make_dag, sampler):
    name, extra = SAMPLERS[sampler]
    ex = A(make_dag(DIAMOND))
    run = lambda **kw: call(ex, name, game, max_samples=3000, **extra, **kw)
    for seed in (0, 7, 2**64 - 1):
        a = run(seed=seed)
        assert a == run(seed=seed)
        assert a["seed"] == seed
    assert run(seed=7)["values"] != run(seed=8)["values"]
    unseeded = run()
    assert unseeded["seed"] is None
    assert unseeded["values"] != run()["values"]


@pytest.mark.parametrize("single, batched", [
    (("explain_adaptive", {}), ("explain_adaptive_batch", {})),
    (("explain_adaptive", {"method": "uniform_sparse"}), ("explain_quality_batch", {})),
], ids=["importance", "uniform"])
def test_batched_twins_draw_the_same_orderings(make_dag, single, batched):
    ex = A(make_dag(DIAMOND))
    kw = dict(seed=21, min_samples=500, batch_size=250, max_samples=5000)
    a = call(ex, single[0], game, **kw, **single[1])
    b = call(ex, batched[0], game, **kw, **batched[1])
    assert (a["n_samples"], a["converged"], a["ess"]) == (b["n_samples"], b["converged"], b["ess"])
    assert a["values"] == pytest.approx(b["values"], rel=1e-12, abs=1e-12)
    assert a["stderr"] == pytest.approx(b["stderr"], rel=1e-9, abs=1e-12)


def test_arguments_by_position(make_dag):
    ex = A(make_dag(DIAMOND))
    by_name = ex.explain_adaptive(game, min_samples=200, max_samples=900, batch_size=300,
                                  rel_tol=0.0, ess_ratio_min=0.0, seed=5, ci=0.8,
                                  method="uniform_sparse")
    assert ex.explain_adaptive(game, 200, 900, 300, 0.0, 0.0, 5, 0.8, "uniform_sparse") == by_name
    assert by_name["n_samples"] == 900
    q = ex.explain_quality_batch(batch_of(game), 200, 900, 300, 0.0, 5, 0.8)
    assert q["values"] == pytest.approx(by_name["values"], rel=1e-12)
    assert q["ci_low"] == pytest.approx(by_name["ci_low"], rel=1e-9)


# ---- the interpreter lock ----------------------------------------------------------------


@pytest.mark.parametrize("name", METHODS)
def test_the_lock_is_kept_for_the_whole_run(make_dag, name):
    # With a switch interval far beyond the test's length the interpreter never preempts the
    # explaining thread: another thread could only run where the method gave the lock up.
    ex = A(make_dag(chains(3, 3, 3)))
    progress = 0
    stop = threading.Event()

    def spin():
        nonlocal progress
        while not stop.is_set():
            progress += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    worker = threading.Thread(target=spin)
    sys.setswitchinterval(1000.0)
    try:
        worker.start()
        while progress == 0:
            time.sleep(0.001)
        before = progress
        f, calls = failing_at(0)
        call(ex, name, f, seed=1, max_samples=3000)
        during = progress - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        worker.join()
    assert len(calls) == 4 * 4 * 4  # every order ideal, over many Python calls
    assert during == 0


def test_value_functions_may_reenter_the_explainer(make_dag):
    ex = A(make_dag(DIAMOND))
    inner = ex.explain_quality(game)["values"]["a"]
    nested = ex.explain_adaptive(lambda c: ex.explain_quality(game)["values"]["a"] * len(c),
                                 seed=2, max_samples=2000)
    assert nested["values"] == pytest.approx(dict.fromkeys("abcdef", inner))


def test_concurrent_calls_on_one_explainer(make_dag):
    ex = A(make_dag(DIAMOND))
    want = {name: call(ex, name, game, seed=9, max_samples=4000) for name in METHODS}
    got, errors = [], []

    def work(k):
        try:
            for name in METHODS * 3:
                got.append((name, call(ex, name, game, seed=9, max_samples=4000)))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(got) == 36
    assert all(d == want[name] for name, d in got)
