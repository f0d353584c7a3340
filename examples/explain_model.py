"""Explain a gradient-boosting model over a causal graph of its features, end to end.

The data is scikit-learn's bundled diabetes set (442 patients, 10 baseline measurements,
disease progression one year later; nothing is downloaded). The graph says which
measurements plausibly cause which: age and sex act on body mass and blood pressure, body
mass on triglycerides, HDL and blood sugar, and the cholesterol figures are made of their
parts (total cholesterol from LDL, HDL and the triglyceride-carrying VLDL; the TC/HDL ratio
from both). ASV credits a cause for what its effects pass on to the model.

    .venv/bin/python examples/explain_model.py [output directory]

Needs scikit-learn and matplotlib (`pip install 'velmora[examples]'`); the plots go to the
output directory (default: a new temporary directory).
"""

import sys
import tempfile
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.ensemble import GradientBoostingRegressor  # noqa: E402

import velmora  # noqa: E402

# Columns of load_diabetes: age, sex, bmi, bp (mean arterial pressure), s1 tc (total
# cholesterol), s2 ldl, s3 hdl, s4 tch (TC/HDL), s5 ltg (log triglycerides), s6 glu.
EDGES = [
    ("age", "bp"),
    ("age", "s1"),
    ("age", "s6"),
    ("sex", "bmi"),
    ("sex", "s3"),
    ("bmi", "bp"),
    ("bmi", "s5"),
    ("bmi", "s6"),
    ("bmi", "s3"),
    ("s5", "s3"),
    ("s5", "s1"),
    ("s2", "s1"),
    ("s3", "s1"),
    ("s1", "s4"),
    ("s3", "s4"),
]


def diabetes_dag():
    return velmora.CausalDAG.from_edges(EDGES)


def fit_model():
    """The data (a DataFrame and the target) and a gradient-boosting model fitted to it."""
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    model = GradientBoostingRegressor(random_state=0).fit(X, y)
    return X, y, model


def print_row(result, row):
    print(
        f"  prediction {result.predictions[row]:.1f} = base value "
        f"{result.base_values[row]:.1f} + sum of the ASVs:"
    )
    for i in np.argsort(-np.abs(result.values[row])):
        print(f"    {result.node_names[i]:<4} {result.values[row, i]:+8.2f}")


def main(out_dir):
    X, _, model = fit_model()
    # v(S) averages the model over these rows with S's columns taken from the patient.
    background = X.sample(100, random_state=0)
    explainer = velmora.ModelExplainer(diabetes_dag(), model.predict, background)

    print("Patient 0, exact:")
    one = explainer.explain(X.iloc[[0]], method="exact")
    print_row(one, 0)
    print(
        f"  ({one.diagnostics['n_coalitions']} coalitions in "
        f"{one.diagnostics['model_calls']} predict call)"
    )

    start = time.perf_counter()
    everyone = explainer.explain(X)  # "auto": exact on this graph
    seconds = time.perf_counter() - start
    d = everyone.diagnostics
    print(
        f"\nAll {len(everyone)} patients, {everyone.method}: {d['n_coalitions']} coalitions "
        f"each, {d['model_calls']} predict calls, {seconds:.2f} s; largest efficiency "
        f"residual {np.abs(everyone.efficiency_residuals()).max():.1e}"
    )
    mean_abs = np.abs(everyone.values).mean(axis=0)
    print(
        "  mean |ASV|:",
        ", ".join(f"{everyone.node_names[i]} {mean_abs[i]:.1f}" for i in np.argsort(-mean_abs)),
    )

    sampled = explainer.explain(X.iloc[:50], method="approx", n_samples=2000, seed=1)
    gap = np.abs(sampled.values - everyone.values[:50]).max()
    print(
        f"\nFirst 50 patients sampled (2000 orderings, seed 1, ESS ratio "
        f"{sampled.diagnostics['ess_ratio']:.2f}): largest distance to the exact values "
        f"{gap:.2f}"
    )

    table = everyone.to_pandas()
    print(
        "\nAs a DataFrame:",
        table.shape,
        "; patient 0's three largest:",
        table.iloc[0].abs().nlargest(3).index.tolist(),
    )

    out_dir.mkdir(parents=True, exist_ok=True)
    for name, row in (("summary.png", None), ("patient0.png", 0)):
        ax = everyone.plot(row=row)
        ax.figure.tight_layout()
        ax.figure.savefig(out_dir / name, dpi=100)
        plt.close(ax.figure)
        print("saved", out_dir / name)


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="velmora-")))
