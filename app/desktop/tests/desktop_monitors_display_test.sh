#!/usr/bin/env bash
# The desktop program on two monitors side by side (xrandr --setmonitor on the private display,
# each 960 x 1080), with openbox and a compositor (scripts/run-with-display.sh --desktop), fresh
# home and XDG folders:
# - the ball dragged onto the right monitor stays there when dropped in its middle, and dropped
#   near its top snaps to that monitor's top edge (not to an edge of the monitor at the origin);
# - the sidebar docked right on the left monitor, at the edge between the two, reserves no strut
#   (the work area stays whole) and stays above an ordinary window raised over that monitor.
#
#   desktop_monitors_display_test.sh PROGRAM
set -euo pipefail
# shellcheck source=app/desktop/tests/display_test_lib.sh
source "$(dirname "$0")/display_test_lib.sh" "$1"

wait_for 20 wm_running || fail "no window manager on the display"
xrandr --setmonitor left 960/254x1080/286+0+0 screen >/dev/null
xrandr --setmonitor right 960/254x1080/286+960+0 none >/dev/null
other=
cleanup_monitors() {
  [ -z "$other" ] || kill "$other" 2>/dev/null || true
  xrandr --delmonitor left >/dev/null 2>&1 || true
  xrandr --delmonitor right >/dev/null 2>&1 || true
  cleanup
}
trap cleanup_monitors EXIT
start_program
wait_for 10 find_ball || fail "the ball is not shown"
# The first start docks the ball at its monitor's right edge after 2 s.
sleep 3

# Drags the ball by its middle to (x, y) for the window's corner, in steps, and drops it there.
drag_ball() {
  geometry "$ball"
  # A tucked ball is first pulled out by the pointer on its sliver.
  xdotool mousemove $((X + 20)) $((Y + 35))
  sleep 0.8
  geometry "$ball"
  local px=$((X + 35)) py=$((Y + 35)) tx=$(($1 + 35)) ty=$(($2 + 35)) i
  xdotool mousemove "$px" "$py" mousedown 1
  sleep 0.3
  # Past the page's threshold; the window manager's move starts once the page has asked for it.
  xdotool mousemove $((px + 10)) "$py"
  sleep 1
  for i in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove $((px + (tx - px) * i / 10)) $((py + (ty - py) * i / 10))
    sleep 0.05
  done
  sleep 0.3
  xdotool mouseup 1
  # Away from the ball, so that it does not stay pulled out.
  xdotool mousemove 1500 900
  sleep 1.5
  geometry "$ball"
}

drag_ball 1300 500
[ "$X" -ge 960 ] && [ $((X + 70)) -le 1920 ] || fail "dropped in the right monitor's middle, the ball went to $X,$Y"
sleep 1
geometry "$ball"
[ "$X" -ge 960 ] || fail "the ball snapped back across the boundary to $X,$Y"
echo "ball dropped at $X,$Y on the right monitor stays there"
drag_ball 1300 20
topped() { geometry "$ball" && [ "$Y" -eq -47 ]; }
wait_for 3 topped || fail "dropped near the right monitor's top, the ball is at $X,$Y, not tucked in at y -47"
[ "$X" -ge 960 ] || fail "tucked in at the top, the ball left the right monitor: $X"
echo "ball dropped near the top snaps to the right monitor's top edge: $X,$Y"
shot monitors-ball-top

# The sidebar, docked right on the left monitor through its mode menu.
show_sidebar_by_second_start
geometry
[ $((X + WIDTH)) -le 960 ] || fail "the sidebar was first shown at $X (width $WIDTH), not on the left monitor"
click $((X + 188)) $((Y + 462))
click $((X + 255)) $((Y + 23))
click $((X + 215)) $((Y + 101)) 1.5
docked() { xprop -id "$sidebar" _NET_WM_WINDOW_TYPE | grep -q DOCK && geometry && [ $((X + WIDTH)) -eq 960 ]; }
wait_for 10 docked || fail "the sidebar did not dock at the left monitor's right edge: $(xdotool getwindowgeometry "$sidebar")"
sleep 1
xprop -id "$sidebar" _NET_WM_STRUT_PARTIAL | grep -q 'not found' ||
  fail "docked between the monitors, the sidebar reserves $(xprop -id "$sidebar" _NET_WM_STRUT_PARTIAL)"
xprop -root _NET_WORKAREA | grep -q '= 0, 0, 1920, 1080' || fail "the work area shrank: $(xprop -root _NET_WORKAREA)"
sidebar_px=$(screen_pixel $((X + WIDTH / 2)) 600)

# An ordinary window over the whole left monitor, raised and activated as a click on it does.
xmessage -geometry 960x1080+0+0 -bg white "over the left monitor" 2>/dev/null &
other=$!
cover=
find_cover() { cover=$(xdotool search --onlyvisible --class '^Xmessage$' 2>/dev/null | head -n 1) && [ -n "$cover" ]; }
wait_for 10 find_cover || fail "the other window did not appear"
xdotool windowactivate "$cover" 2>/dev/null || true
xdotool windowraise "$cover"
sleep 1
[ "$(screen_pixel $((X + WIDTH / 2)) 600)" = "$sidebar_px" ] || fail "the raised window covers the docked sidebar"
stacking=$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d ',' | tr ' ' '\n' | grep '^0x' | while read -r w; do echo $((w)); done)
above=$(grep -n "^$sidebar$" <<<"$stacking" | cut -d: -f1)
below=$(grep -n "^$cover$" <<<"$stacking" | cut -d: -f1)
[ -n "$above" ] && [ -n "$below" ] && [ "$above" -gt "$below" ] || fail "stacking: sidebar at ${above:-?}, the other window at ${below:-?}"
shot monitors-docked-over
echo "docked between the monitors: no strut, the work area whole, the sidebar above a raised window"
