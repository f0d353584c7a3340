"""Asymmetric Shapley Values over causal DAGs, computed in C++.

Build a graph with `CausalDAG` (or load a Markov equivalence class as a `CausalCPDAG` and
take one `consistent_extension()`), wrap it in an `ASVExplainer` and pass a value function
`value_fn(list[str]) -> float` to one of its methods:

- `explain` / `explain_with_diagnostics`: method "auto" picks by the graph's size and
  shape; "exact", "exact_dag", "exact_dag_sparse" and "exact_tree" compute exact values;
  "approx" and "uniform_sparse" sample topological orders (`n_samples`, `seed`,
  `parallel`); `value_fn_batch` evaluates many coalitions per Python call.
- `explain_adaptive` / `explain_adaptive_batch`: sample in batches until the estimates
  settle, with a standard error per node (and, given `ci`, a normal interval).
- `explain_quality` / `explain_quality_batch`: exact where that is affordable, adaptive
  sampling otherwise, with standard errors and what was given up and why.
- `explain_exact_ideals` / `explain_uniform`: exact values, or adaptive uniform sampling,
  over the order ideals of graphs of any size whose ideals fit a budget (`max_ideals`),
  with order counts past 64 bits.
- `explain_importance` / `explain_importance_batch`: adaptive importance sampling from a
  proposal that stays close to uniform on real causal graphs, any node count.
- `explain_accurate`: a relative-error target and/or a budget of value calls, met by the
  method predicted to need the fewest calls, with the reason for the choice.

To explain a fitted model over many rows, `ModelExplainer(dag, model.predict, background,
columns).explain(rows)` returns a `CausalExplanation` (values, base values, predictions;
`to_pandas()`, `to_shap()`, `plot()`); `InterventionalValue` gives the value functions
themselves and `explain_batched` runs the exact methods with a batch value function.

The README's "Methods" section lists every method with its cost, its limits and when to
use it, "Diagnostics" the keys of explain_with_diagnostics, and "Limits and errors" what
goes wrong and how it looks. A failing value function raises ValueError("value function
error: KeyError: 'x'"); the exception it raised, with its traceback, is the error's
`value_fn_exception`.
"""

from importlib.metadata import PackageNotFoundError
from importlib.metadata import version as _distribution_version

from ._types import (
    AccurateResult,
    AdaptiveBatchResult,
    AdaptiveMethod,
    AdaptiveResult,
    BatchValueFunction,
    Columns,
    ColumnSpec,
    ExactIdealsResult,
    ExplainDiagnostics,
    GraphSummary,
    ImportanceResult,
    Method,
    ModelDiagnostics,
    Proposal,
    QualityResult,
    UniformResult,
    ValueFunction,
)
from .velmora import ASVExplainer, CausalCPDAG, CausalDAG

__all__ = [
    "ASVExplainer",
    "AccurateResult",
    "AdaptiveBatchResult",
    "AdaptiveMethod",
    "AdaptiveResult",
    "BatchValueFunction",
    "CausalCPDAG",
    "CausalDAG",
    "CausalExplanation",
    "ColumnSpec",
    "Columns",
    "DEFAULT_MAX_BATCH_BYTES",
    "ExactIdealsResult",
    "ExplainDiagnostics",
    "GraphSummary",
    "InterventionalValue",
    "Method",
    "ModelDiagnostics",
    "ModelExplainer",
    "Predict",
    "ImportanceResult",
    "Method",
    "Proposal",
    "QualityResult",
    "RowValue",
    "UniformResult",
    "ValueFunction",
    "__version__",
    "explain_batched",
]

try:
    __version__: str = _distribution_version("velmora")
except PackageNotFoundError:
    # Imported from a build tree that was never installed.
    __version__ = "0+unknown"

# The model layer (velmora.models) needs numpy, and numpy cannot be loaded into a
# sub-interpreter: import it on first use, so that `import velmora` alone does not.
_MODEL_NAMES = frozenset(
    {
        "DEFAULT_MAX_BATCH_BYTES",
        "CausalExplanation",
        "InterventionalValue",
        "ModelExplainer",
        "Predict",
        "RowValue",
        "explain_batched",
    }
)


def __getattr__(name: str) -> object:
    if name in _MODEL_NAMES:
        from . import models

        return getattr(models, name)
    raise AttributeError(f"module 'velmora' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _MODEL_NAMES)
