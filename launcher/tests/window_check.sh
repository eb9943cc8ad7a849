#!/bin/sh
# Runs inside xvfb-run: starts a window manager and the launcher, then prints
# the window's title and size at start and after asking for 400x300, then ends
# the page's web process and waits for the page to load again.
# Usage: window_check.sh <launcher> <config home> [builtin]
# ("builtin": the build embedded its small built-in page, which sends no commands.)
# Every step waits for the state it needs (the manager up, the window shown,
# the page through its start, the resize handled), never for a fixed time; each
# wait gives up after a long bound so that a broken launcher still ends the run.
exe=$1
home=$2
page=${3:-full}

# wait_for <tenths of a second> <command...>: true once the command succeeds.
wait_for() {
  tries=$1
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    tries=$((tries - 1))
    sleep 0.1
  done
  return 1
}
# openbox has started once it lists its clients on the root window; a window mapped after it
# names itself there but before that may never be managed (it stays unmapped).
wm_running() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q 'window id'; }
find_window() {
  win=$(xdotool search --onlyvisible --name '^Tervalis$' 2>/dev/null | head -n 1)
  [ -n "$win" ]
}
# The page has loaded with its title and asked for the locales (its last start step).
page_started() {
  grep -q '^\[window\] page loaded: ' "$home/window.err" 2>/dev/null || return 1
  [ "$page" = builtin ] && return 0
  grep -q '^\[window\] command from the page: list_locales$' "$home/window.err" 2>/dev/null
}
# The launcher's own web process (a descendant of it: other launchers may run beside).
web_process() {
  ps -e -o pid= -o ppid= -o args= | awk -v root="$launcher" '
    { pid[NR] = $1; ppid[NR] = $2; $1 = ""; $2 = ""; args[NR] = $0 }
    END {
      mine[root] = 1
      for (grew = 1; grew;) {
        grew = 0
        for (i = 1; i <= NR; i++) if (!(pid[i] in mine) && (ppid[i] in mine)) { mine[pid[i]] = 1; grew = 1 }
      }
      for (i = 1; i <= NR; i++) if ((pid[i] in mine) && args[i] ~ /WebKitWebProcess/) { print pid[i]; exit }
    }'
}
loads() { grep -c '^\[window\] page loaded: ' "$home/window.err" 2>/dev/null; }
reloaded() { [ "$(loads)" -ge 2 ]; }
geometry() { xwininfo -id "$win" | sed -n 's/^ *\(Width\|Height\): *\([0-9]*\)/\1 \2/p' | tr '\n' ' '; }
resized() { [ "$(geometry)" != "$start" ]; }

openbox >/dev/null 2>&1 &
wm=$!
wait_for 600 wm_running || echo "no window manager"
XDG_CONFIG_HOME=$home "$exe" >"$home/window.out" 2>"$home/window.err" &
launcher=$!
win=""
if ! wait_for 600 find_window; then
  echo "no window"
else
  wait_for 1200 page_started || echo "the page did not start"
  echo "title $(xdotool getwindowname "$win")"
  start=$(geometry)
  echo "$start"
  xdotool windowsize "$win" 400 300
  # The manager may keep the size when it is the minimum already; the bound ends the wait then.
  wait_for 100 resized
  geometry
  echo
  web=$(web_process)
  if [ -z "$web" ]; then
    echo "no web process"
  else
    kill -9 "$web"
    wait_for 1200 reloaded || echo "the page did not load again"
  fi
fi
kill "$launcher" 2>/dev/null
wait "$launcher" 2>/dev/null
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
grep '^\[window\]' "$home/window.err"
