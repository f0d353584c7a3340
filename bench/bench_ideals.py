"""Exact values and uniform sampling over order ideals on real network structures: time and
ideals for explain_exact_ideals (single and batch value functions that return a constant, so
the figures are ours plus the bridge), explain_uniform at a fixed 10,000 orders, how long
hepar2 takes to be refused at a budget, and what explain_uniform's defaults give on a game
with pairwise interactions against the exact values.

Run: .venv/bin/python bench/bench_ideals.py   (about two minutes)
"""

import json
import pathlib
import sys
import time

import velmora

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"
DATA = TESTS / "data"
sys.path.insert(0, str(TESTS))
from ideals_oracle import pairwise_game  # noqa: E402


def explainer(name):
    doc = json.loads((DATA / f"{name}.json").read_text())
    graph = velmora.CausalDAG.from_json(json.dumps({
        "nodes": doc["nodes"],
        "edges": [{"from": a, "to": b} for a, b in doc["edges"]],
    }))
    return len(doc["nodes"]), velmora.ASVExplainer(graph)


def best(run, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - t)
    return min(times), out


def zero(c):
    return 0.0


def zeros(cs):
    return [0.0] * len(cs)


def main():
    print("| network | nodes | order ideals | log2 orders | weight error bound | exact, batch "
          "| exact, single | per ideal (batch) | uniform 10k orders, batch |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in ["child", "insurance", "alarm"]:
        n, ex = explainer(name)
        repeats = 3 if name == "alarm" else 10
        t_batch, d = best(lambda: ex.explain_exact_ideals(value_fn_batch=zeros), repeats)
        t_single, _ = best(lambda: ex.explain_exact_ideals(zero), repeats)
        t_uniform, u = best(lambda: ex.explain_uniform(
            value_fn_batch=zeros, seed=1, min_samples=10000, max_samples=10000), repeats)
        assert u["n_samples"] == 10000
        g = d["n_order_ideals"]
        print(f"| {name} | {n} | {g:,} | {d['log2_orders']:.2f} | {d['weight_error_bound']:.2g} "
              f"| {t_batch * 1e3:.1f} ms | {t_single * 1e3:.1f} ms | {t_batch / g * 1e9:.0f} ns "
              f"| {t_uniform * 1e3:.0f} ms |")

    n, ex = explainer("hepar2")
    for budget in [10**6, 10**7]:
        t = time.perf_counter()
        try:
            ex.explain_exact_ideals(value_fn_batch=zeros, max_ideals=budget)
        except ValueError as e:
            print(f"hepar2 ({n} nodes), max_ideals={budget:,}: refused after "
                  f"{time.perf_counter() - t:.1f} s: {e}")


def accuracy():
    """explain_uniform with its defaults (rel_tol 0.01, ci 0.95) against explain_exact_ideals:
    orders drawn, value calls, largest error and standard error over the largest value."""
    print("| network | order ideals | seed | orders | value calls | max error / max abs value "
          "| max stderr / max abs value | 95% intervals holding the exact value | time |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name in ["child", "insurance", "alarm"]:
        doc = json.loads((DATA / f"{name}.json").read_text())
        _, ex = explainer(name)
        _, f = pairwise_game(doc["nodes"], seed=1)
        exact = ex.explain_exact_ideals(value_fn_batch=lambda cs: [f(c) for c in cs])
        scale = max(abs(x) for x in exact["values"].values())
        for seed in [1, 2]:
            calls = [0]

            def g(c):
                calls[0] += 1
                return f(c)

            t = time.perf_counter()
            u = ex.explain_uniform(g, seed=seed, ci=0.95)
            t = time.perf_counter() - t
            want = exact["values"]
            err = max(abs(u["values"][k] - x) for k, x in want.items()) / scale
            se = max(u["stderr"].values()) / scale
            held = sum(u["ci_low"][k] <= x <= u["ci_high"][k] for k, x in want.items())
            print(f"| {name} | {exact['n_order_ideals']:,} | {seed} | {u['n_samples']:,} "
                  f"| {calls[0]:,} | {err:.4f} | {se:.4f} | {held} of {len(want)} | {t:.1f} s |")


if __name__ == "__main__":
    main()
    accuracy()
