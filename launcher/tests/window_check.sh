#!/bin/sh
# Runs inside xvfb-run: starts a window manager and the launcher, then prints
# the window's title and size at start and after asking for 400x300.
# Usage: window_check.sh <launcher> <config home>
exe=$1
home=$2
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
XDG_CONFIG_HOME=$home "$exe" >"$home/window.out" 2>"$home/window.err" &
launcher=$!
win=""
for _ in $(seq 1 100); do
  win=$(xdotool search --onlyvisible --name '^Tervalis$' 2>/dev/null | head -n 1)
  [ -n "$win" ] && break
  sleep 0.1
done
if [ -z "$win" ]; then
  echo "no window"
else
  sleep 1
  echo "title $(xdotool getwindowname "$win")"
  xwininfo -id "$win" | sed -n 's/^ *\(Width\|Height\): *\([0-9]*\)/\1 \2/p' | tr '\n' ' '
  echo
  xdotool windowsize "$win" 400 300
  sleep 1
  xwininfo -id "$win" | sed -n 's/^ *\(Width\|Height\): *\([0-9]*\)/\1 \2/p' | tr '\n' ' '
  echo
fi
kill "$launcher" 2>/dev/null
wait "$launcher" 2>/dev/null
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
cat "$home/window.err" | grep '^\[window\]'
