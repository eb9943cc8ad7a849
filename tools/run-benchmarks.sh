#!/usr/bin/env bash
# Runs every benchmark program under build/bench; results are reported, never asserted.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
if [ -f "$here/python/dwix/bench/bench_dwix.py" ]; then
  echo "== dwix"
  PYTHONPATH="$build/python/dwix" /usr/bin/python3 "$here/python/dwix/bench/bench_dwix.py"
fi
