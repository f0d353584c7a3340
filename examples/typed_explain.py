"""The quickstart's kind of use, fully annotated: `mypy --strict` checks it against the
package's type stubs (tests/python/test_package.py does so)."""

from collections.abc import Sequence

import velmora


def value_fn(coalition: list[str]) -> float:
    return 0.2 * ("education" in coalition) + 0.5 * (
        "income" in coalition and "age" in coalition
    )


def value_fn_batch(coalitions: list[list[str]]) -> list[float]:
    return [value_fn(c) for c in coalitions]


def explain(edges: Sequence[tuple[str, str]], method: velmora.Method) -> dict[str, float]:
    dag = velmora.CausalDAG.from_edges(edges)
    summary: velmora.GraphSummary = dag.inspect()
    print(summary["n_nodes"], "nodes; inspect() recommends", summary["recommended_method"])
    explainer = velmora.ASVExplainer(dag)
    info: velmora.ExplainDiagnostics = explainer.explain_with_diagnostics(
        value_fn=value_fn, method=method
    )
    if info["fallback_from"] is not None:
        print("fell back from", info["fallback_from"], "because", info["fallback_reason"])
    sampled = explainer.explain(value_fn_batch=value_fn_batch, n_samples=500, seed=1)
    print("sampled:", {k: round(v, 3) for k, v in sampled.items()})
    return info["values"]


if __name__ == "__main__":
    edges = [("education", "income"), ("age", "income"), ("income", "loan_approved")]
    values = explain(edges, "auto")
    layers: list[list[str]] = velmora.CausalDAG.from_edges(edges).topological_layers()
    print("layers:", layers)
    print(f"velmora {velmora.__version__}:", values)
