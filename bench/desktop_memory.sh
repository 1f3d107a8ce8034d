#!/usr/bin/env bash
# shellcheck disable=SC2317  # the probes are called through wait_for and the exit trap
# The desktop program's start-up time and memory, as a user starts it: on a private display with a
# window manager and a compositor (scripts/run-with-display.sh --desktop), in a D-Bus session of its
# own, with a fresh home and XDG folders each run.
#
#   bench/desktop_memory.sh [--runs N] [--cores LIST] [--baseline PROGRAM] [--shots DIR] [--maps DIR]
#                           [PROGRAM]
#
# PROGRAM defaults to build/default/app/program/drovelith (it hands a run with a display to
# drovelith-desktop beside it). With --cores (a taskset list, "2,3"), the program and its web
# processes run on those cores only, each kept busy by a spinning process beside them: a start on
# a loaded machine. With --baseline, each run starts that program too (the order alternates from
# run to run), and the medians of both are printed with their ratios. Each run reports:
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
  program=$2 run=$3 cores=$4 shots=$5 maps=$6
  # shellcheck source=bench/desktop_lib.sh
  source "$root/bench/desktop_lib.sh"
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

  # With --maps: every process's smaps, for where the memory goes.
  keep_maps() {
    local p
    [ -n "$maps" ] || return 0
    for p in $(tree "$pid"); do
      cp "/proc/$p/smaps" "$maps/$2-$run-$(tr -c 'A-Za-z0-9\n-' _ <"/proc/$p/comm").smaps" 2>/dev/null || true
    done
  }
  loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
  # The screen's pixel at the ball's centre, as the user sees it through the compositor: painted
  # once it differs from the desktop behind (read far from the ball). The window's own pixels
  # would not do: an unpainted window reads as opaque black there. Read every 10 ms with Xlib
  # itself (a screenshot tool takes longer than what it measures); the window's place is read
  # each time, since the start-up moves it. Prints the seconds since $1 (epoch seconds).
  paint_probe() {
    python3 - "$1" <<'PY'
import ctypes, subprocess, sys, time
start = float(sys.argv[1])
c = ctypes
x = c.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = c.c_void_p
x.XDefaultRootWindow.restype = c.c_ulong
x.XDefaultRootWindow.argtypes = [c.c_void_p]
x.XGetImage.restype = c.c_void_p
x.XGetImage.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_uint, c.c_uint, c.c_ulong, c.c_int]
x.XGetPixel.restype = c.c_ulong
x.XGetPixel.argtypes = [c.c_void_p, c.c_int, c.c_int]
x.XTranslateCoordinates.argtypes = [c.c_void_p, c.c_ulong, c.c_ulong, c.c_int, c.c_int, c.POINTER(c.c_int),
                                    c.POINTER(c.c_int), c.POINTER(c.c_ulong)]
x.XSetErrorHandler.argtypes = [c.c_void_p]
handler = c.CFUNCTYPE(c.c_int, c.c_void_p, c.c_void_p)(lambda d, e: 0)
x.XSetErrorHandler(c.cast(handler, c.c_void_p))
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [c.c_void_p, c.c_int]
width, height = x.XDisplayWidth(d, 0), x.XDisplayHeight(d, 0)
def pixel(px, py):
    image = x.XGetImage(d, root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
    return x.XGetPixel(image, 0, 0) if image else None
ball = None
while time.time() - start < 60:
    if ball is None:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Drovelith$"],
                               capture_output=True, text=True).stdout.split()
        ball = int(found[0]) if found else None
    if ball is not None:
        wx, wy, child = c.c_int(), c.c_int(), c.c_ulong()
        if x.XTranslateCoordinates(d, ball, root, 0, 0, c.byref(wx), c.byref(wy), c.byref(child)):
            # The ball's centre, or the part of it on the screen once it is tucked into an edge.
            centre = pixel(min(max(wx.value + 35, 6), width - 7), min(max(wy.value + 35, 6), height - 7))
            if centre is not None and centre != pixel(5, 5):
                print("%.2f" % (time.time() - start))
                sys.exit(0)
    time.sleep(0.01)
print("none")
PY
  }

  start_spinners "$cores"
  start=$(now)
  "${pin[@]}" "$program" >"$base/out" 2>"$base/err" &
  pid=$!
  stop() {
    kill_tree "$pid"
    stop_spinners
  }
  trap 'stop; rm -rf "$base"' EXIT

  paint=$(paint_probe "$start")
  [ "$paint" != none ] || paint="none in 60 s"
  wait_for 60 loaded || { echo "the pages did not all load:" >&2; cat "$base/err" >&2; exit 1; }
  all_loaded=$(since "$start")
  sleep "$settle"
  echo "run $run: first paint of the ball ${paint} s, all pages loaded ${all_loaded} s"
  start_pss=$(pss "$pid")
  echo "run $run: ball shown:    $start_pss (other processes of the web engine: $(engine_sharers "$pid"))"
  [ -z "$shots" ] || import -silent -window root "$shots/start-$run.png"
  keep_maps "$pid" start

  "$program" >/dev/null 2>&1 || true
  sidebar_shown() { xdotool search --onlyvisible --name '^Drovelith AI$' >/dev/null 2>&1; }
  wait_for 20 sidebar_shown || { echo "the sidebar was not shown" >&2; exit 1; }
  sleep "$settle"
  sidebar_pss=$(pss "$pid")
  echo "run $run: sidebar shown: $sidebar_pss (other processes of the web engine: $(engine_sharers "$pid"))"
  echo "figures: paint=${paint%% *} loaded=$all_loaded start=$(pss_total "$start_pss") sidebar=$(pss_total "$sidebar_pss")"
  [ -z "$shots" ] || import -silent -window root "$shots/sidebar-$run.png"
  keep_maps "$pid" sidebar
  exit 0
fi

runs=3 shots='' maps='' cores='' baseline=''
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --shots) shots=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --maps) maps=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--cores LIST] [--baseline PROGRAM] [--shots DIR] [--maps DIR] [PROGRAM]" >&2; exit 2 ;;
    *) break ;;
  esac
done
program=$(realpath "${1:-$root/build/default/app/program/drovelith}")
# shellcheck source=bench/desktop_lib.sh
source "$root/bench/desktop_lib.sh"
compare_runs "$runs" "$program" "$baseline" "$cores" "paint:first paint of the ball (s)" \
  "loaded:all pages loaded (s)" "start:PSS, ball shown (MiB)" "sidebar:PSS, sidebar shown (MiB)" -- "$shots" "$maps"
