"""Graph builders shared by the tests: edge lists of common shapes, and CausalDAGs from them."""

import random

from hypothesis import strategies as st

import velmora


def make_dag(edges, nodes=()):
    """A CausalDAG with `nodes` first, in the given order and lone ones included, then every
    further node in order of its first appearance in `edges`."""
    graph = velmora.CausalDAG()
    nodes = list(nodes)
    if not nodes:
        for a, b in edges:
            graph.add_edge(a, b)
        return graph
    # A CausalDAG learns nodes only from edges: tie each listed node to a spare sink first,
    # then cut the sink away (an induced subgraph keeps the source's id order).
    named = dict.fromkeys(nodes + [x for edge in edges for x in edge])
    sink = "sink"
    while sink in named:
        sink += "'"
    for name in nodes:
        graph.add_edge(name, sink)
    for a, b in edges:
        graph.add_edge(a, b)
    return graph.induced_subgraph(list(named))


def chain(names):
    """names[0] -> names[1] -> ... -> names[-1]."""
    names = list(names)
    return list(zip(names, names[1:]))


def chains(*lengths):
    """Disjoint chains c{k}_0 -> c{k}_1 -> ..., the k-th of lengths[k] nodes."""
    return [
        e for k, length in enumerate(lengths) for e in chain(f"c{k}_{i}" for i in range(length))
    ]


def star(leaves):
    """A root r over the leaves l0, l1, ..."""
    return [("r", f"l{i}") for i in range(leaves)]


def independent(k):
    """k nodes without edges, v0 .. v{k-1}."""
    return make_dag([], [f"v{i}" for i in range(k)])


def chain_beside_loose(length, loose):
    """A chain c0 -> ... of `length` nodes next to `loose` unconnected nodes v0, v1, ..."""
    names = [f"c{i}" for i in range(length)]
    return make_dag(chain(names), names + [f"v{i}" for i in range(loose)])


def pairs_beside_loose(k):
    """Edges and nodes of k copies of a{i} -> b{i} beside a loose c{i}: 3k nodes, 6^k order
    ideals, and few orderings per ideal."""
    edges = [(f"a{i}", f"b{i}") for i in range(k)]
    return edges, [x for i in range(k) for x in (f"a{i}", f"b{i}", f"c{i}")]


# Small graphs of every shape the exact methods treat differently.
SMALL_GRAPHS = {
    "single edge": [("a", "b")],
    "chain": chain("abcd"),
    "collider": [("a", "c"), ("b", "c")],
    "diamond": [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")],
    "star": [("r", x) for x in "stuvwxy"],
    "tree": [("r", "a"), ("r", "b"), ("a", "c"), ("a", "d"), ("b", "e"), ("e", "f"), ("e", "g")],
    # Children added before their parents, and two components.
    "mixed": [("x", "y"), ("z", "x"), ("w", "y"), ("z", "v"), ("u", "t")],
}


def random_dag_edges(n, p, seed):
    """Edges of a random DAG on v0 .. v{n-1}, each pair with probability p, in shuffled
    name and edge order; every node is on some edge."""
    rng = random.Random(seed)
    names = [f"v{i}" for i in range(n)]
    rng.shuffle(names)
    edges = [(names[i], names[j]) for i in range(n) for j in range(i + 1, n) if rng.random() < p]
    # Keep every node in the graph: CausalDAG only learns nodes from edges.
    touched = {x for e in edges for x in e}
    edges += [(names[0], x) for x in names[1:] if x not in touched]
    rng.shuffle(edges)
    return edges


@st.composite
def random_dags(draw, max_nodes, min_edges=lambda n: 1):
    """Edge lists of random DAGs of 2 to `max_nodes` nodes, with at least min_edges(n) edges."""
    n = draw(st.integers(2, max_nodes))
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    chosen = draw(st.lists(st.sampled_from(pairs), unique=True, min_size=min_edges(n)))
    # Random names, so that id order and the acyclic order disagree.
    names = draw(st.permutations([f"n{i}" for i in range(n)]))
    return [(names[i], names[j]) for i, j in chosen]
