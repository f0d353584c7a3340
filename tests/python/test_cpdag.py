import importlib.util
import inspect
import itertools
import json

import networkx as nx
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import graphs
import velmora

CPDAG = velmora.CausalCPDAG
DAG = velmora.CausalDAG

NO_EXTENSION = ("PDAG has no consistent DAG extension (undirected edges can't be oriented "
                "without creating a cycle or a new v-structure)")
CONFLICT = ("conflicting edge between NodeId({}) and NodeId({}): an edge with a different "
            "orientation already exists")
FOUR_CYCLE = [("a", "b"), ("b", "c"), ("c", "d"), ("d", "a")]


def state(g):
    return g.nodes(), g.directed_edges(), g.undirected_edges()


def from_doc(nodes=(), directed=(), undirected=()):
    return CPDAG.from_json(json.dumps({
        "nodes": list(nodes),
        "directed_edges": [{"from": a, "to": b} for a, b in directed],
        "undirected_edges": [{"a": a, "b": b} for a, b in undirected]}))


# ---- the class and its methods -----------------------------------------------------------

def test_registered_between_the_dag_and_the_explainer():
    ext = velmora.velmora
    classes = [n for n, v in vars(ext).items() if isinstance(v, type) and not n.startswith("_")]
    assert classes == ["CausalDAG", "CausalCPDAG", "ASVExplainer"]
    assert CPDAG is ext.CausalCPDAG and CPDAG.__module__ == "velmora"
    assert "CausalCPDAG" in velmora.__all__


def test_method_table_and_signatures():
    assert [name for name in vars(CPDAG) if not name.startswith("__")] == [
        "from_edges", "nodes", "directed_edges", "undirected_edges", "add_directed_edge",
        "add_undirected_edge", "validate_pdag", "validate_cpdag", "consistent_extension",
        "strong_d_convex_hull", "induced_subgraph", "to_json", "from_json"]
    assert CPDAG.__text_signature__ == "()"
    assert CPDAG.from_edges.__text_signature__ == "(directed=..., undirected=...)"
    assert str(inspect.signature(CPDAG.add_undirected_edge)) == "(self, /, a_name, b_name)"
    assert CPDAG.from_json.__text_signature__ == "(s)"
    assert CPDAG.undirected_edges.__doc__ == (
        "Return all undirected edges as (a, b) name pairs, `a < b` by `NodeId`.")
    assert CPDAG.validate_cpdag.__doc__.splitlines()[0] == (
        "`validate_pdag` plus: a consistent DAG extension exists.")
    assert len(CPDAG.validate_cpdag.__doc__.splitlines()) == 4
    assert CPDAG.to_json.__doc__ == (
        "Return a JSON string representing the CPDAG.\n\nFormat: `{\"nodes\":[\"a\",\"b\"],"
        "\"directed_edges\":[{\"from\":\"a\",\"to\":\"b\"}],\"undirected_edges\":"
        "[{\"a\":\"b\",\"b\":\"c\"}]}`")
    with pytest.raises(TypeError):
        CPDAG(1)


def test_each_module_object_makes_its_own_graphs():
    spec = importlib.util.find_spec("velmora.velmora")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.CausalCPDAG is not CPDAG
    for mine in (velmora, other):
        built = mine.CausalCPDAG()
        built.add_undirected_edge("a", "b")
        made = [built, mine.CausalCPDAG.from_edges(undirected=[("a", "b")]),
                mine.CausalCPDAG.from_json(built.to_json()), built.induced_subgraph(["a", "b"])]
        for g in made:
            assert type(g) is mine.CausalCPDAG
            # The extension is a graph its own module's explainer takes.
            dag = g.consistent_extension()
            assert type(dag) is mine.CausalDAG
            assert mine.ASVExplainer(dag).explain(value_fn=len, method="exact") == {"a": 1.0,
                                                                                    "b": 1.0}


def test_fresh_graph():
    g = CPDAG()
    assert state(g) == ([], [], [])
    for check in (g.validate_pdag, g.validate_cpdag, g.consistent_extension):
        with pytest.raises(ValueError, match="^graph is empty$"):
            check()
    with pytest.raises(ValueError, match="^graph is empty$"):
        g.strong_d_convex_hull([])


def test_listings_follow_ids():
    g = CPDAG()
    g.add_undirected_edge("b", "a")
    assert g.undirected_edges() == [("b", "a")]
    g.add_directed_edge(from_name="c", to_name="b")
    g.add_directed_edge("b", "d")
    g.add_undirected_edge(a_name="d", b_name="c")
    g.add_directed_edge("a", "d")
    assert g.nodes() == ["b", "a", "c", "d"]
    assert g.directed_edges() == [("b", "d"), ("a", "d"), ("c", "b")]
    assert g.undirected_edges() == [("b", "a"), ("c", "d")]


# Nodes x, y, z, w (ids 0-3) with x -> y and z -- w; every refusal keeps that state plus the
# nodes named by the refused edge.
@pytest.mark.parametrize("method, a, b, message", [
    ("add_directed_edge", "v", "v", "self-loop on node NodeId(4)"),
    ("add_undirected_edge", "x", "x", "self-loop on node NodeId(0)"),
    ("add_directed_edge", "x", "y", "duplicate edge NodeId(0) -> NodeId(1)"),
    ("add_undirected_edge", "z", "w", "duplicate edge NodeId(2) -> NodeId(3)"),
    ("add_undirected_edge", "w", "z", "duplicate edge NodeId(3) -> NodeId(2)"),
    ("add_directed_edge", "y", "x", CONFLICT.format(1, 0)),
    ("add_directed_edge", "z", "w", CONFLICT.format(2, 3)),
    ("add_directed_edge", "w", "z", CONFLICT.format(3, 2)),
    ("add_undirected_edge", "x", "y", CONFLICT.format(0, 1)),
    ("add_undirected_edge", "y", "x", CONFLICT.format(1, 0)),
])
def test_refused_edges(method, a, b, message):
    g = CPDAG()
    g.add_directed_edge("x", "y")
    g.add_undirected_edge("z", "w")
    before = state(g)
    with pytest.raises(ValueError) as info:
        getattr(g, method)(a, b)
    assert str(info.value) == message
    nodes, directed, undirected = state(g)
    assert (directed, undirected) == before[1:]
    assert nodes == before[0] + [n for n in dict.fromkeys((a, b)) if n not in before[0]]


def test_spelled_out_conflicts():
    g = CPDAG()
    g.add_undirected_edge("a", "b")
    with pytest.raises(ValueError) as info:
        g.add_directed_edge("a", "b")
    assert str(info.value) == CONFLICT.format(0, 1)
    with pytest.raises(ValueError, match=r"^duplicate edge NodeId\(1\) -> NodeId\(0\)$"):
        g.add_undirected_edge("b", "a")


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, "a"), {}, "add_directed_edge.*'from_name'.*int"),
    (("a", None), {}, "add_directed_edge.*'to_name'.*NoneType"),
    (("a",), {}, "add_directed_edge.*missing.*'to_name'"),
    (("a", "b", "c"), {}, "add_directed_edge.*3 given"),
    (("a",), {"from_name": "b"}, "add_directed_edge.*given by name"),
    ((), {"a_name": "x", "b_name": "y"}, "add_directed_edge.*unexpected keyword.*a_name"),
])
def test_argument_errors_change_nothing(args, kwargs, message):
    g = CPDAG()
    with pytest.raises(TypeError, match=message):
        g.add_directed_edge(*args, **kwargs)
    with pytest.raises(TypeError, match="add_undirected_edge.*'b_name'.*bytes"):
        g.add_undirected_edge("a", b"b")
    assert state(g) == ([], [], [])


# ---- from_edges --------------------------------------------------------------------------

def test_from_edges_builds_directed_then_undirected():
    g = CPDAG.from_edges(undirected=[("a", "b")])
    assert state(g) == (["a", "b"], [], [("a", "b")])
    g = CPDAG.from_edges((("c", "a"),), [("x", "c"), ("a", "d")])
    assert state(g) == (["c", "a", "x", "d"], [("c", "a")], [("c", "x"), ("a", "d")])
    assert state(CPDAG.from_edges()) == ([], [], [])
    assert state(CPDAG.from_edges(directed=[], undirected=())) == ([], [], [])


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"directed": None}, TypeError, "from_edges.*'directed'.*NoneType"),
    ({"undirected": None}, TypeError, "from_edges.*'undirected'.*NoneType"),
    ({"directed": "ab"}, TypeError, "from_edges.*'directed'.*str"),
    ({"undirected": [["a", "b"]]}, TypeError, "from_edges.*'undirected'.*list"),
    ({"undirected": [("a", 1)]}, TypeError, "from_edges.*'undirected'.*int"),
    ({"directed": [("a", "b", "c")]}, ValueError,
     "^expected tuple of length 2, but got tuple of length 3$"),
    # Both lists are converted before any edge is added.
    ({"directed": [("a", "a")], "undirected": [5]}, TypeError, "from_edges.*'undirected'"),
    ({"directed": [("a", "a")]}, ValueError, r"^self-loop on node NodeId\(0\)$"),
    ({"undirected": [("a", "b"), ("b", "a")]}, ValueError,
     r"^duplicate edge NodeId\(1\) -> NodeId\(0\)$"),
    ({"directed": [("a", "b")], "undirected": [("b", "a")]}, ValueError,
     r"^conflicting edge between NodeId\(1\) and NodeId\(0\)"),
    ({"directed": [("a", "b"), ("b", "a")]}, ValueError,
     r"^conflicting edge between NodeId\(1\) and NodeId\(0\)"),
])
def test_from_edges_refusals(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        CPDAG.from_edges(**kwargs)


def test_from_edges_argument_binding():
    with pytest.raises(TypeError, match="from_edges.*at most 2"):
        CPDAG.from_edges([], [], [])
    with pytest.raises(TypeError, match="from_edges.*unexpected keyword.*edges"):
        CPDAG.from_edges(edges=[])


# ---- validation and extension ------------------------------------------------------------

def test_undirected_chain_extends_towards_the_first_node():
    dag = CPDAG.from_edges(undirected=[("a", "b"), ("b", "c")]).consistent_extension()
    assert isinstance(dag, DAG)
    assert dag.nodes() == ["a", "b", "c"]
    assert dag.edges() == [("b", "a"), ("c", "b")]


def test_directed_edges_stay_and_come_first():
    g = CPDAG.from_edges(directed=[("a", "b")], undirected=[("b", "c"), ("d", "a")])
    dag = g.consistent_extension()
    assert dag.nodes() == g.nodes()
    assert dag.edges() == [("a", "b"), ("b", "c"), ("d", "a")]
    dag.validate()
    # The result is an independent graph.
    dag.add_edge("c", "new")
    assert g.nodes() == ["a", "b", "c", "d"]


def test_chordless_four_cycle_has_no_extension():
    g = CPDAG.from_edges(undirected=FOUR_CYCLE)
    assert g.validate_pdag() is None
    for method in (g.validate_cpdag, g.consistent_extension):
        with pytest.raises(ValueError) as info:
            method()
        assert str(info.value) == NO_EXTENSION
    with pytest.raises(ValueError) as info:
        g.strong_d_convex_hull(["a"])
    assert str(info.value) == NO_EXTENSION
    # A chord makes it extensible.
    g.add_undirected_edge("a", "c")
    assert g.validate_cpdag() is None


def test_directed_cycle():
    g = CPDAG.from_edges(directed=[("a", "b"), ("b", "c"), ("c", "a")], undirected=[("c", "d")])
    with pytest.raises(ValueError, match="^cycle detected in graph$"):
        g.validate_pdag()
    with pytest.raises(ValueError, match="^cycle detected in graph$"):
        g.validate_cpdag()
    with pytest.raises(ValueError) as info:
        g.consistent_extension()
    assert str(info.value) == NO_EXTENSION


def v_structures(nodes, edges):
    """(a, c, b) with a < b for every a -> c <- b whose ends a, b are not adjacent."""
    g = nx.DiGraph(edges)
    g.add_nodes_from(nodes)
    skeleton = g.to_undirected()
    found = set()
    for c in g:
        for a, b in itertools.combinations(sorted(g.predecessors(c)), 2):
            if not skeleton.has_edge(a, b):
                found.add((a, c, b))
    return found


@st.composite
def dags_with_unresolved_edges(draw):
    """A random DAG, and a CPDAG-like graph that keeps the edges of its v-structures directed
    and leaves a random subset of the others undirected (in a random order of their ends)."""
    # Denser than the default, so that v-structures and hidden colliders are common.
    edges = draw(graphs.random_dags(9, min_edges=lambda n: n * (n - 1) // 4 + 1))
    names = list(dict.fromkeys(x for e in edges for x in e))
    fixed = {e for a, c, b in v_structures(names, edges) for e in ((a, c), (b, c))}
    directed, undirected = [], []
    for a, b in edges:
        if (a, b) not in fixed and draw(st.booleans()):
            undirected.append((b, a) if draw(st.booleans()) else (a, b))
        else:
            directed.append((a, b))
    return names, edges, directed, undirected


@settings(max_examples=300, deadline=None)
@given(dags_with_unresolved_edges())
def test_extension_orients_without_new_v_structures(case):
    names, edges, directed, undirected = case
    g = from_doc(names, directed, undirected)
    g.validate_pdag()
    g.validate_cpdag()
    dag = g.consistent_extension()
    assert dag.nodes() == names
    result = dag.edges()
    assert len(result) == len(set(result)) == len(edges)
    assert set(directed) <= set(result)
    for a, b in undirected:
        assert ((a, b) in result) != ((b, a) in result)
    assert nx.is_directed_acyclic_graph(nx.DiGraph(result))
    assert v_structures(names, result) == v_structures(names, edges)
    # The directed edges keep their places at the front of each children list.
    assert [e for e in result if e in set(directed)] == g.directed_edges()


@settings(max_examples=300, deadline=None)
@given(dags_with_unresolved_edges(), st.data())
def test_hull_of_the_class_is_the_hull_of_its_dag(case, data):
    names, edges, directed, undirected = case
    g = from_doc(names, directed, undirected)
    dag = graphs.make_dag(edges)
    query = data.draw(st.lists(st.sampled_from(names), max_size=4))
    assert g.strong_d_convex_hull(query) == dag.strong_d_convex_hull(query)


def test_hull_examples_and_refusals():
    # a -> v <- b, v -- c: the hull of [c] needs the collider's parents, then v itself.
    g = CPDAG.from_edges(directed=[("a", "v"), ("b", "v")], undirected=[("v", "c")])
    assert g.strong_d_convex_hull(["c"]) == ["a", "b", "c", "v"]
    assert g.strong_d_convex_hull(names=("c", "c")) == ["a", "b", "c", "v"]
    assert g.strong_d_convex_hull([]) == []
    # An unknown name is reported before the extension is tried.
    cycle = CPDAG.from_edges(undirected=FOUR_CYCLE)
    with pytest.raises(ValueError, match="^unknown node: zz$"):
        cycle.strong_d_convex_hull(["a", "zz"])
    with pytest.raises(TypeError, match="strong_d_convex_hull"):
        g.strong_d_convex_hull("ab")
    with pytest.raises(TypeError, match="strong_d_convex_hull"):
        g.strong_d_convex_hull(["a", 1])


# ---- induced subgraph --------------------------------------------------------------------

def test_induced_subgraph_keeps_source_order_and_kinds():
    g = CPDAG.from_edges(directed=[("a", "b"), ("c", "a")],
                         undirected=[("c", "b"), ("a", "d"), ("d", "c")])
    sub = g.induced_subgraph(["d", "c", "a", "d"])
    assert state(sub) == (["a", "c", "d"], [("c", "a")], [("a", "d"), ("c", "d")])
    assert state(g.induced_subgraph([])) == ([], [], [])
    sub.add_directed_edge("d", "z")
    assert "z" not in g.nodes()
    with pytest.raises(ValueError, match="^unknown node: zz$"):
        g.induced_subgraph(["a", "zz"])
    with pytest.raises(TypeError, match="induced_subgraph"):
        g.induced_subgraph("ab")


# ---- JSON --------------------------------------------------------------------------------

def test_to_json_written_form():
    assert CPDAG().to_json() == '{"directed_edges":[],"nodes":[],"undirected_edges":[]}'
    g = CPDAG.from_edges(directed=[("a", "b")], undirected=[("b", "c")])
    assert g.to_json() == ('{"directed_edges":[{"from":"a","to":"b"}],"nodes":["a","b","c"],'
                           '"undirected_edges":[{"a":"b","b":"c"}]}')
    h = CPDAG()
    h.add_undirected_edge("é\n", 'q"')
    h.add_undirected_edge('p', "é\n")
    assert h.to_json() == ('{"directed_edges":[],"nodes":["é\\n","q\\"","p"],'
                           '"undirected_edges":[{"a":"é\\n","b":"q\\""},{"a":"é\\n","b":"p"}]}')


@st.composite
def named_cpdags(draw):
    """Awkward names, random edges of both kinds (cycles allowed), some isolated nodes."""
    names = draw(st.lists(st.text(st.characters(blacklist_categories=("Cs",)), max_size=3),
                          unique=True, max_size=8))
    n = len(names)
    g = from_doc(names)
    for _ in range(draw(st.integers(0, 3 * n))):
        a, b = draw(st.integers(0, n - 1)), draw(st.integers(0, n - 1))
        method = g.add_directed_edge if draw(st.booleans()) else g.add_undirected_edge
        try:
            method(names[a], names[b])
        except ValueError:
            pass
    return g


@settings(max_examples=200, deadline=None)
@given(named_cpdags())
def test_json_round_trip(g):
    text = g.to_json()
    again = CPDAG.from_json(text)
    assert state(again) == state(g)
    assert again.to_json() == text
    doc = json.loads(text)
    assert text == json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    # Any layout and member order of the same document reads the same.
    shuffled = {k: doc[k] for k in ("undirected_edges", "nodes", "directed_edges")}
    assert state(CPDAG.from_json(json.dumps(shuffled, indent=1))) == state(g)


def test_from_json_member_order_and_unknown_members():
    g = CPDAG.from_json(""" {"undirected_edges": [{"b": "y", "a": "x", "w": [1, {"z": 2}]}],
        "other": {"nodes": 5}, "directed_edges": [{"to": "x", "from": "m", "label": null}],
        "nodes": ["n"], "nodes": ["k"]} """)
    assert state(g) == (["k", "m", "x", "y"], [("m", "x")], [("x", "y")])


@pytest.mark.parametrize("text", ["[]", "{}", "42", "null", '"nodes"',
                                  '{"edges": [{"from": "a", "to": "b"}]}'])
def test_from_json_of_other_values_is_empty(text):
    assert state(CPDAG.from_json(text)) == ([], [], [])


@pytest.mark.parametrize("text, message", [
    ("", "malformed JSON: EOF while parsing a value at line 1 column 0"),
    ('{"nodes": ["a",]}', "malformed JSON: trailing comma at line 1 column 16"),
    ("{}\n{}", "malformed JSON: trailing characters at line 2 column 1"),
    ('{"nodes": ["\ud800"]}', "malformed JSON: invalid unicode code point at line 1 column 13"),
    ("[" * 128, "malformed JSON: recursion limit exceeded at line 1 column 128"),
    ('{"nodes": "a"}', 'malformed JSON: "nodes" must be an array'),
    ('{"nodes": ["a", 1]}', 'malformed JSON: "nodes" entries must be strings'),
    ('{"directed_edges": {}}', 'malformed JSON: "directed_edges" must be an array'),
    ('{"directed_edges": [["a", "b"]]}', 'malformed JSON: directed edge missing string "from"'),
    ('{"directed_edges": [{"to": "b"}]}', 'malformed JSON: directed edge missing string "from"'),
    ('{"directed_edges": [{"from": "a"}]}', 'malformed JSON: directed edge missing string "to"'),
    ('{"directed_edges": [{"from": "a", "to": 1}]}',
     'malformed JSON: directed edge missing string "to"'),
    ('{"undirected_edges": "ab"}', 'malformed JSON: "undirected_edges" must be an array'),
    ('{"undirected_edges": [{"b": "x"}]}', 'malformed JSON: undirected edge missing string "a"'),
    ('{"undirected_edges": [{"a": "x"}]}', 'malformed JSON: undirected edge missing string "b"'),
    ('{"undirected_edges": [{"from": "x", "to": "y"}]}',
     'malformed JSON: undirected edge missing string "a"'),
    ('{"undirected_edges": [{"a": "x", "b": "x"}]}', "self-loop on node NodeId(0)"),
    ('{"nodes": ["b", "a"], "undirected_edges": [{"a": "a", "b": "b"}, {"a": "b", "b": "a"}]}',
     "duplicate edge NodeId(0) -> NodeId(1)"),
    ('{"directed_edges": [{"from": "a", "to": "b"}], "undirected_edges": [{"a": "a", "b": "b"}]}',
     CONFLICT.format(0, 1)),
    ('{"directed_edges": [{"from": "a", "to": "b"}, {"from": "b", "to": "a"}]}',
     CONFLICT.format(1, 0)),
    # The members are checked in their fixed order, not in the order of the text.
    ('{"undirected_edges": 1, "directed_edges": [{"from": "a"}], "nodes": ["x"]}',
     'malformed JSON: directed edge missing string "to"'),
])
def test_from_json_refusals(text, message):
    with pytest.raises(ValueError) as info:
        CPDAG.from_json(text)
    assert str(info.value) == message


def test_from_json_takes_only_str():
    for bad in (b"{}", None, {"nodes": []}):
        with pytest.raises(TypeError, match="from_json"):
            CPDAG.from_json(bad)
    assert state(CPDAG.from_json(s="[]")) == ([], [], [])
