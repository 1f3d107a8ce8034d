#!/usr/bin/env bash
# Every check of `make test`, one timed phase each (scripts/phase.sh; the table of times is printed
# at the end and kept in build/phase-times.txt). The build commands come from the Makefile in the
# environment (BUILD_ASAN, BUILD_TSAN, BUILD_FUZZ), so each is written once.
#
# The suites' phases leave much of the machine idle: the browser suite mostly waits on pages and
# timers, and the other suites on sockets and short real-time pauses. So once the sanitizer build
# is done, the fuzz build and the Windows cross-build run beside the phases that follow, at the
# lowest CPU priority, taking only what those phases leave over; the fuzzers and the Windows suites
# run once they are built. Their phase lines carry "(beside)".
set -uo pipefail
cd "$(dirname "$0")/.."
: "${BUILD_ASAN:?} ${BUILD_TSAN:?} ${BUILD_FUZZ:?}"
FUZZ_SECONDS=${FUZZ_SECONDS:-40}
TEST_JOBS=${TEST_JOBS:-4}

mkdir -p build && : >build/phase-times.txt
phase() { bash scripts/phase.sh "$@"; }

beside=
beside_log=build/beside-builds.log
stop_beside() {
  if [ -n "$beside" ] && kill -0 "$beside" 2>/dev/null; then
    kill -- -"$beside" 2>/dev/null || kill "$beside" 2>/dev/null || true
    wait "$beside" 2>/dev/null || true
  fi
}
trap stop_beside EXIT
fail() {
  echo "make test: phase \"$1\" failed" >&2
  exit 1
}

phase deps bash scripts/install-deps.sh || fail deps
phase "build asan" bash -c "$BUILD_ASAN" || fail "build asan"

# In a process group of its own, so that a failure elsewhere can stop the whole of it.
set -m
nice -n 19 bash -c 'bash scripts/phase.sh "build fuzz (beside)" bash -c "$BUILD_FUZZ" &&
                    bash scripts/phase.sh "build windows (beside)" bash scripts/run-windows-tests.sh --build-only' \
  >"$beside_log" 2>&1 &
beside=$!
set +m

phase "tests asan" ctest --preset asan -j "$TEST_JOBS" || fail "tests asan"
phase "build tsan" bash -c "$BUILD_TSAN" || fail "build tsan"
phase "tests tsan" ctest --preset tsan -j "$TEST_JOBS" || fail "tests tsan"
phase "pages build" bash scripts/build-pages.sh || fail "pages build"
phase "pages unit" bash -c 'cd frontend && npx vitest run' || fail "pages unit"
phase "pages browser" bash -c "cd frontend && DROVELITH_BROWSER_SHELL=$PWD/build/asan/shell/drovelith-browser-shell \
  DROVELITH_PROGRAM=$PWD/build/asan/app/program/drovelith \
  DROVELITH_EDITOR_SIM=$PWD/build/asan/tools/editor-sim/editor-sim npx playwright test" || fail "pages browser"

# What is left of the builds beside, now at the normal priority.
renice -n 0 -g "$beside" >/dev/null 2>&1 || true
waited=$(date +%s.%N)
wait "$beside"
status=$?
beside=
cat "$beside_log"
printf '%-22s %8ss wall\n' "wait for builds beside" \
  "$(awk -v a="$waited" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')" | tee -a build/phase-times.txt
[ $status -eq 0 ] || fail "builds beside (see above)"

phase fuzzers bash scripts/run-fuzzers.sh "$FUZZ_SECONDS" || fail fuzzers
phase windows bash scripts/run-windows-tests.sh --tests-only || fail windows

echo "make test: phase times"
cat build/phase-times.txt
echo "make test: all suites passed"
