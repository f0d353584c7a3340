"""Types of the arguments and results of the native classes, usable at run time."""

from collections.abc import Callable, Mapping, Sequence
from typing import (
    Literal,
    NotRequired,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
)

# What a value function may return: float, int, bool, numpy scalars, anything with
# __float__ or __index__.
Number: TypeAlias = SupportsFloat | SupportsIndex


class NumberSequence(Protocol):
    """What a batch value function returns: a list, tuple or array of numbers (not an
    iterator: it must have a length and be indexable)."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Number: ...


ValueFunction: TypeAlias = Callable[[list[str]], Number]
"""Worth of one coalition, given as node names in the order the nodes were added."""

BatchValueFunction: TypeAlias = Callable[[list[list[str]]], NumberSequence]
"""Worths of many coalitions at once: one number per coalition, in the order given."""

# Written as a union of one-value literals so that, at run time too, it is a Union (which
# is what type checkers make of Literal["auto", "approx", ...]).
Method: TypeAlias = (
    Literal["auto"]
    | Literal["approx"]
    | Literal["exact"]
    | Literal["exact_tree"]
    | Literal["exact_dag"]
    | Literal["exact_dag_sparse"]
    | Literal["uniform_sparse"]
)


class GraphSummary(TypedDict):
    """Result of `CausalDAG.inspect()`."""

    n_nodes: int
    n_edges: int
    is_dag: bool
    is_rooted_tree: bool
    n_roots: int
    n_leaves: int
    max_depth: int
    recommended_method: Literal["exact", "exact_tree", "exact_dag", "approx"]
    estimated_dense_states: int | None


class ExplainDiagnostics(TypedDict):
    """Result of `ASVExplainer.explain_with_diagnostics()`."""

    values: dict[str, float]
    ess: float | None
    ess_ratio: float | None
    n_samples: int
    seed: int | None
    is_exact: bool
    method: Method
    parallel: bool
    num_threads: int | None
    deterministic: bool
    n_order_ideals: int | None
    state_ratio: float | None
    memory_mb: float | None
    fallback_from: str | None
    fallback_reason: str | None
    selected_method: Method


AdaptiveMethod: TypeAlias = Literal["approx"] | Literal["uniform_sparse"]
"""The samplers of `ASVExplainer.explain_adaptive()`: importance-weighted or uniform."""


class AdaptiveBatchResult(TypedDict):
    """Result of `ASVExplainer.explain_adaptive_batch()`."""

    values: dict[str, float]
    ess: float | None
    ess_ratio: float | None
    n_samples: int
    seed: int | None
    is_exact: bool
    method: Literal["approx_adaptive_batch"]
    converged: bool
    stderr: dict[str, float]


class AdaptiveResult(TypedDict):
    """Result of `ASVExplainer.explain_adaptive()`; the interval keys only when `ci` is
    given."""

    values: dict[str, float]
    ess: float | None
    ess_ratio: float | None
    n_samples: int
    seed: int | None
    is_exact: bool
    method: Literal["approx_adaptive"] | Literal["uniform_sparse_adaptive"]
    converged: bool
    stderr: dict[str, float]
    ci: NotRequired[float]
    ci_low: NotRequired[dict[str, float]]
    ci_high: NotRequired[dict[str, float]]


class QualityResult(TypedDict):
    """Result of `ASVExplainer.explain_quality()` and `explain_quality_batch()`. Exact
    results have no `ess`, `seed` or `converged` and an empty `stderr`; the interval keys
    come only when `ci` is given."""

    values: dict[str, float]
    ess: float | None
    ess_ratio: float | None
    n_samples: int
    seed: int | None
    is_exact: bool
    selected_method: (
        Literal["exact"]
        | Literal["exact_dag"]
        | Literal["exact_dag_sparse"]
        | Literal["exact_tree"]
        | Literal["uniform_sparse_adaptive"]
        | Literal["approx_adaptive"]
        | Literal["uniform_sparse_adaptive_batch"]
        | Literal["approx_adaptive_batch"]
    )
    converged: bool | None
    stderr: dict[str, float]
    fallback_from: str | None
    fallback_reason: str | None
    ci: NotRequired[float]
    ci_low: NotRequired[dict[str, float]]
    ci_high: NotRequired[dict[str, float]]


ColumnSpec: TypeAlias = int | str | Sequence[int | str]
"""The model columns of one node: an index, a DataFrame column label, or several of them."""

Columns: TypeAlias = Mapping[str, ColumnSpec] | Sequence[str]
"""Nodes to model columns: node name -> column(s), or one name per column (matched to nodes
by name)."""


class ModelDiagnostics(TypedDict):
    """`CausalExplanation.diagnostics`: how the values of `ModelExplainer.explain()` were
    computed. Every row is explained with the same seed, so the sampling figures are those
    of each row."""

    selected_method: str
    is_exact: bool
    n_samples: int
    seed: int | None
    ess: float | None
    ess_ratio: float | None
    fallback_from: str | None
    fallback_reason: str | None
    batched: bool
    n_coalitions: int | None
    model_calls: int
    coalitions_per_call: int


class ExactIdealsResult(TypedDict):
    """Result of `ASVExplainer.explain_exact_ideals()`: exact values over the order ideals,
    with the ideal count, log2 of the order count and the bound on the weights' relative
    error."""

    values: dict[str, float]
    ess: None
    ess_ratio: None
    n_samples: int
    seed: None
    is_exact: Literal[True]
    method: Literal["exact_ideals"]
    converged: None
    stderr: dict[str, float]
    n_order_ideals: int
    state_ratio: float
    memory_mb: float
    log2_orders: float
    weight_error_bound: float


class UniformResult(TypedDict):
    """Result of `ASVExplainer.explain_uniform()`; the interval keys only when `ci` is
    given."""

    values: dict[str, float]
    ess: float
    ess_ratio: float
    n_samples: int
    seed: int | None
    is_exact: Literal[False]
    method: Literal["uniform_ideals"] | Literal["uniform_ideals_batch"]
    converged: bool
    stderr: dict[str, float]
    ci: NotRequired[float]
    ci_low: NotRequired[dict[str, float]]
    ci_high: NotRequired[dict[str, float]]
    n_order_ideals: int
    state_ratio: float
    memory_mb: float
    log2_orders: float
    weight_error_bound: float


Proposal: TypeAlias = Literal["components"] | Literal["descendants"] | Literal["uniform"]
"""How `ASVExplainer.explain_importance()` draws orderings: the hook proposals
("components", "descendants") or uniformly among the ready nodes."""


class ImportanceResult(TypedDict):
    """Result of `ASVExplainer.explain_importance()` and `explain_importance_batch()`; the
    interval keys only when `ci` is given."""

    values: dict[str, float]
    ess: float | None
    ess_ratio: float | None
    n_samples: int
    seed: int | None
    is_exact: bool
    method: Literal["importance"] | Literal["importance_batch"]
    converged: bool
    stderr: dict[str, float]
    proposal: Proposal
    ci: NotRequired[float]
    ci_low: NotRequired[dict[str, float]]
    ci_high: NotRequired[dict[str, float]]


class AccurateResult(TypedDict):
    """Result of `ASVExplainer.explain_accurate()`. Exact results have standard errors of 0,
    no `ess` and no `seed`; `proposal` is set for importance sampling only."""

    values: dict[str, float]
    stderr: dict[str, float]
    ci: float
    ci_low: dict[str, float]
    ci_high: dict[str, float]
    is_exact: bool
    selected_method: str
    proposal: Proposal | None
    reason: str
    rel_error: float | None
    rel_error_achieved: float
    target_met: bool
    max_calls: int | None
    value_calls: int
    predicted_calls: float | None
    n_order_ideals: int | None
    n_samples: int
    ess: float | None
    ess_ratio: float | None
    seed: int | None
