"""The methods with error bars: how long the adaptive samplers take to settle with the default
settings, and what a value call costs in the methods that keep the interpreter lock.

1. Convergence: explain_adaptive with its defaults (min 1000, max 100000, batches of 1000,
   rel_tol 0.01, ESS floor 0.1) on random DAGs of 20, 30, 40 and 60 nodes, for the importance
   sampler and the uniform sampler: orderings drawn, whether the rule was met, value-function
   calls, wall time.
2. Per-call cost: the lock-holding methods (explain_quality, explain_adaptive) against a bare
   Python loop calling the same function on the same coalitions, and against explain, which
   gives the lock up for its native work and takes it back for every call, on the same
   coalitions.

    .venv/bin/python bench/bench_adaptive.py [--seconds S]
"""

import argparse
import platform
import random
import sys
import time

import velmora


def random_dag(n, parents=2, seed=0):
    """Each node j > 0 gets up to `parents` random parents among the earlier nodes."""
    rnd = random.Random(seed)
    names = [f"x{i}" for i in range(n)]
    dag = velmora.CausalDAG()
    for j in range(1, n):
        for i in sorted(rnd.sample(range(j), min(parents, j))):
            dag.add_edge(names[i], names[j])
    return names, dag


def independent(k):
    """k nodes without edges (a graph learns nodes from edges: cut a shared sink away)."""
    dag = velmora.CausalDAG.from_edges([(f"v{i}", "sink") for i in range(k)])
    return dag.induced_subgraph([f"v{i}" for i in range(k)])


def quadratic_game(names, seed=1):
    """A positive, non-additive worth: weights plus a square of their sum, so every node's
    contribution depends on what came before it and no value sits near zero."""
    rnd = random.Random(seed)
    w = {x: rnd.uniform(0.5, 2.0) for x in names}

    def v(c):
        s = 0.0
        for x in c:
            s += w[x]
        return s + 0.05 * s * s

    return v


def counting(f):
    calls = [0]

    def g(c):
        calls[0] += 1
        return f(c)

    return g, calls


def best_of(fn, seconds, at_least=3):
    best = float("inf")
    runs = 0
    deadline = time.perf_counter() + seconds
    while runs < at_least or time.perf_counter() < deadline:
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
        runs += 1
    return best, out


def convergence(seconds):
    print("## Convergence with the defaults (explain_adaptive)")
    print()
    print("| nodes | edges | sampler | orderings | converged | value calls | time | ESS/N |")
    print("|---|---|---|---|---|---|---|---|")
    for n in (20, 30, 40, 60):
        names, dag = random_dag(n)
        ex = velmora.ASVExplainer(dag)
        v = quadratic_game(names)
        for method in ("approx", "uniform_sparse"):
            f, calls = counting(v)
            try:
                ex.explain_adaptive(f, seed=1, method=method)  # calls of one run
                k = calls[0]
                t, d = best_of(lambda: ex.explain_adaptive(v, seed=1, method=method), seconds, 2)
            except ValueError as e:
                print(f"| {n} | {len(dag.edges())} | {method} | refused: {e} | | | | |")
                continue
            print(
                f"| {n} | {len(dag.edges())} | {method} | {d['n_samples']} | {d['converged']} | "
                f"{k} | {t * 1e3:.1f} ms | {d['ess_ratio']:.2g} |"
            )
    print()


def recorded(run):
    """The coalitions `run` asks for, in order, as the lists it was given."""
    seen = []

    def f(c):
        seen.append(list(c))
        return 0.0

    run(f)
    return seen


def per_call(seconds):
    print("## Per-call cost with `lambda c: 0.0`")
    print()
    print("k coalitions, each asked for once. loop: a plain Python loop calling the same")
    print("function on prebuilt lists of those coalitions. Extra per call = (method - loop) / k.")
    print()
    print("| graph | method | k | method time | loop | extra per call |")
    print("|---|---|---|---|---|---|")
    zero = lambda c: 0.0  # noqa: E731

    def loop_over(coalitions):
        def go():
            for c in coalitions:
                zero(c)

        return go

    cases = []
    # Exact: explain_quality and explain(method="auto") climb the same exact ladder (the
    # same feasibility count, the same programme) over the same order ideals; only the
    # lock handling differs.
    for label, build, method in [
        ("16 unconnected nodes", lambda: independent(16), "exact_dag"),
        ("root over 14 leaves and a chain of 13", lambda: velmora.CausalDAG.from_edges(
            [("r", f"l{i}") for i in range(14)] + [(f"c{i}", f"c{i + 1}") for i in range(12)]),
         "exact_dag_sparse"),
    ]:
        ex = velmora.ASVExplainer(build())
        assert ex.explain_quality(zero)["selected_method"] == method
        assert ex.explain_with_diagnostics(value_fn=zero)["selected_method"] == method
        cases.append((f"{label} ({method})", ex, {
            "explain_quality (lock held)": lambda f, ex=ex: ex.explain_quality(f),
            "explain(method='auto') (lock per call)":
                lambda f, ex=ex: ex.explain(value_fn=f),
        }))
    # Sampling: the adaptive run and a fixed-budget run of as many orderings from the same
    # seed; both walk the same stream when the coalition sets below agree.
    # (30 nodes: the uniform sampler's counts overflow on the random DAG of 40.)
    names, dag = random_dag(30)
    ex = velmora.ASVExplainer(dag)
    kw = dict(seed=5, min_samples=2000, max_samples=2000, batch_size=1000)
    cases.append(("random DAG of 30 nodes, 2000 orderings", ex, {
        "explain_adaptive (lock held)": lambda f: ex.explain_adaptive(f, **kw),
        "explain(method='approx') (lock per call)":
            lambda f: ex.explain(value_fn=f, method="approx", n_samples=2000, seed=5),
        "explain_adaptive(method='uniform_sparse') (lock held)":
            lambda f: ex.explain_adaptive(f, method="uniform_sparse", **kw),
        "explain(method='uniform_sparse') (lock per call)":
            lambda f: ex.explain(value_fn=f, method="uniform_sparse", n_samples=2000, seed=5),
    }))
    for label, ex, runs in cases:
        sets = {}
        for name, run in runs.items():
            coalitions = recorded(run)
            sets[name] = {tuple(c) for c in coalitions}
            t_loop, _ = best_of(loop_over(coalitions), seconds)
            t, _ = best_of(lambda: run(zero), seconds)
            k = len(coalitions)
            print(f"| {label} | {name} | {k} | {t * 1e3:.2f} ms | {t_loop * 1e3:.2f} ms | "
                  f"{(t - t_loop) / k * 1e9:.0f} ns |")
        # Pairs of runs compared above must have asked for the same coalitions.
        groups = {}
        for name, coalitions in sets.items():
            groups.setdefault("uniform" in name, []).append(coalitions)
        for same in groups.values():
            if len(same) == 2 and same[0] != same[1]:
                print(f"| {label} | (the two runs above asked for different coalitions) | | | | |")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time budget per measurement")
    args = parser.parse_args()
    print(f"{platform.machine()}, Python {platform.python_version()}, "
          f"{time.strftime('%Y-%m-%d')}, load {open('/proc/loadavg').read().split()[0]}")
    print()
    convergence(args.seconds)
    per_call(args.seconds)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
