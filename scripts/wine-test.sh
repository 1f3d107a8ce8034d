#!/usr/bin/env bash
# Runs one Windows test program under wine for ctest.
# Usage: wine-test.sh <wine> <program.exe> <log folder> [test arguments...]
#
# The program's output goes to <log folder>/<program>.log, never to a pipe: helper processes that
# wine starts inherit the program's standard handles and outlive it, so whoever reads a pipe from
# wine would wait for them. Afterwards the log's summary (or, on failure, its end) is printed,
# with every skipped test and its reason. The exit status is the program's.
set -u
if [ $# -lt 3 ]; then
  echo "usage: wine-test.sh <wine> <program.exe> <log folder> [test arguments...]" >&2
  exit 2
fi
wine=$1 exe=$2 logs=$3
shift 3
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-test.sh: WINEPREFIX is not set (run through 'ctest --preset mingw' or scripts/run-windows-tests.sh)" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
mkdir -p "$logs"
log=$logs/$(basename "$exe" .exe).log

"$wine" "$exe" "$@" >"$log.raw" 2>&1 </dev/null
status=$?
# Windows programs end their lines with CR LF.
tr -d '\r' <"$log.raw" >"$log" && rm -f "$log.raw"

# A skipped test prints "<file>:<line>: Skipped" and then its reason on the next line.
awk '/^\[ RUN      \] / { test = $4 }
     skip { print "skipped: " test ": " $0; skip = 0 }
     /: Skipped$/ { skip = 1 }' "$log"
if [ $status -eq 0 ]; then
  grep -E '^\[  (PASSED|SKIPPED) +\] [0-9]+ test' "$log"
else
  echo "--- $log (exit status $status), last 200 lines:"
  tail -n 200 "$log"
fi
exit $status
