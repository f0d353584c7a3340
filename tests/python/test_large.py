"""Graphs of more than 64 nodes: every importance-sampling path of explain and the methods
with error bars on word-array coalitions, against exact values where they are known, on wide
graphs whose importance weights leave the double range, and with the failures of the mask
path."""

import json
import math
import pathlib
import statistics
import threading

import numpy as np
import pytest

import velmora
from graphs import chain, make_dag
from oracles import brute_asv

HEPAR2 = json.loads((pathlib.Path(__file__).parent / "data" / "hepar2.json").read_text())


def hepar2():
    """The HEPAR II network's structure: 70 nodes, 123 edges."""
    doc = {"nodes": HEPAR2["nodes"], "edges": [{"from": a, "to": b} for a, b in HEPAR2["edges"]]}
    return velmora.CausalDAG.from_json(json.dumps(doc))


def lone(names):
    """Nodes without edges."""
    doc = {"nodes": list(names), "edges": []}
    return velmora.CausalDAG.from_json(json.dumps(doc))


def weight(name):
    """A distinct weight per name."""
    return 1.0 + (sum(map(ord, name)) % 97) / 100


def additive(coalition):
    return sum(weight(x) for x in coalition)


def batch_of(v):
    return lambda coalitions: [v(c) for c in coalitions]


# Every sampling path of explain, as keyword arguments; the value function is added by the
# tests ("value_fn" or "value_fn_batch").
PATHS = {
    "approx sequential": dict(method="approx", seed=3),
    "approx seeded chunks": dict(method="approx", seed=3, parallel=True, num_threads=3),
    "approx unseeded": dict(method="approx", seed=None),
    "approx unseeded pool": dict(method="approx", seed=None, parallel=True),
    "auto": dict(method="auto", seed=3),
    "batched": dict(method="approx", seed=3, batch=True, batch_size=32),
    "batched numpy": dict(method="approx", seed=3, batch=True, batch_size=32, numpy=True),
}


def explain(ex, path, v, **extra):
    kwargs = dict(PATHS[path], **extra)
    if kwargs.pop("batch", False):
        if kwargs.pop("numpy", False):
            kwargs["value_fn_batch"] = lambda cs: np.array([v(c) for c in cs], dtype=np.float64)
        else:
            kwargs["value_fn_batch"] = batch_of(v)
    else:
        kwargs["value_fn"] = v
    return ex.explain_with_diagnostics(**kwargs)


# ---- exact values where every ordering is known ------------------------------------------


@pytest.mark.parametrize("path", PATHS)
def test_a_chain_of_70_gets_its_marginal_contributions(path):
    names = [f"c{i}" for i in range(70)]
    ex = velmora.ASVExplainer(make_dag(chain(names)))

    def v(coalition):  # not additive: the size counts, squared
        return additive(coalition) + 0.1 * len(coalition) ** 2

    d = explain(ex, path, v, n_samples=200)
    want = {x: v(names[: i + 1]) - v(names[:i]) for i, x in enumerate(names)}
    assert d["values"] == pytest.approx(want, rel=1e-9, abs=1e-12)
    assert d["ess"] == pytest.approx(200.0) and d["n_samples"] == 200
    assert d["selected_method"] == "approx" and d["is_exact"] is False


@pytest.mark.parametrize("path", PATHS)
def test_hepar2_credits_an_effect_with_what_it_adds_to_its_cause(path):
    """A bonus for a cause and its effect together always lands on the effect, which comes
    after the cause in every topological order; everything else is additive."""
    ex = velmora.ASVExplainer(hepar2())
    cause, effect = "hepatotoxic", "THepatitis"
    assert [cause, effect] in HEPAR2["edges"]

    def v(coalition):
        s = set(coalition)
        return additive(coalition) + (5.0 if cause in s and effect in s else 0.0)

    d = explain(ex, path, v, n_samples=150)
    want = {x: weight(x) for x in HEPAR2["nodes"]}
    want[effect] += 5.0
    assert d["values"] == pytest.approx(want, rel=1e-9)
    assert 0 < d["ess"] <= 150 * (1 + 1e-12)


def test_hepar2_seeded_runs_repeat_bit_for_bit():
    ex = velmora.ASVExplainer(hepar2())
    rng = np.random.default_rng(5)
    table = {}

    def v(coalition):  # an arbitrary worth per coalition
        key = frozenset(coalition)
        if key not in table:
            table[key] = float(rng.uniform(-1, 1))
        return table[key]

    for kwargs in (dict(), dict(parallel=True, num_threads=3)):
        runs = [ex.explain_with_diagnostics(v, method="approx", seed=8, n_samples=300, **kwargs)
                for _ in range(2)]
        assert runs[0]["values"] == runs[1]["values"] and runs[0]["ess"] == runs[1]["ess"]
        assert all(math.isfinite(x) for x in runs[0]["values"].values())


# ---- word arrays agree with exact values on a graph that also fits one mask --------------

SMALL = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("d", "e"), ("f", "e")]


def small_game(coalition):
    """Sees only the six nodes of SMALL: weights, a pair bonus and a size term."""
    weights = {"a": 1.0, "b": 2.0, "c": -1.5, "d": 0.5, "e": 3.0, "f": 1.25}
    s = {x for x in coalition if x in weights}
    return sum(weights[x] for x in s) + (3.0 if {"a", "b"} <= s else 0.0) + 0.25 * len(s) ** 2


@pytest.mark.parametrize("path", [p for p in PATHS if p != "auto"])
def test_a_small_graph_padded_past_one_mask_keeps_its_exact_values(make_dag, path):
    """Lone nodes added to a small graph change nothing for its own nodes and get 0, so the
    word-array estimates of the padded graph must match the small graph's exact values."""
    padded = make_dag(SMALL, ["a", "b", "c", "d", "e", "f"] + [f"lone{i}" for i in range(62)])
    ex = velmora.ASVExplainer(padded)
    assert len(padded.nodes()) == 68
    exact = brute_asv(SMALL, (), small_game)[0]
    runs = []
    for rep in range(12):
        extra = {} if PATHS[path].get("seed") is None else {"seed": 100 * rep + 1}
        d = explain(ex, path, small_game, n_samples=300, **extra)
        assert all(d["values"][f"lone{i}"] == 0.0 for i in range(62))
        runs.append(d["values"])
    for x, want in exact.items():
        got = [r[x] for r in runs]
        se = statistics.stdev(got) / math.sqrt(len(got)) + 1e-9
        assert abs(statistics.fmean(got) - want) < 7 * se, (x, statistics.fmean(got), want, se)


# ---- wide graphs ----------------------------------------------------------------------------

WIDE = {
    "100 lone nodes": lambda: lone(f"v{i}" for i in range(100)),
    "200 lone nodes": lambda: lone(f"v{i}" for i in range(200)),
    "500 lone nodes": lambda: lone(f"v{i}" for i in range(500)),
    "chain of 300": lambda: make_dag(chain(f"v{i}" for i in range(300))),
}


@pytest.mark.parametrize("graph", WIDE)
@pytest.mark.parametrize("path", [p for p in PATHS if p != "batched numpy"])
def test_wide_graphs_stay_finite(graph, path):
    """Every ordering of these graphs weighs the same, beyond what a double holds squared
    (from 99 lone nodes on) or at all (from 171): the estimates must still be the weights and
    the effective sample size the number of orderings."""
    d = explain(velmora.ASVExplainer(WIDE[graph]()), path, additive, n_samples=12)
    assert d["ess"] == pytest.approx(12.0)
    assert d["values"] == pytest.approx({x: weight(x) for x in d["values"]}, rel=1e-9)


# ---- batched calls --------------------------------------------------------------------------


def test_batched_calls_are_slices_of_at_most_4096_in_word_order():
    names = [f"v{i}" for i in range(130)]
    ex = velmora.ASVExplainer(lone(names))
    rank = {x: i for i, x in enumerate(names)}
    calls = []

    def f(coalitions):
        calls.append(coalitions)
        return np.array([additive(c) for c in coalitions])

    # One batch of 64 orderings: about 64 · 129 distinct coalitions, every one new.
    ex.explain(value_fn_batch=f, method="approx", seed=4, n_samples=64, batch_size=64)
    assert [len(c) for c in calls[:2]] == [4096, 4096] and 0 < len(calls[2]) <= 4096
    assert len(calls) == 3

    def words(coalition):  # word 0 first, each word's bits as in the node ids
        ids = [rank[x] for x in coalition]
        assert ids == sorted(ids)
        return tuple(sum(1 << (i % 64) for i in ids if i // 64 == w) for w in range(3))

    sent = [words(c) for call in calls for c in call]
    assert sent == sorted(set(sent))


def test_a_batch_function_that_miscounts_one_slice_fails_the_call():
    ex = velmora.ASVExplainer(lone(f"v{i}" for i in range(130)))
    calls = []

    def short_second(coalitions):
        calls.append(len(coalitions))
        return [1.0] * (len(coalitions) - (len(calls) == 2))

    with pytest.raises(ValueError) as info:
        ex.explain(value_fn_batch=short_second, method="approx", seed=4, n_samples=64,
                   batch_size=64)
    assert str(info.value) == (
        "value function error: value_fn_batch returned 4095 values for 4096 coalitions"
    )
    assert calls == [4096, 4096]


# ---- methods with error bars ----------------------------------------------------------------

ADAPTIVE = {
    "explain_adaptive": lambda ex, v, **kw: ex.explain_adaptive(v, **kw),
    "explain_adaptive_batch": lambda ex, v, **kw: ex.explain_adaptive_batch(batch_of(v), **kw),
    "explain_quality": lambda ex, v, **kw: ex.explain_quality(v, **kw),
    "explain_quality_batch": lambda ex, v, **kw: ex.explain_quality_batch(batch_of(v), **kw),
}
ADAPTIVE_NAMES = {
    "explain_adaptive": ("method", "approx_adaptive"),
    "explain_adaptive_batch": ("method", "approx_adaptive_batch"),
    "explain_quality": ("selected_method", "approx_adaptive"),
    "explain_quality_batch": ("selected_method", "approx_adaptive_batch"),
}


@pytest.mark.parametrize("method", ADAPTIVE)
def test_adaptive_methods_on_a_chain_of_70_settle_on_the_exact_values(method):
    names = [f"c{i}" for i in range(70)]
    ex = velmora.ASVExplainer(make_dag(chain(names)))

    def v(coalition):
        return additive(coalition) + 0.1 * len(coalition) ** 2

    d = ADAPTIVE[method](ex, v, seed=4)
    key, name = ADAPTIVE_NAMES[method]
    assert d[key] == name and d["is_exact"] is False
    # One ordering of weight 1: no spread, and the second test (after 2000 orderings) settles.
    assert d["converged"] is True and d["n_samples"] == 2000 and d["ess"] == pytest.approx(2000)
    want = {x: v(names[: i + 1]) - v(names[:i]) for i, x in enumerate(names)}
    assert d["values"] == pytest.approx(want, rel=1e-9)
    assert all(se < 1e-6 for se in d["stderr"].values())


@pytest.mark.parametrize("method", ADAPTIVE)
def test_adaptive_methods_on_a_padded_graph_cover_the_exact_values(make_dag, method):
    """The small graph padded past one mask: every estimate within 5 of its standard errors of
    the exact value, and the 95 % intervals (where a method offers them) cover most of them."""
    padded = make_dag(SMALL, ["a", "b", "c", "d", "e", "f"] + [f"lone{i}" for i in range(62)])
    ex = velmora.ASVExplainer(padded)
    exact = brute_asv(SMALL, (), small_game)[0]
    covered = checked = 0
    for seed in range(5):
        kw = dict(seed=seed, min_samples=500, max_samples=1500, batch_size=500)
        if method != "explain_adaptive_batch":
            kw["ci"] = 0.95
        d = ADAPTIVE[method](ex, small_game, **kw)
        for x, want in exact.items():
            se = d["stderr"][x]
            assert abs(d["values"][x] - want) <= 5 * se + 1e-9, (x, d["values"][x], want, se)
            if "ci_low" in d:
                covered += d["ci_low"][x] - 1e-9 <= want <= d["ci_high"][x] + 1e-9
                checked += 1
        assert all(d["values"][f"lone{i}"] == 0.0 for i in range(62))
    assert covered >= 0.8 * checked


@pytest.mark.parametrize("graph", ["500 lone nodes", "chain of 300"])
@pytest.mark.parametrize("method", ADAPTIVE)
def test_adaptive_methods_stay_finite_on_wide_graphs(graph, method):
    d = ADAPTIVE[method](velmora.ASVExplainer(WIDE[graph]()), additive, seed=1, min_samples=10,
                         max_samples=40, batch_size=10)
    assert d["ess"] == pytest.approx(d["n_samples"]) and d["converged"] is True
    assert d["values"] == pytest.approx({x: weight(x) for x in d["values"]}, rel=1e-9)
    assert all(math.isfinite(se) and se < 1e-6 for se in d["stderr"].values())


def test_quality_beyond_one_mask_samples_adaptively_and_says_why():
    ex = velmora.ASVExplainer(hepar2())
    d = ex.explain_quality(additive, seed=3, min_samples=200, max_samples=400, batch_size=200)
    assert d["selected_method"] == "approx_adaptive"
    assert d["fallback_from"] is None and d["fallback_reason"] is None
    # A rooted tree too bushy for the closed form: no sparse attempt beyond 63 nodes, so the
    # reason has no suffix.
    star = velmora.ASVExplainer(make_dag([("r", f"l{i}") for i in range(99)]))
    d = star.explain_quality(additive, seed=3, min_samples=200, max_samples=400, batch_size=200)
    assert d["selected_method"] == "approx_adaptive" and d["fallback_from"] == "exact_tree"
    assert d["fallback_reason"] == "tree shape exceeded exact_tree's feasibility budget"
    assert d["values"] == pytest.approx({x: weight(x) for x in d["values"]}, rel=1e-9)


def test_adaptive_batches_go_out_in_slices_of_at_most_4096():
    ex = velmora.ASVExplainer(lone(f"v{i}" for i in range(130)))
    sizes = []

    def f(coalitions):
        sizes.append(len(coalitions))
        return [additive(c) for c in coalitions]

    d = ex.explain_adaptive_batch(f, seed=2, min_samples=64, max_samples=64, batch_size=64)
    assert d["n_samples"] == 64 and sizes[:2] == [4096, 4096] and len(sizes) == 3


# ---- failures -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "run",
    [
        lambda ex, f: ex.explain(f, method="approx", n_samples=100000, seed=5),
        lambda ex, f: ex.explain(f, method="approx", n_samples=100000, seed=5, parallel=True,
                                 num_threads=4),
        lambda ex, f: ex.explain(f, method="approx", n_samples=100000, parallel=True),
        lambda ex, f: ex.explain_adaptive(f, seed=5),
        lambda ex, f: ex.explain_quality(f, seed=5),
    ],
    ids=["sequential", "seeded chunks", "unseeded pool", "explain_adaptive", "explain_quality"],
)
def test_a_failing_value_function_stops_every_plan(run):
    ex = velmora.ASVExplainer(lone(f"v{i}" for i in range(80)))
    count = [0]
    lock = threading.Lock()

    def f(coalition):
        with lock:
            count[0] += 1
            if count[0] == 500:
                raise RuntimeError("boom")
        return float(len(coalition))

    with pytest.raises(ValueError, match=r"^value function error: RuntimeError: boom$"):
        run(ex, f)
    # The other workers stop after the ordering they are walking.
    assert count[0] < 500 + 16 * 81


def test_bad_settings_get_the_mask_path_texts():
    ex = velmora.ASVExplainer(lone(f"v{i}" for i in range(70)))
    calls = []

    def f(c):
        calls.append(c)
        return 0.0

    with pytest.raises(ValueError, match=r"^invalid configuration: n_samples must be > 0$"):
        ex.explain(value_fn=f, method="approx", n_samples=0)
    with pytest.raises(ValueError, match=r"^invalid configuration: n_samples must be > 0$"):
        ex.explain(value_fn_batch=f, n_samples=0)
    with pytest.raises(ValueError, match=r"^invalid configuration: num_threads must be > 0$"):
        ex.explain(value_fn=f, method="approx", seed=3, parallel=True, num_threads=0)
    with pytest.raises(ValueError, match=r"^invalid configuration: batch_size must be > 0$"):
        ex.explain_adaptive(f, batch_size=0, min_samples=10, max_samples=5)
    min_max = r"^invalid configuration: min_samples must be ≤ max_samples$"
    with pytest.raises(ValueError, match=min_max):
        ex.explain_adaptive_batch(f, min_samples=10, max_samples=5)
    with pytest.raises(ValueError, match=min_max):
        ex.explain_quality(f, min_samples=10, max_samples=5)
    with pytest.raises(ValueError) as info:
        ex.explain_adaptive(f, method="uniform_sparse")
    assert str(info.value) == (
        "invalid configuration: approximate_uniform_sparse_adaptive requires n ≤ 63, got 70")
    assert calls == []
