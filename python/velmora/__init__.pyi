from collections.abc import Iterable, Sequence
from typing import Protocol, Self, SupportsFloat, SupportsIndex, final

from ._types import AccurateResult as AccurateResult
from ._types import AdaptiveBatchResult as AdaptiveBatchResult
from ._types import AdaptiveMethod as AdaptiveMethod
from ._types import AdaptiveResult as AdaptiveResult
from ._types import BatchValueFunction as BatchValueFunction
from ._types import Columns as Columns
from ._types import ColumnSpec as ColumnSpec
from ._types import ExactIdealsResult as ExactIdealsResult
from ._types import ExplainDiagnostics as ExplainDiagnostics
from ._types import GraphSummary as GraphSummary
from ._types import ImportanceResult as ImportanceResult
from ._types import Method as Method
from ._types import ModelDiagnostics as ModelDiagnostics
from ._types import Proposal as Proposal
from ._types import QualityResult as QualityResult
from ._types import UniformResult as UniformResult
from ._types import ValueFunction as ValueFunction
from .models import DEFAULT_MAX_BATCH_BYTES as DEFAULT_MAX_BATCH_BYTES
from .models import CausalExplanation as CausalExplanation
from .models import InterventionalValue as InterventionalValue
from .models import ModelExplainer as ModelExplainer
from .models import Predict as Predict
from .models import RowValue as RowValue
from .models import explain_batched as explain_batched

__version__: str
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

# What a float argument takes: anything with __float__ or __index__ (float, int, numpy
# scalars).
_Real = SupportsFloat | SupportsIndex

class _HasEdges(Protocol):
    # networkx's DiGraph and similar: edges() yields (from, to, ...) items.
    def edges(self) -> Iterable[Sequence[str]]: ...

@final
class CausalDAG:
    def __new__(cls) -> Self: ...
    @classmethod
    def from_networkx(cls, g: _HasEdges) -> CausalDAG: ...
    @classmethod
    def from_edges(cls, edges: Sequence[tuple[str, str]]) -> CausalDAG: ...
    def nodes(self) -> list[str]: ...
    def edges(self) -> list[tuple[str, str]]: ...
    def to_json(self) -> str: ...
    @classmethod
    def from_json(cls, s: str) -> CausalDAG: ...
    def to_dot(self) -> str: ...
    def add_edge(self, from_name: str, to_name: str) -> None: ...
    def validate(self) -> None: ...
    def ancestors(self, name: str) -> list[str]: ...
    def descendants(self, name: str) -> list[str]: ...
    def topological_layers(self) -> list[list[str]]: ...
    def inspect(self) -> GraphSummary: ...
    def d_convex_hull(self, names: Sequence[str]) -> list[str]: ...
    def strong_d_convex_hull(self, names: Sequence[str]) -> list[str]: ...
    def induced_subgraph(self, names: Sequence[str]) -> CausalDAG: ...

@final
class CausalCPDAG:
    def __new__(cls) -> Self: ...
    @classmethod
    def from_edges(
        cls,
        directed: Sequence[tuple[str, str]] = ...,
        undirected: Sequence[tuple[str, str]] = ...,
    ) -> CausalCPDAG: ...
    def nodes(self) -> list[str]: ...
    def directed_edges(self) -> list[tuple[str, str]]: ...
    def undirected_edges(self) -> list[tuple[str, str]]: ...
    def add_directed_edge(self, from_name: str, to_name: str) -> None: ...
    def add_undirected_edge(self, a_name: str, b_name: str) -> None: ...
    def validate_pdag(self) -> None: ...
    def validate_cpdag(self) -> None: ...
    def consistent_extension(self) -> CausalDAG: ...
    def strong_d_convex_hull(self, names: Sequence[str]) -> list[str]: ...
    def induced_subgraph(self, names: Sequence[str]) -> CausalCPDAG: ...
    def to_json(self) -> str: ...
    @classmethod
    def from_json(cls, s: str) -> CausalCPDAG: ...

@final
class ASVExplainer:
    def __new__(cls, dag: CausalDAG) -> Self: ...
    def explain(
        self,
        value_fn: ValueFunction | None = None,
        method: Method = "auto",
        n_samples: SupportsIndex = 10000,
        seed: SupportsIndex | None = None,
        value_fn_batch: BatchValueFunction | None = None,
        batch_size: SupportsIndex = 256,
        parallel: bool = False,
        num_threads: SupportsIndex | None = None,
    ) -> dict[str, float]: ...
    def explain_with_diagnostics(
        self,
        value_fn: ValueFunction | None = None,
        method: Method = "auto",
        n_samples: SupportsIndex = 10000,
        seed: SupportsIndex | None = None,
        value_fn_batch: BatchValueFunction | None = None,
        batch_size: SupportsIndex = 256,
        parallel: bool = False,
        num_threads: SupportsIndex | None = None,
    ) -> ExplainDiagnostics: ...
    def explain_adaptive(
        self,
        value_fn: ValueFunction,
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        ess_ratio_min: _Real = 0.10,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
        method: AdaptiveMethod = "approx",
    ) -> AdaptiveResult: ...
    def explain_adaptive_batch(
        self,
        value_fn_batch: BatchValueFunction,
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        ess_ratio_min: _Real = 0.10,
        seed: SupportsIndex | None = None,
    ) -> AdaptiveBatchResult: ...
    def explain_quality(
        self,
        value_fn: ValueFunction,
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
    ) -> QualityResult: ...
    def explain_quality_batch(
        self,
        value_fn_batch: BatchValueFunction,
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
    ) -> QualityResult: ...
    def explain_exact_ideals(
        self,
        value_fn: ValueFunction | None = None,
        value_fn_batch: BatchValueFunction | None = None,
        max_ideals: SupportsIndex | None = None,
    ) -> ExactIdealsResult: ...
    def explain_uniform(
        self,
        value_fn: ValueFunction | None = None,
        value_fn_batch: BatchValueFunction | None = None,
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
        max_ideals: SupportsIndex | None = None,
    ) -> UniformResult: ...
    def explain_importance(
        self,
        value_fn: ValueFunction,
        proposal: Proposal = "components",
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        ess_ratio_min: _Real = 0.10,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
    ) -> ImportanceResult: ...
    def explain_importance_batch(
        self,
        value_fn_batch: BatchValueFunction,
        proposal: Proposal = "components",
        min_samples: SupportsIndex = 1000,
        max_samples: SupportsIndex = 100000,
        batch_size: SupportsIndex = 1000,
        rel_tol: _Real = 0.01,
        ess_ratio_min: _Real = 0.10,
        seed: SupportsIndex | None = None,
        ci: _Real | None = None,
    ) -> ImportanceResult: ...
    def explain_accurate(
        self,
        value_fn: ValueFunction,
        rel_error: _Real | None = 0.01,
        max_calls: SupportsIndex | None = None,
        ci: _Real = 0.95,
        seed: SupportsIndex | None = None,
        batch_size: SupportsIndex = 1000,
        max_samples: SupportsIndex = 10000000,
    ) -> AccurateResult: ...
