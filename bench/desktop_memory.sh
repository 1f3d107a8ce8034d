#!/usr/bin/env bash
# shellcheck disable=SC2317  # the probes are called through wait_for and the exit trap
# The desktop program's start-up time and memory, as a user starts it: on a private display with a
# window manager and a compositor (scripts/run-with-display.sh --desktop), in a D-Bus session of its
# own, with a fresh home and XDG folders each run.
#
#   bench/desktop_memory.sh [--runs N] [--shots DIR] [--maps DIR] [PROGRAM]
#
# PROGRAM defaults to build/default/app/program/drovelith (it hands a run with a display to
# drovelith-desktop beside it). Each run reports:
#   - the time from the start to the ball's first paint: the first moment the screen's pixel at the
#     ball's centre, read through the compositor, differs from the desktop behind it;
#   - the proportional set size (Pss of /proc/PID/smaps_rollup) of the program and of each of its
#     descendants (the web and network processes), and their sum, once all three pages have
#     loaded (the program traces each page's load event) and a settling pause has passed;
#   - the same after the sidebar is shown (a second start hands over to the first, which shows it).
# With --shots, root-window screenshots of each run go to DIR (start-N.png, sidebar-N.png); with
# --maps, each process's /proc/PID/smaps at both points (where the memory goes).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
settle=${DROVELITH_BENCH_SETTLE:-5}

if [ "${1-}" = "--inside" ]; then
  program=$2 shots=$3 run=$4 maps=$5
  base=$(mktemp -d)
  trap 'rm -rf "$base"' EXIT
  mkdir -p "$base/home" "$base/config" "$base/data" "$base/cache" "$base/state" "$base/run"
  chmod 700 "$base/run"
  export HOME=$base/home XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data XDG_CACHE_HOME=$base/cache \
    XDG_STATE_HOME=$base/state XDG_RUNTIME_DIR=$base/run DROVELITH_TRACE_PAGES=1

  now() { date +%s.%N; }
  since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
  # Waits (at most $1 seconds) for the command after it to succeed.
  wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
      if [ $SECONDS -ge $end ]; then return 1; fi
      sleep 0.05
    done
  }
  wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_for 20 wm_running || { echo "no window manager on the display" >&2; exit 1; }

  # Every process of the program: itself and its descendants.
  tree() {
    local p
    echo "$1"
    for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$p"; done
  }
  # One line: each process's Pss in MiB, then the sum.
  pss() {
    local p name kb total=0 line=""
    for p in $(tree "$1"); do
      [ -r "/proc/$p/smaps_rollup" ] || continue
      name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
      kb=$(awk '/^Pss:/ { print $2; exit }' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
      [ -n "$kb" ] || continue
      total=$((total + kb))
      line+=$(awk -v n="$name" -v k="$kb" 'BEGIN { printf "%s %.1f, ", n, k / 1024 }')
    done
    awk -v l="$line" -v t="$total" 'BEGIN { printf "%stotal %.1f MiB\n", l, t / 1024 }'
  }
  # With --maps: every process's smaps, for where the memory goes.
  keep_maps() {
    local p
    [ -n "$maps" ] || return 0
    for p in $(tree "$pid"); do
      cp "/proc/$p/smaps" "$maps/$2-$run-$(tr -c 'A-Za-z0-9\n-' _ <"/proc/$p/comm").smaps" 2>/dev/null || true
    done
  }
  loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
  ball=
  find_ball() { ball=$(xdotool search --onlyvisible --name '^Drovelith$' 2>/dev/null | head -n 1) && [ -n "$ball" ]; }
  # The screen's pixel at the ball's centre, as the user sees it through the compositor: painted
  # once it differs from the desktop behind (read far from the ball). The window's own pixels
  # would not do: an unpainted window reads as opaque black there.
  screen_pixel() { import -silent -window root -crop "1x1+$1+$2" txt:- 2>/dev/null | tail -n 1 | awk '{ print $3 }'; }
  ball_painted() {
    [ -n "$ball" ] || find_ball || return 1
    local X Y WIDTH HEIGHT SCREEN WINDOW px
    eval "$(xdotool getwindowgeometry --shell "$ball" 2>/dev/null)" || return 1
    px=$(screen_pixel $((X + 35)) $((Y + 35)))
    [ -n "$px" ] && [ "$px" != "$(screen_pixel 5 5)" ]
  }

  start=$(now)
  "$program" >"$base/out" 2>"$base/err" &
  pid=$!
  stop() {
    local all
    all=$(tree "$pid")
    kill "$pid" 2>/dev/null || true
    sleep 1
    # shellcheck disable=SC2086
    kill -9 $all 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  trap 'stop; rm -rf "$base"' EXIT

  if wait_for 60 ball_painted; then paint=$(since "$start"); else paint="none in 60 s"; fi
  wait_for 60 loaded || { echo "the pages did not all load:" >&2; cat "$base/err" >&2; exit 1; }
  all_loaded=$(since "$start")
  sleep "$settle"
  echo "run $run: first paint of the ball ${paint} s, all pages loaded ${all_loaded} s"
  echo "run $run: ball shown:    $(pss "$pid")"
  [ -z "$shots" ] || import -silent -window root "$shots/start-$run.png"
  keep_maps "$pid" start

  "$program" >/dev/null 2>&1 || true
  sidebar_shown() { xdotool search --onlyvisible --name '^Drovelith AI$' >/dev/null 2>&1; }
  wait_for 20 sidebar_shown || { echo "the sidebar was not shown" >&2; exit 1; }
  sleep "$settle"
  echo "run $run: sidebar shown: $(pss "$pid")"
  [ -z "$shots" ] || import -silent -window root "$shots/sidebar-$run.png"
  keep_maps "$pid" sidebar
  exit 0
fi

runs=3 shots='' maps=''
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --shots) shots=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --maps) maps=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--shots DIR] [--maps DIR] [PROGRAM]" >&2; exit 2 ;;
    *) break ;;
  esac
done
program=$(realpath "${1:-$root/build/default/app/program/drovelith}")
for ((i = 1; i <= runs; i++)); do
  bash "$root/scripts/run-with-display.sh" --desktop bash "$0" --inside "$program" "$shots" "$i" "$maps"
done
