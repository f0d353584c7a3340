import gc
import importlib.util
import subprocess
import sys

import pytest

import velmora

EDGES = [("a", "b"), ("a", "c"), ("b", "d")]


def second_module():
    """A second object of the extension module (velmora.velmora, whose classes the package
    re-exports) from the same spec: its own classes, as a re-import after deleting it from
    sys.modules or an import in another interpreter would make."""
    spec = importlib.util.find_spec("velmora.velmora")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def graphs_of(m):
    """Every way a module hands out a graph."""
    built = m.CausalDAG()
    for a, b in EDGES:
        built.add_edge(a, b)
    return {
        "constructor": built,
        "from_edges": m.CausalDAG.from_edges(EDGES),
        "from_json": m.CausalDAG.from_json(built.to_json()),
        "from_networkx": m.CausalDAG.from_networkx(built),
        "induced_subgraph": built.induced_subgraph(["a", "b", "c", "d"]),
    }


def additive(coalition):
    return float(len(coalition))


def test_each_module_object_keeps_its_own_classes():
    other = second_module()
    assert other is not velmora and other.CausalDAG is not velmora.CausalDAG
    for mine, theirs in [(velmora, other), (other, velmora)]:
        for how, graph in graphs_of(mine).items():
            # Graphs are of the class of the module that made them, whichever was made last.
            assert type(graph) is mine.CausalDAG, how
            assert not isinstance(graph, theirs.CausalDAG), how
            got = mine.ASVExplainer(graph).explain(value_fn=additive, method="exact")
            assert got == dict.fromkeys("abcd", 1.0), how
            # A graph of one module is not a graph of the other.
            with pytest.raises(TypeError, match="^ASVExplainer\\(\\) argument 'dag' must be CausalDAG"):
                theirs.ASVExplainer(graph)


def test_a_dropped_module_leaves_the_other_and_its_own_objects_working():
    other = second_module()
    kept_graph = other.CausalDAG.from_edges(EDGES)
    kept_explainer = other.ASVExplainer(kept_graph)
    del other
    gc.collect()
    # What the dropped module made still reaches its classes through the objects.
    sub = kept_graph.induced_subgraph(["a", "b"])
    assert type(sub) is type(kept_graph) and sub.edges() == [("a", "b")]
    assert kept_explainer.explain(value_fn=additive, method="exact") == dict.fromkeys("abcd", 1.0)
    # And the first module is untouched.
    assert isinstance(velmora.CausalDAG.from_edges(EDGES), velmora.CausalDAG)
    graph = velmora.CausalDAG.from_edges(EDGES)
    assert velmora.ASVExplainer(graph).explain(value_fn=additive) == pytest.approx(
        dict.fromkeys("abcd", 1.0)
    )


# Run in a child process: the main interpreter imports velmora, a sub-interpreter imports
# and explains, and the main module must still work afterwards.
SUBINTERPRETER_SCRIPT = """
import _xxsubinterpreters as interpreters
import velmora

graph = velmora.CausalDAG.from_edges([("x", "y")])
interpreter = interpreters.create()
interpreters.run_string(interpreter, INNER)
interpreters.destroy(interpreter)
# The main interpreter's module still has its own classes.
assert isinstance(velmora.CausalDAG.from_edges([("p", "q")]), velmora.CausalDAG)
got = velmora.ASVExplainer(graph).explain(value_fn=lambda c: float(len(c)), method="exact")
assert got == {"x": 1.0, "y": 1.0}, got
"""

INNER_SCRIPT = """
import _xxsubinterpreters as interpreters
import velmora

here = interpreters.get_current()
seen = set()

def f(coalition):
    seen.add(interpreters.get_current())
    return float(len(coalition))

def fb(coalitions):
    seen.add(interpreters.get_current())
    return [float(len(c)) for c in coalitions]

graph = velmora.CausalDAG.from_edges([("a", "b"), ("a", "c")])
assert isinstance(graph, velmora.CausalDAG)
got = velmora.ASVExplainer(graph).{call}
assert sorted(got) == ["a", "b", "c"] and all(abs(v - 1.0) < 1e-9 for v in got.values()), got
# The value functions ran in the interpreter they belong to.
assert seen == {{here}}, (seen, here)
"""

SUBINTERPRETER_CALLS = {
    # The lock is given up for the run and taken back for each call.
    "single": "explain(value_fn=f, method='exact')",
    # The lock is held throughout and each call nests on it.
    "batched": "explain(value_fn_batch=fb, n_samples=20, batch_size=8, seed=1)",
}


@pytest.mark.parametrize("call", SUBINTERPRETER_CALLS)
def test_explaining_in_a_subinterpreter(call):
    pytest.importorskip("_xxsubinterpreters")
    inner = INNER_SCRIPT.format(call=SUBINTERPRETER_CALLS[call])
    script = f"INNER = {inner!r}\n" + SUBINTERPRETER_SCRIPT
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
