#!/usr/bin/env bash
# Runs the built demo title headless in its run folder and says what it did: the demo's result
# lines, the warnings that are not among its expected ones (samples/demo/expected_warnings.txt),
# the exit code and what it means, and last where its pictures and sound are.
# Usage: tools/play-demo.sh <run folder> [demo arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
run="$(cd "$1" && pwd)"
shift
cd "$run"
set +e
./demo_title --headless "$@" 2>demo_stderr.txt
rc=$?
set -e
echo
echo "The demo's checks, one line an area (from $run/zelk.log):"
grep -E '^\[[ 0-9.]+ [EWI] t[0-9]+ [^]]*\] guest: demo: ' zelk.log | sed 's/^\[[^]]*\] guest: /  /' || true
expected="$here/samples/demo/expected_warnings.txt"
patterns="$(mktemp)"
trap 'rm -f "$patterns"' EXIT
grep -Ev '^(#|$)' "$expected" >"$patterns"
known="$(grep -cEf "$patterns" demo_stderr.txt || true)"
others="$(grep -vEf "$patterns" demo_stderr.txt || true)"
if [ -n "$others" ]; then
  echo "Warnings and errors of this run:"
  printf '%s\n' "$others" | sed 's/^/  /'
fi
echo "$known warnings of the demo's deliberate error cases and of a software GPU stay in the log."
case $rc in
  0) meaning="the guest's entry returned 0: all went well" ;;
  1) meaning="a fatal start-up error: the 'qorn:' line above says which step stopped it" ;;
  2) meaning="a bad command-line argument or a refused self-test" ;;
  3) meaning="the executable and the runtime are from different releases" ;;
  4) meaning="a crash (a guest trap, an untranslated instruction, a host fault: the <executable>_crash.txt report says which), or this processor lacks a feature the demo was built for (see Tervalis_fatal.txt)" ;;
  124) meaning="[boot] max_seconds passed with the guest still running" ;;
  *) meaning="the number of the first check that failed (docs/demo.md lists them)" ;;
esac
echo "demo title exited with code $rc: $meaning"
echo "Its pictures and sound:"
for shot in shots/*.png; do
  [ -e "$shot" ] && echo "  presented frame: $run/$shot"
done
photo="$(ls -1t album/*.png 2>/dev/null | head -n 1 || true)"
[ -n "$photo" ] && echo "  album photo: $run/$photo"
[ -e demo_audio.wav ] && echo "  sound: $run/demo_audio.wav"
exit $rc
