import gc
import math
import sys
import threading
import time
import traceback
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import velmora
from graphs import SMALL_GRAPHS as GRAPHS, chain, chains, make_dag, random_dags, star
from oracles import brute_asv, explain_against_brute_force, table_game


WEIGHTS = {n: 0.5 + 1.7 * i for i, n in enumerate("abcdefgrstuvwxyz")}
GAMES = {
    "additive": lambda c: sum(WEIGHTS[x] for x in c),
    "interacting": lambda c: len(c) ** 2 + (10.0 if {"a", "b"} <= set(c) else 0.0),
    # An arbitrary table: neither monotone nor additive.
    "non-monotone": lambda c: math.sin(7.0 * sum(hash(x) % 97 for x in c) + len(c)),
}


@pytest.mark.parametrize("game", GAMES)
@pytest.mark.parametrize("graph", GRAPHS)
def test_exact_matches_brute_force_and_asks_each_ideal_once(make_dag, graph, game):
    dag = make_dag(GRAPHS[graph])
    got, calls = explain_against_brute_force(dag, GRAPHS[graph], "exact", GAMES[game])
    assert sorted(got) == sorted(dag.nodes())  # one entry per node, in no defined order
    # "With" before "without": the smallest-id source first, then the empty coalition.
    children = {b for _, b in GRAPHS[graph]}
    first_source = next(n for n in dag.nodes() if n not in children)
    assert calls[0] == [first_source] and calls[1] == []


@settings(max_examples=60, deadline=None)
@given(edges=random_dags(6), seed=st.integers(0, 2**32))
def test_exact_matches_brute_force_on_random_dags(edges, seed):
    dag = make_dag(edges)
    v = table_game(seed)
    got = velmora.ASVExplainer(dag).explain(value_fn=v, method="exact")
    want, _ = brute_asv(edges, dag.nodes(), v)
    assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
    full = v(dag.nodes())
    assert sum(got.values()) == pytest.approx(full - v([]), abs=1e-9)


def test_diagnostics_hold_all_keys_in_order(make_dag):
    e = velmora.ASVExplainer(make_dag([("a", "b"), ("b", "c")]))
    d = e.explain_with_diagnostics(value_fn=lambda c: float(len(c) ** 2), method="exact")
    assert list(d) == [
        "values", "ess", "ess_ratio", "n_samples", "seed", "is_exact", "method", "parallel",
        "num_threads", "deterministic", "n_order_ideals", "state_ratio", "memory_mb",
        "fallback_from", "fallback_reason", "selected_method",
    ]
    assert d["values"] == {"a": 1.0, "b": 3.0, "c": 5.0}
    assert d["n_samples"] == 1 and d["is_exact"] is True
    assert d["method"] == d["selected_method"] == "exact"
    assert d["parallel"] is False and d["deterministic"] is False
    nones = ["ess", "ess_ratio", "seed", "num_threads", "n_order_ideals", "state_ratio",
             "memory_mb", "fallback_from", "fallback_reason"]
    assert all(d[k] is None for k in nones)

    # The arguments are reported as passed, even where the exact method ignores them.
    d = e.explain_with_diagnostics(lambda c: 1.0, "exact", 5, 7, None, 3, True, 4)
    assert (d["parallel"], d["num_threads"], d["deterministic"], d["seed"]) == (True, 4, True, None)


def test_explainer_keeps_its_own_copy_of_the_graph(make_dag):
    dag = make_dag([("a", "b")])
    e = velmora.ASVExplainer(dag=dag)
    v = lambda c: float(len(c)) + (5.0 if "c" in c else 0.0)
    before = e.explain(value_fn=v, method="exact")
    dag.add_edge("b", "c")
    dag.add_edge("c", "a")  # now cyclic
    assert e.explain(value_fn=v, method="exact") == before == {"a": 1.0, "b": 1.0}


class Boom(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def not_a_float(c):
    return "x"


def value_fn_cases():
    class Local(Exception):
        pass

    def raise_local(c):
        raise Local("bad coalition")

    def raise_key(c):
        raise KeyError("x")

    def raise_boom(c):
        raise Boom()

    def raise_undecodable_path(c):
        # os.fsdecode turns the bytes of a file name that are not UTF-8 into lone surrogates.
        raise FileNotFoundError("cannot read /data/caf\udce9.csv")

    return [
        (lambda c: 1 / 0, "ZeroDivisionError: division by zero"),
        (raise_key, "KeyError: 'x'"),
        (raise_local, "value_fn_cases.<locals>.Local: bad coalition"),
        (raise_boom, "Boom: <exception str() failed>"),
        (raise_undecodable_path, "FileNotFoundError: cannot read /data/caf\\udce9.csv"),
        (not_a_float, "TypeError: must be real number, not str"),
        (lambda c: None, "TypeError: must be real number, not NoneType"),
        (lambda c: 10**400, "OverflowError: int too large to convert to float"),
        (42, "TypeError: 'int' object is not callable"),
    ]


@pytest.mark.parametrize("fn, detail", value_fn_cases())
def test_value_function_failures_become_value_errors(make_dag, fn, detail):
    e = velmora.ASVExplainer(make_dag([("a", "b"), ("a", "c")]))
    with pytest.raises(ValueError) as info:
        e.explain(value_fn=fn, method="exact")
    assert str(info.value) == "value function error: " + detail
    # The exception behind the text rides along unchained: the ValueError stands on its own.
    cause = info.value.value_fn_exception
    assert isinstance(cause, BaseException)
    assert detail.startswith(type(cause).__qualname__ + ": ")
    assert info.value.__cause__ is None and info.value.__context__ is None
    # The explainer stays usable.
    assert e.explain(value_fn=lambda c: float(len(c)), method="exact") == {
        "a": 1.0, "b": 1.0, "c": 1.0
    }


class Traced(Exception):
    """Weak-referenceable, so a test can see when the last reference went."""


def lookup(table, key):
    return table[key]


CAUSE_PATHS = {
    "exact": dict(method="exact"),
    "exact_dag": dict(method="exact_dag"),
    "exact_dag_sparse": dict(method="exact_dag_sparse"),
    "exact_tree": dict(method="exact_tree"),
    "auto": dict(),
    "approx": dict(method="approx", seed=3),
    "uniform_sparse": dict(method="uniform_sparse", seed=3),
    "seeded chunks": dict(method="approx", seed=3, parallel=True, num_threads=4),
    "unseeded pool": dict(method="approx", parallel=True),
    "batched": dict(batch=True, seed=3),
}


@pytest.mark.parametrize("kwargs", CAUSE_PATHS.values(), ids=CAUSE_PATHS.keys())
def test_a_failing_value_function_rides_along_with_its_traceback(make_dag, kwargs):
    # A chain a -> b -> c -> d is a rooted tree, so every method accepts it.
    explainer = velmora.ASVExplainer(make_dag([("a", "b"), ("b", "c"), ("c", "d")]))
    weights = {"a": 1.0, "b": 2.0, "c": 3.0}  # no "d": its coalition fails deep down

    def f(coalition):
        return sum(lookup(weights, name) for name in coalition)

    kwargs = dict(kwargs)
    if kwargs.pop("batch", False):
        call = lambda: explainer.explain(value_fn_batch=lambda cs: [f(c) for c in cs], **kwargs)
    else:
        call = lambda: explainer.explain(value_fn=f, **kwargs)
    with pytest.raises(ValueError) as info:
        call()
    if str(info.value).endswith("is not available in this build"):
        pytest.skip(str(info.value))
    assert str(info.value) == "value function error: KeyError: 'd'"
    assert info.value.__cause__ is None
    cause = info.value.value_fn_exception
    assert type(cause) is KeyError and cause.args == ("d",)
    frames = [frame.f_code.co_name for frame, _ in traceback.walk_tb(cause.__traceback__)]
    assert frames[-1] == "lookup" and "f" in frames
    assert not hasattr(info.value, "__notes__")  # str() and pytest's `match` see the text alone


@pytest.mark.parametrize(
    "kwargs",
    [dict(seed=5, parallel=True, num_threads=8), dict(parallel=True)],
    ids=["seeded chunks", "unseeded pool"],
)
def test_the_exception_kept_is_the_one_of_the_reported_failure(make_dag, kwargs):
    # Every call raises an exception of its own text; whichever failure the parallel run
    # reports, the exception kept is the one with that very text, and the exceptions of the
    # failures it does not report are released when the call ends. The calling thread runs
    # the first chunk or piece, whose failure the run reports; it fails last, so that the
    # first failure seen is not the reported one.
    explainer = velmora.ASVExplainer(make_dag([(f"p{i}", f"q{i}") for i in range(6)]))
    raised, lock = [], threading.Lock()
    caller = threading.current_thread()

    def f(coalition):
        if threading.current_thread() is caller:
            time.sleep(0.2)
        with lock:
            err = Traced(f"call {len(raised)}")
            raised.append(weakref.ref(err))
        raise err

    with pytest.raises(ValueError) as info:
        explainer.explain(value_fn=f, method="approx", n_samples=5000, **kwargs)
    cause = info.value.value_fn_exception
    assert type(cause) is Traced
    assert str(info.value) == f"value function error: {Traced.__qualname__}: {cause}"
    gc.collect()
    alive = [r() for r in raised if r() is not None]
    assert alive == [cause]
    del cause, alive
    info = None
    gc.collect()
    assert all(r() is None for r in raised)


@pytest.mark.parametrize(
    "batch_fn, message, cause_type",
    [
        (lambda cs: [0.0] * (len(cs) + 1), "value_fn_batch returned", type(None)),
        (lambda cs: "1.0", "TypeError: value_fn_batch returned a str", TypeError),
    ],
    ids=["count", "str"],
)
def test_batch_refusals_keep_an_exception_only_when_one_was_raised(make_dag, batch_fn,
                                                                        message, cause_type):
    # A wrong count is found by the explainer, not raised by Python: nothing to keep.
    # A refused str result is a TypeError of the adapter's own, kept like any other.
    explainer = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(ValueError) as info:
        explainer.explain(value_fn_batch=batch_fn, seed=1, n_samples=10)
    assert str(info.value).startswith("value function error: " + message)
    assert type(getattr(info.value, "value_fn_exception", None)) is cause_type


def test_numbers_convert_as_python_does(make_dag):
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    assert e.explain(value_fn=lambda c: "b" in c, method="exact") == {"a": 0.0, "b": 1.0}
    big = 2**60 + 1  # beyond a double's exact range: rounds to the nearest double
    got = e.explain(value_fn=lambda c: big if c else 0, method="exact")
    assert got == {"a": float(big), "b": 0.0}
    got = e.explain(value_fn=lambda c: float("nan") if "b" in c else len(c), method="exact")
    assert got["a"] == 1.0 and math.isnan(got["b"])

    class Half:
        def __float__(self):
            return 0.5

    assert e.explain(value_fn=lambda c: Half(), method="exact") == {"a": 0.0, "b": 0.0}


@pytest.mark.parametrize(
    "edges, error, message",
    [
        ([], ValueError, "^graph is empty$"),
        ([("a", "b"), ("b", "a")], ValueError, "^cycle detected in graph$"),
    ],
)
def test_invalid_graphs_build_no_explainer(make_dag, edges, error, message):
    with pytest.raises(error, match=message):
        velmora.ASVExplainer(make_dag(edges))


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((None,), {}), ((), {"graph": 1})])
def test_construction_needs_a_causal_dag(args, kwargs):
    with pytest.raises(TypeError):
        velmora.ASVExplainer(*args, **kwargs)


def test_too_wide_for_a_mask(make_dag):
    e = velmora.ASVExplainer(make_dag(chain(f"n{i}" for i in range(65))))
    with pytest.raises(ValueError) as info:
        e.explain(value_fn=lambda c: 0.0, method="exact")
    assert str(info.value) == "invalid configuration: bitmask coalitions require n ≤ 64, got 65"


UNKNOWN = (
    "unknown method '{}': use 'auto', 'approx', 'exact', 'exact_tree', 'exact_dag', "
    "'exact_dag_sparse', or 'uniform_sparse'"
)
NEITHER = "must provide either value_fn or value_fn_batch"
BATCH_ONLY = "value_fn_batch is only supported for method='approx' or 'auto'"


def fail_if_called(c):
    raise AssertionError("value_fn must not be called")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, NEITHER),
        ({"value_fn": None, "value_fn_batch": None}, NEITHER),
        ({"value_fn": fail_if_called, "method": "EXACT"}, UNKNOWN.format("EXACT")),
        ({"value_fn": fail_if_called, "method": " exact"}, UNKNOWN.format(" exact")),
        ({"value_fn": fail_if_called, "method": ""}, UNKNOWN.format("")),
        ({"value_fn_batch": fail_if_called, "method": "exact"}, BATCH_ONLY),
        ({"value_fn_batch": fail_if_called, "method": "Auto"}, BATCH_ONLY),
        # The batched path samples by importance weights only.
        ({"value_fn_batch": fail_if_called, "method": "uniform_sparse"}, BATCH_ONLY),
        # The batch function decides the path: the method is checked against it.
        ({"value_fn": fail_if_called, "value_fn_batch": fail_if_called, "method": "exact"},
         BATCH_ONLY),
    ],
)
@pytest.mark.parametrize("name", ["explain", "explain_with_diagnostics"])
def test_refusals_of_the_python_layer(make_dag, name, kwargs, message):
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(ValueError) as info:
        getattr(e, name)(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("param", ["n_samples", "seed", "batch_size", "num_threads"])
@pytest.mark.parametrize(
    "value, error", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)]
)
def test_integer_arguments_are_checked_before_anything_runs(make_dag, param, value, error):
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(error):
        e.explain(value_fn=fail_if_called, method="exact", **{param: value})


# A batch size beyond memory is no longer one of these: larger batches run in pieces (see
# test_huge_batch_sizes_run_and_ask_for_values in test_sampling.py).
@pytest.mark.parametrize(
    "kwargs",
    [
        {"value_fn": fail_if_called, "method": "approx", "parallel": True, "num_threads": 2**62},
    ],
    ids=["num_threads"],
)
def test_sizes_beyond_memory_are_memory_errors(make_dag, kwargs):
    # Sizes that no allocation can satisfy are the caller's to fix: an ordinary MemoryError,
    # not the internal-fault exception that `except Exception` would let through.
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(MemoryError):
        e.explain(n_samples=2**62, seed=1, **kwargs)


@pytest.mark.parametrize(
    "kwargs", [{"method": None}, {"method": b"exact"}, {"parallel": 1}, {"bogus": 1}]
)
def test_argument_types(make_dag, kwargs):
    e = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(TypeError):
        e.explain(fail_if_called, **kwargs)
    with pytest.raises(TypeError):
        e.explain(fail_if_called, "exact", 1, 2, None, 3, False, 4, 5)


FORK = [("a", "b"), ("a", "c")]
# For each method name, a graph on which its entry point, and no other, gives the outcome
# listed: these diagnostics (and, under an additive game, 1 per node), or one of these errors.
ENTRY_POINTS = [
    # Only auto selects: direct methods report their own name as the selected method.
    ("auto", FORK, {"selected_method": "exact", "is_exact": True, "n_samples": 2}),
    # Nine nodes: auto would take the tree method; the enumeration finds the one order.
    ("exact", chain(f"n{i}" for i in range(9)), {"is_exact": True, "n_samples": 1}),
    ("exact_dag", FORK, {"is_exact": True, "n_samples": 2**3, "n_order_ideals": None}),
    ("exact_dag_sparse", FORK, {"is_exact": True, "n_samples": 5, "n_order_ideals": 5}),
    ("exact_tree", FORK, {"is_exact": True, "n_samples": 0, "n_order_ideals": None}),
    # Orderings of unequal importance weight; the uniform sampler's weights are all equal.
    (
        "approx",
        chains(2, 2),
        {"is_exact": False, "n_samples": 50, "seed": 1, "ess < n_samples": True},
    ),
    # Refused on size before anything runs. Every other entry point takes a 64-node chain
    # quickly.
    (
        "uniform_sparse",
        chain(f"n{i}" for i in range(64)),
        {
            "invalid configuration: approximate_uniform_sparse requires n ≤ 63 (u64 bitmask), "
            "got 64; use approximate() for larger DAGs",
        },
    ),
    # Orderings of equal weight, however unequal the importance weights would be.
    (
        "uniform_sparse",
        chains(2, 2),
        {"is_exact": False, "n_samples": 50, "seed": 1, "ess": 50.0, "selected_method":
         "uniform_sparse"},
    ),
]


@pytest.mark.parametrize("method, edges, want", ENTRY_POINTS, ids=[c[0] for c in ENTRY_POINTS])
def test_every_method_name_reaches_its_entry_point(make_dag, method, edges, want):
    dag = make_dag(edges)
    e = velmora.ASVExplainer(dag)
    run = lambda: e.explain_with_diagnostics(
        value_fn=lambda c: float(len(c)), method=method, seed=1, n_samples=50
    )
    if isinstance(want, set):
        with pytest.raises(ValueError) as info:
            run()
        assert str(info.value) in want
        return
    d = run()
    d["ess < n_samples"] = d["ess"] is not None and d["ess"] < d["n_samples"]
    assert {k: d[k] for k in want} == want
    assert d["values"] == pytest.approx(dict.fromkeys(dag.nodes(), 1.0))


def test_interpreter_lock_is_released_while_computing(make_dag):
    # With a switch interval far beyond the test's length the interpreter never preempts
    # the explaining thread, so the other thread can only progress where explain gives the
    # lock up: around its native work.
    dag = make_dag(star(9))  # 9! orders, 513 coalitions
    e = velmora.ASVExplainer(dag)
    progress = 0
    stop = threading.Event()

    def spin():
        nonlocal progress
        while not stop.is_set():
            progress += 1
            time.sleep(0)  # give the lock back each round, so the main thread never starves

    old = sys.getswitchinterval()
    worker = threading.Thread(target=spin)
    sys.setswitchinterval(1000.0)
    try:
        worker.start()
        while progress == 0:
            time.sleep(0.001)
        before = progress
        e.explain(value_fn=lambda c: float(len(c)), method="exact")
        during = progress - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        worker.join()
    assert during > 0


def test_concurrent_calls_on_one_explainer(make_dag):
    e = velmora.ASVExplainer(make_dag([("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")]))
    v = GAMES["non-monotone"]
    want = e.explain(value_fn=v, method="exact")
    results, errors = [], []

    def work(k):
        try:
            for _ in range(20):
                results.append(e.explain(value_fn=v, method="exact"))
            # A value function may itself call the explainer it runs under.
            inner = lambda c: e.explain(value_fn=v, method="exact")["a"] * len(c)
            results.append(e.explain(value_fn=inner, method="exact"))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    plain = [r for r in results if r == want]
    assert len(plain) == 80
    nested = [r for r in results if r != want]
    assert len(nested) == 4
    assert all(r == pytest.approx(dict.fromkeys("abcd", want["a"])) for r in nested)


def test_docstrings_carry_the_text_signatures():
    sig = (
        '($self, value_fn=None, method="auto", n_samples=10000, seed=None, '
        "value_fn_batch=None, batch_size=256, parallel=False, num_threads=None)"
    )
    assert velmora.ASVExplainer.explain.__text_signature__ == sig
    assert velmora.ASVExplainer.explain_with_diagnostics.__text_signature__ == sig
    assert velmora.ASVExplainer.__text_signature__ == "(dag)"
    assert velmora.ASVExplainer.explain.__doc__.startswith("Compute ASV values.\n\n")
    assert "deterministic" in velmora.ASVExplainer.explain_with_diagnostics.__doc__


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "kwargs",
    [
        {"method": "exact"},
        {"method": "approx", "seed": 1, "parallel": True, "num_threads": 2},
        {"batch": True},
    ],
    ids=["exact", "parallel", "batched"],
)
def test_interrupts_reach_the_caller_as_themselves(make_dag, exc_type, kwargs):
    # Ctrl-C or sys.exit() inside a value function must not turn into a ValueError that a
    # caller's `except ValueError` would swallow.
    explainer = velmora.ASVExplainer(make_dag([("a", "b"), ("c", "b")]))
    calls = []

    def f(coalition):
        calls.append(coalition)
        if len(calls) == 3:
            raise exc_type("stop")
        return float(len(coalition))

    kwargs = dict(kwargs)
    if kwargs.pop("batch", False):
        call = lambda: explainer.explain(value_fn_batch=lambda b: [f(c) for c in b], seed=1)
    else:
        call = lambda: explainer.explain(value_fn=f, **kwargs)
    with pytest.raises(exc_type, match="stop"):
        call()
    calls.clear()
    assert explainer.explain(value_fn=lambda c: 1.0, method="exact") == {"a": 0.0, "b": 0.0, "c": 0.0}


@pytest.mark.parametrize("kept", ["single", "batch inner", "batch outer"])
def test_kept_coalition_lists_in_cycles_are_collected(make_dag, kept):
    # A value function may keep the lists it is given and tie them into reference cycles;
    # the cyclic collector must still be able to free them afterwards.
    import gc
    import weakref

    explainer = velmora.ASVExplainer(make_dag([("a", "b"), ("a", "c")]))

    class Box:
        pass

    refs = []

    def tie(lst):
        box = Box()
        box.lst = lst
        lst.append(box)  # lst -> box -> lst
        refs.append(weakref.ref(box))

    def f(coalition):
        tie(coalition)
        return float(len(coalition))

    def fb(coalitions):
        out = [float(len(c)) for c in coalitions]
        if kept == "batch outer":
            tie(coalitions)
            coalitions[0].append(coalitions)  # inner -> outer -> inner
        else:
            tie(coalitions.pop())  # kept only through its own cycle
            for c in coalitions:
                tie(c)
        return out

    if kept == "single":
        explainer.explain(value_fn=f, method="exact")
    else:
        explainer.explain(value_fn_batch=fb, n_samples=20, seed=3)
    assert refs
    gc.collect()
    assert all(r() is None for r in refs)


class _Token:
    pass


@pytest.mark.parametrize("mutation",
                         ["none", "append", "clear", "replace", "reverse", "pop", "keep"])
def test_batch_lists_changed_by_the_callable_do_not_leak_into_later_calls(make_dag, mutation):
    # The lists of a batch call that the callable drops are filled again for later calls: each
    # call must still get exactly its coalitions whatever the callable did to earlier lists,
    # and whatever it stored in them must be released by the end of the run.
    import weakref

    explainer = velmora.ASVExplainer(
        make_dag([("a", "b"), ("c", "d"), ("e", "f"), ("a", "g"), ("h", "g")]))
    tokens = []

    def run(change):
        seen = []

        def fb(coalitions):
            seen.append([list(c) for c in coalitions])
            out = [float(len(c)) + 0.5 * ("a" in c) for c in coalitions]
            for c in coalitions:
                change(c)
            return out

        values = explainer.explain(value_fn_batch=fb, n_samples=300, seed=5, batch_size=3)
        return values, seen

    def replace(c):
        for i in range(len(c)):
            token = _Token()
            tokens.append(weakref.ref(token))
            c[i] = token

    def append(c):
        token = _Token()
        tokens.append(weakref.ref(token))
        c.extend([token, "a"])

    kept = []
    changes = {"none": lambda c: None, "append": append, "clear": list.clear,
               "replace": replace, "reverse": list.reverse, "pop": lambda c: c and c.pop(),
               "keep": lambda c: kept.append((c, list(c)))}
    expected, expected_seen = run(changes["none"])
    values, seen = run(changes[mutation])
    assert len(expected_seen) > 10  # many calls, so lists are filled again
    assert seen == expected_seen
    assert values == expected
    assert all(r() is None for r in tokens)
    assert all(c == copy for c, copy in kept)  # a list kept is never filled again


EXIT_SCRIPT = """
import sys, threading, time, velmora
dag = velmora.CausalDAG()
for i in range(40):
    dag.add_edge(f"a{i}", f"a{i + 1}")
e = velmora.ASVExplainer(dag)
kwargs = {"par": dict(seed=1, parallel=True), "seq": dict(seed=1), "pool": {}}[sys.argv[1]]
f = lambda c: float(len(c))

class ExplainsWhenCollected:
    def __del__(self):
        try:
            e.explain(value_fn=f, method="approx", n_samples=2000, **kwargs)
        except ValueError:
            pass

def forever():
    while True:
        e.explain(value_fn=f, method="approx", n_samples=20000, **kwargs)

for _ in range(2):
    threading.Thread(target=forever, daemon=True).start()
late = ExplainsWhenCollected()
late.cycle = late  # collected only during interpreter shutdown
time.sleep(0.1)
"""


@pytest.mark.parametrize("plan", ["par", "seq", "pool"])
def test_explaining_during_interpreter_shutdown_does_not_abort(plan):
    # Daemon threads still explaining when the program ends, and a finalizer that explains
    # during shutdown, must let the process end normally (CPython ends such threads when
    # they ask for the interpreter lock, an unwind the worker pool turns into an abort).
    import subprocess

    runs = [
        subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, plan], stderr=subprocess.PIPE)
        for _ in range(4)
    ]
    for run in runs:
        _, err = run.communicate(timeout=60)
        assert run.returncode == 0, err.decode(errors="replace")[-2000:]
