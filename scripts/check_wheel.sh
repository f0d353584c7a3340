#!/usr/bin/env bash
# Checks the repaired wheel in dist/ the way a user meets it: installed alone into a fresh
# venv (no compiler or build tree involved), imported and run with the system's oneTBB and
# Abseil hidden from the loader, so that only the copies inside the wheel can serve.
set -euo pipefail
cd "$(dirname "$0")/.."

wheels=(dist/velmora-*-manylinux_*_x86_64.whl)
if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
  echo "check_wheel: expected exactly one manylinux wheel in dist/ (make wheel)" >&2
  exit 1
fi
wheel="${wheels[0]}"
repo="$PWD"
venv="$repo/build/wheel-venv"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "check_wheel: $(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB"
rm -rf "$venv"
# The interpreter behind .venv, without any of .venv's packages.
base="$(.venv/bin/python -c 'import sys; print(sys._base_executable)')"
"$base" -m venv "$venv"
"$venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"
# velmora's one dependency, numpy (the example and the model layer need it); a binary wheel,
# like velmora's.
"$venv/bin/python" -m pip install -q --only-binary=:all: numpy

so="$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("velmora.velmora").origin)')"
libs="$(realpath "$(dirname "$so")/../velmora.libs")"

# Every shared library the extension loads is either one that every manylinux system has,
# or a copy inside the wheel.
status=0
while read -r name arrow path _; do
  [ "$arrow" = "=>" ] || continue
  case "$name" in
    libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.* | libpthread.so.* | libdl.so.* | librt.so.*) ;;
    *)
      case "$(realpath "$path")" in
        "$libs"/*) ;;
        *) echo "check_wheel: $name resolves to $path, outside the wheel" >&2; status=1 ;;
      esac
      ;;
  esac
done < <(ldd "$so")
[ "$status" -eq 0 ] || exit 1
echo "check_wheel: bundled: $(ls "$libs" | tr '\n' ' ')"

cat > "$work/run.py" <<'PY'
import importlib.metadata
import pathlib
import runpy
import sys

import velmora

root = pathlib.Path(sys.argv[1])
pkg = pathlib.Path(velmora.__file__).parent
assert pkg.is_relative_to(sys.prefix), pkg
assert velmora.__version__ == importlib.metadata.version("velmora")
assert all((pkg / f).is_file() for f in ("py.typed", "__init__.pyi")), "typing files missing"

# The worker pool (oneTBB) and the hash maps (Abseil) both run here.
dag = velmora.CausalDAG.from_edges([(f"x{i}", f"x{i + 1}") for i in range(30)] + [("z", "x5")])
e = velmora.ASVExplainer(dag)
vals = e.explain(value_fn=lambda c: float(len(c)), method="approx", n_samples=2000, seed=3,
                 parallel=True, num_threads=4)
assert all(abs(v - 1.0) < 1e-9 for v in vals.values()), vals

# The model layer is in the wheel and runs on numpy alone: a sum of the columns credits each
# node with its own column's change.
import numpy as np

model = velmora.ModelExplainer(dag, lambda X: X.sum(axis=1), np.zeros((5, 32)), dag.nodes())
shares = model.explain(np.ones((2, 32)), method="approx", n_samples=200, seed=1)
assert np.abs(shares.values - 1.0).max() < 1e-9, shares.values

sys.argv = ["quickstart.py"]
runpy.run_path(str(root / "examples" / "quickstart.py"), run_name="__main__")
print(f"check_wheel: velmora {velmora.__version__} from {pkg} ran the example")
PY

# Bind an empty file over each of the system's oneTBB and Abseil libraries, in a mount
# namespace of this command only: a load of any of them now fails ("file too short").
hidden_run() {
  local files
  files="$(find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f \( -name 'libtbb*.so*' -o -name 'libabsl_*.so*' \) | tr '\n' ' ')"
  unshare --mount sh -c "for f in $files; do mount --bind /dev/null \"\$f\"; done; exec \"\$@\"" sh "$@"
}

cd "$work"
if unshare --mount true 2>/dev/null; then
  # Control: the source build in .venv links those libraries from the system, so with them
  # hidden it must fail to import, and for that reason; otherwise hiding proves nothing.
  if control="$(hidden_run "$repo/.venv/bin/python" -c "import velmora" 2>&1)" ||
    ! grep -q "file too short" <<<"$control"; then
    echo "check_wheel: hiding the system libraries had no effect: $control" >&2
    exit 1
  fi
  hidden_run "$venv/bin/python" "$work/run.py" "$repo"
else
  echo "check_wheel: no mount namespaces here (needs root); ran with the system libraries visible" >&2
  "$venv/bin/python" "$work/run.py" "$repo"
fi
