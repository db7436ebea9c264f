#!/usr/bin/env bash
# The whole run, timed as an operator meets it: simulates a flight, runs `rzcal run` on it in both
# registration modes (exact, the default, and --registration fast) on 1 core, 2 cores and every core (the
# run held to its cores with taskset, one thread per core), and prints seconds per capture group, CPU/wall,
# the kernel's share of the CPU time and peak memory; the floor (raw decoding, SIFT detection and product
# encoding on all cores: bench/floor_bench.cpp) and the ratio to it, the speed-up; then the full road
# (reflectance, irradiance workbook, SIF) against the radiance road. Each figure is the faster of two passes.
# Checks, per mode, that every core count wrote the same bytes as the run on one.
#   bench/run_bench.sh [GROUPS]   (60 unless told; build with scripts/setup.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RZCAL_BUILD_DIR:-build}
groups=${1:-60}
cores=$(nproc)
work=$(mktemp -d /tmp/rzcal-run-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/rzcal" simulate "$work/flight" --groups "$groups" --bands 8 --panels ground >/dev/null
raw="$work/flight/raw"

# Runs rzcal on the first CORES processors twice with /usr/bin/time into the same folder (made afresh);
# prints "wall cpu system rss_kib" of the faster pass. A pass varies by a tenth here from run to run, and
# the floor is also the faster of two.
timed() {
  local out=$1 cores=$2 best=""
  shift 2
  for pass in 1 2; do
    rm -rf "$out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" taskset -c "0-$((cores - 1))" "$build/rzcal" "$@" \
      >"$out.stdout" 2>"$out.stderr"
    local line
    line=$(awk '{printf "%s %.2f %.2f %s\n", $1, $2 + $3, $3, $4}' "$work/time")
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
counts=(1 2 "$cores")
[ "$cores" -gt 2 ] || counts=(1 "$cores")
all_same=yes
for mode in exact fast; do
  printf "%s registration\n" "$mode"
  for count in "${counts[@]}"; do
    read -r wall cpu system rss < <(timed "$work/$mode-$count" "$count" run --input "$raw" \
      --output "$work/$mode-$count" --threads "$count" --registration "$mode")
    [ "$count" = 1 ] && wall1=$wall
    awk -v c="$count" -v g="$groups" -v w="$wall" -v u="$cpu" -v s="$system" -v r="$rss" 'BEGIN {
      printf "  %2d core%s %6.3f s per group, CPU/wall %5.2f, kernel %4.1f%% of CPU, peak RSS %d MiB\n", c,
             c == 1 ? ": " : "s:", w / g, u / w, s / u * 100, r / 1024
    }'
    if [ "$count" != 1 ]; then
      same=$(same_outputs "$work/$mode-1" "$work/$mode-$count")
      [ "$same" = yes ] || all_same=no
      [ "$same" = yes ] || echo "  $count-core outputs differ from the 1-core run's: $same"
    fi
  done
  awk -v g="$groups" -v c="$cores" -v w1="$wall1" -v wn="$wall" -v fl="$floor" 'BEGIN {
    printf "  %.2fx the floor on %d cores; speed-up %.2fx\n", wn / g / fl, c, w1 / wn
  }'
  if [ "$mode" = exact ]; then exact_wall=$wall; else fast_wall=$wall; fi
done
echo "outputs of every core count identical: $all_same"

read -r wallf cpuf systemf rssf < <(timed "$work/full" "$cores" run --session "$work/flight/session.json" \
  --output "$work/full" --reflectance --sif --threads "$cores")

awk -v g="$groups" -v c="$cores" -v fl="$floor" -v we="$exact_wall" -v wq="$fast_wall" -v wf="$wallf" \
    -v rf="$rssf" 'BEGIN {
  printf "floor:        %6.3f s per group; fast mode %.2fx faster than exact on %d threads\n", fl, we / wq, c
  printf "full road:    %6.3f s per group (%+.0f%% over the exact radiance road), peak RSS %d MiB\n", wf / g,
         (wf / we - 1) * 100, rf / 1024
}'
[ "$all_same" = yes ]
