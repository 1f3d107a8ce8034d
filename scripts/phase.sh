#!/usr/bin/env bash
# Runs one phase of `make test` and prints its wall-clock and CPU time (user + system of every
# process it started), so that a slow phase shows in the log of any run, CI's included.
# Usage: phase.sh <name> <command...>
set -u
name=$1
shift
start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
# The second line of `times` is the user and system time of this shell's finished children; it
# must run in this shell, not in a subshell, so it goes through a temporary file.
tmp=$(mktemp)
times >"$tmp"
read -r cu cs < <(sed -n 2p "$tmp" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' | awk '{ printf "%.1f %.1f", $1 * 60 + $2, $3 * 60 + $4 }')
rm -f "$tmp"
wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
cpu=$(awk -v u="$cu" -v s="$cs" 'BEGIN { printf "%.1f", u + s }')
log=${DROVELITH_PHASE_LOG:-build/phase-times.txt}
mkdir -p "$(dirname "$log")"
printf '%-22s %8ss wall %9ss cpu%s\n' "$name" "$wall" "$cpu" "$([ $status -eq 0 ] || echo "  (failed, status $status)")" | tee -a "$log"
exit $status
