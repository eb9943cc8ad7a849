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
echo
echo "What the runtime did (its boot and runtime log lines):"
grep -E '^\[[ 0-9.]+ [EWI] t[0-9]+ [^]]*\] (boot|runtime|guest): ' "$run/zelk.log" | sed 's/^\[[^]]*\] /  /' || true
case $rc in
  0) meaning="the guest's entry returned 0: all went well" ;;
  1) meaning="a fatal start-up error: the 'qorn:' line above says which step stopped it" ;;
  2) meaning="a bad command-line argument or a refused self-test" ;;
  3) meaning="the executable and the runtime are from different releases" ;;
  4) meaning="a crash (a guest trap, an untranslated instruction, a host fault: the <executable>_crash.txt report says which), or this processor lacks a feature the demo was built for (see Tervalis_fatal.txt)" ;;
  124) meaning="[boot] max_seconds passed with the guest still running" ;;
  *) meaning="the low byte of the guest's X0 when its entry returned" ;;
esac
echo "demo title exited with code $rc: $meaning (log: $run/zelk.log)"
exit $rc
