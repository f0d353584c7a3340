"""Value-function calls against distinct coalitions for the sampling plans, and wall time with a
value function that costs about 1 ms and releases the interpreter lock."""

import os
import random
import sys
import time

import velmora


def random_dag(n, p, seed):
    rng = random.Random(seed)
    names = [f"v{i}" for i in range(n)]
    rng.shuffle(names)
    dag = velmora.CausalDAG()
    edges = [(names[i], names[j]) for i in range(n) for j in range(i + 1, n) if rng.random() < p]
    touched = {x for e in edges for x in e}
    edges += [(names[0], x) for x in names[1:] if x not in touched]
    for a, b in edges:
        dag.add_edge(a, b)
    return dag


PLANS = {
    "seed=1 (sequential)": dict(seed=1),
    "seed=1, parallel=True": dict(seed=1, parallel=True),
    "no seed (default)": dict(),
    "no seed, parallel=True": dict(parallel=True),
}


def calls_table(n_samples=10000):
    print(f"calls / distinct coalitions, {n_samples} orderings, pool threads "
          f"{len(os.sched_getaffinity(0))}")
    print(f"{'graph':>10} | " + " | ".join(f"{k:>24}" for k in PLANS))
    for n, p in [(12, 0.3), (30, 0.12), (60, 0.06)]:
        ex = velmora.ASVExplainer(random_dag(n, p, n))
        row = []
        for kwargs in PLANS.values():
            seen = []

            def f(c):
                seen.append(frozenset(c))
                return float(len(c))

            ex.explain(value_fn=f, method="approx", n_samples=n_samples, **kwargs)
            row.append(f"{len(seen)} / {len(set(seen))}")
        print(f"{n:>7} nd | " + " | ".join(f"{r:>24}" for r in row))


def wall_table(n_samples=300):
    # About 1 ms per call with the lock released, like a model's inference.
    def f(c):
        time.sleep(0.001)
        return float(len(c))

    t = time.perf_counter()
    f([])
    per_call = (time.perf_counter() - t) * 1e3
    print(f"\nwall time, {n_samples} orderings, value function about {per_call:.2f} ms per call")
    for n, p in [(12, 0.3), (30, 0.12), (60, 0.06)]:
        ex = velmora.ASVExplainer(random_dag(n, p, n))
        row = []
        for kwargs in PLANS.values():
            t = time.perf_counter()
            ex.explain(value_fn=f, method="approx", n_samples=n_samples, **kwargs)
            row.append(f"{time.perf_counter() - t:.2f} s")
        print(f"{n:>7} nd | " + " | ".join(f"{r:>24}" for r in row))


if __name__ == "__main__":
    calls_table()
    wall_table(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
