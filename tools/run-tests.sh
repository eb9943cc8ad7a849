#!/usr/bin/env bash
# The README's test command: installs what is missing, builds everything, runs the default
# tests (labels unit and title), then, when the mingw-w64 cross compiler is installed, the
# Windows build (build-win/) and its tests under Wine (label windows). It ends with one summary
# of both sides and fails when either side's build or tests fail. Slow soaks and fuzz runs:
# tools/run-slow.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/install-deps.sh"
build="${QORN_BUILD_DIR:-$here/build}"
win="${QORN_WIN_BUILD_DIR:-$here/build-win}"
jobs="${QORN_JOBS:-$(nproc)}" # parallel build and test jobs

# Each side's line of the closing summary, kept as the run goes (a build that fails ends the
# script, and the summary still says how far each side came).
linux_line="not built: its build failed (above)"
win_line="not run: the Linux side did not finish"
passed=0
failed=0
skipped=0
tests_failed=0

# The tests ctest lists under a heading of its closing part ("The following tests FAILED:").
ctest_list() {
  awk -v heading="$2" '$0 == heading { on = 1; next } on && /^[[:space:]]/ { print; next } { on = 0 }' "$1"
}

# The counts of a ctest run from its output: its own closing line and its list of skipped tests.
count_side() {
  local log="$1" label="$2" total=0 bad=0 skip=0 closing
  closing="$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$closing" ]; then
    bad="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$closing")"
    total="$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$closing")"
  fi
  skip="$(ctest_list "$log" "The following tests did not run:" | grep -c '(Skipped)$' || true)"
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  if [ -z "$closing" ]; then
    printf -v "$label" '%s' "ctest gave no summary (its output: $log)"
  else
    printf -v "$label" '%s' "$((total - bad - skip)) passed, $bad failed, $skip skipped of $total (output: $log)"
  fi
}

summary() {
  local rc=$?
  echo
  echo "Test summary of both sides:"
  echo "  Linux ($build, labels unit and title): $linux_line"
  echo "  Windows under Wine ($win, label windows): $win_line"
  # The failed tests of both sides, from ctest's own lists.
  local side log
  for side in Linux Windows; do
    log="$build/run-tests.log"
    [ "$side" = Windows ] && log="$win/run-tests.log"
    [ -f "$log" ] || continue
    ctest_list "$log" "The following tests FAILED:" | sed -E "s/^[[:space:]]+/  failed on $side: /"
  done
  if ((skipped)); then
    echo "tests: $passed passed, $failed failed, $skipped skipped"
  else
    echo "tests: $passed passed, $failed failed"
  fi
  exit "$rc"
}
trap summary EXIT
rm -f "$build/run-tests.log" "$win/run-tests.log"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
linux_line="built; its tests did not finish"
ctest --test-dir "$build" -L 'unit|title' -j "$jobs" --output-on-failure --timeout 300 2>&1 |
  tee "$build/run-tests.log" || tests_failed=1
count_side "$build/run-tests.log" linux_line

# The Windows side: the runtime, the demo title and the runtime's unit tests cross-built with
# mingw-w64 and run under wine64 (the demo's module files come from the Linux build above).
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  win_line="not built: its build failed (above)"
  cmake -S "$here" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DQORN_HOST_BUILD_DIR="$build" >/dev/null
  cmake --build "$win" -j "$jobs"
  # Listing the test programs' cases starts Wine: the prefix is made once, before that.
  "$win/wine-run" --make-prefix
  win_line="built; its tests did not finish"
  ctest --test-dir "$win" -L windows -j "$jobs" --output-on-failure --timeout 300 2>&1 |
    tee "$win/run-tests.log" || tests_failed=1
  count_side "$win/run-tests.log" win_line
else
  win_line="not run: the mingw-w64 cross compiler (x86_64-w64-mingw32-g++-posix) is not installed"
fi
((tests_failed == 0))
