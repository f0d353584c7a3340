"""Graphs of more than 64 nodes (word-array coalitions, bounded value cache): orderings per
second at 100, 250 and 500 nodes, and the peak memory of long runs.

Run: .venv/bin/python bench/bench_large.py   (about two minutes)
"""

import itertools
import json
import os
import random
import subprocess
import sys
import time

# One BLAS thread: the parallel rows measure velmora's workers, not BLAS's.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import velmora  # noqa: E402


def random_dag(n, parents=2, seed=0):
    """Each node j > 0 gets up to `parents` random parents among the earlier nodes."""
    rnd = random.Random(seed)
    names = [f"x{i}" for i in range(n)]
    edges = set()
    for j in range(1, n):
        for i in rnd.sample(range(j), min(parents, j)):
            edges.add((i, j))
    doc = {"nodes": names, "edges": [{"from": names[i], "to": names[j]} for i, j in sorted(edges)]}
    return names, velmora.CausalDAG.from_json(json.dumps(doc))


def trivial(coalition):
    return float(len(coalition))


def numpy_batch(names):
    """A linear model over node indicators, scored for a whole batch at once."""
    index = {name: i for i, name in enumerate(names)}
    beta = np.random.default_rng(0).normal(size=len(names))

    def batch(coalitions):
        lengths = np.fromiter(map(len, coalitions), dtype=np.intp, count=len(coalitions))
        flat = list(itertools.chain.from_iterable(coalitions))
        cols = np.fromiter(map(index.__getitem__, flat), dtype=np.intp, count=len(flat))
        x = np.zeros((len(coalitions), len(names)))
        x[np.repeat(np.arange(len(coalitions)), lengths), cols] = 1.0
        return x @ beta

    return batch


def timed_in(fn, spent):
    """`fn`, adding the time spent inside it to spent[0]."""

    def wrapped(arg):
        start = time.perf_counter()
        try:
            return fn(arg)
        finally:
            spent[0] += time.perf_counter() - start

    return wrapped


ROWS = {
    "trivial, sequential": dict(seed=1),
    "trivial, seeded parallel (2)": dict(seed=1, parallel=True, num_threads=2),
    "trivial, unseeded pool": dict(parallel=True),
    "trivial batch, batched (256)": dict(batch="trivial", seed=1, batch_size=256),
    "numpy batch, batched (256)": dict(batch="numpy", seed=1, batch_size=256),
}


def run_row(ex, names, kwargs, n_samples):
    """Best of two runs: orderings per second and the share of time inside the value function."""
    best = (0.0, 0.0)
    for _ in range(2):
        spent = [0.0]
        kw = dict(kwargs)
        batch = kw.pop("batch", None)
        if batch == "numpy":
            kw["value_fn_batch"] = timed_in(numpy_batch(names), spent)
        elif batch == "trivial":
            kw["value_fn_batch"] = timed_in(lambda cs: [float(len(c)) for c in cs], spent)
        else:
            kw["value_fn"] = timed_in(trivial, spent)
        start = time.perf_counter()
        ex.explain(method="approx", n_samples=n_samples, **kw)
        wall = time.perf_counter() - start
        best = max(best, (n_samples / wall, spent[0] / wall))
    return best


def throughput():
    sizes = {100: 1000, 250: 300, 500: 100}
    print("orderings per second (share of the time inside the value function), random DAG with up")
    print("to 2 parents per node, explain(method='approx'); the single function is timed from")
    print("whichever thread calls it")
    print(f"{'':>30} " + " ".join(f"{n:>10} nodes" for n in sizes))
    graphs = {n: random_dag(n) for n in sizes}
    for label, kwargs in ROWS.items():
        cells = []
        for n, n_samples in sizes.items():
            names, dag = graphs[n]
            rate, share = run_row(velmora.ASVExplainer(dag), names, kwargs, n_samples)
            cells.append(f"{rate:>8.0f} ({share:>3.0%})")
        print(f"{label:>30} " + " ".join(f"{c:>16}" for c in cells))


CHILD = """
import json, sys
import velmora

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key)) / 1024

n, n_samples, batched = json.loads(sys.argv[1])
dag = velmora.CausalDAG.from_json(sys.argv[2])
ex = velmora.ASVExplainer(dag)
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:  # resets the peak (VmHWM) to the current size
    f.write("5")
calls = [0]

def single(c):
    calls[0] += 1
    return float(len(c))

def batch(cs):
    calls[0] += len(cs)
    return [float(len(c)) for c in cs]

if batched:
    ex.explain(value_fn_batch=batch, method="approx", n_samples=n_samples, seed=1, batch_size=256)
else:
    ex.explain(value_fn=single, method="approx", n_samples=n_samples, seed=1)
print(before, status("VmHWM:"), calls[0])
"""


def child_peak(n, n_samples, batched, dag_json):
    """Resident memory (MiB) of a fresh interpreter before one explain, and its peak during it."""
    out = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([n, n_samples, batched]), dag_json],
        capture_output=True, text=True, check=True,
    )
    before, peak, calls = out.stdout.split()
    return float(before), float(peak), int(calls)


def memory():
    n = 500
    _, dag = random_dag(n)
    dag_json = dag.to_json()
    print(f"\nresident memory (MiB) of one explain on the {n}-node DAG in a fresh interpreter: "
          "before, and peak during the run (the cache stops at 50000 coalitions)")
    print(f"{'orderings':>10} {'path':>8} {'calls':>9} {'before':>8} {'peak':>8} {'growth':>8}")
    for n_samples in (100, 1000, 5000):
        for batched in (False, True):
            before, peak, calls = child_peak(n, n_samples, batched, dag_json)
            path = "batched" if batched else "single"
            print(f"{n_samples:>10} {path:>8} {calls:>9} {before:>8.1f} {peak:>8.1f} "
                  f"{peak - before:>8.1f}")


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d')}")
    throughput()
    memory()
