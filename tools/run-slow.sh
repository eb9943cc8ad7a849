#!/usr/bin/env bash
# Soaks, fuzz runs and long stress tests (label slow); never part of the default run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
# The fuzz targets over the instrumented runtime are a sub-build of their own, not part of "all".
cmake --build "$build" --target services_fuzz_instrumented
ctest --test-dir "$build" -L slow -j "$(nproc)" --output-on-failure
