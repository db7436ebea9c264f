#!/usr/bin/env bash
# The whole run, timed as an operator meets it: simulates a flight, runs `rzcal run` on it with 1 thread
# and with every core, and prints seconds per capture group, the floor (raw decoding, SIFT detection and
# product encoding on all cores: bench/floor_bench.cpp) and the ratio to it, the speed-up, CPU/wall and
# peak memory; then the full road (reflectance, irradiance workbook, SIF) against the radiance road. Each
# figure is the faster of two passes.
# Checks that the 1-thread and the many-thread runs wrote the same bytes.
#   bench/run_bench.sh [GROUPS]   (24 unless told; build with scripts/setup.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RZCAL_BUILD_DIR:-build}
groups=${1:-24}
cores=$(nproc)
work=$(mktemp -d /tmp/rzcal-run-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/rzcal" simulate "$work/flight" --groups "$groups" --bands 8 --panels ground >/dev/null
raw="$work/flight/raw"

# Runs rzcal twice with /usr/bin/time into the same folder (made afresh); prints "wall cpu rss_kib" of the
# faster pass. A pass varies by a tenth here from run to run, and the floor is also the faster of two.
timed() {
  local out=$1 best=""
  shift
  for pass in 1 2; do
    rm -rf "$out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$build/rzcal" "$@" >"$out.stdout" 2>"$out.stderr"
    local line
    line=$(awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time")
    if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
  done
  echo "$best"
}

read -r wall1 cpu1 rss1 < <(timed "$work/one" run --input "$raw" --output "$work/one" --threads 1)
read -r walln cpun rssn < <(timed "$work/many" run --input "$raw" --output "$work/many" --threads "$cores")
floor=$("$build/bench/rzcal_floor_bench" "$raw" 8 | sed -n 's/^floor: \([0-9.]*\) s per group.*/\1/p')

# The error log stamps its lines with the time; everything else must match byte for byte.
same=yes
while IFS= read -r -d '' file; do
  relative=${file#"$work/one/"}
  if [ "$(basename "$file")" = error.log ]; then
    cmp -s <(sed 's/^[^ ]* [^ ]* //' "$file") <(sed 's/^[^ ]* [^ ]* //' "$work/many/$relative") || same="no: $relative"
  else
    cmp -s "$file" "$work/many/$relative" || same="no: $relative"
  fi
done < <(find "$work/one" -type f -print0)
[ "$(cd "$work/one" && find . | sort)" = "$(cd "$work/many" && find . | sort)" ] || same="no: other files"

read -r wallf cpuf rssf < <(timed "$work/full" run --session "$work/flight/session.json" --output "$work/full" \
  --reflectance --sif --threads "$cores")

awk -v g="$groups" -v c="$cores" -v w1="$wall1" -v u1="$cpu1" -v r1="$rss1" -v wn="$walln" -v un="$cpun" \
    -v rn="$rssn" -v fl="$floor" -v wf="$wallf" -v uf="$cpuf" -v rf="$rssf" -v same="$same" 'BEGIN {
  printf "rzcal run, %d capture groups, 8 bands, %d cores\n", g, c
  printf "  1 thread:   %6.3f s per group, CPU/wall %.2f, peak RSS %d MiB\n", w1 / g, u1 / w1, r1 / 1024
  printf "  %d threads:  %6.3f s per group, CPU/wall %.2f, peak RSS %d MiB\n", c, wn / g, un / wn, rn / 1024
  printf "  floor:      %6.3f s per group; radiance road %.2fx the floor; speed-up %.2fx\n", fl, wn / g / fl, w1 / wn
  printf "  full road:  %6.3f s per group (%+.0f%% over the radiance road), peak RSS %d MiB\n", wf / g,
         (wf / wn - 1) * 100, rf / 1024
  printf "  1-thread and %d-thread outputs identical: %s\n", c, same
}'
[ "$same" = yes ]
