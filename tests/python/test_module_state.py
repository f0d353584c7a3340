import gc
import importlib.util
import subprocess
import sys

import pytest

import velmora

EDGES = [("a", "b"), ("a", "c"), ("b", "d")]


def second_module():
    """A second module object from the same spec: its own classes, as a re-import after
    deleting it from sys.modules or an import in another interpreter would make."""
    spec = importlib.util.find_spec("velmora")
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


SUBINTERPRETER_SCRIPT = """
import _xxsubinterpreters as interpreters
import velmora

graph = velmora.CausalDAG.from_edges([("x", "y")])
inner = '''
import velmora
graph = velmora.CausalDAG.from_edges([("a", "b"), ("a", "c")])
assert isinstance(graph, velmora.CausalDAG)
explainer = velmora.ASVExplainer(graph)
{call}
assert got == {{"a": 1.0, "b": 1.0, "c": 1.0}}, got
'''
interpreter = interpreters.create()
interpreters.run_string(interpreter, inner.format(call=CALL))
interpreters.destroy(interpreter)
# The main interpreter's module still has its own classes.
assert isinstance(velmora.CausalDAG.from_edges([("p", "q")]), velmora.CausalDAG)
got = velmora.ASVExplainer(graph).explain(value_fn=lambda c: float(len(c)), method="exact")
assert got == {"x": 1.0, "y": 1.0}, got
"""

SUBINTERPRETER_CALLS = {
    "single": "got = explainer.explain(value_fn=lambda c: float(len(c)), method='exact')",
}


@pytest.mark.parametrize("call", SUBINTERPRETER_CALLS)
def test_an_import_in_a_subinterpreter_does_not_disturb_the_main_one(call):
    pytest.importorskip("_xxsubinterpreters")
    script = f"CALL = {SUBINTERPRETER_CALLS[call]!r}\n" + SUBINTERPRETER_SCRIPT
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
