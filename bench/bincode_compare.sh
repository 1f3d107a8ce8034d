#!/usr/bin/env bash
# The bridge envelope against a bincode 1.3 peer on the same frames in the same run: builds our
# optimized side (drovelith_bincode_compare) and the peer (bench/bincode, offline against
# Debian's packaged crates), runs both pinned to one core, and prints per message kind and
# direction our min and median next to the peer's and their ratios (ours / bincode).
#
# Usage: bench/bincode_compare.sh [--runs N] [--rounds N] [--cpu N]
# (SKIP_BUILD=1 uses our side as it is in build/default.)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5 rounds=31 cpu=$(( $(nproc) - 1 ))
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

need=()
for pkg in librust-bincode-dev librust-serde-dev librust-serde-derive-dev; do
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
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT

echo "cpu $cpu, $rounds rounds per figure, load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
: >"$frames/ratios.txt"
for run in $(seq 1 "$runs"); do
  taskset -c "$cpu" "$ours" "$frames" "$rounds" >"$frames/ours.txt"
  taskset -c "$cpu" "$peer" "$frames" "$rounds" >"$frames/peer.txt"
  echo "run $run (ns: ours min/median, bincode min/median; ratio ours/bincode min/min, median/median)"
  join -j1 <(awk '{print $1"/"$2, $3, $4}' "$frames/ours.txt" | sort) \
           <(awk '{print $1"/"$2, $3, $4}' "$frames/peer.txt" | sort) |
    awk '{printf "  %-26s %10.1f %10.1f  %10.1f %10.1f   %5.2f %5.2f\n", $1, $2, $3, $4, $5, $2/$4, $3/$5}' |
    tee -a "$frames/ratios.txt"
done
# The worst run decides: the goal is a ratio of at most 1.00 in every run.
echo "over $runs runs (ratio min/min and median/median, lowest-highest; goal at most 1.00 in every run)"
sort -k1,1 -s "$frames/ratios.txt" | awk '
  function flush() { if (k != "") printf "  %-26s %5.2f-%5.2f %5.2f-%5.2f  %s\n", k, lo1, hi1, lo2, hi2, (hi1 <= 1 && hi2 <= 1) ? "met" : "MISSED" }
  $1 != k { flush(); k = $1; lo1 = hi1 = $6; lo2 = hi2 = $7; next }
  { if ($6 < lo1) lo1 = $6; if ($6 > hi1) hi1 = $6; if ($7 < lo2) lo2 = $7; if ($7 > hi2) hi2 = $7 }
  END { flush() }'
