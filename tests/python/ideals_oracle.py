"""An independent count over order ideals with Python's big integers: every ideal, the number of
orders of each ideal and of the rest of the graph, and from them the exact weight of every
marginal contribution. Nodes are bit positions of Python ints, so any node count works."""

import math


def _addable(s, full, parents):
    """The nodes outside the ideal s whose parents are all in it, as (node, bit)."""
    free = full & ~s
    while free:
        bit = free & -free
        free ^= bit
        u = bit.bit_length() - 1
        if parents[u] & ~s == 0:
            yield u, bit


def _ideal_counts(n, parents):
    """Every order ideal (as an int mask) with its number of topological orders, found level by
    level: an ideal's orders end with one of its maximal nodes."""
    full = (1 << n) - 1
    counts = {0: 1}
    level = [0]
    while level:
        following = {}
        for s in level:
            c = counts[s]
            for _, bit in _addable(s, full, parents):
                t = s | bit
                following[t] = following.get(t, 0) + c
        counts.update(following)
        level = list(following)
    return counts


def pairwise_game(names, seed):
    """v(S) = sum of a_i over S plus b_ij over the listed pairs inside S: a game with pairwise
    interactions, given as a function of a mask and as a value function of names."""
    import random

    rng = random.Random(seed)
    n = len(names)
    a = [rng.uniform(-1.0, 1.0) for _ in range(n)]
    pairs = {}
    for _ in range(2 * n):
        i, j = rng.sample(range(n), 2)
        pairs[(min(i, j), max(i, j))] = rng.uniform(-2.0, 2.0)
    by_node = [[] for _ in range(n)]
    for (i, j), b in pairs.items():
        by_node[j].append((i, b))

    def v_mask(mask):
        total = 0.0
        rest = mask
        while rest:
            bit = rest & -rest
            rest ^= bit
            i = bit.bit_length() - 1
            total += a[i]
            for k, b in by_node[i]:
                if mask >> k & 1:
                    total += b
        return total

    index = {name: i for i, name in enumerate(names)}

    def value_fn(coalition):
        mask = 0
        for name in coalition:
            mask |= 1 << index[name]
        return v_mask(mask)

    return v_mask, value_fn


def exact_over_ideals(names, edges, v_mask):
    """(values by name, number of ideals, number of orders): the weight of v(S ∪ {u}) − v(S) is
    f(S)·b(S ∪ {u}) / L in exact integers (f counting the orders of S, b those of the rest, L
    those of the graph), rounded once to a double, and the terms are added exactly (fsum)."""
    n = len(names)
    index = {name: i for i, name in enumerate(names)}
    parents = [0] * n
    children = [0] * n
    for a, b in edges:
        parents[index[b]] |= 1 << index[a]
        children[index[a]] |= 1 << index[b]
    forward = _ideal_counts(n, parents)
    # The rest of the graph after an ideal S is an ideal of the reversed graph.
    full = (1 << n) - 1
    backward_by_rest = _ideal_counts(n, children)
    orders = forward[full]
    assert backward_by_rest[full] == orders
    terms = [[] for _ in range(n)]
    values = {s: v_mask(s) for s in forward}
    for s, f in forward.items():
        vs = values[s]
        for u, bit in _addable(s, full, parents):
            t = s | bit
            terms[u].append((values[t] - vs) * (f * backward_by_rest[full & ~t] / orders))
    return {names[u]: math.fsum(terms[u]) for u in range(n)}, len(forward), orders
