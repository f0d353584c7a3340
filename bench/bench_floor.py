"""velmora against the least any correct implementation must do, side by side in one run.

1. The single bridge: `explain(method="exact_dag")` on 16 unrelated nodes with
   `lambda c: float(len(c))` (65536 distinct coalitions, each evaluated once) against a floor
   extension (bench/floor_ext.c, compiled by this script) that, per coalition, re-takes the
   interpreter lock, builds the list from str objects made once, calls the function, converts
   the float and gives the lock back.
2. Batched against single on the same seeded sampling: `approx` on a random 40-node DAG, a
   trivial numpy batch function against a trivial single one (the same orderings and the same
   distinct coalitions).
3. The sampler's own work against its native floor: the Google Benchmark binary
   bench_floor_native (bench/bench_floor_native.cpp), built here with CMake unless
   --no-native.

    .venv/bin/python bench/bench_floor.py [--seconds S] [--no-native]
"""

import argparse
import array
import importlib
import os
import pathlib
import random
import statistics
import subprocess
import sys
import sysconfig
import time

# One BLAS thread: idle BLAS workers would be counted in the process's CPU time.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import velmora  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench_floor"


def build_floor():
    """Compiles floor_ext.c into an extension module next to nothing else, and imports it."""
    BUILD.mkdir(parents=True, exist_ok=True)
    source = ROOT / "bench" / "floor_ext.c"
    target = BUILD / ("velmora_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        cc = os.environ.get("CC", "cc")
        subprocess.run(
            [cc, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(source),
             "-o", str(target)],
            check=True,
        )
    sys.path.insert(0, str(BUILD))
    return importlib.import_module("velmora_floor")


def best_of_pair(a, b, seconds, least=7):
    """CPU times of `a` and of `b`, alternated within `seconds` (at least `least` runs each),
    so that both meet the same disturbances of a shared machine; returned as two lists. CPU
    time of the process (everything here runs on the calling thread) leaves out the time other
    processes take the cores away."""
    times_a, times_b = [], []
    runs = 0
    deadline = time.perf_counter() + 2 * seconds
    clock = time.process_time
    while runs < least or time.perf_counter() < deadline:
        t = clock()
        a()
        times_a.append(clock() - t)
        t = clock()
        b()
        times_b.append(clock() - t)
        runs += 1
    return times_a, times_b


def spread(times_a, times_b):
    """The least and median ratio of a to b, and how far the slower half of each side lies
    above its least (the median over the least, minus one)."""
    ma, mb = statistics.median(times_a), statistics.median(times_b)
    return (f"ratio of least {min(times_a) / min(times_b):.2f}, of medians {ma / mb:.2f}; "
            f"median above least {ma / min(times_a) - 1:.0%} / {mb / min(times_b) - 1:.0%}, "
            f"{len(times_a)} runs each")


def single_bridge(floor, seconds):
    # A graph learns nodes from edges: cut a shared sink away.
    dag = velmora.CausalDAG.from_edges([(f"x{i}", "sink") for i in range(16)])
    dag = dag.induced_subgraph([f"x{i}" for i in range(16)])
    explainer = velmora.ASVExplainer(dag)
    fn = lambda c: float(len(c))  # noqa: E731
    names = tuple(dag.nodes())
    masks = array.array("Q", range(1 << 16))
    k = len(masks)
    times_velmora, times_floor = best_of_pair(
        lambda: explainer.explain(value_fn=fn, method="exact_dag"),
        lambda: floor.bridge(fn, names, masks), seconds)
    t_velmora, t_floor = min(times_velmora), min(times_floor)
    print("single bridge, exact_dag, 16 unrelated nodes, lambda c: float(len(c))")
    print(f"  velmora {t_velmora / k * 1e9:6.1f} ns/call   floor {t_floor / k * 1e9:6.1f} ns/call"
          f"   velmora/floor {t_velmora / t_floor:.2f}  (target <= 1.35)")
    print(f"  {spread(times_velmora, times_floor)}")


def random_dag(n, seed):
    """Each node j > 0 gets two random parents among the earlier ones (bench_sampling.py's)."""
    rng = random.Random(seed)
    dag = velmora.CausalDAG()
    for j in range(1, n):
        for p in sorted(rng.sample(range(j), min(2, j))):
            dag.add_edge(f"v{p}", f"v{j}")
    return dag


def batched_vs_single(seconds, n=40, n_samples=2000, batch_size=256):
    explainer = velmora.ASVExplainer(random_dag(n, 7))
    calls = []
    explainer.explain(value_fn=lambda c: calls.append(1) or 0.0, method="approx", seed=11,
                      n_samples=n_samples)
    k = len(calls)
    single = lambda: explainer.explain(  # noqa: E731
        value_fn=lambda c: 0.0, method="approx", seed=11, n_samples=n_samples)
    batched = lambda: explainer.explain(  # noqa: E731
        value_fn_batch=lambda b: np.zeros(len(b)), method="approx", seed=11,
        n_samples=n_samples, batch_size=batch_size)
    times_single, times_batched = best_of_pair(single, batched, seconds)
    t_single, t_batched = min(times_single), min(times_batched)
    print(f"batched vs single, approx seed 11, random DAG of {n} nodes, {n_samples} orderings, "
          f"{k} distinct coalitions, batch_size {batch_size}")
    print(f"  single {t_single / k * 1e9:6.1f} ns/coalition   batched {t_batched / k * 1e9:6.1f} "
          f"ns/coalition   batched/single {t_batched / t_single:.2f}  (target <= 0.75)")
    print(f"  {spread(times_batched, times_single)}")


def native(seconds):
    build = ROOT / "build" / "bench"
    cmake = ROOT / ".venv" / "bin" / "cmake"
    ninja = ROOT / ".venv" / "bin" / "ninja"
    subprocess.run(
        [str(cmake), "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DCMAKE_BUILD_TYPE=Release",
         "-DVELMORA_BUILD_BENCH=ON", "-DVELMORA_BUILD_PYTHON=OFF"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run([str(cmake), "--build", str(build), "--target", "bench_floor_native", "-j",
                    os.environ.get("JOBS", "1")], check=True, stdout=subprocess.DEVNULL)
    print("sampler's own work against its native floor (bench_floor_native)")
    sys.stdout.flush()
    subprocess.run([str(build / "bench_floor_native"), f"--benchmark_min_time={seconds}"],
                   check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time budget per measurement")
    parser.add_argument("--no-native", action="store_true", help="skip the native sampler part")
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    floor = build_floor()
    single_bridge(floor, args.seconds)
    batched_vs_single(args.seconds)
    if not args.no_native:
        native(args.seconds)


if __name__ == "__main__":
    main()
