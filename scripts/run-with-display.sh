#!/usr/bin/env bash
# Runs a command on a private virtual X display (Xvfb, 1920x1080, 24 bits) inside a D-Bus session
# of its own, and exits with the command's status. Tests that need a display run through this, so
# they pass on machines without one (CI). The accessibility bridge is kept off: it would look for
# a bus the test does not provide.
set -euo pipefail
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@"
