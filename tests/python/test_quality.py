"""explain_quality: exact where the cost is bounded, then the adaptive samplers, with every
fallback and its reason text; explain_quality_batch: the sampler by graph size alone."""

import re

import pytest

import velmora
from graphs import chain_beside_loose, chains, independent, make_dag, pairs_beside_loose, star

TREE_BUDGET = "tree shape exceeded exact_tree's feasibility budget"
ALSO_SPARSE = "; exact_dag_sparse also infeasible for this DAG"
# The uniform sampler counts orderings of what is left; where those counts pass 2^64 - 1 it
# fails with the counter's overflow, and the selection falls back to importance sampling.
COUNT_OVERFLOW = r"^dp_ind\[0b[01]+\] overflowed u64 — use approx for this DAG$"


def additive(coalition):
    """Order-free game: every method, exact or sampled, must return each node's weight."""
    return float(sum(len(name) + name.count("1") for name in coalition))


def components(k):
    return make_dag(*pairs_beside_loose(k))


CASES = [
    # graph, selected_method, fallback_from, fallback_reason (regex or None)
    ("5 independent", lambda: independent(5), "exact", None, None),
    ("8 independent", lambda: independent(8), "exact", None, None),
    ("rooted tree of 8", lambda: make_dag(star(7)), "exact", None, None),
    ("9 independent: 512 ideals > 2^8", lambda: independent(9), "exact_dag", None, None),
    ("two chains of 9 nodes", lambda: make_dag(chains(5, 4)), "exact_dag_sparse", None, None),
    ("chain of 9 is a tree", lambda: make_dag(chains(9)), "exact_tree", None, None),
    ("star of 15 within budget", lambda: make_dag(star(14)), "exact_tree", None, None),
    ("two chains of 22 nodes", lambda: make_dag(chains(11, 11)), "exact_dag_sparse", None, None),
    ("two chains of 63 nodes", lambda: make_dag(chains(32, 31)), "exact_dag_sparse", None, None),
    (
        "bushy tree, few ideals",
        lambda: make_dag(star(15)),
        "exact_dag_sparse",
        "exact_tree",
        "^" + re.escape(TREE_BUDGET) + "$",
    ),
    (
        "bushy tree of 19, many ideals",
        lambda: make_dag(star(18)),
        "approx_adaptive",
        "exact_tree",
        "^" + re.escape(TREE_BUDGET + ALSO_SPARSE) + "$",
    ),
    (
        "bushy tree of 64: no sparse attempt, no suffix",
        lambda: make_dag(star(63)),
        "approx_adaptive",
        "exact_tree",
        "^" + re.escape(TREE_BUDGET) + "$",
    ),
    (
        "21 nodes, 279936 ideals",
        lambda: components(7),
        "uniform_sparse_adaptive",
        None,
        None,
    ),
    (
        "28 nodes: chain of 13 beside 15 loose, too many orderings to count",
        lambda: chain_beside_loose(13, 15),
        "approx_adaptive",
        "uniform_sparse_adaptive",
        COUNT_OVERFLOW,
    ),
    (
        "three chains of 20: both counts overflow",
        lambda: make_dag(chains(20, 20, 20)),
        "approx_adaptive",
        "exact_dag_sparse",
        COUNT_OVERFLOW,
    ),
    ("64 nodes in two chains", lambda: make_dag(chains(32, 32)), "approx_adaptive", None, None),
]


@pytest.mark.parametrize(
    "build, selected, fallback_from, reason", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_quality_follows_the_decision_table(build, selected, fallback_from, reason):
    ex = velmora.ASVExplainer(build())
    d = ex.explain_quality(additive, min_samples=100, max_samples=300, batch_size=100, seed=9,
                           ci=0.9)
    assert d["selected_method"] == selected
    assert d["fallback_from"] == fallback_from
    if reason is None:
        assert d["fallback_reason"] is None
    else:
        assert d["fallback_reason"] is not None
        assert re.match(reason, d["fallback_reason"]), d["fallback_reason"]
    exact = selected.startswith("exact")
    assert d["is_exact"] is exact
    for name, value in d["values"].items():
        assert value == pytest.approx(additive([name]))
    if exact:
        assert (d["ess"], d["seed"], d["converged"], d["stderr"]) == (None, None, None, {})
        assert d["ci_low"] == d["ci_high"] == d["values"]
    else:
        assert d["seed"] == 9 and type(d["converged"]) is bool
        assert 100 <= d["n_samples"] <= 300
        assert set(d["stderr"]) == set(d["values"])
        if selected == "uniform_sparse_adaptive":
            assert d["ess"] == d["n_samples"]


def test_exact_enumeration_counts_its_orders():
    d = velmora.ASVExplainer(independent(5)).explain_quality(additive)
    assert (d["selected_method"], d["n_samples"], d["stderr"]) == ("exact", 120, {})


def test_the_count_overflow_is_the_uniform_samplers_own_text():
    # The reason is the uniform sampler's failure text without the kind's prefix; the same
    # failure reaches the caller whole from explain_adaptive.
    ex = velmora.ASVExplainer(chain_beside_loose(13, 15))
    settings = dict(seed=1, min_samples=100, max_samples=200)
    reason = ex.explain_quality(additive, **settings)["fallback_reason"]
    with pytest.raises(ValueError) as info:
        ex.explain_adaptive(additive, method="uniform_sparse", **settings)
    assert str(info.value) == "linear extension count overflowed u64: " + reason


def test_a_failing_value_function_is_never_retried():
    calls = []

    def fails(coalition):
        calls.append(coalition)
        raise KeyError("missing")

    for graph in [independent(15), make_dag(chains(12)), components(7), make_dag(chains(32, 32))]:
        calls.clear()
        with pytest.raises(ValueError, match=r"^value function error: KeyError: 'missing'$"):
            velmora.ASVExplainer(graph).explain_quality(fails, seed=1)
        assert len(calls) == 1


ROUTES = [
    # Whatever the shape: no exact attempt, no fallback.
    ("3 nodes", lambda: make_dag([("a", "b"), ("a", "c")]), "uniform_sparse_adaptive_batch"),
    ("chain of 9, a tree", lambda: make_dag(chains(9)), "uniform_sparse_adaptive_batch"),
    ("63 nodes", lambda: make_dag(chains(32, 31)), "uniform_sparse_adaptive_batch"),
    ("64 nodes", lambda: make_dag(chains(32, 32)), "approx_adaptive_batch"),
    ("star of 64", lambda: make_dag(star(63)), "approx_adaptive_batch"),
]


@pytest.mark.parametrize("build, selected", [c[1:] for c in ROUTES], ids=[c[0] for c in ROUTES])
def test_quality_batch_routes_by_size_only(build, selected):
    ex = velmora.ASVExplainer(build())
    calls = []

    def batch(cs):
        calls.append(len(cs))
        return [additive(c) for c in cs]

    d = ex.explain_quality_batch(batch, min_samples=100, max_samples=300, batch_size=100,
                                 seed=4, ci=0.5)
    assert d["selected_method"] == selected
    assert d["is_exact"] is False
    assert d["fallback_from"] is None and d["fallback_reason"] is None
    assert d["seed"] == 4 and 100 <= d["n_samples"] <= 300
    assert 1 <= len(calls) <= 3  # one call per sampling batch at most
    for name, value in d["values"].items():
        assert value == pytest.approx(additive([name]))
    if selected.startswith("uniform"):
        assert d["ess"] == d["n_samples"]


def test_quality_batch_raises_its_samplers_failure_unchanged():
    # The uniform sampler's counts pass 2^64 - 1 here. The single-function selection falls
    # back; the batched one has no fallback.
    ex = velmora.ASVExplainer(chain_beside_loose(13, 15))
    with pytest.raises(ValueError, match=r"^linear extension count overflowed u64: .+"):
        ex.explain_quality_batch(lambda cs: [0.0] * len(cs), seed=1)
    d = ex.explain_quality(additive, seed=1, min_samples=100, max_samples=200)
    assert d["fallback_from"] == "uniform_sparse_adaptive"
