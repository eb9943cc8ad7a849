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
if [ "${1:-}" = "--make-prefix" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  # wineboot returns before its services are idle; waiting on the server settles the prefix.
  "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  [ -f "$WINEPREFIX/system.reg" ]
  exit
fi
exec "$wine" "$@"
