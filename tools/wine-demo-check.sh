#!/usr/bin/env bash
# The demo title under Wine, as the windows-labelled tests run it: a copy of the run folder,
# Xvfb for Wine's X11 driver (Wine's Vulkan reaches the host's lavapipe through it; nothing is
# shown, the run is headless), then the checks:
#   full     - exit code 0, "demo: every check held", every log line ending with CRLF;
#   missing  - without one module file: exit code 1 and the same fatal text as on Linux;
#   exitcode - the guest returns 0x1ff in X0: the process exits with its low byte, 255;
#   deadline - a guest that never returns, with --max-seconds 1: exit code 124 (the copy's
#              INI has no deadline, so only that one can end the run);
#   settings - the title's languages, language, mode and user set in Tervalis.ini reach the
#              guest's system check through the services, exit code 0;
#   nomod    - the mods folder named in Tervalis.ini does not exist: the guest's file check
#              reads the game's own greeting and fails with its number, 49;
#   window   - without --headless: exit code 1 and the text that this build has no SDL2 window.
# Usage: wine-demo-check.sh <wine-run> <run folder> full|missing|exitcode|deadline|settings|nomod|window
set -euo pipefail
wine_run="$1" src="$2" mode="$3"
work="$(mktemp -d "$(dirname "$src")/demo-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -r "$src/Tervalis.exe" "$src/qorn_rt.dll" "$src/Tervalis.ini" "$src/exefs" "$src/romfs" "$src/mods" "$src/shader_cache" "$work/"
# The mods folder is named by an absolute path in the settings: point it at the copy. The
# INI's wall-clock deadline goes: how long a run takes under Wine depends on the machine's load,
# and the test's own timeout (ctest's) bounds it.
sed -i -e "s|^mods = .*|mods = $work/mods|" -e "s|^max_seconds = .*|max_seconds = 0|" "$work/Tervalis.ini"
cd "$work"
[ "$mode" = missing ] && rm exefs/subsdk2
# Later keys of Tervalis.ini win over earlier ones.
case "$mode" in
  settings) printf '\n[title]\nsupported_languages = 0x6\n[system]\nlanguage = fr\n[am]\noperation_mode = handheld\n[account]\nuid = 0123456789abcdef-00112233445566aa\n' >>Tervalis.ini ;;
  nomod) printf '\n[fs]\nmods = no-such-mods-folder\n' >>Tervalis.ini ;;
esac
# A prefix of its own: the first program of a Wine session fixes its display driver, and the
# unit tests run without one.
export QORN_WINEPREFIX="$(dirname "$wine_run")/wineprefix-x11"
# Each run is a session of its own there: a server kept beyond the run would keep its desktop
# on the Xvfb display that ends with the run.
export QORN_WINESERVER_PERSIST=0
args=(--headless)
unset DEMO_MODE
# The cross build's astcenc is a stand-in whose decodes fail: the demo's ASTC area is skipped.
export DEMO_SKIP=astc
# Wine answers the working-set query page by page under its process-wide memory lock: the load
# census's page walk (a diagnostic) would hold every memory call of the demo for a minute.
export ZELK_DIAG_LOAD_CENSUS=0
case "$mode" in
  exitcode) export DEMO_MODE=x0-1ff ;;
  deadline) export DEMO_MODE=spin; args+=(--max-seconds 1) ;;
  window) args=() ;;
esac
# The last run's session must be gone first, and this one's before the next run starts.
"$wine_run" --wait-server
set +e
QORN_WINE_DISPLAY=1 QORN_NO_MSGBOX=1 xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' "$wine_run" Tervalis.exe ${args[@]+"${args[@]}"} >out.txt 2>&1
rc=$?
set -e
"$wine_run" --wait-server
cat out.txt
fail() { echo "wine-demo-check: $*"; exit 1; }
case "$mode" in
  full)
    [ "$rc" -eq 0 ] || fail "the demo title exited with $rc, not 0"
    grep -q 'demo: every check held' zelk.log || fail "no 'demo: every check held' in zelk.log"
    grep 'demo: ' zelk.log | sed 's/^\[[^]]*\] //' | tr -d '\r'
    lines=$(wc -l <zelk.log)
    crlf=$(grep -c $'\r$' zelk.log || true)
    [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "zelk.log: $crlf of $lines lines end with CRLF"
    ;;
  missing)
    [ "$rc" -eq 1 ] || fail "without exefs/subsdk2 the demo title exited with $rc, not 1"
    grep -q '^qorn: ' out.txt || fail "no 'qorn: ' fatal line on standard error"
    grep '^qorn: ' out.txt
    ;;
  exitcode)
    [ "$rc" -eq 255 ] || fail "with X0 = 0x1ff the demo title exited with $rc, not 255"
    ;;
  deadline)
    [ "$rc" -eq 124 ] || fail "past its one-second deadline the demo title exited with $rc, not 124"
    ;;
  settings)
    [ "$rc" -eq 0 ] || fail "with the title's settings the demo title exited with $rc, not 0"
    want='operation mode handheld, desired language fr; acc:u0 last user 0123456789abcdef00112233445566aa; time:u user clock at '
    grep -qF "$want" zelk.log || fail "zelk.log lacks '$want'"
    grep -q '; set language fr'$'\r''$' zelk.log || fail "zelk.log lacks '; set language fr'"
    ;;
  nomod)
    [ "$rc" -eq 49 ] || fail "without its mods folder the demo title exited with $rc, not 49"
    grep -qF 'guest: demo: files: /data/greeting.txt holds other bytes than expected' zelk.log ||
      fail "zelk.log lacks the file check's failure"
    ;;
  window)
    [ "$rc" -eq 1 ] || fail "without --headless the demo title exited with $rc, not 1"
    want='qorn: cannot create the game window: SDL2 is not part of this build, so it has no window; --headless runs the game without one'
    tr -d '\r' <out.txt | grep -qF "$want" || fail "no '$want' on standard error"
    ;;
  *) fail "unknown mode $mode" ;;
esac
