#!/usr/bin/env bash
# The README's main command: builds the demo title and runs it headless through the runtime.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target demo_title
run="$build/samples/demo"
cd "$run"
set +e
./demo_title --headless "$@"
rc=$?
set -e
echo "demo title exited with code $rc (log: $run/zelk.log)"
exit $rc
