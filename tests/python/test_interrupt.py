"""Ctrl-C and deep nesting, each in a child process: SIGINT stops every long run with
KeyboardInterrupt and leaves the explainer usable; value functions that nest explainer calls
end in a RecursionError, never in a crash."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child builds `dag`, starts `run(explainer, v)` and says "ready" on the first value call;
# the parent then waits until every coalition has long been cached (the run is native from
# there on) and sends SIGINT. The child reports what the run raised, then checks that the
# explainer still answers.
CHILD = textwrap.dedent(
    """
    import sys, time, velmora

    def chain_dag(n, prefix="c"):
        g = velmora.CausalDAG()
        for i in range(n - 1):
            g.add_edge(f"{prefix}{i}", f"{prefix}{i + 1}")
        return g

    def two_chains(k):
        # C(2k, k) orders, only (k + 1)^2 coalitions: all cached within a few thousand orders.
        g = velmora.CausalDAG()
        for p in "ab":
            for i in range(k - 1):
                g.add_edge(f"{p}{i}", f"{p}{i + 1}")
        return g

    def wide(n):
        g = velmora.CausalDAG()
        for i in range(1, n):
            g.add_edge("root", f"x{i}")
        return g

    said = False
    def v(c):
        global said
        if not said:
            said = True
            print("ready", flush=True)
        return float(len(c))

    def vary(c):
        # x1 and x2 together are worth one more: their shares depend on the order.
        return v(c) + float("x1" in c and "x2" in c)

    def batch(cs):
        return [v(c) for c in cs]

    FOREVER = 2**64 - 1
    ADAPT = dict(min_samples=FOREVER, max_samples=FOREVER, batch_size=1000, rel_tol=0.0)
    RUNS = {
        "approx sequential": (chain_dag(3), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, seed=1)),
        "approx seeded chunks": (chain_dag(3), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, seed=1, parallel=True,
            num_threads=2)),
        "approx many seeded chunks": (chain_dag(3), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, seed=1, parallel=True,
            num_threads=7)),
        "approx pool": (chain_dag(3), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, parallel=True)),
        "approx wide graph": (wide(70), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, seed=1)),
        "approx wide graph chunks": (wide(70), lambda e: e.explain(
            value_fn=v, method="approx", n_samples=FOREVER, seed=1, parallel=True)),
        "approx batched": (chain_dag(3), lambda e: e.explain(
            value_fn_batch=batch, n_samples=FOREVER, seed=1, batch_size=4096)),
        "uniform_sparse": (chain_dag(3), lambda e: e.explain(
            value_fn=v, method="uniform_sparse", n_samples=FOREVER, seed=1)),
        "exact": (two_chains(32), lambda e: e.explain(value_fn=v, method="exact")),
        "adaptive approx": (chain_dag(3), lambda e: e.explain_adaptive(v, **ADAPT, seed=1)),
        "adaptive uniform_sparse": (chain_dag(3), lambda e: e.explain_adaptive(
            v, **ADAPT, seed=1, method="uniform_sparse")),
        "adaptive batch": (chain_dag(3), lambda e: e.explain_adaptive_batch(
            batch, **ADAPT, seed=1)),
        "quality": (wide(70), lambda e: e.explain_quality(v, **ADAPT)),
        "quality batch": (chain_dag(3), lambda e: e.explain_quality_batch(batch, **ADAPT)),
        "uniform ideals": (chain_dag(3), lambda e: e.explain_uniform(v, **ADAPT, seed=1)),
        "uniform ideals batch": (chain_dag(3), lambda e: e.explain_uniform(
            value_fn_batch=batch, **ADAPT, seed=1)),
        "importance": (chain_dag(3), lambda e: e.explain_importance(v, **ADAPT, seed=1)),
        "importance batch": (chain_dag(3), lambda e: e.explain_importance_batch(
            batch, **ADAPT, seed=1)),
        # Too many ideals for the exact programme; a target no run can meet keeps it sampling.
        "accurate": (wide(70), lambda e: e.explain_accurate(
            vary, rel_error=1e-12, max_samples=FOREVER, seed=1)),
        # Its ideals are all found before the first value is asked for: 2^39 + 1 of them.
        "exact ideals": (wide(40), lambda e: (
            print("ready", flush=True), e.explain_exact_ideals(v))),
    }

    dag, run = RUNS[sys.argv[1]]
    e = velmora.ASVExplainer(dag)
    try:
        run(e)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    except BaseException as exc:
        print("raised", type(exc).__name__, exc, flush=True)
    # Still usable: an exact answer on the same explainer, every node's length share is 1.
    got = e.explain(value_fn=lambda c: float(len(c)), method="approx", n_samples=50, seed=3)
    print("after", all(abs(x - 1.0) < 1e-12 for x in got.values()), flush=True)
    """
)

RUNS = [
    "approx sequential",
    "approx seeded chunks",
    "approx many seeded chunks",
    "approx pool",
    "approx wide graph",
    "approx wide graph chunks",
    "approx batched",
    "uniform_sparse",
    "exact",
    "adaptive approx",
    "adaptive uniform_sparse",
    "adaptive batch",
    "quality",
    "quality batch",
    "uniform ideals",
    "uniform ideals batch",
    "exact ideals",
    "importance",
    "importance batch",
    "accurate",
]


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else None


@pytest.mark.parametrize("run", RUNS)
def test_sigint_stops_a_native_run_with_keyboard_interrupt(run):
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, run], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, bufsize=1,
    )
    try:
        assert read_line(proc, 60) == "ready", proc.stderr.read()
        time.sleep(0.5)  # long past the last value call: the run is native now
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        line = read_line(proc, 10)
        waited = time.monotonic() - sent
        assert line == "KeyboardInterrupt"
        assert waited < 1.0
        assert read_line(proc, 30) == "after True"
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


NESTING = textwrap.dedent(
    """
    import sys, threading, velmora
    method, limit = sys.argv[1], int(sys.argv[2])
    sys.setrecursionlimit(limit)
    g = velmora.CausalDAG()
    g.add_edge("a", "b")
    e = velmora.ASVExplainer(g)
    batched = method == "batched"
    parallel = method == "approx parallel"

    def v(c):
        if batched:
            return e.explain(value_fn_batch=vb, n_samples=2, seed=1)["a"]
        if method == "adaptive":
            return e.explain_adaptive(v, min_samples=1, max_samples=2, batch_size=1)["values"]["a"]
        m = "approx" if parallel else method
        return e.explain(value_fn=v, method=m, n_samples=2, seed=1, parallel=parallel)["a"]

    def vb(cs):
        return [v(c) for c in cs]

    def main():
        try:
            v([])
        except ValueError as exc:
            print(str(exc)[-160:])

    # Also on a thread with a smaller stack than the main one.
    if len(sys.argv) > 3:
        threading.stack_size(int(sys.argv[3]))
        t = threading.Thread(target=main)
        t.start()
        t.join()
    else:
        main()
    """
)

NEST_METHODS = ["exact", "approx", "approx parallel", "batched", "adaptive", "exact_dag_sparse"]
OUR_TEXT = "too little C stack is left for one more nested explainer call"


def nest(method, limit, *stack):
    return subprocess.run(
        [sys.executable, "-c", NESTING, method, str(limit), *map(str, stack)],
        capture_output=True, text=True, timeout=300,
    )


@pytest.mark.parametrize("method", NEST_METHODS)
def test_nesting_beyond_the_stack_is_refused_with_a_recursion_error(method):
    for stack in [(), (4 << 20,)]:
        done = nest(method, 100_000, *stack)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout.strip().endswith("RecursionError: maximum recursion depth exceeded "
                                            "while calling an ASVExplainer method: " + OUR_TEXT)


@pytest.mark.parametrize("method", NEST_METHODS)
def test_default_limit_ends_in_the_interpreters_recursion_error_with_its_message(method):
    done = nest(method, sys.getrecursionlimit())
    assert done.returncode == 0, done.stderr[-2000:]
    tail = done.stdout.strip()
    assert "RecursionError: maximum recursion depth exceeded" in tail
    # Pool threads have smaller stacks than the main thread, and each has its own recursion
    # count, so nesting through them may run short of stack first; so may an instrumented
    # build (make sanitize), whose frames are several times larger.
    if method != "approx parallel" and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert OUR_TEXT not in tail
    assert "<exception str() failed>" not in tail
