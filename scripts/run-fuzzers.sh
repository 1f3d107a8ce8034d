#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, starting from its seed corpus.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."
dir=build/fuzz/fuzz
shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets built" >&2
  exit 1
fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  seeds="fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "run-fuzzers: $name for ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="build/fuzz/$name-" "$work" > "build/fuzz/$name.log" 2>&1; then
    tail -n 60 "build/fuzz/$name.log" >&2
    rm -rf "$work"
    echo "run-fuzzers: $name failed" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+).*DONE|Done [0-9]+ runs' "build/fuzz/$name.log" | tail -n 1 || true
  rm -rf "$work"
done
