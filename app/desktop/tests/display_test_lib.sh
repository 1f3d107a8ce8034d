# shellcheck shell=bash
# Helpers of the desktop program's display suites (sourced): a fresh home and XDG folders, the
# program started in them and stopped with the suite, waits, clicks, and reads back from X and from
# the screen as the user sees it through the compositor.
#
#   source display_test_lib.sh PROGRAM   then   start_program; wait_for ...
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
# With DROVELITH_TEST_SHOTS set, the screen at named moments and at a failure (failure.png) is
# kept there to look at.
shot() { [ -z "${DROVELITH_TEST_SHOTS-}" ] || import -silent -window root "$DROVELITH_TEST_SHOTS/$1.png" || true; }
fail() {
  echo "FAILED: $*" >&2
  [ -z "${DROVELITH_TEST_SHOTS-}" ] || import -silent -window root "$DROVELITH_TEST_SHOTS/failure.png" || true
  exit 1
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds, or false after SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# Starts the program once the window manager runs, and waits for its pages.
start_program() {
  wait_for 20 wm_running || fail "no window manager on the display"
  "$program" >"$base/out" 2>"$base/err" &
  pid=$!
  loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
  wait_for 90 loaded || { cat "$base/err" >&2; fail "the pages did not load"; }
}

sidebar=
find_sidebar() { sidebar=$(xdotool search --onlyvisible --name '^Drovelith AI$' 2>/dev/null | head -n 1) && [ -n "$sidebar" ]; }
ball=
find_ball() { ball=$(xdotool search --onlyvisible --name '^Drovelith$' 2>/dev/null | head -n 1) && [ -n "$ball" ]; }
# Sets X, Y, WIDTH, HEIGHT of window $1 (the sidebar by default).
geometry() { eval "$(xdotool getwindowgeometry --shell "${1:-$sidebar}")"; }
click() {
  xdotool mousemove "$1" "$2"
  sleep 0.3
  xdotool click 1
  sleep "${3:-0.8}"
}
# The screen's pixel at ($1, $2) through the compositor, as the user sees it.
screen_pixel() { import -silent -window root -crop "1x1+$1+$2" txt:- 2>/dev/null | tail -n 1 | awk '{ print $3 }'; }
# Whether the screen at ($1, $2) shows the desktop (the pixel at 5,5, where no window of ours is).
shows_desktop() { [ "$(screen_pixel "$1" "$2")" = "$(screen_pixel 5 5)" ]; }

# The second start hands over: the first shows its sidebar.
show_sidebar_by_second_start() {
  "$program" >/dev/null 2>&1 || true
  wait_for 20 find_sidebar || fail "the sidebar was not shown"
  sleep 1
}
