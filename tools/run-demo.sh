#!/usr/bin/env bash
# The README's main command: builds the demo title and runs it headless through the runtime
# (tools/play-demo.sh says what it did and where its pictures and sound are).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target demo_title
exec bash "$here/tools/play-demo.sh" "$build/samples/demo" "$@"
