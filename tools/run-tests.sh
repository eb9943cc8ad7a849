#!/usr/bin/env bash
# The README's test command: installs what is missing, builds everything, runs the default
# tests (labels unit and title). Slow soaks and fuzz runs: tools/run-slow.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -L 'unit|title' -j "$jobs" --output-on-failure --timeout 300
