"""The package around the extension: version, type stubs, and the README's tour."""

import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_version_comes_from_the_project_metadata():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert velmora.__version__ == pyproject["project"]["version"]


def run_mypy(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )


def test_stubs_match_the_runtime(tmp_path):
    r = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velmora"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def test_typed_example_checks_clean(tmp_path):
    r = run_mypy(tmp_path, "--strict", str(ROOT / "examples" / "typed_explain.py"))
    assert r.returncode == 0, r.stdout + r.stderr


# Each line marked `# error` must be reported by mypy, and no other line: the stubs must be
# strict enough to catch these mistakes and loose enough to accept the rest.
TYPED_USES = '''
import numpy as np
import numpy.typing as npt
import networkx as nx  # type: ignore[import-untyped]
import velmora

class Edges:
    def edges(self) -> list[tuple[str, str]]:
        return [("a", "b")]

dag = velmora.CausalDAG.from_networkx(Edges())
dag = velmora.CausalDAG.from_networkx(nx.DiGraph([("a", "b")]))
dag.add_edge("b", "c")
dag.add_edge("a", 1)  # error
e = velmora.ASVExplainer(dag)
velmora.ASVExplainer("dag")  # error

def f(c: list[str]) -> float:
    return float(len(c))

def batch(cs: list[list[str]]) -> npt.NDArray[np.float64]:
    return np.array([len(c) for c in cs], dtype=np.float64)

values: dict[str, float] = e.explain(value_fn=f, method="exact")
e.explain(value_fn=lambda c: np.float64(len(c)), n_samples=np.int64(100), seed=7)
e.explain(value_fn=lambda c: len(c), method="exact_dag_sparse")
e.explain(value_fn=f, method="exakt")  # error
e.explain(value_fn=lambda c: "1.0")  # error
e.explain(value_fn=f, n_samples=1.5)  # error
e.explain(value_fn_batch=batch, batch_size=64, seed=None)
e.explain(value_fn_batch=lambda cs: [1.0] * len(cs))
e.explain(value_fn_batch=lambda cs: (1.0 for c in cs))  # error
e.explain(value_fn_batch=lambda cs: "1.0")  # error
info = e.explain_with_diagnostics(value_fn=f, parallel=True, num_threads=2, seed=1)
ess: float | None = info["ess"]
n: int = info["n_samples"]
reason: str = info["fallback_reason"]  # error
info["valuez"]  # error
summary = dag.inspect()
states: int = summary["estimated_dense_states"]  # error
hull: list[str] = dag.strong_d_convex_hull(["a", "c"])
sub: velmora.CausalDAG = dag.induced_subgraph(("a", "b"))
dag.ancestors(["a"])  # error
a = e.explain_adaptive(f, ci=0.95, method="uniform_sparse", rel_tol=np.float64(0.02))
se: dict[str, float] = a["stderr"]
converged: bool = a["converged"]
low: dict[str, float] = a["ci_low"]
e.explain_adaptive(f, method="exact")  # error
e.explain_adaptive(f, ci="0.95")  # error
e.explain_adaptive(value_fn_batch=batch)  # error
b = e.explain_adaptive_batch(batch, min_samples=10, max_samples=np.int64(50), seed=1)
name: str = b["method"]
e.explain_adaptive_batch(batch, ci=0.9)  # error
q = e.explain_quality(f, ci=0.9, batch_size=100)
picked: str = q["selected_method"]
settled: bool = q["converged"]  # error
q["method"]  # error
e.explain_quality(f, ess_ratio_min=0.5)  # error
qb: velmora.QualityResult = e.explain_quality_batch(batch, ci=0.5)
cpdag = velmora.CausalCPDAG.from_edges(undirected=[("a", "b")])
member: velmora.CausalDAG = cpdag.consistent_extension()
velmora.ASVExplainer(cpdag)  # error
cpdag.add_undirected_edge("a", 1)  # error
velmora.CausalCPDAG.from_edges(directed=None)  # error
m = velmora.ModelExplainer(dag, lambda X: np.zeros(len(X)), np.zeros((3, 3)), ["a", "b", "c"])
r: velmora.CausalExplanation = m.explain(np.zeros((2, 3)), method="exact", seed=1)
shares: npt.NDArray[np.float64] = r.values
calls: int = r.diagnostics["model_calls"]
r.diagnostics["modelcalls"]  # error
m.explain(np.zeros((2, 3)), method="exakt")  # error
iv = velmora.InterventionalValue(lambda X: X[:, 0], np.zeros((3, 3)), dag, {"a": 0, "b": [1, 2]})
v0: float = iv.at(np.zeros(3))(["a"])
velmora.InterventionalValue(lambda X: X, np.zeros((3, 3)), dag, {"a": 0.5})  # error
d: velmora.ExplainDiagnostics = velmora.explain_batched(e, batch, "exact", batch_size=8)
velmora.explain_batched(e, f, "exact")  # error
'''


def test_stubs_catch_mistakes_and_accept_valid_uses(tmp_path):
    source = tmp_path / "uses.py"
    source.write_text(TYPED_USES)
    r = run_mypy(tmp_path, "--strict", "--show-error-codes", "--no-error-summary", str(source))
    reported = {int(m.group(1)) for m in re.finditer(r"^uses\.py:(\d+): error:", r.stdout, re.M)}
    marked = {i for i, line in enumerate(TYPED_USES.splitlines(), 1) if line.endswith("# error")}
    assert reported == marked, r.stdout


def test_readme_tour_runs_as_written():
    # The README's python blocks run in order in one namespace, each line at its own line
    # number; every print with an expected output (a comment at its end, or a comment line
    # right below it) must print exactly that.
    lines = (ROOT / "README.md").read_text().splitlines()
    code = [""] * len(lines)
    inside = False
    for i, line in enumerate(lines):
        if line.strip() == "```python":
            inside = True
        elif inside and line.strip() == "```":
            inside = False
        elif inside:
            code[i] = line
    assert any(code), "the README has no python block"
    expected = {}
    for i, line in enumerate(code):
        m = re.match(r"^(\s*print\(.*\))\s+# (.*)$", line)
        if m:
            expected[i + 1] = m.group(2)
        elif line.lstrip().startswith("print(") and i + 1 < len(code):
            below = re.match(r"^\s*# (.*)$", code[i + 1])
            if below:
                expected[i + 1] = below.group(1)
    printed = {}

    def record(*args, **kwargs):
        printed[sys._getframe(1).f_lineno] = " ".join(map(str, args))

    exec(compile("\n".join(code), "README.md", "exec"), {"print": record, "__name__": "tour"})
    assert {line: printed.get(line) for line in expected} == expected
