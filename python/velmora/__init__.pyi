from collections.abc import Iterable, Sequence
from typing import Protocol, Self, SupportsIndex, final

from ._types import BatchValueFunction as BatchValueFunction
from ._types import ExplainDiagnostics as ExplainDiagnostics
from ._types import GraphSummary as GraphSummary
from ._types import Method as Method
from ._types import ValueFunction as ValueFunction

__version__: str
__all__ = [
    "ASVExplainer",
    "BatchValueFunction",
    "CausalDAG",
    "ExplainDiagnostics",
    "GraphSummary",
    "Method",
    "ValueFunction",
    "__version__",
]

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
