"""Explaining 100 rows of a gradient-boosting model over the diabetes example's graph: the
model layer's batched path (coalitions collected once, all rows scored together) against a
per-row loop with the single-coalition value function, and against one batch call per row.

    .venv/bin/python bench/bench_models.py

Needs scikit-learn. Best of REPEATS runs each; the model has 100 trees, the background 100
rows, so one coalition of one row is a predict over 100 rows.
"""

import importlib.util
import time
from pathlib import Path

import numpy as np

import velmora

REPEATS = 3
ROWS = 100

spec = importlib.util.spec_from_file_location(
    "explain_model", Path(__file__).resolve().parents[1] / "examples" / "explain_model.py"
)
example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(example)


def best(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
    return min(times), out


class Counted:
    def __init__(self, predict):
        self.predict, self.calls = predict, 0

    def __call__(self, X):
        self.calls += 1
        return self.predict(X)


def main():
    X, _, model = example.fit_model()
    background = X.sample(100, random_state=0)
    rows = X.iloc[:ROWS]
    dag = example.diabetes_dag()
    predict = Counted(model.predict)
    explainer = velmora.ModelExplainer(dag, predict, background)

    def per_row_batch(method, **settings):
        # One explain_batched (exact) or native value_fn_batch run (sampling) per row.
        out = []
        for i in range(ROWS):
            at = explainer.value.at(rows.iloc[[i]])
            if method == "exact":
                info = velmora.explain_batched(explainer.explainer, at.batch, method)
            else:
                info = explainer.explainer.explain_with_diagnostics(
                    value_fn_batch=at.batch, method=method, **settings
                )
            out.append([info["values"][n] for n in explainer.nodes])
        return np.array(out)

    cases = [
        ("exact", "batched rows", lambda: explainer.explain(rows, "exact").values),
        ("exact", "explain_batched per row", lambda: per_row_batch("exact")),
        (
            "exact",
            "single function per row",
            lambda: explainer.explain(rows, "exact", batched=False).values,
        ),
        (
            "approx, 1000 orderings",
            "batched rows",
            lambda: explainer.explain(rows, "approx", n_samples=1000, seed=1).values,
        ),
        (
            "approx, 1000 orderings",
            "value_fn_batch per row",
            lambda: per_row_batch("approx", n_samples=1000, seed=1, batch_size=1000),
        ),
        (
            "approx, 1000 orderings",
            "single function per row",
            lambda: explainer.explain(rows, "approx", n_samples=1000, seed=1, batched=False).values,
        ),
    ]
    print(
        f"{ROWS} rows, background {len(background)}, {len(explainer.nodes)} nodes, "
        f"best of {REPEATS}"
    )
    print(f"{'method':<24} {'path':<26} {'time':>8} {'predict calls':>14}")
    reference = {}
    for method, path, run in cases:
        predict.calls = 0
        seconds, values = best(run)
        calls = predict.calls // REPEATS
        reference.setdefault(method, values)
        gap = np.abs(values - reference[method]).max()
        print(f"{method:<24} {path:<26} {seconds:>7.2f}s {calls:>14}   (max diff {gap:.1e})")

    for mib in (256, 64, 16, 4):
        e = velmora.ModelExplainer(dag, model.predict, background, max_batch_bytes=mib * 2**20)
        seconds, result = best(lambda: e.explain(rows, "exact"))
        print(
            f"exact, batched rows, max_batch_bytes {mib:>3} MiB: {seconds:.2f}s, "
            f"{result.diagnostics['model_calls']} predict calls"
        )


if __name__ == "__main__":
    main()
