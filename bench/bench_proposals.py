"""How close the importance proposals of explain_importance stay to uniform orderings: ESS / n
of their weights (Kish) on the four real network structures in the shared networks directory
and on random sparse DAGs of 50 to 500 nodes, and the time per ordering.

A value function that returns 0 makes the weights the only thing that varies; ESS / n is
averaged over three seeds of 4000 orderings each (2000 past 200 nodes).

    .venv/bin/python bench/bench_proposals.py [--networks DIR]
"""

import argparse
import json
import os
import random
import statistics
import time

import velmora

PROPOSALS = ["uniform", "descendants", "components"]
HERE = os.path.dirname(os.path.abspath(__file__))


def network(path):
    with open(path) as f:
        d = json.load(f)
    doc = {"nodes": d["nodes"], "edges": [{"from": a, "to": b} for a, b in d["edges"]]}
    return velmora.CausalDAG.from_json(json.dumps(doc))


def sparse_dag(n, mean_parents, window, seed):
    """Each node picks about `mean_parents` parents (at most 4) among the `window` nodes
    before it (all of them for window=None): the local, sparse shape of learned networks."""
    rnd = random.Random(seed)
    names = [f"x{i}" for i in range(n)]
    edges = []
    for j in range(1, n):
        k = min(j, 4, sum(rnd.random() < mean_parents / 4 for _ in range(4)))
        lo = 0 if window is None else max(0, j - window)
        for i in rnd.sample(range(lo, j), min(k, j - lo)):
            edges.append({"from": names[i], "to": names[j]})
    order = names[:]
    rnd.shuffle(order)
    # Lone nodes are not in any edge: add each to a sink, then cut the sink away.
    extra = [{"from": x, "to": "sink"} for x in order]
    dag = velmora.CausalDAG.from_json(json.dumps({"nodes": order + ["sink"],
                                                  "edges": extra + edges}))
    return dag.induced_subgraph(order)


def measure(dag, proposal, draws, seeds=(1, 2, 3)):
    ex = velmora.ASVExplainer(dag)
    ratios = []
    t0 = time.perf_counter()
    for s in seeds:
        d = ex.explain_importance(lambda c: 0.0, proposal=proposal, min_samples=draws,
                                  max_samples=draws, batch_size=draws, seed=s)
        ratios.append(d["ess_ratio"])
    per = (time.perf_counter() - t0) / (len(seeds) * draws)
    return statistics.mean(ratios), min(ratios), per


def row(name, dag, draws):
    cells = []
    for p in PROPOSALS:
        mean, low, per = measure(dag, p, draws)
        cells.append(f"{mean:.3f} ({low:.3f})")
    print(f"| {name} | {len(dag.nodes())} | " + " | ".join(cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--networks", default=os.path.join(HERE, "..", "..", "shared", "networks"))
    args = ap.parse_args()
    print("| graph | nodes | " + " | ".join(PROPOSALS) + " |")
    print("|---|---|" + "---|" * len(PROPOSALS))
    for name in ["child", "insurance", "alarm", "hepar2"]:
        path = os.path.join(args.networks, f"{name}.json")
        if os.path.exists(path):
            row(name, network(path), 4000)
    for n in [50, 100, 200, 500]:
        for window, label in [(10, "local"), (None, "global")]:
            draws = 4000 if n <= 200 else 2000
            row(f"random {label} {n}", sparse_dag(n, 1.3, window, n), draws)


if __name__ == "__main__":
    main()
