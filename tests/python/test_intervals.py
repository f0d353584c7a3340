"""Error bars: over many seeds, the 95% intervals of the sampling methods cover the exact
values about as often as they claim. Seeded throughout, so every run sees the same draws."""

import random
from itertools import repeat

import pytest

import velmora
from graphs import chains, make_dag, star
from oracles import brute_asv, table_game

SEEDS = range(120)
LEVEL = 0.95


def coverage(run, exact, seeds=SEEDS):
    """Share of (node, seed) pairs whose interval holds the exact value. Every node must
    have a positive standard error, or its interval would cover by construction."""
    hits = total = 0
    for seed in seeds:
        d = run(seed)
        assert d["ci"] == LEVEL and d["is_exact"] is False
        for node, want in exact.items():
            assert d["stderr"][node] > 0, node
            hits += d["ci_low"][node] <= want <= d["ci_high"][node]
            total += 1
    return hits / total


# No node has the same place, or the same predecessors, in every ordering.
SMALL = {
    "diamond beside a pair": [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("e", "f")],
    "collider and chain": [("a", "c"), ("b", "c"), ("d", "e")],
}
SETTINGS = dict(min_samples=400, max_samples=3000, batch_size=400, ci=LEVEL)


@pytest.mark.parametrize("graph", SMALL)
@pytest.mark.parametrize("method", ["approx", "uniform_sparse"])
def test_adaptive_intervals_cover_the_exact_values(make_dag, graph, method):
    edges = SMALL[graph]
    v = table_game(17)
    exact, _ = brute_asv(edges, (), v)
    ex = velmora.ASVExplainer(make_dag(edges))
    share = coverage(lambda s: ex.explain_adaptive(v, seed=s, method=method, **SETTINGS), exact)
    assert 0.90 <= share <= 0.99, share


def test_batched_adaptive_intervals_cover_the_exact_values(make_dag):
    # explain_adaptive_batch has no interval of its own: the bounds are built here from its
    # standard errors, with the same z.
    edges = SMALL["diamond beside a pair"]
    v = table_game(23)
    exact, _ = brute_asv(edges, (), v)
    ex = velmora.ASVExplainer(make_dag(edges))
    z = 1.96039

    def run(seed):
        d = ex.explain_adaptive_batch(lambda cs: [v(c) for c in cs], seed=seed,
                                      **{k: x for k, x in SETTINGS.items() if k != "ci"})
        d["ci"] = LEVEL
        d["ci_low"] = {k: x - z * d["stderr"][k] for k, x in d["values"].items()}
        d["ci_high"] = {k: x + z * d["stderr"][k] for k, x in d["values"].items()}
        return d

    share = coverage(run, exact)
    assert 0.90 <= share <= 0.99, share


def test_quality_intervals_cover_when_it_samples():
    # A star of 18 leaves: too bushy for the tree method and more than 250000 order ideals,
    # so the selection samples. The root comes first in every ordering and the leaves follow
    # in uniformly random order. The game involves six leaves: weights and bonuses for the
    # pairs of a ring, so a leaf's exact value is its weight plus half of its two bonuses; the
    # other leaves add nothing.
    rng = random.Random(5)
    ring = [f"l{i}" for i in range(6)]
    weight = {x: rng.uniform(-2, 2) for x in ring}
    bonus = [(ring[i], ring[(i + 1) % 6], rng.uniform(-3, 3)) for i in range(6)]

    bit = {x: 1 << i for i, x in enumerate(ring)}
    # The worth of every subset of the ring, looked up by mask: the star asks for thousands
    # of coalitions per run.
    table = [sum(weight[x] for x in ring if m & bit[x])
             + sum(b for x, y, b in bonus if m & bit[x] and m & bit[y]) for m in range(64)]

    def v(c):
        return table[sum(map(bit.get, c, repeat(0)))]

    exact = dict(weight)
    for x, y, b in bonus:
        exact[x] += b / 2
        exact[y] += b / 2
    ex = velmora.ASVExplainer(make_dag(star(18)))

    def run(seed):
        d = ex.explain_quality(v, seed=seed, min_samples=200, max_samples=400, batch_size=200,
                               ci=LEVEL)
        assert d["selected_method"] == "approx_adaptive" and d["fallback_from"] == "exact_tree"
        # Nodes whose contribution is the same in every ordering get no error at all.
        for node in set(d["values"]) - set(ring):
            assert d["values"][node] == 0 and d["stderr"][node] == 0, node
        return d

    share = coverage(run, exact)
    assert 0.90 <= share <= 0.99, share


def size(c):
    return float(len(c))


@pytest.mark.parametrize("case", ["adaptive", "adaptive batch", "quality, 64 nodes"])
def test_importance_errors_vanish_when_every_contribution_is_the_same(make_dag, case):
    # v(S) = |S|: each position adds exactly 1, whatever the weight of the ordering, so the
    # weights' spread must not show up as an error.
    if case == "adaptive":
        d = velmora.ASVExplainer(make_dag(chains(2, 3))).explain_adaptive(size, seed=3)
    elif case == "adaptive batch":
        d = velmora.ASVExplainer(make_dag(chains(2, 3))).explain_adaptive_batch(
            lambda cs: [size(c) for c in cs], seed=3)
    else:
        d = velmora.ASVExplainer(make_dag(chains(30, 34))).explain_quality(
            size, seed=3, max_samples=2000)
        assert d["selected_method"] == "approx_adaptive"
    assert d["ess"] < 0.99 * d["n_samples"]  # the weights do differ
    assert d["values"] == pytest.approx(dict.fromkeys(d["values"], 1.0), abs=1e-12)
    assert all(se < 1e-9 for se in d["stderr"].values()), d["stderr"]
