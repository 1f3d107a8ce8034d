#!/usr/bin/env bash
# The desktop program as a user meets it, on the private display with openbox and a compositor
# (scripts/run-with-display.sh --desktop), fresh home and XDG folders: the sidebar shown by a
# second start, docked right through its mode menu, its inner edge dragged slowly and fast (the
# edge stays within 2 px of the pointer, read back from X), closed and shown again (docked again,
# same width), closed again (the ball back tucked in, its close mark on the screen when pulled
# out), then a stop by SIGTERM (status 0, the sockets taken away).
#
#   desktop_program_display_test.sh PROGRAM
set -euo pipefail
# shellcheck source=app/desktop/tests/display_test_lib.sh
source "$(dirname "$0")/display_test_lib.sh" "$1"

start_program
show_sidebar_by_second_start
geometry

# Places in the sidebar page: the first start's welcome (its skip link), the mode menu in the
# title bar and its "Dock Right" entry.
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
wait_for 10 find_ball || fail "the ball is not shown"
geometry "$ball"
xdotool mousemove $((X + 58 < 1919 ? X + 58 : 1915)) $((Y + 35))
sleep 1
geometry "$ball"
click $((X + 35)) $((Y + 35)) 1.5
wait_for 20 find_sidebar || fail "the sidebar was not shown again"
redocked() { docked && [ "$WIDTH" -eq "$kept" ]; }
wait_for 10 redocked || fail "shown again: $(xdotool getwindowgeometry "$sidebar" | tr "\n" " ") $(xprop -id "$sidebar" _NET_WM_WINDOW_TYPE), width was $kept"
echo "shown again: docked right, width $WIDTH"

# Closed again: the ball comes back tucked in at the right edge, since the pointer left it while
# it was hidden, and without its close mark (docked right, the mark is at the window's top-left
# corner; its white cross is at the mark's centre). The pointer on the ball pulls it out with the
# whole mark on the screen, and a click on the mark asks whether to hide the ball.
geometry
click $((X + WIDTH - 28)) $((Y + 23)) 1.5
wait_for 10 hidden || fail "the sidebar did not hide again"
wait_for 10 find_ball || fail "the ball did not come back"
tucked() { geometry "$ball" && [ "$X" -eq 1897 ]; }
wait_for 5 tucked || fail "the ball came back at $X,$Y, not tucked in at 1897"
sleep 0.8
shows_desktop $((X + 8)) $((Y + 8)) || fail "the close mark is still drawn on the tucked ball"
xdotool mousemove 1914 $((Y + 35))
pulled() { geometry "$ball" && [ "$X" -eq 1861 ]; }
wait_for 5 pulled || fail "the ball was not pulled out: at $X"
sleep 0.5
mark_x=$((X + 8)) mark_y=$((Y + 8))
[ "$mark_x" -lt 1912 ] || fail "the close mark is at $mark_x, off the screen"
shot ball-pulled-out
shows_desktop "$mark_x" "$mark_y" && fail "no close mark drawn at $mark_x,$mark_y"
click "$mark_x" "$mark_y" 1.5
dialog=
find_dialog() { dialog=$(xdotool search --onlyvisible --name '^(Hide Floating Ball|隐藏悬浮球|隱藏懸浮球)$' 2>/dev/null | head -n 1) && [ -n "$dialog" ]; }
wait_for 10 find_dialog || fail "a click on the close mark asked nothing"
xdotool windowactivate --sync "$dialog" key Escape 2>/dev/null || xdotool key Escape
no_dialog() { ! find_dialog; }
wait_for 5 no_dialog || fail "the question stayed after Escape"
# Right after the question closes the ball may not be listed as visible yet: look for it a while.
wait_for 5 find_ball || fail "the ball went away though the question was cancelled"
# The pointer leaves: tucked in again, the mark goes with the hover.
xdotool mousemove 900 500
wait_for 5 tucked || fail "the ball did not tuck in after the pointer left: at $X"
sleep 0.8
shows_desktop $((X + 8)) $((Y + 8)) || fail "the close mark stayed drawn after the pointer left"
shot ball-left
echo "ball: back tucked in without its mark, pulled out with the mark at $mark_x (it asks), mark gone on leaving"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "SIGTERM: status $status"
left=$(find "$base/run" -type s)
[ -z "$left" ] || fail "SIGTERM: sockets left: $left"
echo "SIGTERM: status 0, no socket left"
