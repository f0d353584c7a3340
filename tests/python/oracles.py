"""Brute-force oracles shared by the tests: ASV straight from the definition, a game with no
structure for an algorithm to lean on, and a batch result that undermines its own reading."""

import random

import networkx as nx
import pytest

import velmora


def brute_asv(edges, nodes, v):
    """ASV from the definition: marginals averaged over networkx's topological sorts. The
    graph's nodes are `nodes` and the ends of `edges`."""
    g = nx.DiGraph()
    g.add_nodes_from(nodes)
    g.add_edges_from(edges)
    sums = dict.fromkeys(g.nodes, 0.0)
    orders = list(nx.all_topological_sorts(g))
    for order in orders:
        prefix = []
        for u in order:
            sums[u] += v(prefix + [u]) - v(prefix)
            prefix.append(u)
    return {u: s / len(orders) for u, s in sums.items()}, orders


def order_ideals(orders):
    return {frozenset(o[:k]) for o in orders for k in range(len(o) + 1)}


def explain_against_brute_force(dag, edges, method, v):
    """explain(method) with `v`, checked against the definition: the values of brute_asv, each
    order ideal asked for once and nothing else, every coalition a list of names in insertion
    order. Returns the values and the coalitions in the order they were asked for."""
    calls = []

    def f(c):
        calls.append(c)
        return v(c)

    got = velmora.ASVExplainer(dag).explain(value_fn=f, method=method)
    want, orders = brute_asv(edges, dag.nodes(), v)
    assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
    asked = [frozenset(c) for c in calls]
    assert len(asked) == len(set(asked)), "a coalition was evaluated twice"
    assert set(asked) == order_ideals(orders)
    rank = {n: i for i, n in enumerate(dag.nodes())}
    assert all(type(c) is list and c == sorted(c, key=rank.get) for c in calls)
    return got, calls


def table_game(seed):
    """An arbitrary worth per coalition: neither additive nor monotone."""
    table = {}

    def v(c):
        key = frozenset(c)
        if key not in table:
            table[key] = random.Random(hash((key, seed))).uniform(-5.0, 5.0)
        return table[key]

    return v


class Shrinking:
    """A number whose conversion empties the list that holds it (and so frees its peers)."""

    def __init__(self, holder):
        self.holder = holder

    def __float__(self):
        self.holder.clear()
        return 1.0


def shrinking_result(coalitions):
    out = []
    out.extend(Shrinking(out) for _ in coalitions)
    return out
