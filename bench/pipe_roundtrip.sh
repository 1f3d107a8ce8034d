#!/usr/bin/env bash
# The bridge's round trip through the server against the raw ping-pong on the same socket kind,
# measured in the same run: BM_PipeExchangeThroughServer runs the raw exchanges after each of its
# iterations and reports x_raw (total over total) and x_raw_p50 (median over median). Runs it
# with the program and its peer on one core and on two, with one and two runtime threads, and
# prints the ratio per configuration and run. Each run also measures BM_PipeExchangeBareAsio, the
# same exchange made by a bare Asio coroutine on the same runtime (no framing layer, table, queue,
# time limit or strand), as the floor the server stands on: the rows marked "bare".
#
# The one-core run uses CPU N (--cpu, by default the last but one), the two-core run N and N+1. Each
# row carries the load average taken just before its run, since other work on the machine moves
# both paths. On two cores `same` and `raw_same` are the shares of exchanges whose two ends ran on
# one CPU, for the path and for its baseline: a split pair waits for an idle CPU to wake on every
# message. --no-build runs the benchmark binary as it is.
#
# Usage: bench/pipe_roundtrip.sh [--runs N] [--min-time S] [--cpu N] [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5 min_time=0.5 cpu=$(( $(nproc) - 2 )) build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --min-time) min_time=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${JOBS:-3}" --target drovelith_bench
fi
bench=build/default/bench/drovelith_bench

echo "$(nproc) cores; $runs runs per configuration; one core: $cpu, two cores: $cpu,$(( cpu + 1 ))"
echo "path    cores  threads  run  p50_us  x_raw  x_raw_p50  same  raw_same  load(1/5/15 min)"
for cores in "$cpu" "$cpu,$(( cpu + 1 ))"; do
  ncores=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))
  for run in $(seq 1 "$runs"); do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    taskset -c "$cores" "$bench" --benchmark_filter='BM_PipeExchange(ThroughServer|BareAsio)' \
      --benchmark_min_time="$min_time" 2>/dev/null |
      awk -v cores="$ncores" -v run="$run" -v load="$load" '
      # The console prints counters with SI suffixes (334.8m, 1.2k).
      function num(v,  n, u) {
        n = v + 0; u = substr(v, length(v))
        if (u == "k") return n * 1e3
        if (u == "M") return n * 1e6
        if (u == "m") return n / 1e3
        if (u == "u") return n / 1e6
        if (u == "n") return n / 1e9
        return n
      }
      /^BM_PipeExchange/ {
        path = ($1 ~ /BareAsio/) ? "bare" : "server"
        split($1, name, /threads:/); split(name[2], t, "/")
        delete f
        for (i = 2; i <= NF; i++) if (split($i, kv, "=") == 2) f[kv[1]] = num(kv[2])
        same = ("same_cpu" in f) ? sprintf("%4.2f", f["same_cpu"]) : "   -"
        printf "%-6s  %5s  %7s  %3s  %6.2f  %5.2f  %9.2f  %s  %8.2f  %s\n", path, cores, t[1], run, f["p50_us"], f["x_raw"], f["x_raw_p50"], same, f["raw_same_cpu"], load
      }'
  done
done
