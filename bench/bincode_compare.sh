#!/usr/bin/env bash
# The bridge envelope against a bincode 1.3 peer on the same frames in the same run: builds our
# optimized side (drovelith_bincode_compare) and the peer (bench/bincode, offline against
# Debian's packaged crates), runs both pinned to one core, and prints per message kind and
# direction our min and median next to the peer's and their ratios (ours / bincode), for the
# plain peer and for one that takes the payload as a byte string.
#
# Usage: bench/bincode_compare.sh [--runs N] [--rounds N] [--turns N] [--cpu N]
# (SKIP_BUILD=1 uses our side as it is in build/default.)
set -euo pipefail
cd "$(dirname "$0")/.."

# 11 rounds a process, 3 turns pooled: 33 rounds a figure and side. With 15 or more rounds the
# peer's buffer of round figures lands in another of the allocator's size classes, which leaves
# its heartbeat encode (and context decode) in a heap layout where they run at 35 ns instead of 20
# and 29: a slower baseline than the peer really is.
runs=5 rounds=11 turns=3 cpu=$(( $(nproc) - 1 ))
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --turns) turns=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

need=()
for pkg in librust-bincode-dev librust-serde-dev librust-serde-derive-dev librust-serde-bytes-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v cargo >/dev/null || need+=(cargo)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi

[ -n "${SKIP_BUILD:-}" ] || {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${JOBS:-3}" --target drovelith_bincode_compare
}
(cd bench/bincode && cargo build --release --quiet)

ours=build/default/bench/drovelith_bincode_compare
peer=bench/bincode/target/release/bincode-peer
peer_bytes=bench/bincode/target/release/bincode-peer-bytes
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT

kinds="Heartbeat GetCurrentContext SelectionChanged Python64K Response1MiB"
echo "cpu $cpu, $rounds rounds per figure and side, in $turns turns; load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "bincode: the plain derived struct (the goal's peer); +bytes: its payload as one byte string"
# Pools every round of a side's lines per kind and direction: `<kind>/<direction> <min> <median>`.
pool() {
  awk '{ k = $1 "/" $2; for (i = 5; i <= NF; ++i) v[k] = v[k] " " $i }
       END { for (k in v) print k v[k] }' "$1" |
    while read -r key values; do
      printf '%s %s\n' "$key" "$(tr ' ' '\n' <<<"$values" | sort -g | awk '{ a[NR] = $1 } END { print a[1], a[int(NR / 2) + 1] }')"
    done | sort
}
: >"$frames/ratios.txt"
for run in $(seq 1 "$runs"); do
  # Kind by kind, ours then the peers', in turns, each side's rounds pooled: both sides' figures
  # then span the same stretch of time, so a burst of load on the core falls on both alike.
  : >"$frames/ours.txt"
  : >"$frames/peer.txt"
  for kind in $kinds; do
    for _ in $(seq 1 "$turns"); do
      taskset -c "$cpu" "$ours" "$frames" "$rounds" "$kind" >>"$frames/ours.txt"
      taskset -c "$cpu" "$peer" "$frames" "$rounds" "$kind" >>"$frames/peer.txt"
      taskset -c "$cpu" "$peer_bytes" "$frames" "$rounds" "$kind" >>"$frames/peer.txt"
    done
  done
  echo "run $run (ns min/median: ours, bincode, +bytes; ratios ours/peer min/min median/median)"
  pool "$frames/peer.txt" >"$frames/peers.txt"
  join -j1 <(pool "$frames/ours.txt") <(grep -v -- '-bytes ' "$frames/peers.txt") |
    join -j1 - <(grep -- '-bytes ' "$frames/peers.txt" | sed 's/-bytes / /' | sort) |
    awk '{printf "  %-24s %9.1f %9.1f  %9.1f %9.1f %5.2f %5.2f  %9.1f %9.1f %5.2f %5.2f\n",
          $1, $2, $3, $4, $5, $2/$4, $3/$5, $6, $7, $2/$6, $3/$7}' |
    tee -a "$frames/ratios.txt"
done
# The worst run decides: the goal is a ratio of at most 1.00 in every run against the plain peer.
echo "over $runs runs: ratio ranges (min/min, median/median) against bincode, goal at most 1.00 in every run; then against +bytes"
sort -k1,1 -s "$frames/ratios.txt" | awk '
  function flush() {
    if (k == "") return
    printf "  %-24s %5.2f-%5.2f %5.2f-%5.2f  %-6s  +bytes %5.2f-%5.2f %5.2f-%5.2f\n", k, lo[6], hi[6], lo[7], hi[7],
           (hi[6] <= 1 && hi[7] <= 1) ? "met" : "MISSED", lo[10], hi[10], lo[11], hi[11]
  }
  $1 != k { flush(); k = $1; for (i = 6; i <= 11; ++i) lo[i] = hi[i] = $i; next }
  { for (i = 6; i <= 11; ++i) { if ($i < lo[i]) lo[i] = $i; if ($i > hi[i]) hi[i] = $i } }
  END { flush() }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
