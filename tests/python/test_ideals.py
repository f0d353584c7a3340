"""explain_exact_ideals and explain_uniform: exact values and uniform sampling over the order
ideals of graphs of any size, with order counts past 64 bits. Checked against an independent
big-integer count on real networks, against the sparse programme and brute force, for
interval coverage, and for their budget and argument failures."""

import json
import math
import pathlib

import pytest
from hypothesis import given, settings

import velmora
from graphs import SMALL_GRAPHS, chain, make_dag, random_dags
from ideals_oracle import exact_over_ideals, pairwise_game
from oracles import brute_asv, order_ideals, table_game

DATA = pathlib.Path(__file__).parent / "data"


def network(name):
    doc = json.loads((DATA / f"{name}.json").read_text())
    return doc["nodes"], [tuple(e) for e in doc["edges"]]


def close(got, want, rel=1e-12):
    """Every value within `rel` of the largest one, as the issue's relative accuracy reads."""
    scale = max(abs(x) for x in want.values())
    assert got.keys() == want.keys()
    bad = {k: (got[k], want[k]) for k in want if abs(got[k] - want[k]) > rel * scale}
    assert not bad, bad


# ---- exact values ---------------------------------------------------------------------------

# Order ideals and log2 of the order count, from the networks' descriptions and the oracle.
NETWORKS = {"child": 3368, "insurance": 6492, "alarm": 287424}


@pytest.mark.parametrize("name", NETWORKS)
def test_networks_agree_with_a_big_integer_count(name):
    nodes, edges = network(name)
    v_mask, value_fn = pairwise_game(nodes, seed=len(nodes))
    want, ideals, orders = exact_over_ideals(nodes, edges, v_mask)
    assert ideals == NETWORKS[name]
    ex = velmora.ASVExplainer(make_dag(edges, nodes))
    calls = []

    def batch(cs):
        calls.append(len(cs))
        return [value_fn(c) for c in cs]

    d = ex.explain_exact_ideals(value_fn_batch=batch)
    close(d["values"], want)
    assert d["n_order_ideals"] == d["n_samples"] == ideals
    assert sum(calls) == ideals and max(calls) <= 4096 and len(calls) == math.ceil(ideals / 4096)
    assert d["log2_orders"] == pytest.approx(math.log2(orders), rel=1e-14)
    assert (d["is_exact"], d["method"], d["stderr"], d["ess"], d["converged"]) == (
        True, "exact_ideals", {}, None, None)
    assert 0 < d["weight_error_bound"] <= 1e-15
    if len(nodes) <= 28:
        # The sparse programme runs too: the same values.
        sparse = ex.explain_with_diagnostics(value_fn=value_fn, method="exact_dag_sparse")
        close(d["values"], sparse["values"])
    else:
        assert orders >= 2**64  # past the sparse programme's counts as well as its size


def test_single_and_batch_value_functions_agree_and_ask_each_ideal_once():
    nodes, edges = network("child")
    _, value_fn = pairwise_game(nodes, seed=4)
    ex = velmora.ASVExplainer(make_dag(edges, nodes))
    asked = []

    def f(c):
        asked.append(frozenset(c))
        return value_fn(c)

    single = ex.explain_exact_ideals(f)
    batched = ex.explain_exact_ideals(value_fn_batch=lambda cs: [value_fn(c) for c in cs])
    assert single == batched
    assert len(asked) == len(set(asked)) == 3368


@pytest.mark.parametrize("graph", SMALL_GRAPHS)
def test_small_graphs_agree_with_brute_force(graph):
    edges = SMALL_GRAPHS[graph]
    v = table_game(8)
    want, orders = brute_asv(edges, (), v)
    asked = []

    def f(c):
        asked.append(frozenset(c))
        return v(c)

    d = velmora.ASVExplainer(make_dag(edges)).explain_exact_ideals(f)
    assert d["values"] == pytest.approx(want, rel=1e-12, abs=1e-12)
    assert sorted(asked, key=sorted) == sorted(order_ideals(orders), key=sorted)
    assert d["log2_orders"] == pytest.approx(math.log2(len(orders)), abs=1e-12)


@settings(max_examples=60, deadline=None)
@given(random_dags(max_nodes=14))
def test_random_dags_agree_with_the_sparse_programme(edges):
    v = table_game(len(edges))
    ex = velmora.ASVExplainer(make_dag(edges))
    want = ex.explain_with_diagnostics(value_fn=v, method="exact_dag_sparse")
    got = ex.explain_exact_ideals(v)
    close(got["values"], want["values"])
    assert got["n_order_ideals"] == want["n_order_ideals"]
    assert got["state_ratio"] == want["state_ratio"]


def test_past_one_mask_the_values_of_a_part_are_its_own():
    # A diamond beside a pair, then a chain of 64 that the game ignores: 70 nodes over two
    # words. Orders restricted to the small part are uniform over its own orders, so its
    # values are those of the small graph alone, and the chain's are 0.
    small = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f")]
    line = chain([f"z{i}" for i in range(64)])
    v = table_game(2)
    part = {"a", "b", "c", "d", "e", "f"}
    game = lambda c: v([x for x in c if x in part])
    want, _ = brute_asv(small, (), v)
    d = velmora.ASVExplainer(make_dag(small + line)).explain_exact_ideals(game)
    assert d["n_order_ideals"] == 6 * 3 * 65  # diamond, pair and chain ideals
    assert {k: d["values"][k] for k in part} == pytest.approx(want, rel=1e-12, abs=1e-12)
    assert all(d["values"][x] == 0 for x in d["values"] if x not in part)


# ---- failures -------------------------------------------------------------------------------

def never(c):
    raise AssertionError("no value may be asked for")


def test_the_budget_names_the_count_and_asks_for_nothing():
    nodes, edges = network("hepar2")  # more than 2e7 ideals
    ex = velmora.ASVExplainer(make_dag(edges, nodes))
    for method, text in [(ex.explain_exact_ideals, "exact_ideals"),
                         (ex.explain_uniform, "uniform_ideals")]:
        with pytest.raises(ValueError) as e:
            method(never, max_ideals=50000)
        assert str(e.value) == (
            f"invalid configuration: {text}: more than 50000 order ideals (stopped at 50001); "
            "raise max_ideals or use a sampling method")
    with pytest.raises(ValueError, match=r"more than 0 order ideals \(stopped at 1\)"):
        ex.explain_exact_ideals(value_fn_batch=never, max_ideals=0)


def test_bad_arguments_are_refused_before_anything_runs():
    dag = make_dag([("a", "b"), ("a", "c")])
    ex = velmora.ASVExplainer(dag)
    before = ex.explain_exact_ideals(len)
    cases = [
        (ValueError, "must provide either value_fn or value_fn_batch", {}),
        (ValueError, "pass value_fn or value_fn_batch, not both",
         dict(value_fn=never, value_fn_batch=never)),
        (ValueError, r"ci must be in \(0, 1\)", dict(value_fn=never, ci=1.0)),
        (ValueError, "batch_size must be > 0", dict(value_fn=never, batch_size=0)),
        (ValueError, "min_samples must be ≤ max_samples",
         dict(value_fn=never, min_samples=5, max_samples=4)),
        (TypeError, "max_ideals", dict(value_fn=never, max_ideals="many")),
        (OverflowError, "negative", dict(value_fn=never, max_ideals=-1)),
    ]
    for exc, text, kwargs in cases:
        for method in (ex.explain_uniform, ex.explain_exact_ideals):
            if method == ex.explain_exact_ideals and {"ci", "batch_size", "min_samples"} & set(
                    kwargs):
                continue
            with pytest.raises(exc, match=text):
                method(**kwargs)
    with pytest.raises(ValueError, match="ZeroDivisionError"):
        ex.explain_exact_ideals(lambda c: 1 / 0)
    # Nothing of that reached the explainer or the graph.
    assert ex.explain_exact_ideals(len) == before
    assert dag.nodes() == ["a", "b", "c"] and len(dag.edges()) == 2


# ---- uniform sampling -----------------------------------------------------------------------

def test_uniform_intervals_cover_the_exact_values():
    # Over 120 seeds the 95% intervals hold the exact values about 95% of the time.
    edges = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f"), ("e", "d")]
    v = table_game(17)
    exact, _ = brute_asv(edges, (), v)
    ex = velmora.ASVExplainer(make_dag(edges))
    hits = total = 0
    for seed in range(120):
        d = ex.explain_uniform(v, seed=seed, min_samples=300, max_samples=300, ci=0.95)
        assert (d["n_samples"], d["ess"], d["converged"], d["method"]) == (
            300, 300.0, False, "uniform_ideals")
        for node, want in exact.items():
            assert d["stderr"][node] > 0
            hits += d["ci_low"][node] <= want <= d["ci_high"][node]
            total += 1
    assert 0.90 <= hits / total <= 0.99, hits / total


def test_uniform_on_alarm_with_a_batch_function():
    # Past 64-bit counts: the draws compare 64-bit fractions with count ratios.
    nodes, edges = network("alarm")
    v_mask, value_fn = pairwise_game(nodes, seed=3)
    ex = velmora.ASVExplainer(make_dag(edges, nodes))
    exact = ex.explain_exact_ideals(value_fn_batch=lambda cs: [value_fn(c) for c in cs])
    calls = []

    def batch(cs):
        calls.append(len(cs))
        return [value_fn(c) for c in cs]

    d = ex.explain_uniform(value_fn_batch=batch, seed=1, min_samples=2000, max_samples=4000,
                           batch_size=1000, rel_tol=0.0)
    assert (d["method"], d["n_samples"], d["converged"]) == ("uniform_ideals_batch", 4000, False)
    assert max(calls) <= 4096 and sum(calls) <= d["n_order_ideals"]
    assert 0 < d["weight_error_bound"] < 1e-15
    assert d["log2_orders"] == exact["log2_orders"]
    outside = [k for k, x in exact["values"].items()
               if abs(d["values"][k] - x) > 4 * d["stderr"][k] + 1e-12]
    assert len(outside) <= 1, outside


def test_uniform_seeds_repeat_and_single_matches_batch():
    nodes, edges = network("insurance")
    _, value_fn = pairwise_game(nodes, seed=9)
    ex = velmora.ASVExplainer(make_dag(edges, nodes))
    kw = dict(seed=4, min_samples=500, max_samples=1500, batch_size=500)
    a = ex.explain_uniform(value_fn, **kw)
    b = ex.explain_uniform(value_fn_batch=lambda cs: [value_fn(c) for c in cs], **kw)
    assert a["values"] == b["values"] and a["stderr"] == b["stderr"]
    assert ex.explain_uniform(value_fn, **kw) == a
    assert a["weight_error_bound"] == 0.0  # insurance's counts fit 64 bits: exactly uniform
