"""The exact dynamic programmes (exact_dag, exact_dag_sparse, exact_tree) through explain."""

import math
import random
import re
import zlib

import pytest
from hypothesis import given, settings, strategies as st

import velmora
from graphs import SMALL_GRAPHS as GRAPHS, chain, make_dag, random_dag_edges, random_dags, star
from oracles import brute_asv, explain_against_brute_force, table_game


TREES = {"single edge", "chain", "star", "tree"}
METHODS = ["exact_dag", "exact_dag_sparse", "exact_tree"]


@pytest.mark.parametrize(
    "graph, method",
    [(g, m) for g in GRAPHS for m in METHODS if m != "exact_tree" or g in TREES],
)
def test_matches_brute_force_and_asks_each_ideal_once(graph, method):
    dag = make_dag(GRAPHS[graph])
    v = table_game(1)
    got, calls = explain_against_brute_force(dag, GRAPHS[graph], method, v)
    exact = velmora.ASVExplainer(dag).explain(value_fn=v, method="exact")
    assert got == pytest.approx(exact, rel=1e-12, abs=1e-12)
    if method == "exact_dag":
        assert calls[0] == []  # ideals in ascending mask order


@settings(max_examples=60, deadline=None)
@given(edges=random_dags(7, min_edges=lambda n: n - 1), seed=st.integers(0, 2**32))
def test_dense_and_sparse_match_brute_force_on_random_dags(edges, seed):
    dag = make_dag(edges)
    v = table_game(seed)
    want, _ = brute_asv(edges, dag.nodes(), v)
    e = velmora.ASVExplainer(dag)
    for method in ("exact_dag", "exact_dag_sparse"):
        got = e.explain(value_fn=v, method=method)
        assert got == pytest.approx(want, rel=1e-10, abs=1e-10), method


@pytest.mark.parametrize("n", [15, 18, 20])
def test_dense_and_sparse_agree_beyond_brute_force(n):
    e = velmora.ASVExplainer(make_dag(random_dag_edges(n, 0.25, n)))
    v = table_game(n)
    dense = e.explain_with_diagnostics(value_fn=v, method="exact_dag")
    sparse = e.explain_with_diagnostics(value_fn=v, method="exact_dag_sparse")
    assert sparse["values"] == pytest.approx(dense["values"], rel=1e-9, abs=1e-9)
    assert dense["n_samples"] == 2**n and dense["n_order_ideals"] is None
    assert sparse["n_samples"] == sparse["n_order_ideals"]
    assert sparse["state_ratio"] == sparse["n_order_ideals"] / 2**n
    assert sparse["memory_mb"] == (2 * sparse["n_order_ideals"] - 1) * 80 / 2**20


@pytest.mark.parametrize("n", [20, 24, 28])
def test_tree_and_sparse_agree_on_trees(n):
    rng = random.Random(n)
    names = [f"t{i}" for i in range(n)]
    rng.shuffle(names)
    # Deep trees (each node hangs below one of the two nodes before it), within the budgets.
    edges = [(names[rng.randrange(max(0, k - 2), k)], names[k]) for k in range(1, n)]
    rng.shuffle(edges)
    e = velmora.ASVExplainer(make_dag(edges))
    v = table_game(n)
    tree = e.explain_with_diagnostics(value_fn=v, method="exact_tree")
    sparse = e.explain(value_fn=v, method="exact_dag_sparse")
    assert tree["values"] == pytest.approx(sparse, rel=1e-9, abs=1e-9)
    assert tree["n_samples"] == 0 and tree["is_exact"] is True
    assert tree["n_order_ideals"] is None


def chains_under_a_root():
    """27 nodes: a root over five chains of four and six single nodes. 200001 ideals, but
    26!/(4!)^5 orders, beyond 64 bits."""
    edges = []
    for k in range(5):
        names = ["r"] + [f"c{k}_{i}" for i in range(4)]
        edges += chain(names)
    edges += [("r", f"s{i}") for i in range(6)]
    return edges


FAILURES = [
    (
        "exact_dag",
        chain([f"n{i}" for i in range(21)]),
        re.escape("invalid configuration: exact_dag requires n ≤ 20 (2^n DP states), got 21"),
    ),
    (
        "exact_dag_sparse",
        chain([f"n{i}" for i in range(29)]),
        re.escape(
            "invalid configuration: exact_dag_sparse: n=29 exceeds max_nodes=28; "
            "use approximate method for large DAGs"
        ),
    ),
    (
        "exact_dag_sparse",
        chains_under_a_root(),
        r"linear extension count overflowed u64: dp_fwd\[0b[01]+\] overflowed u64 — "
        r"use approx for this DAG",
    ),
    (
        "exact_tree",
        star(15),
        re.escape(
            "exact_tree: tree shape exceeds the feasibility budget (largest single side-sibling "
            "product 16384 vs budget 50000; estimated total work 245761 vs budget 200000); "
            "use exact_dag_sparse or approx"
        ),
    ),
    ("exact_tree", GRAPHS["diamond"], "^graph is not a rooted directed tree$"),
    ("exact_tree", GRAPHS["mixed"], "^graph is not a rooted directed tree$"),
]


@pytest.mark.parametrize("method, edges, message", FAILURES)
def test_failures_have_exact_texts_and_ask_for_no_value(method, edges, message):
    e = velmora.ASVExplainer(make_dag(edges))
    calls = []
    with pytest.raises(ValueError, match=f"^{message}$"):
        e.explain(value_fn=calls.append, method=method)
    assert calls == []


def test_limits_are_inclusive():
    # 20 nodes for the dense tables, 28 for the sparse programme's default, 14 leaves for the
    # tree budgets (largest side product 8192, total work 114689).
    for method, edges in [
        ("exact_dag", chain([f"n{i}" for i in range(20)])),
        ("exact_dag_sparse", chain([f"n{i}" for i in range(28)])),
        ("exact_tree", star(14)),
    ]:
        dag = make_dag(edges)
        got = velmora.ASVExplainer(dag).explain(value_fn=lambda c: float(len(c)), method=method)
        assert got == pytest.approx(dict.fromkeys(dag.nodes(), 1.0)), method


@pytest.mark.parametrize("method", METHODS)
def test_value_function_failure_ends_the_call(method):
    e = velmora.ASVExplainer(make_dag(GRAPHS["tree"]))
    calls = []

    def f(c):
        calls.append(c)
        if len(calls) == 3:
            return 1 / 0
        return 1.0

    with pytest.raises(ValueError) as info:
        e.explain(value_fn=f, method=method)
    assert str(info.value) == "value function error: ZeroDivisionError: division by zero"
    assert len(calls) == 3


def dense_programme(dag, v):
    """The dense programme step by step in Python floats (the same IEEE operations in the same
    order): the values it gives and the coalitions it asks for, in order. Its table takes NaN
    for "not evaluated", so a NaN coalition is asked again at each lookup."""
    nodes = dag.nodes()
    n = len(nodes)
    index = {name: i for i, name in enumerate(nodes)}
    parents = [0] * n
    for a, b in dag.edges():
        parents[index[b]] |= 1 << index[a]
    full = (1 << n) - 1
    fwd = [0] * (1 << n)
    fwd[0] = 1
    for s in range(1 << n):
        for u in range(n):
            if fwd[s] and not s >> u & 1 and parents[u] & ~s == 0:
                fwd[s | 1 << u] += fwd[s]
    ind = [1] + [0] * full  # orders of the subgraph induced on each set
    for s in range(1, 1 << n):
        ind[s] = sum(ind[s ^ 1 << u] for u in range(n) if s >> u & 1 and parents[u] & s == 0)
    table, calls = {}, []

    def value(m):
        if m in table:
            return table[m]
        coalition = [nodes[u] for u in range(n) if m >> u & 1]
        calls.append(coalition)
        got = v(coalition)
        if not math.isnan(got):
            table[m] = got
        return got

    acc = [0.0] * n
    for s in range(1 << n):
        if fwd[s] == 0:
            continue
        before, vs = float(fwd[s]), value(s)
        for u in range(n):
            if not s >> u & 1 and parents[u] & ~s == 0:
                t = s | 1 << u
                weight = float(ind[full ^ t]) * before
                acc[u] += (value(t) - vs) * weight
    return {nodes[u]: acc[u] / float(ind[full]) for u in range(n)}, calls


@pytest.mark.parametrize("seed", range(6))
def test_dense_programme_bit_for_bit_calls_in_order_nan_asked_again(seed):
    # Sums, call order and re-asked NaN coalitions exactly as the programme above; the NaN
    # coalitions include one worth NaN only the first time it is asked.
    edges = random_dag_edges(9, 0.3, seed)
    dag = make_dag(edges)
    game = table_game(seed)
    for nan_every in (None, 5, 17):
        asked = {}

        def v(c, asked=asked, nan_every=nan_every):
            key = tuple(c)
            asked[key] = asked.get(key, 0) + 1
            if nan_every and zlib.crc32(repr((key, seed)).encode()) % nan_every == 0:
                if seed % 2 == 0 or asked[key] == 1:
                    return math.nan
            return game(c)

        want, want_calls = dense_programme(dag, v)
        asked.clear()
        calls = []
        got = velmora.ASVExplainer(dag).explain(
            value_fn=lambda c: calls.append(c) or v(c), method="exact_dag")
        assert calls == want_calls, nan_every
        assert {k: float.hex(x) for k, x in got.items()} == {
            k: float.hex(x) for k, x in want.items()}, nan_every


def test_nan_is_asked_again_only_by_the_dense_table():
    # The dense table marks "not evaluated" with NaN, so a coalition worth NaN is asked at
    # each lookup; the others keep it like any value.
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    for method, asked in [("exact_dag", 2), ("exact_dag_sparse", 1), ("exact_tree", 1)]:
        calls = []

        def f(c):
            calls.append(c)
            return math.nan if c == ["a"] else float(len(c))

        got = e.explain(value_fn=f, method=method)
        assert math.isnan(got["a"]) and math.isnan(got["b"])
        assert calls.count(["a"]) == asked, method


def test_sparse_is_reproducible_bit_for_bit():
    e = velmora.ASVExplainer(make_dag(random_dag_edges(16, 0.2, 3)))
    v = table_game(3)
    first = e.explain(value_fn=v, method="exact_dag_sparse")
    assert all(e.explain(value_fn=v, method="exact_dag_sparse") == first for _ in range(3))
