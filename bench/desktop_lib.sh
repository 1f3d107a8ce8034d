# shellcheck shell=bash
# What the desktop program's benchmarks share (sourced): its processes and their memory, the busy
# cores it runs on, and the runs of a program and a baseline with the medians of their figures.
# The caller sets `root`, the repository's folder.
# shellcheck disable=SC2154  # root is the caller's

# Every process of the program: itself and its descendants.
tree() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$p"; done
}
# Ends the program ($1) as a user's logout does, then whatever of it is left.
kill_tree() {
  local all
  all=$(tree "$1")
  kill "$1" 2>/dev/null || true
  sleep 1
  # shellcheck disable=SC2086
  kill -9 $all 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# One line: each process's Pss (of /proc/PID/smaps_rollup) in MiB, then the sum.
pss() {
  local p name kb total=0 line=""
  for p in $(tree "$1"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
    kb=$(awk '/^Pss:/ { print $2; exit }' "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    [ -n "$kb" ] || continue
    total=$((total + kb))
    line+=$(awk -v n="$name" -v k="$kb" 'BEGIN { printf "%s %.1f, ", n, k / 1024 }')
  done
  awk -v l="$line" -v t="$total" 'BEGIN { printf "%stotal %.1f MiB\n", l, t / 1024 }'
}
# The sum of a pss line.
pss_total() { sed -n 's/.*total \([0-9.]*\) MiB$/\1/p' <<<"$1"; }
# How many processes outside the program ($1) map the web engine's library: PSS shares the pages
# of a library among all that map it, so another web view on the machine (another suite's, a
# baseline left running) makes the program's figure smaller than it is on its own.
engine_sharers() {
  local ours others=0 maps p
  ours=" $(tree "$1" | tr '\n' ' ') "
  for maps in /proc/[0-9]*/maps; do
    p=${maps#/proc/}
    p=${p%/maps}
    [[ $ours == *" $p "* ]] && continue
    grep -q 'libwebkit2gtk' "$maps" 2>/dev/null && others=$((others + 1))
  done
  echo "$others"
}

# With a core list ($1, as taskset takes it): a spinning process on each of those cores, and `pin`
# the command prefix that runs a program on them.
spinners=()
# shellcheck disable=SC2034  # the caller runs the program with it
pin=()
start_spinners() {
  local core
  [ -n "$1" ] || return 0
  # shellcheck disable=SC2034  # the caller runs the program with it
  pin=(taskset -c "$1")
  for core in ${1//,/ }; do
    taskset -c "$core" bash -c 'while :; do :; done' &
    spinners+=($!)
  done
}
stop_spinners() {
  [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null || true
  spinners=()
}

# compare_runs RUNS PROGRAM BASELINE CORES KEY:NAME... -- ARGS...: RUNS runs of the calling script's
# --inside part (`$0 --inside PROGRAM RUN CORES ARGS...`) on a private desktop display, each
# printing its "run ..." lines and one "figures: KEY=VALUE ..." line. With a BASELINE, each run
# starts it too (the order alternates from run to run). Then the medians of each KEY, labelled
# NAME, for both programs and their ratio.
compare_runs() {
  local runs=$1 program=$2 baseline=$3 cores=$4 i
  shift 4
  local keys=() extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do keys+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  extra=("$@")
  local figures joined
  figures=$(mktemp)
  joined=$(IFS='|'; echo "${keys[*]}")
  # One run of $2 labelled $1; its figures line goes to the table.
  one() {
    local label=$1 run_program=$2 run=$3 out
    echo "== $label: $run_program"
    out=$(bash "$root/scripts/run-with-display.sh" --desktop bash "$0" --inside "$run_program" "$run" "$cores" \
      "${extra[@]}" 2>&1) || { echo "$out"; return 1; }
    grep '^run ' <<<"$out" || true
    sed -n "s/^figures: /$label /p" <<<"$out" >>"$figures"
  }
  for ((i = 1; i <= runs; i++)); do
    if [ -z "$baseline" ]; then
      one program "$program" "$i"
    elif [ $((i % 2)) -eq 1 ]; then
      one baseline "$baseline" "$i" && one program "$program" "$i"
    else
      one program "$program" "$i" && one baseline "$baseline" "$i"
    fi
  done
  # Medians per program of each figure, then the program's over the baseline's.
  echo "medians over $runs runs${cores:+, on cores $cores kept busy}:"
  awk -v keys="$joined" '
    function median(label, key,   n, i, j, t, v) {
      n = count[label, key]
      for (i = 1; i <= n; i++) v[i] = value[label, key, i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      if (n == 0) return "none"
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    {
      labels[$1] = 1
      for (f = 2; f <= NF; f++) {
        split($f, kv, "=")
        if (kv[2] !~ /^[0-9.]+$/) continue
        value[$1, kv[1], ++count[$1, kv[1]]] = kv[2]
      }
    }
    END {
      n = split(keys, order, "|")
      for (o = 1; o <= n; o++) {
        split(order[o], kn, ":")
        key = kn[1]
        name = substr(order[o], length(key) + 2)
        line = sprintf("  %-34s", name)
        if ("baseline" in labels) line = line sprintf("  baseline %s", median("baseline", key))
        line = line sprintf("  program %s", median("program", key))
        if (("baseline" in labels) && ("program" in labels) && median("baseline", key) + 0 > 0) {
          line = line sprintf("  ratio %.2f", median("program", key) / median("baseline", key))
        }
        print line
      }
    }' "$figures"
  rm -f "$figures"
}
