#!/usr/bin/env python3
"""Bit-identity check of every deterministic result of explain_with_diagnostics.

Runs a fixed table of graphs (random DAGs of several sizes, chains, trees, stars, edgeless
graphs, and graphs that every method refuses) through each deterministic method: the exact
methods, "auto", and seeded sampling (sequential, seeded parallel chunks with 1 to 3
threads, batched with several batch sizes). Every float is recorded as float.hex, every
refusal by its exception type and message, so a refactoring that changes a single rounding
or a single message text shows up.

    python scripts/check_seeded_results.py --write baseline.json   # before a change
    python scripts/check_seeded_results.py --compare baseline.json # after it

Use the interpreter of the environment the extension is installed in (.venv/bin/python).
"""

import argparse
import json
import math
import random
import sys
import time

import velmora

# ---- graphs -----------------------------------------------------------------------------


def names(n):
    return [f"v{i}" for i in range(n)]


def random_dag(n, p, seed):
    """Edges follow a random topological order; nodes are inserted in a shuffled order so
    that ids are not already sorted topologically."""
    rng = random.Random(seed)
    topo = names(n)
    rng.shuffle(topo)
    edges = [(topo[i], topo[j]) for i in range(n) for j in range(i + 1, n) if rng.random() < p]
    insertion = names(n)
    rng.shuffle(insertion)
    return insertion, edges


def chain(n):
    ns = names(n)
    return ns, list(zip(ns, ns[1:]))


def random_tree(n, seed):
    rng = random.Random(seed)
    ns = names(n)
    return ns, [(ns[rng.randrange(i)], ns[i]) for i in range(1, n)]


def star(leaves):
    ns = names(leaves + 1)
    return ns, [(ns[0], x) for x in ns[1:]]


def edgeless(n):
    return names(n), []


def cyclic():
    return names(3), [("v0", "v1"), ("v1", "v2"), ("v2", "v0")]


GRAPHS = {
    "random9": random_dag(9, 0.25, 1),
    "random9b": random_dag(9, 0.45, 2),
    "random15": random_dag(15, 0.30, 3),
    "random20": random_dag(20, 0.30, 4),
    "random25": random_dag(25, 0.30, 5),
    "random25dense": random_dag(25, 0.55, 6),
    "random28sparse": random_dag(28, 0.12, 12),
    "random40": random_dag(40, 0.20, 7),
    "random45dense": random_dag(45, 0.50, 11),
    "random60": random_dag(60, 0.15, 8),
    "chain5": chain(5),
    "chain12": chain(12),
    "chain30": chain(30),
    "tree12": random_tree(12, 9),
    "tree25": random_tree(25, 10),
    "star17": star(17),
    "star20": star(20),
    "edgeless1": edgeless(1),
    "edgeless6": edgeless(6),
    "edgeless9": edgeless(9),
    "edgeless25": edgeless(25),
    "edgeless64": edgeless(64),
    "edgeless65": edgeless(65),
    "chain70": chain(70),
    # Beyond one mask, and wide enough that unshifted weights would leave the double range.
    "random100": random_dag(100, 0.05, 13),
    "edgeless120": edgeless(120),
    "cyclic": cyclic(),
}


def build(nodes, edges):
    doc = {"nodes": nodes, "edges": [{"from": a, "to": b} for a, b in edges]}
    return velmora.CausalDAG.from_json(json.dumps(doc))


# ---- structure, to keep the exact methods within reach -----------------------------------


def parent_masks(nodes, edges):
    idx = {x: i for i, x in enumerate(nodes)}
    masks = [0] * len(nodes)
    for a, b in edges:
        masks[idx[b]] |= 1 << idx[a]
    return masks


def count_ideals(nodes, edges, cap):
    """Order ideals (empty set included), or None beyond `cap`."""
    masks = parent_masks(nodes, edges)
    seen = {0}
    queue = [0]
    for s in queue:
        for u in range(len(nodes)):
            if not (s >> u) & 1 and masks[u] & ~s == 0:
                t = s | (1 << u)
                if t not in seen:
                    seen.add(t)
                    if len(seen) > cap:
                        return None
                    queue.append(t)
    return len(seen)


def count_orders(nodes, edges, ideal_cap=20000):
    """Topological orders, or None when the graph has too many order ideals to count."""
    if count_ideals(nodes, edges, ideal_cap) is None:
        return None
    masks = parent_masks(nodes, edges)
    memo = {0: 1}

    def orders(s):
        if s in memo:
            return memo[s]
        total = 0
        rest = s
        while rest:
            u = (rest & -rest).bit_length() - 1
            rest &= rest - 1
            if masks[u] & s == 0:
                total += orders(s ^ (1 << u))
        memo[s] = total
        return total

    return orders((1 << len(nodes)) - 1)


# ---- the value function -------------------------------------------------------------------


def make_value_fn():
    """Non-additive and full of rounding: weights, neighbour bonuses, a size power and a
    trigonometric term, so a different order of operations changes the last bits."""

    def index(name):
        return int(name[1:])

    def v(coalition):
        ids = sorted(index(x) for x in coalition)
        k = len(ids)
        x = sum(1.0 / (i + 1.7) + 0.1 * math.sqrt(i + 0.3) for i in ids)
        present = set(ids)
        x += sum(0.77 for i in ids if i + 1 in present)
        x += 0.31 * k**1.5 + 0.05 * math.sin(sum(i * i for i in ids) + 0.5)
        return x

    return v


def batch_of(v):
    return lambda cs: [v(c) for c in cs]


# ---- runs ---------------------------------------------------------------------------------


def hexify(x):
    if isinstance(x, float):
        return float.hex(x)
    if isinstance(x, dict):
        return {k: hexify(x[k]) for k in sorted(x)}
    return x


def record(explainer, kwargs):
    try:
        d = explainer.explain_with_diagnostics(**kwargs)
    except ValueError as e:
        return {"error": f"{type(e).__name__}: {e}"}
    return hexify(d)


def plans(name, nodes, edges):
    """(label, kwargs) of every deterministic run for one graph."""
    n = len(nodes)
    out = []
    orders = count_orders(nodes, edges) if n <= 20 and name != "cyclic" else None
    ideals = count_ideals(nodes, edges, 300000) if n <= 63 and name != "cyclic" else None
    if name == "cyclic" or n > 64 or (orders is not None and orders <= 100000):
        out.append(("exact", dict(method="exact")))
    if name == "cyclic" or n > 20 or ideals is not None:
        out.append(("exact_dag", dict(method="exact_dag")))
    if name == "cyclic" or n > 28 or ideals is not None:
        out.append(("exact_dag_sparse", dict(method="exact_dag_sparse")))
    out.append(("exact_tree", dict(method="exact_tree")))
    big = n > 40
    samples = 200 if big else 400
    seeds = [0, 7] if big else [0, 7, 2**64 - 1]
    for seed in seeds:
        out.append((f"auto seed={seed}", dict(method="auto", seed=seed, n_samples=samples)))
        out.append((f"approx seed={seed}", dict(method="approx", seed=seed, n_samples=samples)))
        for threads in (1, 2, 3):
            out.append(
                (
                    f"approx parallel seed={seed} threads={threads}",
                    dict(
                        method="approx",
                        seed=seed,
                        n_samples=samples,
                        parallel=True,
                        num_threads=threads,
                    ),
                )
            )
        for bs in (1, 7, 64, 256):
            out.append(
                (
                    f"batched seed={seed} batch_size={bs}",
                    dict(method="approx", seed=seed, n_samples=samples, batch_size=bs, batch=True),
                )
            )
    # Fewer orderings than chunks, and the batched path of "auto".
    out.append(
        (
            "approx parallel seed=3 threads=3 n=2",
            dict(method="approx", seed=3, n_samples=2, parallel=True, num_threads=3),
        )
    )
    out.append(
        ("auto batched seed=5", dict(method="auto", seed=5, n_samples=samples, batch=True))
    )
    out.append(
        (
            "auto parallel seed=5 threads=2",
            dict(method="auto", seed=5, n_samples=samples, parallel=True, num_threads=2),
        )
    )
    return out


def run_all(only=None):
    v = make_value_fn()
    results = {}
    for name, (nodes, edges) in GRAPHS.items():
        if only and name not in only:
            continue
        start = time.perf_counter()
        explainer = None
        try:
            explainer = velmora.ASVExplainer(build(nodes, edges))
        except ValueError as e:
            results[f"{name} | construct"] = {"error": f"{type(e).__name__}: {e}"}
        if explainer is not None:
            for label, kwargs in plans(name, nodes, edges):
                kwargs = dict(kwargs)
                if kwargs.pop("batch", False):
                    kwargs["value_fn_batch"] = batch_of(v)
                else:
                    kwargs["value_fn"] = v
                results[f"{name} | {label}"] = record(explainer, kwargs)
        print(f"{name:>14}: {time.perf_counter() - start:6.2f} s", file=sys.stderr)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", metavar="JSON", help="record the results in JSON")
    mode.add_argument("--compare", metavar="JSON", help="compare the results with JSON")
    ap.add_argument("--only", nargs="*", help="graph names to run (default: all)")
    args = ap.parse_args()
    results = run_all(args.only)
    if args.write:
        with open(args.write, "w") as f:
            json.dump(results, f, indent=1, sort_keys=True)
        print(f"wrote {len(results)} results to {args.write}")
        return 0
    with open(args.compare) as f:
        baseline = json.load(f)
    if args.only:
        baseline = {k: r for k, r in baseline.items() if k.split(" | ")[0] in args.only}
    differ = sorted(k for k in baseline.keys() & results.keys() if baseline[k] != results[k])
    missing = sorted(baseline.keys() - results.keys())
    extra = sorted(results.keys() - baseline.keys())
    for k in differ[:20]:
        print(f"DIFFERS {k}\n  was {baseline[k]}\n  now {results[k]}")
    for k in missing[:20]:
        print(f"MISSING {k}")
    for k in extra[:20]:
        print(f"EXTRA {k}")
    if differ or missing or extra:
        print(f"{len(differ)} differ, {len(missing)} missing, {len(extra)} extra")
        return 1
    print(f"all {len(results)} results identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
