#!/usr/bin/env bash
# The bridge envelope against a bincode 1.3 peer on the same frames in the same run: builds our
# optimized side (drovelith_bincode_compare) and the peer (bench/bincode, offline against
# Debian's packaged crates), runs both pinned to one core, and prints per message kind and
# direction our min and median next to the peer's and their ratios (ours / bincode).
#
# Usage: bench/bincode_compare.sh [--runs N] [--rounds N] [--cpu N]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 rounds=31 cpu=$(( $(nproc) - 1 ))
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

cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-3}" --target drovelith_bincode_compare
(cd bench/bincode && cargo build --release --quiet)

ours=build/default/bench/drovelith_bincode_compare
peer=bench/bincode/target/release/bincode-peer
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT

echo "cpu $cpu, $rounds rounds per figure, load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for run in $(seq 1 "$runs"); do
  taskset -c "$cpu" "$ours" "$frames" "$rounds" >"$frames/ours.txt"
  taskset -c "$cpu" "$peer" "$frames" "$rounds" >"$frames/peer.txt"
  echo "run $run (ns: ours min/median, bincode min/median; ratio ours/bincode min/min, median/median)"
  join -j1 <(awk '{print $1"/"$2, $3, $4}' "$frames/ours.txt" | sort) \
           <(awk '{print $1"/"$2, $3, $4}' "$frames/peer.txt" | sort) |
    awk '{printf "  %-26s %10.1f %10.1f  %10.1f %10.1f   %5.2f %5.2f\n", $1, $2, $3, $4, $5, $2/$4, $3/$5}'
done
