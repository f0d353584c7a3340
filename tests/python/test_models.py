"""The model layer: interventional value functions, many rows, exact values from a batch
function, and the result object with its pandas, shap and matplotlib views."""

import importlib.util
import itertools
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import velmora
from graphs import make_dag
from oracles import brute_asv

ROOT = Path(__file__).resolve().parents[2]


def load_example():
    spec = importlib.util.spec_from_file_location(
        "explain_model", ROOT / "examples" / "explain_model.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Counted:
    """A predict function that counts its calls and the rows it was given."""

    def __init__(self, predict):
        self.predict = predict
        self.calls = 0
        self.rows = 0

    def __call__(self, X):
        self.calls += 1
        self.rows += len(X)
        return self.predict(X)


# A small model with interactions over 6 columns; column 5 belongs to no node.
def toy_predict(X):
    X = np.asarray(X, dtype=float)
    return np.sin(X[:, 0]) * X[:, 1] + X[:, 2] ** 2 - X[:, 3] * X[:, 4] + 0.5 * X[:, 5]


TOY_EDGES = [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d"), ("d", "e")]
TOY_NODES = ["a", "b", "c", "d", "e"]
# b is one-hot-like (two columns), e is not a model input, column 5 is no node's.
TOY_COLUMNS = {"a": 0, "b": [1, 2], "c": 3, "d": 4}


@pytest.fixture(scope="module")
def toy():
    rng = np.random.default_rng(5)
    background = rng.normal(size=(7, 6))
    rows = rng.normal(size=(4, 6))
    return background, rows


def definition(predict, background, row, columns, coalition):
    """v(S) as the docs define it: background rows with S's columns taken from the row,
    predictions averaged."""
    X = background.copy()
    for node in coalition:
        cols = columns.get(node, [])
        cols = [cols] if isinstance(cols, int) else cols
        X[:, cols] = row[cols]
    return float(np.mean(predict(X)))


def test_value_of_every_coalition_follows_the_definition_in_both_forms(toy):
    background, rows = toy
    value = velmora.InterventionalValue(
        toy_predict, background, TOY_NODES, TOY_COLUMNS, max_batch_bytes=3 * 7 * 6 * 8
    )
    assert value.coalitions_per_call == 3
    coalitions = [[n for j, n in enumerate(TOY_NODES) if m >> j & 1] for m in range(32)]
    for row in rows:
        at = value.at(row)
        expected = [definition(toy_predict, background, row, TOY_COLUMNS, c) for c in coalitions]
        before = value.model_calls
        batch = at.batch(coalitions)
        assert value.model_calls - before == math.ceil(32 / 3)
        single = [at(c) for c in coalitions]
        np.testing.assert_allclose(batch, expected, rtol=0, atol=1e-12)
        np.testing.assert_allclose(single, expected, rtol=0, atol=1e-12)
        # e is no model input: adding it never changes a value.
        with_e = [coalitions.index(c + ["e"]) for c in coalitions if "e" not in c]
        without_e = [i for i, c in enumerate(coalitions) if "e" not in c]
        assert np.array_equal(batch[with_e], batch[without_e])
    assert value.score(rows, coalitions).shape == (4, 32)
    np.testing.assert_array_equal(
        value.score(rows[:1], coalitions)[0], value.at(rows[0]).batch(coalitions)
    )


def test_exact_values_match_the_definition_over_all_topological_orders(toy):
    background, rows = toy
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS)
    result = model.explain(rows, method="exact")
    assert result.node_names == TOY_NODES and result.values.shape == (4, 5)
    for r, row in enumerate(rows):
        expected, _ = brute_asv(
            TOY_EDGES,
            TOY_NODES,
            lambda c: definition(toy_predict, background, row, TOY_COLUMNS, c),
        )
        np.testing.assert_allclose(result.values[r], [expected[n] for n in TOY_NODES], atol=1e-12)
        assert result.values[r, TOY_NODES.index("e")] == 0.0
        assert result.base_values[r] == pytest.approx(
            definition(toy_predict, background, row, TOY_COLUMNS, []), abs=1e-12
        )
        assert result.predictions[r] == pytest.approx(
            definition(toy_predict, background, row, TOY_COLUMNS, TOY_NODES), abs=1e-12
        )


# (method, sampling settings): every method whose coalitions do not depend on the values.
METHODS = [
    ("auto", {}),
    ("exact", {}),
    ("exact_dag", {}),
    ("exact_dag_sparse", {}),
    ("approx", {"n_samples": 300, "seed": 11}),
    ("approx", {"n_samples": 300, "seed": 11, "parallel": True, "num_threads": 3}),
    ("uniform_sparse", {"n_samples": 300, "seed": 4}),
]


@pytest.fixture(scope="module")
def diabetes():
    pytest.importorskip("sklearn")
    example = load_example()
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import GradientBoostingRegressor

    X, y = load_diabetes(return_X_y=True, as_frame=True)
    model = GradientBoostingRegressor(n_estimators=40, random_state=0).fit(X, y)
    return example, X, model


@pytest.mark.parametrize("method,settings", METHODS)
def test_batched_rows_equal_the_single_function_in_few_predict_calls(diabetes, method, settings):
    example, X, model = diabetes
    background = X.sample(30, random_state=1)
    rows = X.iloc[:9]
    predict = Counted(model.predict)
    # Room for 40 (row, coalition) pairs per call: the 9 rows' pairs need several calls.
    per_pair = 30 * X.shape[1] * 8
    explainer = velmora.ModelExplainer(
        example.diabetes_dag(), predict, background, max_batch_bytes=40 * per_pair + 7
    )
    assert explainer.value.coalitions_per_call == 40
    batched = explainer.explain(rows, method, **settings)
    d = batched.diagnostics
    assert d["model_calls"] == predict.calls
    assert predict.calls <= math.ceil(len(rows) * d["n_coalitions"] / 40)
    assert predict.rows == len(rows) * d["n_coalitions"] * 30
    single = explainer.explain(rows, method, batched=False, **settings)
    np.testing.assert_allclose(batched.values, single.values, rtol=0, atol=1e-12)
    np.testing.assert_allclose(batched.base_values, single.base_values, rtol=0, atol=1e-12)
    np.testing.assert_allclose(batched.predictions, single.predictions, rtol=0, atol=1e-12)
    assert batched.method == single.method and d["is_exact"] == (
        method != "approx" and method != "uniform_sparse"
    )
    # Each row's values add up to its prediction minus its base value.
    assert np.abs(batched.efficiency_residuals()).max() < 1e-9
    np.testing.assert_allclose(batched.predictions, model.predict(rows), atol=1e-9)


def test_exact_rows_of_the_example_cost_one_predict_call_per_chunk_of_pairs(diabetes):
    example, X, model = diabetes
    predict = Counted(model.predict)
    explainer = velmora.ModelExplainer(
        example.diabetes_dag(), predict, X.sample(50, random_state=0)
    )
    result = explainer.explain(X.iloc[:100], method="exact")
    pairs = 100 * result.diagnostics["n_coalitions"]
    assert predict.calls == math.ceil(pairs / explainer.value.coalitions_per_call)
    assert result.diagnostics["model_calls"] == predict.calls
    per_row = velmora.ModelExplainer(
        example.diabetes_dag(), model.predict, X.sample(50, random_state=0)
    )
    one = per_row.value.at(X.iloc[[3]])
    info = per_row.explainer.explain_with_diagnostics(value_fn=one, method="exact")
    assert [info["values"][n] for n in result.node_names] == pytest.approx(
        result.values[3], abs=1e-12
    )


def test_a_drawn_seed_is_reported_and_reproduces_the_run(toy):
    background, rows = toy
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS)
    first = model.explain(rows, method="approx", n_samples=200)
    seed = first.diagnostics["seed"]
    assert isinstance(seed, int)
    again = model.explain(rows, method="approx", n_samples=200, seed=seed)
    np.testing.assert_array_equal(first.values, again.values)
    assert model.explain(rows, method="exact").diagnostics["seed"] is None


def test_the_batch_form_serves_the_native_batched_path(toy):
    background, rows = toy
    dag = make_dag(TOY_EDGES)
    value = velmora.InterventionalValue(toy_predict, background, dag, TOY_COLUMNS)
    at = value.at(rows[2])
    explainer = velmora.ASVExplainer(dag)
    batch = explainer.explain(value_fn_batch=at.batch, n_samples=500, seed=3, batch_size=50)
    loop = explainer.explain(
        value_fn_batch=lambda cs: [at(c) for c in cs], n_samples=500, seed=3, batch_size=50
    )
    assert batch == pytest.approx(loop, abs=1e-12)


@pytest.mark.parametrize("method", ["exact", "exact_dag", "exact_dag_sparse", "exact_tree", "auto"])
@pytest.mark.parametrize("batch_size", [None, 1, 4])
def test_explain_batched_gives_the_single_function_numbers(method, batch_size):
    edges = [("r", "x"), ("r", "y"), ("x", "z"), ("x", "w")]  # a rooted tree
    dag = make_dag(edges)
    explainer = velmora.ASVExplainer(dag)
    weight = {"r": 1.0, "x": -2.0, "y": 0.5, "z": 3.0, "w": 0.25}

    def v(c):
        return sum(weight[n] for n in c) ** 2

    calls = []

    def v_batch(cs):
        calls.append(len(cs))
        return np.array([v(c) for c in cs])

    got = velmora.explain_batched(explainer, v_batch, method, batch_size=batch_size)
    want = explainer.explain_with_diagnostics(value_fn=v, method=method)
    assert got["values"] == want["values"]
    assert got["selected_method"] == want["selected_method"]
    distinct = sum(calls)
    assert len(calls) == (1 if batch_size is None else math.ceil(distinct / batch_size))


@pytest.mark.parametrize(
    "answer,message",
    [
        (lambda cs: [0.0] * (len(cs) - 1), "value_fn_batch returned 2 values for 3 coalitions"),
        (lambda cs: "0.0", "value_fn_batch returned a string for 3 coalitions"),
    ],
)
def test_explain_batched_refuses_an_answer_of_the_wrong_length(answer, message):
    explainer = velmora.ASVExplainer(make_dag([("a", "b")]))
    with pytest.raises(ValueError, match=message):
        velmora.explain_batched(explainer, answer, "exact")


def test_data_frames_in_and_out(diabetes):
    pd = pytest.importorskip("pandas")
    example, X, model = diabetes
    seen = []

    def predict(frame):
        seen.append(frame)
        return model.predict(frame[list(X.columns)])

    # Background columns in another order than the model's, mixed dtypes: the model must get
    # frames labelled and typed like the background.
    background = X.sample(10, random_state=2)[list(reversed(X.columns))].copy()
    background["age"] = (background["age"] * 1000).round().astype("int64")
    rows = X.iloc[[5, 9, 20]][list(X.columns)].copy()
    rows["age"] = (rows["age"] * 1000).round().astype("int64")
    explainer = velmora.ModelExplainer(example.diabetes_dag(), predict, background)
    result = explainer.explain(rows, method="exact")
    assert all(isinstance(f, pd.DataFrame) for f in seen)
    assert list(seen[0].columns) == list(background.columns)
    assert seen[0]["age"].dtype == np.int64 and seen[0]["bmi"].dtype == np.float64
    table = result.to_pandas()
    assert list(table.index) == [5, 9, 20] and list(table.columns) == result.node_names
    np.testing.assert_array_equal(table.to_numpy(), result.values)
    # data holds each node's own feature value, for shap's colouring.
    np.testing.assert_array_equal(result.data[:, result.node_names.index("age")], rows["age"])


def test_rows_are_taken_as_arrays_frames_series_and_single_rows(toy):
    background, rows = toy
    value = velmora.InterventionalValue(toy_predict, background, TOY_NODES, TOY_COLUMNS)
    np.testing.assert_array_equal(value.rows(rows[0]), rows[:1])
    np.testing.assert_array_equal(value.rows(rows), rows)
    pd = pytest.importorskip("pandas")
    labels = ["a", "b1", "b2", "c", "d", "extra"]
    frame = pd.DataFrame(background, columns=labels)
    by_label = velmora.InterventionalValue(
        lambda f: toy_predict(f.to_numpy()),
        frame,
        TOY_NODES,
        {"a": "a", "b": ["b1", "b2"], "c": "c", "d": "d"},
    )
    # Frames are taken by label, whatever their column order; a Series is one row.
    shuffled = pd.DataFrame(rows, columns=labels)[labels[::-1]]
    np.testing.assert_array_equal(by_label.rows(shuffled), rows)
    np.testing.assert_array_equal(by_label.rows(shuffled.iloc[2]), rows[2:3])
    assert by_label.at(shuffled.iloc[2])(["b", "d"]) == value.at(rows[2])(["b", "d"])
    with pytest.raises(ValueError, match="rows lack the background's columns \\['extra'\\]"):
        by_label.rows(shuffled.drop(columns="extra"))
    with pytest.raises(ValueError, match="rows lack the background's columns \\['extra'\\]"):
        by_label.rows(shuffled.drop(columns="extra").iloc[0])


def test_shap_exact_agrees_on_a_graph_without_edges(toy):
    shap = pytest.importorskip("shap")
    rng = np.random.default_rng(9)
    background = rng.normal(size=(25, 6))
    rows = rng.normal(size=(3, 6))
    names = ["f0", "f1", "f2", "f3", "f4", "f5"]
    explainer = velmora.ModelExplainer(make_dag([], nodes=names), toy_predict, background, names)
    ours = explainer.explain(rows)
    theirs = shap.explainers.Exact(
        toy_predict, shap.maskers.Independent(background, max_samples=len(background))
    )(rows)
    np.testing.assert_allclose(ours.values, theirs.values, rtol=0, atol=1e-9)
    np.testing.assert_allclose(ours.base_values, theirs.base_values, rtol=0, atol=1e-9)
    exp = ours.to_shap()
    assert isinstance(exp, shap.Explanation)
    assert list(exp.feature_names) == names
    np.testing.assert_array_equal(exp.values, ours.values)
    np.testing.assert_array_equal(exp.data, rows)


def test_plots_of_a_row_and_of_all_rows(toy, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    background, rows = toy
    result = velmora.ModelExplainer(
        make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS
    ).explain(rows)
    ax = result.plot(row=1)
    bars = sorted(p.get_width() for p in ax.patches)
    assert bars == pytest.approx(sorted(result.values[1]))
    ax = result.plot(max_display=2)
    labels = [t.get_text() for t in ax.get_yticklabels()]
    mean_abs = np.abs(result.values).mean(axis=0)
    top = [TOY_NODES[i] for i in np.argsort(-mean_abs)[:2]]
    assert labels == top + ["3 other nodes"]  # largest first, from the top
    assert ax.patches[-1].get_width() == pytest.approx(np.sort(mean_abs)[:3].sum())
    ax.figure.savefig(tmp_path / "summary.png")
    assert (tmp_path / "summary.png").stat().st_size > 0
    with pytest.raises(IndexError):
        result.plot(row=4)


def test_progress_bar_counts_rows(toy, capsys):
    pytest.importorskip("tqdm")
    background, rows = toy
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS)
    model.explain(rows)
    assert capsys.readouterr().err == ""  # silent unless asked
    model.explain(rows, progress=True)
    assert "4/4" in capsys.readouterr().err


@pytest.mark.parametrize(
    "module,call,extra",
    [
        ("pandas", lambda r: r.to_pandas(), "velmora[pandas]"),
        ("shap", lambda r: r.to_shap(), "velmora[shap]"),
        ("matplotlib.pyplot", lambda r: r.plot(), "velmora[plot]"),
        ("tqdm.auto", None, "velmora[progress]"),
    ],
)
def test_missing_optional_packages_name_their_extra(toy, monkeypatch, module, call, extra):
    background, rows = toy
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS)
    result = model.explain(rows[:1])
    monkeypatch.setitem(sys.modules, module, None)  # import fails
    with pytest.raises(ImportError, match=extra.replace("[", r"\[").replace("]", r"\]")):
        if call is None:
            model.explain(rows, progress=True)
        else:
            call(result)


NODES = ["a", "b", "c"]
BACKGROUND = np.zeros((2, 3))


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"columns": {"a": 0, "zz": 1}}, ValueError, "not in the graph: 'zz'"),
        ({"columns": {"a": 3}}, ValueError, "out of range for 3 columns"),
        ({"columns": {"a": 0, "b": [1, 0]}}, ValueError, "belongs to two nodes: 'a' and 'b'"),
        ({"columns": {"a": "x"}}, ValueError, "no column labels"),
        ({"columns": ["a", "b"]}, ValueError, "2 names for 3 columns"),
        ({"columns": ["x", "y", "z"]}, ValueError, "no column is named after a node"),
        ({"columns": "abc"}, TypeError, "not a str"),
        ({}, ValueError, "columns is required"),
        ({"columns": {}}, ValueError, "maps no node"),
        ({"columns": NODES, "background": np.zeros((0, 3))}, ValueError, "non-empty 2-D"),
        ({"columns": NODES, "background": np.zeros(3)}, ValueError, "non-empty 2-D"),
        ({"columns": NODES, "nodes": ["a", "a"]}, ValueError, "repeat"),
        ({"columns": NODES, "max_batch_bytes": 0}, ValueError, "max_batch_bytes"),
        ({"columns": NODES, "predict": "model"}, TypeError, "callable"),
    ],
)
def test_bad_setups_are_refused(kwargs, error, message):
    args = {"predict": lambda X: X.sum(axis=1), "background": BACKGROUND, "nodes": NODES}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        velmora.InterventionalValue(**args)


def test_bad_calls_are_refused_before_the_model_runs(toy):
    background, rows = toy
    predict = Counted(toy_predict)
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), predict, background, TOY_COLUMNS)
    cases = [
        (lambda: model.explain(rows, method="EXACT"), ValueError, "unknown method 'EXACT'"),
        (lambda: model.explain(rows[:, :5]), ValueError, "must have 6 columns"),
        (lambda: model.explain(rows[:0]), ValueError, "no rows"),
        (lambda: model.value.at(rows), ValueError, "one row, got 4"),
        (
            lambda: model.value.at(rows[0])(["a", "zz"]),
            ValueError,
            "unknown node in a coalition: 'zz'",
        ),
        (
            lambda: velmora.explain_batched(
                model.explainer, lambda cs: [0.0] * len(cs), batch_size=0
            ),
            ValueError,
            "batch_size",
        ),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    assert predict.calls == 0


@pytest.mark.parametrize(
    "predict,message",
    [
        (lambda X: np.zeros((len(X), 2)), r"shape \(\d+, 2\)"),
        (lambda X: np.zeros(len(X) + 1), "one number per row"),
    ],
)
def test_predict_of_the_wrong_shape_is_refused_and_leaves_the_explainer_usable(
    toy, predict, message
):
    background, rows = toy
    model = velmora.ModelExplainer(make_dag(TOY_EDGES), predict, background, TOY_COLUMNS)
    with pytest.raises(ValueError, match=message):
        model.explain(rows)
    model.value.predict = toy_predict
    assert np.abs(model.explain(rows).efficiency_residuals()).max() < 1e-12


def test_a_column_shaped_prediction_is_taken(toy):
    background, rows = toy
    flat = velmora.ModelExplainer(
        make_dag(TOY_EDGES), toy_predict, background, TOY_COLUMNS
    ).explain(rows)
    column = velmora.ModelExplainer(
        make_dag(TOY_EDGES), lambda X: toy_predict(X)[:, None], background, TOY_COLUMNS
    ).explain(rows)
    np.testing.assert_array_equal(flat.values, column.values)


def test_the_example_runs_and_saves_its_plots(tmp_path):
    pytest.importorskip("sklearn")
    pytest.importorskip("matplotlib")
    example = load_example()
    example.main(tmp_path)
    assert (tmp_path / "summary.png").stat().st_size > 0
    assert (tmp_path / "patient0.png").stat().st_size > 0
