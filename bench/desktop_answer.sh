#!/usr/bin/env bash
# shellcheck disable=SC2317  # the probes are called through wait_for and the exit trap
# The time the desktop program's sidebar takes to draw a long answer, as a user asks for it: on a
# private display with a window manager and a compositor (scripts/run-with-display.sh --desktop),
# fresh home and XDG folders each run, the chat pointed at a scripted provider on 127.0.0.1
# (app/desktop/tests/chat_provider.mjs) whose first answer is a 200 KB code block.
#
#   bench/desktop_answer.sh [--runs N] [--cores LIST] [--baseline PROGRAM] [--shots DIR] [PROGRAM]
#
# PROGRAM, --cores and --baseline as for bench/desktop_memory.sh: with --cores the program and its
# web processes run on those cores only, each kept busy by a spinning process. Each run types a
# question into the chat and sends it with Enter, then reads the sidebar's message area from the
# screen (through the compositor) every 20 ms until it shows highlighted code and has not changed
# for 3 s; it reports
#   - the time from Enter to the last change: the answer drawn, its code highlighted;
#   - the proportional set size of the program and its web and network processes then.
# With --shots, a root-window screenshot of each run's end goes to DIR (answer-N.png).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=$root/app/desktop/tests

if [ "${1-}" = "--inside" ]; then
  run=$3 cores=$4 shots=$5
  # shellcheck source=app/desktop/tests/display_test_lib.sh
  source "$tests/display_test_lib.sh" "$2"
  # shellcheck source=bench/desktop_lib.sh
  source "$root/bench/desktop_lib.sh"
  export LANGUAGE=en LANG=C.UTF-8
  DROVELITH_SECRETS_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  export DROVELITH_SECRETS_KEY
  provider=
  stop() {
    [ -z "$pid" ] || kill_tree "$pid"
    pid=
    stop_spinners
    [ -z "$provider" ] || kill "$provider" 2>/dev/null || true
    cleanup
  }
  trap stop EXIT
  : >"$base/asked"
  node "$tests/chat_provider.mjs" "$XDG_CONFIG_HOME" "$base/asked" >"$base/provider.out" 2>&1 &
  provider=$!
  provider_ready() { grep -q '^ready$' "$base/provider.out"; }
  wait_for 20 provider_ready || { cat "$base/provider.out" >&2; fail "the provider did not start"; }

  wait_for 20 wm_running || fail "no window manager on the display"
  start_spinners "$cores"
  "${pin[@]}" "$program" >"$base/out" 2>"$base/err" &
  pid=$!
  loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
  wait_for 90 loaded || { cat "$base/err" >&2; fail "the pages did not load"; }
  show_sidebar_by_second_start
  # The chat is drawn once the copilot service answers.
  sleep 3
  geometry "$sidebar"
  # The chat's input: the text area above the disclaimer line at the bottom of the sidebar.
  click $((X + WIDTH / 2 - 30)) $((Y + HEIGHT - 75)) 0.5
  xdotool type --delay 0 -- "Write a long piece of code"
  sleep 0.5
  start=$(date +%s.%N)
  xdotool key Return
  # The message area: below the header, above the input (whose caret blinks).
  drawn=$(python3 - "$start" "$X" $((Y + 60)) "$WIDTH" $((HEIGHT - 220)) <<'PY'
import ctypes, sys, time, zlib
start = float(sys.argv[1])
left, top, width, height = (int(v) for v in sys.argv[2:6])
c = ctypes
class XImage(c.Structure):
    _fields_ = [("width", c.c_int), ("height", c.c_int), ("xoffset", c.c_int), ("format", c.c_int),
                ("data", c.POINTER(c.c_char)), ("byte_order", c.c_int), ("bitmap_unit", c.c_int),
                ("bitmap_bit_order", c.c_int), ("bitmap_pad", c.c_int), ("depth", c.c_int),
                ("bytes_per_line", c.c_int), ("bits_per_pixel", c.c_int)]
x = c.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = c.c_void_p
x.XDefaultRootWindow.restype = c.c_ulong
x.XDefaultRootWindow.argtypes = [c.c_void_p]
x.XGetImage.restype = c.POINTER(XImage)
x.XGetImage.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_uint, c.c_uint, c.c_ulong, c.c_int]
x.XDestroyImage.argtypes = [c.POINTER(XImage)]
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
def area():
    image = x.XGetImage(d, root, left, top, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    if not image:
        return None
    data = c.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
    x.XDestroyImage(image)
    return data
# Whether the area shows highlighted code: many strongly coloured pixels, where plain text and
# the frame are grey (32-bit pixels, blue in the lowest byte; every third pixel read).
def highlighted(data):
    coloured = 0
    for i in range(0, len(data) - 3, 12):
        b, g, r = data[i], data[i + 1], data[i + 2]
        if max(r, g, b) - min(r, g, b) > 80:
            coloured += 1
    return coloured > 150
last, changed, checked = zlib.crc32(area() or b""), None, None
while time.time() - start < 180:
    time.sleep(0.02)
    data = area() or b""
    now = zlib.crc32(data)
    if now != last:
        last, changed = now, time.time()
    elif changed is not None and time.time() - changed >= 3:
        if checked != now:
            checked, shown = now, highlighted(data)
        if shown:
            print("%.2f" % (changed - start))
            sys.exit(0)
print("none")
PY
  )
  [ "$drawn" != none ] || drawn="none in 180 s"
  asked() { [ -s "$base/asked" ]; }
  asked || fail "the question did not reach the provider"
  answer_pss=$(pss "$pid")
  echo "run $run: answer drawn ${drawn} s"
  echo "run $run: answer shown: $answer_pss (other processes of the web engine: $(engine_sharers "$pid"))"
  echo "figures: drawn=${drawn%% *} answer=$(pss_total "$answer_pss")"
  [ -z "$shots" ] || import -silent -window root "$shots/answer-$run.png"
  exit 0
fi

runs=3 shots='' cores='' baseline=''
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --shots) shots=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--cores LIST] [--baseline PROGRAM] [--shots DIR] [PROGRAM]" >&2; exit 2 ;;
    *) break ;;
  esac
done
program=$(realpath "${1:-$root/build/default/app/program/drovelith}")
# shellcheck source=bench/desktop_lib.sh
source "$root/bench/desktop_lib.sh"
compare_runs "$runs" "$program" "$baseline" "$cores" \
  "drawn:answer drawn and highlighted (s)" "answer:PSS, answer shown (MiB)" -- "$shots"
