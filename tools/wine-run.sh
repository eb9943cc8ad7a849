#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine64, headless, in the build's own Wine
# prefix (never the user's ~/.wine). The prefix is made on first use; CTest's wine_prefix
# fixture makes it before the tests so that parallel tests never race to create it.
set -euo pipefail
wine="$(command -v wine64 || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX="${QORN_WINEPREFIX:?QORN_WINEPREFIX names the private Wine prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers, no desktop window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# A display only when the caller gives one (xvfb-run for the demo: Wine's Vulkan needs its X11
# driver to reach the host's Vulkan); otherwise no window system at all.
[ -n "${QORN_WINE_DISPLAY:-}" ] || unset DISPLAY WAYLAND_DISPLAY
wine_dir="$(dirname "$wine")"
# Every Wine program starts without address randomization. Wine's loader sits at a fixed
# address (0x7d000000) and the kernel puts its heap anywhere in the GiB above it; Debian's
# wine64 comes without the preloader that claims Wine's fixed areas (0x7ff00000-0x7fff0000,
# the shared user page at 0x7ffe0000) before that heap exists. About one start in 7000 found
# its heap over the shared page and ended within a fraction of a second with status 1 and no
# output (Wine's error line is hidden by WINEDEBUG=-all). Without randomization the heap
# starts right after the loader, far below those areas; the programs Wine starts inherit it.
# Where the personality is refused (some container sandboxes) programs start as before.
fixed=()
setarch -R true 2>/dev/null && fixed=(setarch -R)
if [ "${1:-}" = "--make-prefix" ]; then
  [ ${#fixed[@]} -gt 0 ] ||
    echo "wine-run: address randomization cannot be turned off here; about one Wine start in 7000 may end with status 1 and no output" >&2
  # A prefix that is made already is left alone: its server may be serving tests.
  [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/.update-timestamp" ] && exit 0
  mkdir -p "$WINEPREFIX"
  "${fixed[@]}" "$wine" wineboot --init >/dev/null 2>&1 || true
  # wineboot returns before its services are idle; waiting on the server settles the prefix.
  "$wine_dir/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  [ -f "$WINEPREFIX/system.reg" ]
  exit
fi
if [ "${1:-}" = "--wait-server" ]; then
  # Returns once the prefix's server has ended (at most a minute): a program started while the
  # last session's server is still shutting down may join it and hang.
  timeout 60 "$wine_dir/wineserver" -w 2>/dev/null || timeout 60 wineserver -w 2>/dev/null || true
  exit 0
fi
if [ "${1:-}" = "--stop-server" ]; then
  # Ends the prefix's server (and any program still running in the prefix).
  "$wine_dir/wineserver" -k 2>/dev/null || true
  exit 0
fi
# One server for the prefix, started here, one starter at a time, and kept through the gaps
# between programs. Left to Wine, every program that finds no server starts one through Debian's
# wineserver wrapper, which adds -p0: the session (services, devices) was shut down whenever no
# program was left and rebuilt by the next, and programs starting together raced to start it
# and to join a server that was shutting down; the loser could end during its own start-up with no
# output. When the server runs already this returns at once (status 2).
persist="${QORN_WINESERVER_PERSIST:-60}"
if [ "$persist" != 0 ]; then
  server="$wine_dir/wineserver64"
  [ -x "$server" ] || server="$wine_dir/wineserver"
  mkdir -p "$WINEPREFIX"
  # The server must not keep the lock's descriptor: it outlives this script. A new server's
  # session (wineboot, services, devices) is started here too, with no standard handles: its
  # programs outlive the caller and would otherwise hold the caller's output pipes open.
  ( flock -w 120 9 || true
    if "$server" -p"$persist" 9>&- </dev/null >/dev/null 2>&1; then
      "${fixed[@]}" "$wine" cmd.exe /c exit 9>&- </dev/null >/dev/null 2>&1 || true
    fi ) 9>"$WINEPREFIX/.server-start.lock"
fi
exec "${fixed[@]}" "$wine" "$@"
