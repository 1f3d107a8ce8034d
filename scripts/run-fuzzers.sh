#!/usr/bin/env bash
# Runs every libFuzzer target from its seed corpus for a bounded time: the whole run lasts about
# the given seconds, whatever the number of targets, which share the cores' time evenly (at
# least 5 s each). A fuzzer uses one core, so as many run at once as there are cores; the status
# is that of the worst.
set -euo pipefail
total=${1:-40}
cd "$(dirname "$0")/.."
dir=build/fuzz/fuzz
shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets built" >&2
  exit 1
fi

# run_one <program>: one fuzzer from a copy of its seeds; its log in build/fuzz/<name>.log.
run_one() {
  local t=$1 name seeds work status=0
  name=$(basename "$t")
  seeds="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  "$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="build/fuzz/$name-" "$work" > "build/fuzz/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  echo "$status" > "build/fuzz/$name.status"
}

parallel=$(nproc)
seconds=$(( total * parallel / ${#targets[@]} ))
[ "$seconds" -ge 5 ] || seconds=5
names=()
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "run-fuzzers: $(basename "$t") for ${seconds}s"
  rm -f "build/fuzz/$(basename "$t").status"
  run_one "$t" &
  names+=("$(basename "$t")")
done
wait

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" = 0 ]; then
    grep -E '^(#[0-9]+).*DONE|Done [0-9]+ runs' "build/fuzz/$name.log" | tail -n 1 || true
  else
    tail -n 60 "build/fuzz/$name.log" >&2
    echo "run-fuzzers: $name failed" >&2
    failed=1
  fi
done
exit $failed
