#!/usr/bin/env bash
# Runs the demo title in a window on a private X server with a harness script that opens the
# settings window and steps through each of its tabs with the virtual pad, one screenshot a tab.
# Builds the demo first; the pictures land in <build>/samples/demo/testout/shots/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QORN_BUILD_DIR:-$here/build}"
[ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target demo_title
cd "$build/samples/demo"
rm -rf testout/shots
set +e
ZELK_TEST_REPLAY= ZELK_TEST_SCRIPT=settings_tour.txt xvfb-run -a -s "-screen 0 1920x1080x24" ./demo_title "$@"
rc=$?
set -e
echo "settings tour ended with code $rc; one screenshot a tab:"
ls -1 "$PWD/testout/shots/"*.png 2>/dev/null | sed 's/^/  /'
exit $rc
