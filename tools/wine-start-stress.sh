#!/usr/bin/env bash
# Starts one Windows program through wine-run many times, some at once, and keeps the evidence of
# the runs that failed only: a slow check for Wine's start-up under load (not in the default run).
# A run fails when its exit code is not the expected one or its output lacks the expected text.
# With STRESS_TRACE=1 each run is traced by strace (processes, execs, sockets, exit statuses); the
# trace is kept for failed runs; STRESS_TRACE_SET replaces the traced set (strace -e), "all"
# traces every call. STRESS_TRACE=wine traces every call of the Wine loader and what it starts
# only (a wine64 in front of the real one on PATH), which costs far less than tracing the shell.
# Usage: wine-start-stress.sh <wine-run> <starts> <at once> <evidence folder> <expected text> <program> [args...]
# Prints one line per failed run and a summary ("starts N failed F"); exits 1 when a run failed.
set -euo pipefail
wine_run="$1" starts="$2" parallel="$3" out="$4" want="$5"
shift 5
# The folder holds this stress's evidence only: the last one's goes.
mkdir -p "$out"
rm -rf "$out"/run-* "$out/shim"
: >"$out/finished"
if [ "${STRESS_TRACE:-0}" = wine ]; then
  real="$(command -v wine64 || echo /usr/lib/wine/wine64)"
  mkdir -p "$out/shim"
  set_arg=""
  [ -n "${STRESS_TRACE_SET:-}" ] && [ "$STRESS_TRACE_SET" != all ] && set_arg="-e $STRESS_TRACE_SET"
  printf '#!/bin/sh\nexec strace -f -tt %s -o "$STRESS_WINE_TRACE" %s "$@"\n' "$set_arg" "$real" >"$out/shim/wine64"
  chmod +x "$out/shim/wine64"
  for s in wineserver wineserver64; do
    [ -e "$(dirname "$real")/$s" ] && ln -sf "$(dirname "$real")/$s" "$out/shim/$s"
  done
  export PATH="$out/shim:$PATH"
fi
export STRESS_WINE_RUN="$wine_run" STRESS_OUT="$out" STRESS_WANT="$want" STRESS_TRACE="${STRESS_TRACE:-0}"
export STRESS_TRACE_SET="${STRESS_TRACE_SET:-trace=process,execve,connect,socket,exit_group}"
one() {
  local i="$1"; shift
  local log="$STRESS_OUT/run-$i.out" trace="$STRESS_OUT/run-$i.trace" rc t0 t1
  t0=$(date +%s.%N)
  set +e
  export STRESS_WINE_TRACE="$trace"
  if [ "$STRESS_TRACE" = 1 ]; then
    local set=(-e "$STRESS_TRACE_SET")
    [ "$STRESS_TRACE_SET" = all ] && set=()
    strace -f -tt "${set[@]}" -o "$trace" \
      "$STRESS_WINE_RUN" "$@" >"$log" 2>&1 </dev/null
  else
    "$STRESS_WINE_RUN" "$@" >"$log" 2>&1 </dev/null
  fi
  rc=$?
  set -e
  t1=$(date +%s.%N)
  echo >>"$STRESS_OUT/finished"
  if [ "$rc" -eq 0 ] && grep -qF -- "$STRESS_WANT" "$log"; then
    rm -f "$log" "$trace"
  else
    printf 'run %s: exit %s after %.3f s, %s bytes of output\n' "$i" "$rc" "$(echo "$t1 - $t0" | bc)" "$(wc -c <"$log")" |
      tee "$STRESS_OUT/run-$i.status"
  fi
}
export -f one
seq 1 "$starts" | xargs -P "$parallel" -I{} bash -c 'one "$@"' _ {} "$@" || true
failed=$(find "$out" -name 'run-*.status' | wc -l)
echo "starts $(wc -l <"$out/finished") failed $failed"
[ "$failed" -eq 0 ]
