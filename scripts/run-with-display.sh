#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb, 1920x1080, 24 bits) inside a D-Bus session
# of its own, and exits with the command's status. Tests that need a display run through this, so
# they pass on machines without one (CI). The accessibility bridge is kept off: it would look for
# a bus the test does not provide.
#
#   run-with-display.sh [--desktop] COMMAND [ARGUMENT]...
#
# --desktop: a window manager (openbox) and a compositor (xcompmgr, no shadows) run on the display
# beside the command and are stopped after it. The command may start before they have claimed the
# screen; a test that needs them waits for them.
set -euo pipefail
export NO_AT_BRIDGE=1
if [ "${1-}" = "--desktop" ]; then
  shift
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" --in-desktop-session "$@"
fi
if [ "${1-}" = "--in-desktop-session" ]; then
  shift
  openbox --sm-disable >/dev/null 2>&1 &
  manager=$!
  xcompmgr -n >/dev/null 2>&1 &
  compositor=$!
  status=0
  "$@" || status=$?
  kill "$compositor" "$manager" 2>/dev/null || true
  wait "$compositor" "$manager" 2>/dev/null || true
  exit "$status"
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@"
