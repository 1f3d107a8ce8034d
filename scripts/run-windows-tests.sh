#!/usr/bin/env bash
# Builds the Windows cross-build (the mingw preset, in build/mingw) and runs its suites under wine.
#
# Each run starts from a fresh wine prefix (build/mingw/wine-prefix), so no state of an earlier
# run leaks into the tests. The wine server is started first and kept warm (-p) so that the test
# programs do not each pay for starting one; it is ended with -k when the run ends, however it
# ends. Wine writes only to files (see scripts/wine-test.sh); the prefix set-up goes to
# build/mingw/wine-logs/. The exit status is non-zero when the build or any suite fails.
# --build-only stops after the build; --tests-only skips it (make test builds beside other phases).
# The build starts with the target's C libraries (scripts/build-windows-libs.sh), which are built
# once per machine into a folder outside the clone and reused after that.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
mode=${1:-all}
case "$mode" in
  all | --build-only | --tests-only) ;;
  *) echo "usage: run-windows-tests.sh [--build-only | --tests-only]" >&2; exit 2 ;;
esac

export WINEPREFIX=$PWD/build/mingw/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here uses .NET or HTML, and their installers would be looked for.
export WINEDLLOVERRIDES="mscoree,mshtml="

seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.1f", b - a }'; }

t0=$(seconds)
build_time=0
libs_time=0
if [ "$mode" != --tests-only ]; then
  libs=$(JOBS=$JOBS bash scripts/build-windows-libs.sh | tail -1)
  libs_time=$(elapsed "$t0")
  cmake --preset mingw -DDROVELITH_WINDOWS_LIBS="$libs" >/dev/null
  cmake --build --preset mingw -j "$JOBS"
  build_time=$(elapsed "$t0")
fi
[ "$mode" != --build-only ] || { echo "test-windows: build ${build_time}s (libraries ${libs_time}s)"; exit 0; }

logs=$PWD/build/mingw/wine-logs
mkdir -p "$logs"
# A server left over from an interrupted run would keep the old prefix open.
wineserver -k >/dev/null 2>&1 </dev/null || true
rm -rf "$WINEPREFIX"

t1=$(seconds)
stop_wine() { wineserver -k >/dev/null 2>&1 </dev/null || true; wineserver -w >/dev/null 2>&1 </dev/null || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
wineserver -p >"$logs/wineserver.log" 2>&1 </dev/null
wineboot -i >"$logs/wineboot.log" 2>&1 </dev/null
# The program's oldest supported system; a new prefix says Windows 7.
wine winecfg -v win10 >"$logs/winecfg.log" 2>&1 </dev/null
# Without an X display the suites that make windows (the docking calls) need wine's display-less
# driver. The desktop process reads the choice when it starts, so the warm server starts again.
if [ -z "${DISPLAY:-}" ]; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >"$logs/driver.log" 2>&1 </dev/null
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  wineserver -p >>"$logs/wineserver.log" 2>&1 </dev/null
fi
# wineboot returns before the services it started have settled; wait for them to be idle.
wine cmd /c exit >"$logs/warmup.log" 2>&1 </dev/null
prefix_time=$(elapsed "$t1")

t2=$(seconds)
status=0
ctest --preset mingw -j "$JOBS" || status=$?
test_time=$(elapsed "$t2")

echo "test-windows: build ${build_time}s (libraries ${libs_time}s), fresh wine prefix ${prefix_time}s, suites ${test_time}s"
exit $status
