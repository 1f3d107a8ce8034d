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
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=app/desktop/tests/display_test_lib.sh
source "$here/display_test_lib.sh" "$1"
[ -z "${2-}" ] || export DROVELITH_TEST_SHOTS=$2
export LANGUAGE=en LANG=C.UTF-8
DROVELITH_SECRETS_KEY=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
export DROVELITH_SECRETS_KEY
provider=
cleanup_provider() {
  [ -z "$provider" ] || kill "$provider" 2>/dev/null || true
  cleanup
}
trap cleanup_provider EXIT

: >"$base/asked"
node "$here/chat_provider.mjs" "$XDG_CONFIG_HOME" "$base/asked" >"$base/provider.out" 2>&1 &
provider=$!
provider_ready() { grep -q '^ready$' "$base/provider.out"; }
wait_for 20 provider_ready || { cat "$base/provider.out" >&2; fail "the provider did not start"; }

start_program
show_sidebar_by_second_start
# The chat is drawn once the copilot service answers; a sanitizer build takes its time.
sleep 3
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
