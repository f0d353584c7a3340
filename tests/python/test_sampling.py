"""Fixed-budget sampling through explain: accuracy against brute force, seeded
reproducibility, the batched path, parallel runs and their failures."""

import os
import statistics
import threading

import pytest

import velmora
from graphs import chain, chains, random_dag_edges
from oracles import brute_asv, shrinking_result

EDGES = {
    "chain beside a pair": [("a", "b"), ("b", "c"), ("c", "d"), ("e", "d2")],
    "diamond and tail": [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("d", "e"), ("f", "e")],
}


def game(coalition):
    """Non-additive: weights, a pair bonus and a size term, so order matters."""
    weights = {"a": 1.0, "b": 2.0, "c": -1.5, "d": 0.5, "e": 3.0, "f": 1.25, "d2": 0.75}
    s = set(coalition)
    return sum(weights[x] for x in s) + (3.0 if {"a", "b"} <= s else 0.0) + 0.25 * len(s) ** 2


def batch_game(coalitions):
    return [game(c) for c in coalitions]


@pytest.fixture
def explainer(make_dag):
    def build(edges):
        return velmora.ASVExplainer(make_dag(edges))

    return build


PLANS = {
    "sequential": dict(parallel=False),
    "seeded chunks": dict(parallel=True, num_threads=3),
    "unseeded": dict(parallel=False, seed=None),
    "unseeded pool": dict(parallel=True, seed=None),
    "batched": dict(value_fn_batch=batch_game, batch_size=64),
}


@pytest.mark.parametrize("graph", EDGES)
@pytest.mark.parametrize("plan", PLANS)
def test_estimates_agree_with_brute_force(explainer, graph, plan):
    ex = explainer(EDGES[graph])
    exact = brute_asv(EDGES[graph], (), game)[0]
    runs = []
    for rep in range(12):
        kwargs = dict(method="approx", n_samples=1500, seed=1000 * rep + 1)
        kwargs.update(PLANS[plan])
        if "value_fn_batch" not in kwargs:
            kwargs["value_fn"] = game
        d = ex.explain_with_diagnostics(**kwargs)
        assert d["is_exact"] is False and d["selected_method"] == "approx"
        assert d["n_samples"] == 1500
        assert d["seed"] == kwargs["seed"]
        assert 0 < d["ess"] <= 1500 + 1e-6 and d["ess_ratio"] == pytest.approx(d["ess"] / 1500)
        runs.append(d["values"])
    for node, want in exact.items():
        xs = [r[node] for r in runs]
        se = statistics.stdev(xs) / len(xs) ** 0.5
        assert statistics.mean(xs) == pytest.approx(want, abs=7 * se + 1e-9), node


@pytest.mark.parametrize("plan", ["sequential", "seeded chunks", "batched"])
def test_chain_is_exact_and_equal_weights_give_full_ess(explainer, plan):
    line = chain("abcd")
    kwargs = dict(method="approx", n_samples=250, seed=4, **PLANS[plan])
    if "value_fn_batch" not in kwargs:
        kwargs["value_fn"] = game
    d = explainer(line).explain_with_diagnostics(**kwargs)
    assert d["values"] == pytest.approx(brute_asv(line, (), game)[0], abs=1e-12)
    assert d["ess"] == pytest.approx(250.0)


@pytest.mark.parametrize("plan", ["sequential", "seeded chunks", "batched"])
def test_edgeless_graph_gives_full_ess(make_dag, plan):
    # Three unconnected nodes: every ordering has the same weight.
    dag = make_dag([], "abc")
    kwargs = dict(method="approx", n_samples=600, seed=2, **PLANS[plan])
    if "value_fn_batch" not in kwargs:
        kwargs["value_fn"] = game
    d = velmora.ASVExplainer(dag).explain_with_diagnostics(**kwargs)
    assert d["ess"] == pytest.approx(600.0)
    assert d["values"] == pytest.approx(brute_asv([], "abc", game)[0], abs=0.3)


def test_seeded_runs_repeat_and_parallel_differs_from_sequential(explainer):
    ex = explainer(EDGES["diamond and tail"])

    def run(**kw):
        return ex.explain(value_fn=game, method="approx", n_samples=400, **kw)

    for seed in (0, 2**64 - 1):
        assert run(seed=seed) == run(seed=seed)
        par = run(seed=seed, parallel=True, num_threads=4)
        assert par == run(seed=seed, parallel=True, num_threads=4)
        assert par != run(seed=seed)
        assert par != run(seed=seed, parallel=True, num_threads=3)
        # Without a chunk count the pool's own size decides; still reproducible.
        assert run(seed=seed, parallel=True) == run(seed=seed, parallel=True)
    assert run() != run()  # entropy-seeded


@pytest.mark.parametrize("n, p", [(12, 0.3), (30, 0.12), (60, 0.06)])
@pytest.mark.parametrize("parallel", [False, True])
def test_unseeded_runs_evaluate_each_coalition_at_most_once_per_pool_thread(make_dag, n, p, parallel):
    # Each pool piece keeps its own cache, so the pieces, not the orderings, bound the calls.
    seen = []

    def counting(coalition):
        seen.append(frozenset(coalition))
        return float(len(coalition))

    graph = make_dag(random_dag_edges(n, p, seed=n))
    d = velmora.ASVExplainer(graph).explain_with_diagnostics(
        value_fn=counting, method="approx", n_samples=10000, parallel=parallel
    )
    assert d["n_samples"] == 10000 and d["seed"] is None
    threads = len(os.sched_getaffinity(0))
    assert len(seen) <= threads * len(set(seen))


def test_settings_refused_before_any_call(explainer):
    ex = explainer(EDGES["diamond and tail"])
    calls = []

    def f(c):
        calls.append(c)
        return 0.0

    with pytest.raises(ValueError, match=r"^invalid configuration: n_samples must be > 0$"):
        ex.explain(value_fn=f, method="approx", n_samples=0)
    with pytest.raises(ValueError, match=r"^invalid configuration: n_samples must be > 0$"):
        ex.explain(value_fn_batch=f, n_samples=0)
    with pytest.raises(ValueError, match=r"^invalid configuration: num_threads must be > 0$"):
        ex.explain(value_fn=f, method="approx", seed=3, parallel=True, num_threads=0)
    assert calls == []


def failing_on(k):
    count = [0]
    lock = threading.Lock()

    def f(coalition):
        with lock:
            count[0] += 1
            n = count[0]
        if n == k:
            raise RuntimeError("call %d failed" % n)
        return float(len(coalition))

    return f, count


@pytest.mark.parametrize(
    "kwargs",
    [dict(seed=5), dict(seed=5, parallel=True, num_threads=4), dict(parallel=True)],
    ids=["sequential", "seeded chunks", "unseeded pool"],
)
def test_failure_on_the_thousandth_call_ends_the_run(make_dag, kwargs):
    # 14 nodes in 7 pairs: thousands of distinct coalitions.
    ex = velmora.ASVExplainer(make_dag(chains(*[2] * 7)))
    f, count = failing_on(1000)
    with pytest.raises(ValueError, match=r"^value function error: RuntimeError: call 1000 failed$"):
        ex.explain(value_fn=f, method="approx", n_samples=200000, **kwargs)
    # The other workers stop at their next ordering.
    assert count[0] < 1000 + 16 * 15


def test_batched_calls_carry_each_missing_coalition_once_in_mask_order(make_dag):
    ex = velmora.ASVExplainer(make_dag(EDGES["diamond and tail"]))
    order = ["a", "b", "c", "d", "e", "f"]  # insertion order = NodeId order
    seen = set()
    calls = []

    def batch(coalitions):
        assert coalitions, "never an empty batch"
        calls.append(len(coalitions))
        masks = []
        for c in coalitions:
            assert c == sorted(c, key=order.index)
            key = frozenset(c)
            assert key not in seen
            seen.add(key)
            masks.append(sum(1 << order.index(x) for x in c))
        assert masks == sorted(masks)
        return tuple(game(c) for c in coalitions)

    single = ex.explain(value_fn=game, method="approx", n_samples=300, seed=8)
    batched = ex.explain(value_fn_batch=batch, n_samples=300, seed=8, batch_size=50)
    assert batched == pytest.approx(single, abs=1e-9)  # same stream, same orderings
    assert 1 <= len(calls) <= 6
    # batch_size 0 counts as 1: one call per ordering at most.
    calls.clear()
    seen.clear()
    ex.explain(value_fn_batch=batch, n_samples=30, seed=8, batch_size=0)
    assert 1 <= len(calls) <= 30


HUGE = 2**64 - 1


@pytest.mark.parametrize(
    "run",
    [
        lambda ex, g: ex.explain(value_fn_batch=g, n_samples=HUGE, batch_size=HUGE, seed=3),
        lambda ex, g: ex.explain_adaptive_batch(
            g, batch_size=HUGE, min_samples=HUGE, max_samples=HUGE, seed=3
        ),
        lambda ex, g: ex.explain_quality_batch(
            g, batch_size=HUGE, min_samples=HUGE, max_samples=HUGE, seed=3
        ),
        lambda ex, g: ex.explain_uniform(
            value_fn_batch=g, batch_size=HUGE, min_samples=HUGE, max_samples=HUGE, seed=3
        ),
        lambda ex, g: ex.explain_importance_batch(
            g, batch_size=HUGE, min_samples=HUGE, max_samples=HUGE, seed=3
        ),
    ],
    ids=["fixed budget", "adaptive", "quality-first", "uniform ideals", "importance"],
)
def test_huge_batch_sizes_run_and_ask_for_values(make_dag, run):
    # Nothing can hold 2^64 - 1 orderings: the run must start all the same and reach the batch
    # function, which ends it (the first call already holds every coalition of this graph, so
    # no later call would come).
    ex = velmora.ASVExplainer(make_dag(EDGES["diamond and tail"]))
    asked = []

    def g(coalitions):
        asked.append(len(coalitions))
        raise RuntimeError("enough")

    with pytest.raises(ValueError, match=r"^value function error: RuntimeError: enough$"):
        run(ex, g)
    assert len(asked) == 1 and asked[0] > 1


@pytest.mark.parametrize(
    "result, message",
    [
        (lambda cs: "1.0", r"^value function error: TypeError: .*str"),
        (lambda cs: (len(c) for c in cs), r"^value function error: TypeError: "),
        (lambda cs: [0.0] * (len(cs) + 1), r"^value function error: value_fn_batch returned \d+ values for \d+ coalitions$"),
        (lambda cs: ["x"] * len(cs), r"^value function error: TypeError: "),
        (lambda cs: 1 / 0, r"^value function error: ZeroDivisionError: division by zero$"),
        (shrinking_result, r"^value function error: value_fn_batch returned 1 values for \d+ coalitions$"),
    ],
    ids=["str", "generator", "one too many", "non-numbers", "raises", "shrinks while read"],
)
def test_bad_batch_results_fail_the_run(make_dag, result, message):
    ex = velmora.ASVExplainer(make_dag(EDGES["diamond and tail"]))
    with pytest.raises(ValueError, match=message):
        ex.explain(value_fn_batch=result, n_samples=20, seed=1)


def test_count_message_names_returned_then_expected(make_dag):
    ex = velmora.ASVExplainer(make_dag([("a", "b")]))  # a chain: 3 coalitions in one call
    with pytest.raises(ValueError) as info:
        ex.explain(value_fn_batch=lambda cs: [0.0] * 4, n_samples=1, seed=1)
    assert str(info.value) == "value function error: value_fn_batch returned 4 values for 3 coalitions"


def test_concurrent_parallel_explains_neither_hang_nor_mix(make_dag):
    ex = velmora.ASVExplainer(make_dag(EDGES["diamond and tail"]))
    want = ex.explain(value_fn=game, method="approx", n_samples=3000, seed=11, parallel=True,
                      num_threads=4)
    want_batched = ex.explain(value_fn_batch=batch_game, n_samples=3000, seed=11)
    results, errors = {}, []

    def worker(i):
        try:
            if i == 6:  # the batched path keeps the lock while the others' workers want it
                results[i] = ex.explain(value_fn_batch=batch_game, n_samples=3000, seed=11)
                return
            if i % 3 == 2:
                f, _ = failing_on(40)
                try:
                    ex.explain(value_fn=f, method="approx", n_samples=3000, seed=11,
                               parallel=True, num_threads=4)
                except ValueError as e:
                    results[i] = str(e)
                return
            results[i] = ex.explain(value_fn=game, method="approx", n_samples=3000, seed=11,
                                    parallel=True, num_threads=4)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "explain hung"
    assert errors == []
    assert len(results) == 7
    for i, r in results.items():
        if i == 6:
            assert r == want_batched
        elif i % 3 == 2:
            assert r == "value function error: RuntimeError: call 40 failed"
        else:
            assert r == want
