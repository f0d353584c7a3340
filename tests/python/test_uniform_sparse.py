"""explain(method="uniform_sparse"): a fixed number of exactly uniform orderings, drawn from
order-ideal counts. Accuracy against brute force, what it reports, what it ignores and what
it refuses."""

import statistics

import pytest

import velmora
from graphs import chain, chain_beside_loose, chains
from oracles import brute_asv, table_game

EDGES = {
    "diamond beside a pair": [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f")],
    "children before parents": [("x", "y"), ("z", "x"), ("w", "y"), ("z", "v"), ("u", "t")],
}


def never(c):
    raise AssertionError("no value may be asked for")


@pytest.mark.parametrize("graph", EDGES)
def test_estimates_agree_with_brute_force(make_dag, graph):
    edges = EDGES[graph]
    v = table_game(3)
    exact, _ = brute_asv(edges, (), v)
    ex = velmora.ASVExplainer(make_dag(edges))
    runs = []
    for rep in range(12):
        d = ex.explain_with_diagnostics(value_fn=v, method="uniform_sparse", n_samples=1500,
                                        seed=rep)
        assert d["is_exact"] is False and d["selected_method"] == "uniform_sparse"
        assert (d["n_samples"], d["seed"], d["ess"], d["ess_ratio"]) == (1500, rep, 1500.0, 1.0)
        assert d["n_order_ideals"] is None and d["fallback_from"] is None
        runs.append(d["values"])
    for node, want in exact.items():
        xs = [r[node] for r in runs]
        se = statistics.stdev(xs) / len(xs) ** 0.5
        assert statistics.mean(xs) == pytest.approx(want, abs=7 * se + 1e-9), node


def test_a_chain_has_one_ordering(make_dag):
    line = chain("abcde")
    v = table_game(4)
    got = velmora.ASVExplainer(make_dag(line)).explain(value_fn=v, method="uniform_sparse",
                                                       n_samples=7, seed=1)
    assert got == pytest.approx(brute_asv(line, (), v)[0], abs=1e-12)


def test_seeds_repeat_and_the_parallel_settings_are_ignored(make_dag):
    ex = velmora.ASVExplainer(make_dag(EDGES["diamond beside a pair"]))
    v = table_game(5)
    run = lambda **kw: ex.explain_with_diagnostics(value_fn=v, method="uniform_sparse",
                                                   n_samples=300, **kw)
    a = run(seed=9)
    assert a["values"] == run(seed=9)["values"]
    for kw in [dict(parallel=True), dict(parallel=True, num_threads=3), dict(num_threads=0)]:
        d = run(seed=9, **kw)
        assert d["values"] == a["values"]
        assert d["parallel"] == kw.get("parallel", False)  # reported as passed
    assert a["values"] != run(seed=10)["values"]
    assert run()["seed"] is None
    assert run()["values"] != run()["values"]


@pytest.mark.parametrize(
    "edges, kwargs, message",
    [
        (EDGES["diamond beside a pair"], dict(n_samples=0),
         "invalid configuration: n_samples must be > 0"),
        (chains(32, 32), dict(n_samples=0),
         "invalid configuration: approximate_uniform_sparse requires n ≤ 63 (u64 bitmask), got "
         "64; use approximate() for larger DAGs"),
    ],
    ids=["no samples", "64 nodes, size first"],
)
def test_refused_before_any_value(make_dag, edges, kwargs, message):
    ex = velmora.ASVExplainer(make_dag(edges))
    with pytest.raises(ValueError) as info:
        ex.explain(value_fn=never, method="uniform_sparse", seed=1, **kwargs)
    assert str(info.value) == message


def test_63_nodes_are_accepted(make_dag):
    d = velmora.ASVExplainer(make_dag(chains(32, 31))).explain_with_diagnostics(
        value_fn=lambda c: float(len(c)), method="uniform_sparse", n_samples=50, seed=1)
    assert d["values"] == pytest.approx(dict.fromkeys(d["values"], 1.0))
    assert d["ess"] == 50.0


def test_orderings_too_many_to_count_are_refused():
    # A chain of 13 beside 15 loose nodes has 28!/13! orderings, more than 2^64 - 1.
    ex = velmora.ASVExplainer(chain_beside_loose(13, 15))
    with pytest.raises(ValueError, match=r"^linear extension count overflowed u64: .+"):
        ex.explain(value_fn=lambda c: 0.0, method="uniform_sparse", n_samples=10, seed=1)


def test_a_late_value_function_failure_ends_the_run(make_dag):
    ex = velmora.ASVExplainer(make_dag(chains(3, 3, 2)))
    calls = []

    def f(c):
        calls.append(c)
        if len(calls) == 30:
            raise LookupError("late")
        return 1.0

    with pytest.raises(ValueError) as info:
        ex.explain(value_fn=f, method="uniform_sparse", n_samples=5000, seed=2)
    assert str(info.value) == "value function error: LookupError: late"
    assert len(calls) == 30
