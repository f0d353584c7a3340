"""explain_accurate on the structures of four real Bayesian networks (child, insurance, alarm,
hepar2; the shared networks directory), with a value function with pairwise interactions:
value calls and time to a 1% relative-error target (95% intervals: every node's interval
within 1% of the largest |value|), the error actually reached against a reference, and what
explain_quality needs for the same accuracy.

Reference values are exact where an exact method runs here (explain_quality's exact ladder,
or explain_exact_ideals when the explainer has it) and otherwise a very long importance run
(its standard errors are printed: they must be well below the 1% target).

    .venv/bin/python bench/bench_networks.py [--networks DIR] [--seeds K] [--only NAME]
"""

import argparse
import json
import os
import random
import time

import velmora

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET = 0.01


def network(path):
    with open(path) as f:
        d = json.load(f)
    doc = {"nodes": d["nodes"], "edges": [{"from": a, "to": b} for a, b in d["edges"]]}
    return velmora.CausalDAG.from_json(json.dumps(doc)), d["edges"]


def pairwise_game(names, edges, seed):
    """v(S) = sum of own weights + a bonus for every interacting pair inside S: each edge's
    ends interact, and as many random pairs again, most of them between nodes that no edge
    orders, so that the order of unrelated nodes matters."""
    rnd = random.Random(seed)
    weight = {x: rnd.uniform(0.5, 2.0) for x in names}
    pairs = [(a, b, rnd.uniform(-1.0, 1.0)) for a, b in edges]
    for _ in range(len(edges)):
        a, b = rnd.sample(names, 2)
        pairs.append((a, b, rnd.uniform(-1.5, 1.5)))
    partners = {x: [] for x in names}
    for a, b, w in pairs:
        partners[a].append((b, w))

    def v(c):
        s = set(c)
        total = 0.0
        for x in c:
            total += weight[x]
            for y, w in partners[x]:
                if y in s:
                    total += w
        return total

    return v


class Counted:
    def __init__(self, f):
        self.f = f
        self.calls = 0

    def __call__(self, c):
        self.calls += 1
        return self.f(c)


def worst_error(values, ref):
    top = max(abs(x) for x in ref.values())
    return max(abs(values[k] - ref[k]) for k in ref) / top


def reference(ex, v, names):
    if hasattr(ex, "explain_exact_ideals"):
        try:
            d = ex.explain_exact_ideals(v, max_ideals=2_000_000)
            return d["values"], "exact (explain_exact_ideals)", 0.0
        except ValueError:
            pass
    if len(names) <= 63:
        d = ex.explain_quality(v, min_samples=1, max_samples=1, batch_size=1)
        if d["is_exact"]:
            return d["values"], f"exact ({d['selected_method']})", 0.0
    d = ex.explain_importance(v, min_samples=30000, max_samples=30000, batch_size=5000, seed=99)
    top = max(abs(x) for x in d["values"].values())
    rel_se = max(d["stderr"].values()) / top
    return d["values"], f"30000 orderings, components proposal, ESS {d['ess']:.0f}", rel_se


def quality_to_target(ex, v, ref):
    """explain_quality's orderings and value calls until its answer is within 1% of the
    largest |value| of the reference (doubling the orderings from 2000, one seed), or its last
    try at 64000."""
    n = 2000
    while True:
        f = Counted(v)
        t0 = time.perf_counter()
        d = ex.explain_quality(f, min_samples=n, max_samples=n, batch_size=min(n, 1000),
                               rel_tol=0.0, seed=1)
        dt = time.perf_counter() - t0
        err = worst_error(d["values"], ref)
        if d["is_exact"] or err <= TARGET or n >= 64000:
            return d, f.calls, dt, err, n
        n *= 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--networks", default=os.path.join(HERE, "..", "..", "shared", "networks"))
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--only")
    args = ap.parse_args()
    rows = []
    for name in ["child", "insurance", "alarm", "hepar2"]:
        if args.only and name != args.only:
            continue
        dag, edges = network(os.path.join(args.networks, f"{name}.json"))
        names = dag.nodes()
        v = pairwise_game(names, edges, 7)
        ex = velmora.ASVExplainer(dag)
        t0 = time.perf_counter()
        ref, how, ref_se = reference(ex, v, names)
        print(f"== {name}: {len(names)} nodes; reference {how}, largest relative standard "
              f"error {ref_se:.4f}, {time.perf_counter() - t0:.1f} s", flush=True)
        for seed in range(1, args.seeds + 1):
            f = Counted(v)
            t0 = time.perf_counter()
            d = ex.explain_accurate(f, rel_error=TARGET, seed=seed)
            dt = time.perf_counter() - t0
            err = worst_error(d["values"], ref)
            inside = sum(d["ci_low"][k] <= ref[k] <= d["ci_high"][k] for k in ref) / len(ref)
            print(f"  accurate seed {seed}: {d['selected_method']}"
                  f"{'/' + d['proposal'] if d['proposal'] else ''}, {f.calls} calls, "
                  f"{d['n_samples']} orderings, {dt:.2f} s, half-width "
                  f"{d['rel_error_achieved']:.4f}, error {err:.4f}, intervals holding the "
                  f"reference {inside:.2f}", flush=True)
            print(f"    reason: {d['reason']}", flush=True)
            rows.append((name, "explain_accurate", d["selected_method"], f.calls, dt, err))
        d, calls, dt, err, n = quality_to_target(ex, v, ref)
        what = "exact" if d["is_exact"] else f"{n} orderings"
        print(f"  explain_quality: {d['selected_method']}, {what}, {calls} calls, {dt:.2f} s, "
              f"error {err:.4f}", flush=True)
        rows.append((name, "explain_quality", d["selected_method"], calls, dt, err))
    print()
    print("| network | method | chose | value calls | time | error / largest value |")
    print("|---|---|---|---|---|---|")
    for name, method, chose, calls, dt, err in rows:
        print(f"| {name} | {method} | {chose} | {calls} | {dt:.2f} s | {100 * err:.2f}% |")


if __name__ == "__main__":
    main()
