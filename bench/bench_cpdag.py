"""Partially directed graphs at 100k edges: the CPDAG document against the DAG document.

Run: .venv/bin/python bench/bench_cpdag.py
Two graphs of 20k nodes and 100k edges, names shuffled against the edge direction:
  mixed: bench_exchange.py's random DAG with a random half of its edges undirected (most of
         them sit in v-structures, so this one has no extension; it is read and written only);
  band:  node i has the parents i-1 .. i-5, so no edge is in a v-structure; a random half of
         the edges are left undirected, and the graph extends.
Each operation alternates with its baseline; the best of REPEATS runs of each is kept.
Reported, with the ratio to the baseline:
  CausalCPDAG.from_json / to_json  vs CausalDAG.from_json / to_json of the same edges
  json.loads of the CPDAG text, for scale
  consistent_extension and validate_cpdag of the band graph vs CausalDAG.from_json of it
"""

import json
import random
import time

import velmora
from bench_exchange import REPEATS, best_pair, random_dag_edges


def band_edges(rng, n=20_000, width=5):
    names = [f"node_{i}" for i in range(n)]
    rng.shuffle(names)
    return [(names[j], names[i]) for i in range(n) for j in range(max(0, i - width), i)]


def halves(edges, rng):
    """(directed, undirected): each edge undirected with probability one half."""
    directed, undirected = [], []
    for e in edges:
        (undirected if rng.random() < 0.5 else directed).append(e)
    return directed, undirected


def main():
    rng = random.Random(20261212)
    report = []
    for label, edges in (("mixed", random_dag_edges(rng)), ("band", band_edges(rng))):
        directed, undirected = halves(edges, rng)
        dag = velmora.CausalDAG.from_edges(edges)
        g = velmora.CausalCPDAG.from_edges(directed, undirected)
        dag_text, text = dag.to_json(), g.to_json()
        print(f"{label}: {len(g.nodes())} nodes, {len(directed)} directed and {len(undirected)} "
              f"undirected edges; {len(text) / 1e6:.1f} MB of CPDAG JSON")
        dag_read = lambda t=dag_text: velmora.CausalDAG.from_json(t)  # noqa: E731
        report += [
            (f"{label} from_json", lambda t=text: velmora.CausalCPDAG.from_json(t),
             "DAG from_json", dag_read),
            (f"{label} to_json", g.to_json, "DAG to_json", dag.to_json),
            (f"{label} from_json", lambda t=text: velmora.CausalCPDAG.from_json(t),
             "json.loads", lambda t=text: json.loads(t)),
        ]
        if label == "band":
            g.validate_cpdag()
            report += [("band extension", g.consistent_extension, "DAG from_json", dag_read),
                       ("band validate_cpdag", g.validate_cpdag, "DAG from_json", dag_read)]
    print(f"best of {REPEATS}")
    print(f"{'operation':<21}{'ms':>8}   {'baseline':<15}{'ms':>8}   ratio")
    for name, fn, base_name, base in report:
        t, tb = best_pair(fn, base)
        print(f"{name:<21}{t * 1e3:8.1f}   {base_name:<15}{tb * 1e3:8.1f}   {t / tb:5.2f}")


if __name__ == "__main__":
    main()
