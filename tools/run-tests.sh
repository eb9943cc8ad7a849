#!/usr/bin/env bash
# The README's test command: installs what is missing, builds everything, runs the default
# tests (labels unit and title), then, when the mingw-w64 cross compiler is installed, the
# Windows build (build-win/) and its tests under Wine (label windows). Slow soaks and fuzz
# runs: tools/run-slow.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
jobs="$(nproc)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -L 'unit|title' -j "$jobs" --output-on-failure --timeout 300

# The Windows side: the runtime, the demo title and the runtime's unit tests cross-built with
# mingw-w64 and run under wine64 (the demo's module files come from the Linux build above).
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  win="${QORN_WIN_BUILD_DIR:-$here/build-win}"
  cmake -S "$here" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DQORN_HOST_BUILD_DIR="$build" >/dev/null
  cmake --build "$win" -j "$jobs"
  # Listing the test programs' cases starts Wine: the prefix is made once, before that.
  "$win/wine-run" --make-prefix
  ctest --test-dir "$win" -L windows -j "$jobs" --output-on-failure --timeout 300
fi
