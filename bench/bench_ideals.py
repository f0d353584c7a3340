"""Exact values and uniform sampling over order ideals on real network structures: time and
ideals for explain_exact_ideals (single and batch value functions that return a constant, so
the figures are ours plus the bridge), explain_uniform at a fixed 10,000 orders, and how long
hepar2 takes to be refused at a budget.

Run: .venv/bin/python bench/bench_ideals.py   (about a minute)
"""

import json
import pathlib
import time

import velmora

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "data"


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


if __name__ == "__main__":
    main()
