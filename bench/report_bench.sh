#!/usr/bin/env bash
# The run's page against the run: simulates an 8-band flight with both panel sets, runs `rzcal run
# --reflectance --sif` on it with every core, then `rzcal report` on its output folder, and prints the
# seconds of each (the faster of two runs, of three pages), their ratio and the page's size, in all and
# per capture group.
#   bench/report_bench.sh [GROUPS [RUN OPTION...]]   (24 unless told; build with scripts/setup.sh first)
#   bench/report_bench.sh 120 --registration fast    a big flight, registered quickly
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RZCAL_BUILD_DIR:-build}
groups=${1:-24}
shift $(($# > 0 ? 1 : 0))
work=$(mktemp -d -t rzcal-report-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/rzcal" simulate "$work/flight" --groups "$groups" --captures-per-line 6 --greyboard --bad-gains \
  --panels ground,airborne --levels 2 >/dev/null

# The faster of `passes` timed runs of the command, in seconds.
fastest() {
  local passes=$1 best=""
  shift
  for _ in $(seq "$passes"); do
    /usr/bin/time -f "%e" -o "$work/time" "$@" >/dev/null 2>&1
    local seconds
    seconds=$(cat "$work/time")
    if [ -z "$best" ] || awk "BEGIN {exit !($seconds < $best)}"; then best=$seconds; fi
  done
  echo "$best"
}

run=$(fastest 2 "$build/rzcal" run --session "$work/flight/session.json" --output "$work/out" --reflectance --sif "$@")
page=$(fastest 3 "$build/rzcal" report "$work/out")
size=$(stat -c %s "$work/out/report.html")
awk -v g="$groups" -v r="$run" -v p="$page" -v s="$size" 'BEGIN {
  printf "capture groups %d: run %.2f s (page included), rzcal report %.2f s = %.1f %% of the run; page %.1f MB, %.0f kB a group\n",
         g, r, p, 100 * p / r, s / 1e6, s / 1e3 / g }'
