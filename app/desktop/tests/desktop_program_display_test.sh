#!/usr/bin/env bash
# The desktop program as a user meets it, on the private display with openbox and a compositor
# (scripts/run-with-display.sh --desktop), fresh home and XDG folders: the sidebar shown by a
# second start, docked right through its mode menu, its inner edge dragged slowly and fast (the
# edge stays within 2 px of the pointer, read back from X), closed and shown again (docked again,
# same width), then a stop by SIGTERM (status 0, the sockets taken away).
#
#   desktop_program_display_test.sh PROGRAM
set -euo pipefail
program=$1
base=$(mktemp -d)
mkdir -p "$base"/{home,config,data,cache,state,run}
chmod 700 "$base/run"
export HOME=$base/home XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data XDG_CACHE_HOME=$base/cache \
  XDG_STATE_HOME=$base/state XDG_RUNTIME_DIR=$base/run DROVELITH_TRACE_PAGES=1
pid=
cleanup() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 20 wm_running || fail "no window manager on the display"

"$program" >"$base/out" 2>"$base/err" &
pid=$!
loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
wait_for 90 loaded || { cat "$base/err" >&2; fail "the pages did not load"; }

# A second start hands over: the first shows its sidebar.
"$program" >/dev/null 2>&1 || true
sidebar=
find_sidebar() { sidebar=$(xdotool search --onlyvisible --name '^Drovelith AI$' 2>/dev/null | head -n 1) && [ -n "$sidebar" ]; }
wait_for 20 find_sidebar || fail "the sidebar was not shown"
sleep 1
geometry() { eval "$(xdotool getwindowgeometry --shell "$sidebar")"; }
click() {
  xdotool mousemove "$1" "$2"
  sleep 0.3
  xdotool click 1
  sleep "${3:-0.8}"
}

# Places in the sidebar page: the first start's welcome (its skip link), the mode menu in the
# title bar and its "Dock Right" entry.
geometry
click $((X + 188)) $((Y + 462))
click $((X + 255)) $((Y + 23))
click $((X + 215)) $((Y + 101)) 1.5
docked() { xprop -id "$sidebar" _NET_WM_WINDOW_TYPE | grep -q DOCK && geometry && [ $((X + WIDTH)) -eq 1920 ]; }
wait_for 10 docked || fail "the sidebar did not dock right: $(xdotool getwindowgeometry "$sidebar")"

# Drags the inner edge from where it is by $1 px in steps of $2 px, $3 s apart; the window's left
# edge must end within 2 px of the pointer, before and after the release.
drag() {
  geometry
  local x=$((X + 2)) to=$((X + 2 + $1)) step=$2
  xdotool mousemove "$x" 500 mousedown 1
  sleep 0.3
  while [ "$x" -ne "$to" ]; do
    if [ "$x" -gt "$to" ]; then x=$((x - step)); [ "$x" -ge "$to" ] || x=$to
    else x=$((x + step)); [ "$x" -le "$to" ] || x=$to; fi
    xdotool mousemove "$x" 500
    sleep "$3"
  done
  near() { geometry && [ $((X - x)) -le 2 ] && [ $((x - X)) -le 2 ]; }
  wait_for 3 near || fail "drag $*: edge at $X, pointer at $x (held)"
  xdotool mouseup 1
  sleep 1
  near || fail "drag $*: edge at $X, pointer at $x (released)"
  echo "drag $*: edge at $X, pointer at $x"
}
drag -150 3 0.1
drag -300 10 0.02
drag 250 25 0
drag -350 40 0

# Closed docked (its title bar's close button) and shown again by a second start: docked again
# on the same side with the same width.
geometry
kept=$WIDTH
click $((X + WIDTH - 28)) $((Y + 23)) 1.5
hidden() { ! xdotool search --onlyvisible --name '^Drovelith AI$' >/dev/null 2>&1; }
wait_for 10 hidden || fail "the sidebar did not hide"
# The ball brings it back: the pointer on it pulls it out from the edge, a click shows the sidebar.
ball=$(xdotool search --onlyvisible --name '^Drovelith$' | head -n 1)
[ -n "$ball" ] || fail "the ball is not shown"
eval "$(xdotool getwindowgeometry --shell "$ball")"
xdotool mousemove $((X + 58 < 1919 ? X + 58 : 1915)) $((Y + 35))
sleep 1
eval "$(xdotool getwindowgeometry --shell "$ball")"
click $((X + 35)) $((Y + 35)) 1.5
wait_for 20 find_sidebar || fail "the sidebar was not shown again"
redocked() { docked && [ "$WIDTH" -eq "$kept" ]; }
wait_for 10 redocked || fail "shown again: $(xdotool getwindowgeometry "$sidebar" | tr "\n" " ") $(xprop -id "$sidebar" _NET_WM_WINDOW_TYPE), width was $kept"
echo "shown again: docked right, width $WIDTH"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "SIGTERM: status $status"
left=$(find "$base/run" -type s)
[ -z "$left" ] || fail "SIGTERM: sockets left: $left"
echo "SIGTERM: status 0, no socket left"
