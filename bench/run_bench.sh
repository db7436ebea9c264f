#!/usr/bin/env bash
# The whole run, timed as an operator meets it: simulates a flight, runs `rzcal run` on it in both
# registration modes (exact, the default, and --registration fast) with 1 thread and with every core, and
# prints seconds per capture group, the floor (raw decoding, SIFT detection and product encoding on all
# cores: bench/floor_bench.cpp) and the ratio to it, the speed-up, CPU/wall and peak memory; then the full
# road (reflectance, irradiance workbook, SIF) against the radiance road. Each figure is the faster of two
# passes.
# Checks, per mode, that the 1-thread and the many-thread runs wrote the same bytes.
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

# Whether two output folders hold the same files with the same bytes; the error log stamps its lines with
# the time, so it is compared without them. Prints "yes" or what differs.
same_outputs() {
  local one=$1 many=$2 same=yes
  while IFS= read -r -d '' file; do
    relative=${file#"$one/"}
    if [ "$(basename "$file")" = error.log ]; then
      cmp -s <(sed 's/^[^ ]* [^ ]* //' "$file") <(sed 's/^[^ ]* [^ ]* //' "$many/$relative") || same="no: $relative"
    elif [ "$(basename "$file")" != run.log ]; then  # times; its lines are the same otherwise
      cmp -s "$file" "$many/$relative" || same="no: $relative"
    fi
  done < <(find "$one" -type f -print0)
  [ "$(cd "$one" && find . | sort)" = "$(cd "$many" && find . | sort)" ] || same="no: other files"
  echo "$same"
}

floor=$("$build/bench/rzcal_floor_bench" "$raw" 8 | sed -n 's/^floor: \([0-9.]*\) s per group.*/\1/p')
printf "rzcal run, %d capture groups, 8 bands, %d cores\n" "$groups" "$cores"
all_same=yes
for mode in exact fast; do
  read -r wall1 cpu1 rss1 < <(timed "$work/$mode-one" run --input "$raw" --output "$work/$mode-one" --threads 1 \
    --registration "$mode")
  read -r walln cpun rssn < <(timed "$work/$mode-many" run --input "$raw" --output "$work/$mode-many" \
    --threads "$cores" --registration "$mode")
  same=$(same_outputs "$work/$mode-one" "$work/$mode-many")
  [ "$same" = yes ] || all_same=no
  awk -v m="$mode" -v g="$groups" -v c="$cores" -v w1="$wall1" -v u1="$cpu1" -v r1="$rss1" -v wn="$walln" \
      -v un="$cpun" -v rn="$rssn" -v fl="$floor" -v same="$same" 'BEGIN {
    printf "%s registration\n", m
    printf "  1 thread:   %6.3f s per group, CPU/wall %.2f, CPU %.3f s per group, peak RSS %d MiB\n", w1 / g,
           u1 / w1, u1 / g, r1 / 1024
    printf "  %d threads:  %6.3f s per group, CPU/wall %.2f, CPU %.3f s per group, peak RSS %d MiB\n", c, wn / g,
           un / wn, un / g, rn / 1024
    printf "  %.2fx the floor; speed-up %.2fx; 1-thread and %d-thread outputs identical: %s\n", wn / g / fl,
           w1 / wn, c, same
  }'
  if [ "$mode" = exact ]; then exact_wall=$walln; else fast_wall=$walln; fi
done

read -r wallf cpuf rssf < <(timed "$work/full" run --session "$work/flight/session.json" --output "$work/full" \
  --reflectance --sif --threads "$cores")

awk -v g="$groups" -v c="$cores" -v fl="$floor" -v we="$exact_wall" -v wq="$fast_wall" -v wf="$wallf" \
    -v rf="$rssf" 'BEGIN {
  printf "floor:        %6.3f s per group; fast mode %.2fx faster than exact on %d threads\n", fl, we / wq, c
  printf "full road:    %6.3f s per group (%+.0f%% over the exact radiance road), peak RSS %d MiB\n", wf / g,
         (wf / we - 1) * 100, rf / 1024
}'
[ "$all_same" = yes ]
