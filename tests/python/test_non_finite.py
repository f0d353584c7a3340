"""Non-finite worths through every method: each estimate is what extended-real arithmetic
gives for the marginals the estimate averages. An infinite marginal keeps its sign, inf - inf
or a NaN worth gives NaN only to the nodes whose marginals it enters, and sums of huge finite
marginals overflow to an infinity of the right sign, never to NaN."""

import math
from fractions import Fraction

import networkx as nx
import pytest

import velmora
from graphs import make_dag

# Every node is an ancestor or a descendant of "a", so whether a node's marginal is finite does
# not depend on the ordering, and a sampled estimate must agree with the exact one.
SMALL = [("r", "a"), ("a", "d1"), ("a", "d2"), ("d1", "e")]
# Beyond one 64-bit mask: the word-array estimators.
WIDE = [("r", "a")] + [("a", f"d{i}") for i in range(70)]

WORTHS = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan, "1e308": 1e308}
BASE = {"r": 2.0, "a": 3.0, "d1": -1.0, "d2": 0.5, "e": 4.0}


def game(x):
    """x for every coalition that holds "a", plus small additive worths: the marginal of "a"
    carries x, the marginals of its descendants x - x."""

    def v(coalition):
        s = set(coalition)
        return (x if "a" in s else 0.0) + sum(BASE.get(u, 1.0) for u in s)

    return v


def extended_mean(marginals):
    """The mean of floats in extended-real arithmetic, finite ones exactly."""
    if any(math.isnan(m) for m in marginals):
        return math.nan
    signs = {math.copysign(1.0, m) for m in marginals if math.isinf(m)}
    if len(signs) == 2:
        return math.nan
    if signs:
        return signs.pop() * math.inf
    return float(sum(Fraction(m) for m in marginals) / len(marginals))


def exact_asv(edges, v):
    """Per-ordering marginals over networkx's topological sorts, averaged as above."""
    g = nx.DiGraph(edges)
    marginals = {u: [] for u in g.nodes}
    for order in nx.all_topological_sorts(g):
        for k, u in enumerate(order):
            marginals[u].append(v(order[: k + 1]) - v(order[:k]))
    return {u: extended_mean(m) for u, m in marginals.items()}


def wide_asv(x):
    """The same rule on WIDE in closed form: "r" always comes first, "a" second."""
    v = game(x)
    want = {"r": v(["r"]) - v([]), "a": v(["r", "a"]) - v(["r"])}
    for i in range(70):
        with_d = v(["r", "a", f"d{i}"])  # marginals of the d's only differ by rounding of x
        want[f"d{i}"] = with_d - v(["r", "a"])
    return want


def assert_matches(got, want):
    assert got.keys() == want.keys()
    for node, w in want.items():
        g = got[node]
        if math.isnan(w):
            assert math.isnan(g), (node, g)
        elif math.isinf(w):
            assert g == w, (node, g)
        else:
            assert not math.isnan(g), (node, g)
            # Sums of marginals near the top of the range may overflow on their way to the
            # mean: an infinity of the mean's sign is the only other answer.
            if math.isinf(g):
                assert abs(w) > 1e300 and math.copysign(1.0, g) == math.copysign(1.0, w), (node, g)
            else:
                assert g == pytest.approx(w, rel=1e-9, abs=1e-9), node


def batch(v):
    return lambda coalitions: [v(c) for c in coalitions]


ADAPTIVE = dict(min_samples=64, max_samples=500, batch_size=64, seed=5)

# name -> (run(explainer, v) -> values, whether it takes graphs beyond one mask)
METHODS = {
    "exact": (lambda e, v: e.explain(value_fn=v, method="exact"), False),
    "exact_dag": (lambda e, v: e.explain(value_fn=v, method="exact_dag"), False),
    "exact_dag_sparse": (lambda e, v: e.explain(value_fn=v, method="exact_dag_sparse"), False),
    "exact_tree": (lambda e, v: e.explain(value_fn=v, method="exact_tree"), False),
    "auto": (lambda e, v: e.explain(value_fn=v, method="auto", n_samples=500, seed=1), True),
    "approx sequential": (
        lambda e, v: e.explain(value_fn=v, method="approx", n_samples=2000, seed=1),
        True,
    ),
    "approx seeded chunks": (
        lambda e, v: e.explain(
            value_fn=v, method="approx", n_samples=2000, seed=1, parallel=True, num_threads=3
        ),
        True,
    ),
    "approx pool": (lambda e, v: e.explain(value_fn=v, method="approx", n_samples=2000), True),
    "approx batched": (
        lambda e, v: e.explain(value_fn_batch=batch(v), n_samples=2000, seed=1, batch_size=300),
        True,
    ),
    "uniform_sparse": (
        lambda e, v: e.explain(value_fn=v, method="uniform_sparse", n_samples=2000, seed=1),
        False,
    ),
    "adaptive approx": (lambda e, v: e.explain_adaptive(v, **ADAPTIVE)["values"], True),
    "adaptive uniform_sparse": (
        lambda e, v: e.explain_adaptive(v, method="uniform_sparse", **ADAPTIVE)["values"],
        False,
    ),
    "adaptive batch": (lambda e, v: e.explain_adaptive_batch(batch(v), **ADAPTIVE)["values"], True),
    "quality": (lambda e, v: e.explain_quality(v, **ADAPTIVE)["values"], True),
    "quality batch": (lambda e, v: e.explain_quality_batch(batch(v), **ADAPTIVE)["values"], True),
    "exact ideals": (lambda e, v: e.explain_exact_ideals(v)["values"], False),
    "exact ideals batch": (
        lambda e, v: e.explain_exact_ideals(value_fn_batch=batch(v))["values"],
        False,
    ),
    "uniform ideals": (lambda e, v: e.explain_uniform(v, **ADAPTIVE)["values"], False),
    "importance": (lambda e, v: e.explain_importance(v, **ADAPTIVE)["values"], True),
    "importance batch": (
        lambda e, v: e.explain_importance_batch(batch(v), **ADAPTIVE)["values"],
        True,
    ),
    "accurate": (lambda e, v: e.explain_accurate(v, seed=5, max_samples=500)["values"], True),
}


@pytest.mark.parametrize("worth", WORTHS)
@pytest.mark.parametrize("method", METHODS)
def test_small_graph_matches_extended_arithmetic(method, worth):
    run, _ = METHODS[method]
    v = game(WORTHS[worth])
    got = run(velmora.ASVExplainer(make_dag(SMALL)), v)
    assert_matches(got, exact_asv(SMALL, v))


@pytest.mark.parametrize("worth", WORTHS)
@pytest.mark.parametrize("method", [m for m, (_, wide) in METHODS.items() if wide])
def test_wide_graph_matches_extended_arithmetic(method, worth):
    run, _ = METHODS[method]
    got = run(velmora.ASVExplainer(make_dag(WIDE)), game(WORTHS[worth]))
    assert_matches(got, wide_asv(WORTHS[worth]))


def test_oracle_sees_the_non_finite_marginals():
    # The rule itself on the small graph: "a" carries x, its descendants x - x, "r" stays put.
    want = exact_asv(SMALL, game(math.inf))
    assert want["a"] == math.inf and want["r"] == 2.0
    assert all(math.isnan(want[u]) for u in ("d1", "d2", "e"))
    assert exact_asv(SMALL, game(1e308))["d1"] == 0.0
