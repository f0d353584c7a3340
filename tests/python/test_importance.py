"""explain_importance (importance sampling from the hook proposals) and explain_accurate (the
method picked by predicted cost): checked against the definition over networkx's topological
sorts, exactness on forests, interval coverage over seeds, budgets and argument errors."""

import random

import pytest

import velmora
from graphs import chains, make_dag, random_dag_edges
from oracles import brute_asv, table_game

PROPOSALS = ["components", "descendants", "uniform"]

# No proposal is exact on these: shared descendants, parts of different shapes.
SMALL = {
    "diamond beside a pair": [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f")],
    "collider and chain": [("a", "c"), ("b", "c"), ("d", "e"), ("a", "e")],
    "random": random_dag_edges(8, 0.3, 4),
}

# Forests: every node has at most one parent.
FORESTS = {
    "two trees and a lone pair": [("r", "a"), ("r", "b"), ("a", "c"), ("a", "d"), ("s", "t"),
                                  ("u", "v")],
    "chains": chains(3, 1, 4),
    "deep and bushy": [(f"n{i // 3}", f"n{i}") for i in range(1, 40)],
}


@pytest.mark.parametrize("graph", SMALL)
@pytest.mark.parametrize("proposal", PROPOSALS)
def test_values_within_their_errors_of_the_definition(graph, proposal):
    edges = SMALL[graph]
    v = table_game(3)
    exact, _ = brute_asv(edges, (), v)
    d = velmora.ASVExplainer(make_dag(edges)).explain_importance(
        v, proposal=proposal, min_samples=3000, max_samples=3000, batch_size=1000, seed=11)
    assert d["method"] == "importance" and d["proposal"] == proposal
    assert d["n_samples"] == 3000 and d["is_exact"] is False
    for node, want in exact.items():
        assert abs(d["values"][node] - want) <= 4.5 * d["stderr"][node] + 1e-12, node


@pytest.mark.parametrize("graph", FORESTS)
@pytest.mark.parametrize("proposal", ["components", "descendants"])
def test_hook_proposals_are_exactly_uniform_on_forests(graph, proposal):
    ex = velmora.ASVExplainer(make_dag(FORESTS[graph]))
    d = ex.explain_importance(len, proposal=proposal, min_samples=500, max_samples=500,
                              batch_size=500, seed=2)
    # Equal weights: the ESS is the number of orderings, up to rounding of the log-weights.
    assert d["ess_ratio"] == pytest.approx(1.0, abs=1e-12)
    assert d["ess"] == pytest.approx(500, rel=1e-12)


def test_uniform_choice_is_not_uniform_on_a_forest():
    # The forest check above can fail: choosing uniformly among ready nodes is not uniform.
    ex = velmora.ASVExplainer(make_dag(FORESTS["deep and bushy"]))
    d = ex.explain_importance(len, proposal="uniform", min_samples=500, max_samples=500,
                              batch_size=500, seed=2)
    assert d["ess_ratio"] < 0.9


def test_batched_twin_gives_the_same_result():
    edges = SMALL["random"]
    v = table_game(8)
    ex = velmora.ASVExplainer(make_dag(edges))
    kw = dict(min_samples=600, max_samples=900, batch_size=300, seed=5, ci=0.9)
    a = ex.explain_importance(v, **kw)
    b = ex.explain_importance_batch(lambda cs: [v(c) for c in cs], **kw)
    assert b["method"] == "importance_batch"
    for key in ("values", "stderr", "ci_low", "ci_high", "ess", "n_samples", "converged"):
        assert a[key] == b[key], key


def test_intervals_cover_the_exact_values_over_seeds():
    edges = SMALL["diamond beside a pair"]
    v = table_game(17)
    exact, _ = brute_asv(edges, (), v)
    ex = velmora.ASVExplainer(make_dag(edges))
    for proposal in ("components", "descendants"):
        hits = total = 0
        for seed in range(120):
            d = ex.explain_importance(v, proposal=proposal, min_samples=400, max_samples=400,
                                      batch_size=400, seed=seed, ci=0.95)
            for node, want in exact.items():
                assert d["stderr"][node] > 0, node
                hits += d["ci_low"][node] <= want <= d["ci_high"][node]
                total += 1
        assert 0.90 <= hits / total <= 0.99, (proposal, hits / total)


def test_graphs_past_sixty_four_nodes():
    # A node's contribution is its own weight wherever it stands: exact values, zero errors,
    # whatever the weights of the orderings.
    edges = random_dag_edges(120, 0.03, 9)
    dag = make_dag(edges)
    weight = {name: 1.0 + 0.01 * i for i, name in enumerate(dag.nodes())}
    d = velmora.ASVExplainer(dag).explain_importance(
        lambda c: sum(weight[x] for x in c), min_samples=100, max_samples=200, batch_size=100,
        seed=1)
    assert d["values"] == pytest.approx(weight, rel=1e-9)
    assert max(d["stderr"].values()) < 1e-6


ARGUMENT_ERRORS = [
    (dict(proposal="hooks"), "unknown proposal 'hooks' for explain_importance: use "
     "'components', 'descendants' or 'uniform'"),
    (dict(proposal="hooks", ci=1.0), "ci must be in (0, 1), e.g. ci=0.95 for a 95% interval"),
    (dict(batch_size=0), "invalid configuration: batch_size must be > 0"),
    (dict(min_samples=10, max_samples=5), "invalid configuration: min_samples must be ≤ "
     "max_samples"),
]


@pytest.mark.parametrize("kwargs, message", ARGUMENT_ERRORS)
def test_importance_argument_errors(kwargs, message):
    calls = []
    ex = velmora.ASVExplainer(make_dag(SMALL["random"]))
    with pytest.raises(ValueError) as e:
        ex.explain_importance(calls.append, **kwargs)
    assert str(e.value) == message
    assert calls == []


def test_importance_argument_types():
    ex = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(TypeError):
        ex.explain_importance(len, proposal=1)
    with pytest.raises(TypeError):
        ex.explain_importance()


# ---- explain_accurate ----------------------------------------------------------------------


def test_accurate_goes_exact_when_the_ideals_are_few():
    edges = SMALL["collider and chain"]
    v = table_game(1)
    exact, orders = brute_asv(edges, (), v)
    ideals = {frozenset(o[:k]) for o in orders for k in range(len(o) + 1)}
    d = velmora.ASVExplainer(make_dag(edges)).explain_accurate(v)
    assert d["is_exact"] is True and d["selected_method"].startswith("exact")
    assert d["values"] == pytest.approx(exact, rel=1e-12, abs=1e-12)
    assert set(d["stderr"].values()) == {0.0}
    assert d["ci_low"] == d["values"] == d["ci_high"]
    assert d["value_calls"] == d["n_order_ideals"] == len(ideals)
    assert d["target_met"] is True and d["rel_error_achieved"] == 0.0
    assert "order ideals" in d["reason"]


@pytest.mark.parametrize("graph", SMALL)
def test_accurate_keeps_to_a_budget(graph):
    edges = SMALL[graph]
    v = table_game(6)
    exact, orders = brute_asv(edges, (), v)
    ideals = len({frozenset(o[:k]) for o in orders for k in range(len(o) + 1)})
    ex = velmora.ASVExplainer(make_dag(edges))
    for budget in (ideals - 1, ideals // 2, ideals):
        calls = []

        def f(c):
            calls.append(c)
            return v(c)

        d = ex.explain_accurate(f, rel_error=None, max_calls=budget, seed=3)
        assert d["max_calls"] == budget and d["rel_error"] is None
        assert len(calls) == d["value_calls"] <= budget
        # Exact exactly when the budget pays for every ideal.
        assert d["is_exact"] is (budget == ideals)
        if d["is_exact"]:
            assert d["values"] == pytest.approx(exact, rel=1e-12, abs=1e-12)
        else:
            assert d["n_samples"] > 0 and d["target_met"] is False


def test_accurate_meets_its_target_when_it_samples():
    # 40 unrelated nodes: 2^40 ideals, so it samples. Pairs of neighbours interact, and either
    # of two unrelated nodes comes first half the time: a node's value is its weight plus
    # half of each of its bonuses.
    rng = random.Random(2)
    names = [f"x{i}" for i in range(40)]
    weight = {x: rng.uniform(0.5, 2.0) for x in names}
    bonus = {(names[i], names[i + 1]): rng.uniform(-2, 2) for i in range(39)}
    exact = dict(weight)
    for (x, y), b in bonus.items():
        exact[x] += b / 2
        exact[y] += b / 2

    def v(c):
        s = set(c)
        return sum(weight[x] for x in s) + sum(b for (x, y), b in bonus.items()
                                               if x in s and y in s)

    dag = make_dag([], nodes=names)
    d = velmora.ASVExplainer(dag).explain_accurate(v, rel_error=0.02, seed=8)
    assert d["is_exact"] is False and d["target_met"] is True
    assert d["rel_error_achieved"] <= 0.02 and d["predicted_calls"] > 0
    for node, want in exact.items():
        assert abs(d["values"][node] - want) <= 4.5 * d["stderr"][node] + 1e-12, node


ACCURATE_ERRORS = [
    (dict(rel_error=None), "invalid configuration: explain_accurate needs rel_error, "
     "max_calls or both"),
    (dict(rel_error=0.0), "invalid configuration: rel_error must be a finite number > 0"),
    (dict(rel_error=float("nan")), "invalid configuration: rel_error must be a finite "
     "number > 0"),
    (dict(max_calls=0), "invalid configuration: max_calls must be > 0"),
    (dict(batch_size=0), "invalid configuration: batch_size must be > 0"),
    (dict(ci=1.0), "ci must be in (0, 1), e.g. ci=0.95 for a 95% interval"),
]


@pytest.mark.parametrize("kwargs, message", ACCURATE_ERRORS)
def test_accurate_argument_errors(kwargs, message):
    calls = []
    ex = velmora.ASVExplainer(make_dag(SMALL["random"]))
    with pytest.raises(ValueError) as e:
        ex.explain_accurate(calls.append, **kwargs)
    assert str(e.value) == message
    assert calls == []


def test_accurate_passes_on_a_failing_value_function():
    def boom(c):
        raise KeyError("x")

    with pytest.raises(ValueError, match="value function error: KeyError: 'x'"):
        velmora.ASVExplainer(make_dag(SMALL["random"])).explain_accurate(boom)

