#!/usr/bin/env bash
# Checks that wine-run starts every Wine program without address randomization: the prefix's
# set-up, the first program of a new session and the program asked for. Stand-ins for wine64
# and the wine server record the personality each program was started with, as the kernel
# reports it (ADDR_NO_RANDOMIZE is 0x0040000).
# Usage: wine-run-layout-check.sh <tools/wine-run.sh>
set -euo pipefail
wine_run="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/prefix"
cat >"$tmp/bin/wine64" <<'EOF'
#!/bin/sh
echo "$1 $(cat /proc/self/personality)" >>"$STANDIN_LOG"
if [ "$1" = wineboot ]; then : >"$WINEPREFIX/system.reg"; : >"$WINEPREFIX/.update-timestamp"; fi
exit 0
EOF
# A server that is always new: wine-run then starts the new session's first program too.
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/wineserver64"
cp "$tmp/bin/wineserver64" "$tmp/bin/wineserver"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH" STANDIN_LOG="$tmp/log" QORN_WINEPREFIX="$tmp/prefix"
"$wine_run" --make-prefix
QORN_WINESERVER_PERSIST=60 "$wine_run" program.exe
fail=0
for want in wineboot cmd.exe program.exe; do
  line="$(grep "^$want " "$tmp/log" || true)"
  if [ -z "$line" ]; then
    echo "wine-run-layout-check: $want was never started"; fail=1; continue
  fi
  personality="${line##* }"
  if (( (16#$personality & 16#0040000) == 0 )); then
    echo "wine-run-layout-check: $want started with randomization (personality $personality)"; fail=1
  else
    echo "$want: personality $personality"
  fi
done
exit "$fail"
