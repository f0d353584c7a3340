"""Explaining a fitted model: value functions from a model and data, many rows at once, and
a result object that feeds pandas, shap and matplotlib.

The worth of a coalition S for one row x is interventional: the model's prediction averaged
over a background sample, each background row with the columns of S replaced by x's,

    v(S) = mean over background rows b of predict(b with b[cols(S)] = x[cols(S)]).

`InterventionalValue` holds the model, the background and the mapping from graph nodes to
columns; `InterventionalValue.at(x)` gives the single-coalition and the batch value function
for one row. `ModelExplainer` explains a whole matrix of rows: the exact methods (and the
sampling ones, once seeded) ask for a set of coalitions that does not depend on the values,
so it collects that set once, scores every (row, coalition) pair in a few large `predict`
calls and then computes each row from a table. `explain_batched` does the same for any batch
value function.

Only numpy is needed; pandas, matplotlib, shap and tqdm are imported when a method asks for
them.
"""

from __future__ import annotations

import importlib
import secrets
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from itertools import chain
from typing import Any, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

from ._types import (
    BatchValueFunction,
    Columns,
    ExplainDiagnostics,
    Method,
    ModelDiagnostics,
)
from .velmora import ASVExplainer, CausalDAG

__all__ = [
    "DEFAULT_MAX_BATCH_BYTES",
    "CausalExplanation",
    "InterventionalValue",
    "ModelExplainer",
    "Predict",
    "RowValue",
    "explain_batched",
]

DEFAULT_MAX_BATCH_BYTES = 16 * 2**20
"""Bound on the stacked matrix handed to one `predict` call: 16 MiB. Larger calls save
nothing once a call holds some thousand rows, and tree ensembles ran faster on 16 MiB
chunks than on one 256 MiB call (bench/README.md)."""

FloatArray = npt.NDArray[np.float64]

Predict: TypeAlias = Callable[[Any], npt.ArrayLike]
"""A model's prediction function: a 2-D array (or DataFrame) of rows in, one number per row
out, e.g. a regressor's `predict` or `lambda X: clf.predict_proba(X)[:, 1]`."""


def _optional(module: str, extra: str, what: str) -> Any:
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(
            f"{what} needs {module.split('.')[0]}: pip install 'velmora[{extra}]'"
        ) from err


def _is_frame(x: object) -> bool:
    # pandas without importing it: a DataFrame has both.
    return hasattr(x, "columns") and hasattr(x, "to_numpy")


def _draw_seed() -> int:
    return secrets.randbits(63)


class InterventionalValue:
    """The interventional worth of coalitions for a model, a background sample and the map
    from graph nodes to model columns.

    `predict` takes a 2-D array (or a DataFrame, when `background` is one) and returns one
    number per row: a regressor's `predict`, or e.g. `lambda X: clf.predict_proba(X)[:, 1]`.
    `nodes` is the graph (or its node names). `columns` maps node names to a column (index,
    or label of a DataFrame background) or to several columns (one-hot groups); or it is a
    sequence of column names, one per column, matched to nodes by name. With a DataFrame
    background it defaults to the frame's column names. Nodes without columns are not model
    inputs: they have no effect. Columns without a node always keep the background's values.

    A `predict` call gets at most `max_batch_bytes` of stacked rows (`coalitions_per_call`
    coalitions, each as many rows as the background); `model_calls` counts the calls.
    """

    def __init__(
        self,
        predict: Predict,
        background: Any,
        nodes: CausalDAG | Sequence[str],
        columns: Columns | None = None,
        *,
        max_batch_bytes: SupportsIndex = DEFAULT_MAX_BATCH_BYTES,
    ) -> None:
        if not callable(predict):
            raise TypeError("predict must be callable")
        names = nodes.nodes() if isinstance(nodes, CausalDAG) else list(nodes)
        if not names or not all(isinstance(n, str) for n in names):
            raise ValueError("nodes must be a CausalDAG or a non-empty sequence of names")
        if len(set(names)) != len(names):
            raise ValueError("nodes must not repeat a name")
        budget = int(max_batch_bytes)
        if budget <= 0:
            raise ValueError("max_batch_bytes must be > 0")

        self._frame_labels: list[Any] | None = None
        self._frame_dtypes: dict[Any, Any] | None = None
        if _is_frame(background):
            labels = list(background.columns)
            self._frame_labels = labels
            dtypes = dict(zip(labels, background.dtypes))
            if len(set(map(str, dtypes.values()))) > 1:
                self._frame_dtypes = dtypes
            matrix = np.array(background.to_numpy())
            if columns is None:
                columns = [str(label) for label in labels]
        else:
            # A copy: later changes to the caller's array must not change the values.
            matrix = np.array(background)
        if matrix.ndim != 2 or matrix.shape[0] == 0 or matrix.shape[1] == 0:
            raise ValueError(
                f"background must be a non-empty 2-D array (rows x columns), got shape "
                f"{matrix.shape}"
            )
        if columns is None:
            raise ValueError(
                "columns is required for an array background: a mapping from node names to "
                "column indices, or one name per column"
            )
        if isinstance(columns, str):
            raise TypeError("columns must be a mapping or a sequence of names, not a str")
        labels = [str(label) for label in self._frame_labels or ()]
        owner = self._column_owners(names, columns, labels, matrix.shape[1])

        self.predict = predict
        self.nodes: list[str] = names
        self._background = matrix
        self._position = {name: i for i, name in enumerate(names)}
        # owner[c]: the node that column c belongs to; len(names) (a column of the membership
        # matrix that is never set) for columns of no node.
        self._owner = owner
        per_coalition = matrix.shape[0] * matrix.shape[1] * matrix.dtype.itemsize
        self.coalitions_per_call: int = max(1, budget // per_coalition)
        self.model_calls: int = 0

    @staticmethod
    def _column_owners(
        names: list[str], columns: Columns, labels: list[str], n_columns: int
    ) -> npt.NDArray[np.intp]:
        owner = np.full(n_columns, len(names), dtype=np.intp)
        position = {name: i for i, name in enumerate(names)}
        if isinstance(columns, Mapping):
            if not columns:
                raise ValueError("columns maps no node to a column")
            label_column = {label: c for c, label in enumerate(labels)}
            for node, spec in columns.items():
                if node not in position:
                    raise ValueError(f"columns names a node that is not in the graph: {node!r}")
                specs = [spec] if isinstance(spec, (int, str, np.integer)) else list(spec)
                for s in specs:
                    if isinstance(s, str):
                        if not label_column:
                            raise ValueError(
                                f"column {s!r} is a label, but the background has no column "
                                "labels: use column indices"
                            )
                        if s not in label_column:
                            raise ValueError(f"no column labelled {s!r} in the background")
                        c = label_column[s]
                    else:
                        c = int(s)
                        if not 0 <= c < n_columns:
                            raise ValueError(
                                f"column {c} of node {node!r} is out of range for "
                                f"{n_columns} columns"
                            )
                    if owner[c] != len(names) and owner[c] != position[node]:
                        raise ValueError(
                            f"column {s!r} belongs to two nodes: {names[owner[c]]!r} and "
                            f"{node!r}"
                        )
                    owner[c] = position[node]
            return owner
        column_names = list(columns)
        if len(column_names) != n_columns:
            raise ValueError(f"columns gives {len(column_names)} names for {n_columns} columns")
        for c, name in enumerate(column_names):
            if name in position:
                owner[c] = position[name]
        if (owner == len(names)).all():
            raise ValueError("no column is named after a node of the graph")
        return owner

    def at(self, row: Any) -> RowValue:
        """The value functions of one row (an array of the background's width, or a one-row
        DataFrame or Series with its columns)."""
        rows = self.rows(row)
        if len(rows) != 1:
            raise ValueError(f"at() takes one row, got {len(rows)}")
        return RowValue(self, rows)

    def rows(self, rows: Any) -> npt.NDArray[Any]:
        """`rows` as a 2-D array in the background's column order."""
        labels = self._frame_labels
        # A DataFrame, or a Series (one row), is taken by the background's column labels.
        if labels is not None and hasattr(rows, "index") and hasattr(rows, "to_numpy"):
            frame = _is_frame(rows)
            present = rows.columns if frame else rows.index
            missing = [c for c in labels if c not in present]
            if missing:
                raise ValueError(f"rows lack the background's columns {missing}")
            matrix = np.asarray(rows[labels].to_numpy())
            if not frame:
                matrix = matrix.reshape(1, -1)
        else:
            matrix = np.asarray(rows)
            if matrix.ndim == 1:
                matrix = matrix.reshape(1, -1)
        width = self._background.shape[1]
        if matrix.ndim != 2 or matrix.shape[1] != width:
            raise ValueError(
                f"rows must have {width} columns like the background, got shape {matrix.shape}"
            )
        return matrix

    def masks(self, coalitions: Sequence[Sequence[str]]) -> npt.NDArray[np.bool_]:
        """Column masks of the coalitions (coalitions x columns): True where the column is
        taken from the explained row."""
        n = len(coalitions)
        lengths = np.fromiter(map(len, coalitions), dtype=np.intp, count=n)
        try:
            members = np.fromiter(
                map(self._position.__getitem__, chain.from_iterable(coalitions)),
                dtype=np.intp,
                count=int(lengths.sum()),
            )
        except KeyError as err:
            raise ValueError(f"unknown node in a coalition: {err.args[0]!r}") from None
        inside = np.zeros((n, len(self.nodes) + 1), dtype=np.bool_)
        inside[np.repeat(np.arange(n), lengths), members] = True
        return inside[:, self._owner]

    def scores(
        self, rows: npt.NDArray[Any], masks: npt.NDArray[np.bool_]
    ) -> Iterator[tuple[int, FloatArray]]:
        """Values of every (row, coalition) pair, row-major (pair r * len(masks) + k is row r
        with coalition k), as (first pair, values) per `predict` call."""
        total = len(rows) * len(masks)
        step = self.coalitions_per_call
        for start in range(0, total, step):
            pair = np.arange(start, min(start + step, total))
            row, coalition = np.divmod(pair, len(masks))
            yield start, self._score(rows[row], masks[coalition])

    def score(self, rows: Any, coalitions: Sequence[Sequence[str]]) -> FloatArray:
        """v(S) of every coalition for every row: an array rows x coalitions."""
        matrix = self.rows(rows)
        masks = self.masks(coalitions)
        out = np.empty(len(matrix) * len(masks))
        for start, values in self.scores(matrix, masks):
            out[start : start + len(values)] = values
        return out.reshape(len(matrix), len(masks))

    def _score(self, rows: npt.NDArray[Any], masks: npt.NDArray[np.bool_]) -> FloatArray:
        # One predict over the stacked matrix: pair i's block holds the background with the
        # masked columns taken from rows[i].
        background = self._background
        n, width = len(rows), background.shape[1]
        stacked = np.where(masks[:, None, :], rows[:, None, :], background[None, :, :])
        y = np.asarray(self.predict(self._model_input(stacked.reshape(-1, width))))
        self.model_calls += 1
        expected = n * background.shape[0]
        if y.shape == (expected, 1):
            y = y[:, 0]
        if y.shape != (expected,):
            raise ValueError(
                f"predict returned shape {y.shape} for {expected} rows: it must return one "
                "number per row (for a classifier e.g. lambda X: clf.predict_proba(X)[:, 1])"
            )
        means: FloatArray = y.astype(np.float64, copy=False).reshape(n, -1).mean(axis=1)
        return means

    def _model_input(self, matrix: npt.NDArray[Any]) -> Any:
        if self._frame_labels is None:
            return matrix
        pd = importlib.import_module("pandas")
        frame = pd.DataFrame(matrix, columns=self._frame_labels, copy=False)
        return frame if self._frame_dtypes is None else frame.astype(self._frame_dtypes)

    def node_data(self, rows: npt.NDArray[Any]) -> FloatArray:
        """The rows' feature value per node (rows x nodes) for plots: a node's one column as
        a float, NaN for nodes with no column, several columns or values that are not
        numbers."""
        out = np.full((len(rows), len(self.nodes)), np.nan)
        for i in range(len(self.nodes)):
            (cols,) = np.nonzero(self._owner == i)
            if len(cols) == 1:
                try:
                    out[:, i] = rows[:, cols[0]].astype(np.float64)
                except (TypeError, ValueError):
                    pass
        return out


class RowValue:
    """The value functions of one row: call it with a coalition (`value_fn`), or use
    `batch` (`value_fn_batch`), which scores all coalitions of a call with one `predict` per
    `coalitions_per_call` coalitions."""

    def __init__(self, value: InterventionalValue, row: npt.NDArray[Any]) -> None:
        self.value = value
        self._row = row

    def __call__(self, coalition: list[str]) -> float:
        return float(self.batch([coalition])[0])

    def batch(self, coalitions: list[list[str]]) -> FloatArray:
        masks = self.value.masks(coalitions)
        out = np.empty(len(masks))
        for start, values in self.value.scores(self._row, masks):
            out[start : start + len(values)] = values
        return out


# Collect, score, compute: the coalitions that a run asks for, then the run again on a table.


def _collect(
    explainer: ASVExplainer, method: Method, settings: dict[str, Any]
) -> dict[tuple[str, ...], int]:
    asked: dict[tuple[str, ...], int] = {}

    def record(coalition: list[str]) -> float:
        asked.setdefault(tuple(coalition), len(asked))
        return 0.0

    explainer.explain_with_diagnostics(value_fn=record, method=method, **settings)
    return asked


def _compute(
    explainer: ASVExplainer,
    method: Method,
    settings: dict[str, Any],
    asked: dict[tuple[str, ...], int],
    values: list[float],
) -> ExplainDiagnostics:
    def lookup(coalition: list[str]) -> float:
        return values[asked[tuple(coalition)]]

    return explainer.explain_with_diagnostics(value_fn=lookup, method=method, **settings)


def _settings(
    n_samples: SupportsIndex,
    seed: SupportsIndex | None,
    parallel: bool,
    num_threads: SupportsIndex | None,
) -> dict[str, Any]:
    # Both runs must ask for the same coalitions: a sampled run does once its seed is fixed.
    return {
        "n_samples": n_samples,
        "seed": _draw_seed() if seed is None else seed,
        "parallel": parallel,
        "num_threads": num_threads,
    }


def explain_batched(
    explainer: ASVExplainer,
    value_fn_batch: BatchValueFunction,
    method: Method = "auto",
    *,
    n_samples: SupportsIndex = 10000,
    seed: SupportsIndex | None = None,
    parallel: bool = False,
    num_threads: SupportsIndex | None = None,
    batch_size: SupportsIndex | None = None,
) -> ExplainDiagnostics:
    """Any method of `explain`, the exact ones included, with a batch value function.

    The coalitions that `method` asks for do not depend on the values (for the sampling
    methods, once the seed is fixed; without a `seed` one is drawn and reported), so they
    are collected first by a run that values nothing, then scored with `value_fn_batch` in
    calls of `batch_size` coalitions (None: all in one call), and the method runs again on
    those numbers. The result is `explain_with_diagnostics(value_fn=...)`'s, number for
    number, for a value function that returns what `value_fn_batch` returned.
    """
    settings = _settings(n_samples, seed, parallel, num_threads)
    asked = _collect(explainer, method, settings)
    coalitions = list(asked)
    step = len(coalitions) if batch_size is None else int(batch_size)
    if step <= 0:
        raise ValueError("batch_size must be > 0")
    values: list[float] = []
    for start in range(0, len(coalitions), step):
        part = [list(c) for c in coalitions[start : start + step]]
        got = value_fn_batch(part)
        if isinstance(got, str):
            raise ValueError(f"value_fn_batch returned a string for {len(part)} coalitions")
        if len(got) != len(part):
            raise ValueError(
                f"value_fn_batch returned {len(got)} values for {len(part)} coalitions"
            )
        values.extend(float(got[i]) for i in range(len(part)))
    return _compute(explainer, method, settings, asked, values)


class _Silent:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass


def _progress(total: int, enabled: bool) -> Any:
    if not enabled:
        return _Silent()
    tqdm = _optional("tqdm.auto", "progress", "progress=True").tqdm
    return tqdm(total=total, unit="row")


class ModelExplainer:
    """ASV of a model's predictions, row by row, over a causal graph.

    `ModelExplainer(dag, predict, background, columns)` wraps an `ASVExplainer` of `dag` and
    an `InterventionalValue` (see there for `predict`, `background`, `columns` and
    `max_batch_bytes`). `explain(rows, method=...)` returns a `CausalExplanation`.
    """

    def __init__(
        self,
        dag: CausalDAG,
        predict: Predict,
        background: Any,
        columns: Columns | None = None,
        *,
        max_batch_bytes: SupportsIndex = DEFAULT_MAX_BATCH_BYTES,
    ) -> None:
        self.explainer = ASVExplainer(dag)
        self.value = InterventionalValue(
            predict, background, dag, columns, max_batch_bytes=max_batch_bytes
        )
        self.nodes: list[str] = list(self.value.nodes)

    def explain(
        self,
        rows: Any,
        method: Method = "auto",
        *,
        n_samples: SupportsIndex = 10000,
        seed: SupportsIndex | None = None,
        parallel: bool = False,
        num_threads: SupportsIndex | None = None,
        batched: bool = True,
        progress: bool = False,
    ) -> CausalExplanation:
        """Explain every row of `rows` (2-D array or DataFrame; a 1-D array is one row).

        `method` and the sampling settings are those of `ASVExplainer.explain`. Every row is
        explained with the same seed (drawn once when `seed` is None and reported in the
        diagnostics), so sampled rows share their orderings and a row's values are what
        `explain(value_fn=model_explainer.value.at(row), ...)` gives with that seed.

        `batched=True` collects the coalitions the method asks for once and scores all rows'
        coalitions together, `coalitions_per_call` (row, coalition) pairs per `predict`
        call; `batched=False` calls the single-coalition function once per coalition and
        row (slow; the reference). `progress=True` shows a tqdm bar over the rows.
        """
        matrix = self.value.rows(rows)
        if len(matrix) == 0:
            raise ValueError("no rows to explain")
        settings = _settings(n_samples, seed, parallel, num_threads)
        n_rows, n_nodes = len(matrix), len(self.nodes)
        values = np.empty((n_rows, n_nodes))
        base_values = np.empty(n_rows)
        predictions = np.empty(n_rows)
        calls_before = self.value.model_calls
        info: ExplainDiagnostics | None = None
        n_coalitions = 0
        bar = _progress(n_rows, progress)
        try:
            if batched:
                asked = _collect(self.explainer, method, settings)
                # v(empty) and v(all) are reported even if a method never asks for them.
                asked.setdefault((), len(asked))
                asked.setdefault(tuple(self.nodes), len(asked))
                n_coalitions = len(asked)
                empty, full = asked[()], asked[tuple(self.nodes)]
                masks = self.value.masks(list(asked))
                table = np.empty(n_coalitions)
                for start, scored in self.value.scores(matrix, masks):
                    done = 0
                    while done < len(scored):
                        row, k = divmod(start + done, n_coalitions)
                        take = min(n_coalitions - k, len(scored) - done)
                        table[k : k + take] = scored[done : done + take]
                        done += take
                        if k + take < n_coalitions:
                            continue
                        row_values = table.tolist()
                        info = _compute(self.explainer, method, settings, asked, row_values)
                        values[row] = [info["values"][name] for name in self.nodes]
                        base_values[row] = row_values[empty]
                        predictions[row] = row_values[full]
                        bar.update()
            else:
                for row in range(n_rows):
                    value_fn = RowValue(self.value, matrix[row : row + 1])
                    info = self.explainer.explain_with_diagnostics(
                        value_fn=value_fn, method=method, **settings
                    )
                    n_coalitions = 0  # not counted on this path
                    values[row] = [info["values"][name] for name in self.nodes]
                    base_values[row] = value_fn([])
                    predictions[row] = value_fn(list(self.nodes))
                    bar.update()
        finally:
            bar.close()
        assert info is not None
        diagnostics: ModelDiagnostics = {
            "selected_method": info["selected_method"],
            "is_exact": info["is_exact"],
            "n_samples": info["n_samples"],
            "seed": info["seed"],
            "ess": info["ess"],
            "ess_ratio": info["ess_ratio"],
            "fallback_from": info["fallback_from"],
            "fallback_reason": info["fallback_reason"],
            "batched": batched,
            "n_coalitions": n_coalitions if batched else None,
            "model_calls": self.value.model_calls - calls_before,
            "coalitions_per_call": self.value.coalitions_per_call,
        }
        return CausalExplanation(
            values=values,
            base_values=base_values,
            predictions=predictions,
            node_names=list(self.nodes),
            method=info["selected_method"],
            diagnostics=diagnostics,
            data=self.value.node_data(matrix),
            row_index=list(rows.index) if _is_frame(rows) else None,
        )


@dataclass(frozen=True, eq=False)
class CausalExplanation:
    """ASVs of many rows: `values` (rows x nodes, columns in `node_names` order),
    `base_values` v(empty) and `predictions` v(all) per row, the `method` that produced
    them and `diagnostics`. Each row's values add up to its prediction minus its base value
    (`efficiency_residuals()` shows by how much they miss)."""

    values: FloatArray
    base_values: FloatArray
    predictions: FloatArray
    node_names: list[str]
    method: str
    diagnostics: ModelDiagnostics
    data: FloatArray | None = None
    row_index: list[Any] | None = field(default=None)

    def __len__(self) -> int:
        return len(self.values)

    def efficiency_residuals(self) -> FloatArray:
        """Per row: sum of the values minus (prediction - base value); zero up to rounding."""
        residuals: FloatArray = self.values.sum(axis=1) - (self.predictions - self.base_values)
        return residuals

    def to_pandas(self) -> Any:
        """The values as a pandas DataFrame (rows x nodes), indexed like the rows given."""
        pd = _optional("pandas", "pandas", "to_pandas()")
        return pd.DataFrame(self.values, columns=self.node_names, index=self.row_index)

    def to_shap(self) -> Any:
        """A `shap.Explanation`, so that shap's waterfall, bar and beeswarm plots show the
        causal values (`data` colours the beeswarm)."""
        shap = _optional("shap", "shap", "to_shap()")
        return shap.Explanation(
            values=self.values,
            base_values=self.base_values,
            data=self.data,
            feature_names=list(self.node_names),
        )

    def plot(self, row: int | None = None, *, ax: Any = None, max_display: int = 12) -> Any:
        """A matplotlib bar chart: of one row's values (`row`), or, by default, of the mean
        absolute value per node across rows. The largest `max_display` nodes are shown, the
        rest summed in one bar. Returns the Axes."""
        plt = _optional("matplotlib.pyplot", "plot", "plot()")
        if row is not None:
            if not -len(self) <= row < len(self):
                raise IndexError(f"row {row} out of range for {len(self)} rows")
            heights = self.values[row]
            label_of_row = row if self.row_index is None else self.row_index[row]
            title = (
                f"row {label_of_row}: prediction {self.predictions[row]:.4g}, "
                f"base value {self.base_values[row]:.4g}"
            )
            label = "ASV"
        else:
            heights = np.abs(self.values).mean(axis=0)
            title = f"mean |ASV| over {len(self)} rows"
            label = "mean |ASV|"
        order = np.argsort(-np.abs(heights), kind="stable")
        shown = [int(i) for i in order[: max(1, max_display)]]
        names = [self.node_names[i] for i in shown]
        bars = [float(heights[i]) for i in shown]
        rest = order[len(shown) :]
        if len(rest):
            names.append(f"{len(rest)} other nodes")
            bars.append(float(heights[rest].sum()))
        if ax is None:
            _, ax = plt.subplots(figsize=(7, 0.45 * len(names) + 1.2))
        colours = ["#d6604d" if b >= 0 else "#4393c3" for b in bars]
        ax.barh(range(len(names))[::-1], bars, color=colours)
        ax.set_yticks(range(len(names))[::-1], names)
        ax.axvline(0.0, color="black", linewidth=0.8)
        ax.set_xlabel(label)
        ax.set_title(title)
        return ax
