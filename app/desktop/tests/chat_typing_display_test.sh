#!/usr/bin/env bash
# Typing into the chat of the desktop program's sidebar as a user does, on the private display with
# openbox (scripts/run-with-display.sh --desktop), fresh home and XDG folders, against a scripted
# provider on 127.0.0.1 (chat_provider.mjs): texts typed with xdotool, from every key at once to
# keys 60 ms apart, in an empty chat and with a 200 KB answer on screen, must reach the provider
# exactly as typed. The figures (delay, characters, result) are printed.
#
# Chinese text is typed and its result printed, not checked: xdotool types a character that has
# no key by binding it to a spare key for the one press and unbinding it after, and an X client
# that reads the key map after the next change gets another character or none. A plain GtkEntry
# loses characters that way too (at 0 and 5 ms apart), so the figure measures the typing tool and
# the client's speed, not the page; the browser suite checks Chinese input through a composition.
#
#   chat_typing_display_test.sh PROGRAM [SCREENSHOT_FOLDER]
set -euo pipefail
program=$1
shots=${2-}
here=$(cd "$(dirname "$0")" && pwd)
base=$(mktemp -d)
mkdir -p "$base"/{home,config,data,cache,state,run}
chmod 700 "$base/run"
export HOME=$base/home XDG_CONFIG_HOME=$base/config XDG_DATA_HOME=$base/data XDG_CACHE_HOME=$base/cache \
  XDG_STATE_HOME=$base/state XDG_RUNTIME_DIR=$base/run DROVELITH_TRACE_PAGES=1 LANGUAGE=en LANG=C.UTF-8
DROVELITH_SECRETS_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export DROVELITH_SECRETS_KEY
pid=
provider=
cleanup() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
  [ -z "$provider" ] || kill "$provider" 2>/dev/null || true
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
shot() { [ -z "$shots" ] || import -window root "$shots/$1.png"; }
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 20 wm_running || fail "no window manager on the display"

: >"$base/asked"
node "$here/chat_provider.mjs" "$XDG_CONFIG_HOME" "$base/asked" >"$base/provider.out" 2>&1 &
provider=$!
provider_ready() { grep -q '^ready$' "$base/provider.out"; }
wait_for 20 provider_ready || { cat "$base/provider.out" >&2; fail "the provider did not start"; }

"$program" >"$base/out" 2>"$base/err" &
pid=$!
loaded() { [ "$(grep -c '^drovelith: page .* loaded$' "$base/err" 2>/dev/null)" -ge 3 ]; }
wait_for 90 loaded || { cat "$base/err" >&2; fail "the pages did not load"; }
"$program" >/dev/null 2>&1 || true
sidebar=
find_sidebar() { sidebar=$(xdotool search --onlyvisible --name '^Drovelith AI$' 2>/dev/null | head -n 1) && [ -n "$sidebar" ]; }
wait_for 20 find_sidebar || fail "the sidebar was not shown"
# The chat is drawn once the copilot service answers; a sanitizer build takes its time.
sleep 4
eval "$(xdotool getwindowgeometry --shell "$sidebar")"
shot start
# The chat's input: the text area above the disclaimer line at the bottom of the sidebar.
xdotool mousemove $((X + WIDTH / 2 - 30)) $((Y + HEIGHT - 75))
sleep 0.3
xdotool click 1
sleep 0.5

asked=0
# Types $2 with $1 ms between keys, sends it with Enter, and waits until the provider has it; the
# text must arrive whole unless $4 says to only print what arrived.
send() {
  local delay=$1 text=$2 got
  xdotool type --delay "$delay" -- "$text"
  sleep 0.3
  xdotool key Return
  asked=$((asked + 1))
  arrived() { [ "$(wc -l <"$base/asked")" -ge "$asked" ]; }
  if ! wait_for 30 arrived; then
    shot "lost-$asked"
    [ -n "${4-}" ] || fail "delay $delay ms: nothing reached the provider"
    # The typing tool sent no character this page could take (see above): clear what is left and
    # go on counting from what the provider has.
    echo "delay $delay ms, ${#text} characters ($3): got nothing"
    xdotool key ctrl+a BackSpace
    asked=$(wc -l <"$base/asked")
    return
  fi
  got=$(sed -n "${asked}p" "$base/asked" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>process.stdout.write(String(JSON.parse(s).text)))')
  if [ "$got" != "$text" ]; then
    shot "damaged-$asked"
    [ -z "${4-}" ] || { echo "delay $delay ms, ${#text} characters ($3): got \"$got\""; return; }
    fail "delay $delay ms, ${#text} characters ($3): the provider got \"$got\""
  fi
  echo "delay $delay ms, ${#text} characters ($3): received whole"
}

LATIN='The quick brown fox jumps over the lazy dog; 0123456789 (Find a jump node) overview of the graph'
send 0 "$LATIN" "empty chat"
# The first answer is the 200 KB code block; wait until the run is over before the next question.
sleep 8
shot long-answer
for delay in 0 1 5 12 30 45 60; do
  send "$delay" "$LATIN" "200 KB answer on screen"
  sleep 1
done
CJK='帮我找一个打印字符串的节点，并连接到事件图表上。'
for delay in 0 12 60; do
  send "$delay" "$CJK" "Chinese, 200 KB answer on screen" print-only
  sleep 1
done
shot end

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { tail -n 30 "$base/err" >&2; fail "SIGTERM: status $status"; }
