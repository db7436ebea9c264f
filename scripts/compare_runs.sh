#!/usr/bin/env bash
# Runs two rzcal executables on the same simulated flight and compares what they leave byte for byte:
# radiance, reflectance and SIF products, copies, gps.txt, registration.csv, the irradiance workbook and the
# diagnostic MAT-files (after the header text, which holds the time) and charts; error.log without its
# time stamps. run.log, which holds times, and report.html, which holds the output folder and the time taken,
# are left out. For changes that must not change results.
#   scripts/compare_runs.sh OLD_RZCAL NEW_RZCAL [rzcal run options, e.g. --bands 3 --registration fast]
#   (with --bands 3 the flight is a 3-band one too)
# The flight has a gray-board capture and ground and airborne panels, and the run makes every product:
# --reflectance --sif --diagnostic come before the options given.
set -euo pipefail
old=$1 new=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A 3-band run needs a flight of 3-band panel groups: the flight is made with the run's band layout.
bands=8
previous=
for option in "$@"; do
  [ "$previous" = --bands ] && bands=$option
  previous=$option
done
"$new" simulate "$work/flight" --groups 3 --seed 7 --greyboard --panels ground,airborne --bands "$bands" > /dev/null
for which in old new; do
  "${!which}" run --session "$work/flight/session.json" --output "$work/$which" --reflectance --sif --diagnostic \
    "$@" > /dev/null 2>&1 || true
done
# Two runs that both wrote nothing compare as the same: that says nothing.
if [ -z "$(find "$work/old" -name '*_Multi.tif' 2>/dev/null)" ]; then
  echo "the old run wrote no product: nothing to compare (see its output: rzcal run ... $*)" >&2
  exit 1
fi
status=0
if ! diff <(cd "$work/old" && find . ! -name run.log ! -name report.html | sort) <(cd "$work/new" && find . ! -name run.log ! -name report.html | sort); then
  echo "the runs left different files"
  status=1
fi
while IFS= read -r file; do
  if [[ $file == *.mat ]]; then
    # A MAT-file's 116-byte header text holds the time it was made.
    same=$(cmp -s -i 116 "$work/old/$file" "$work/new/$file" && echo y || echo n)
  elif [[ $file == *error.log ]]; then
    same=$(diff <(sed 's/^\[[^]]*\]//' "$work/old/$file") <(sed 's/^\[[^]]*\]//' "$work/new/$file") > /dev/null && echo y || echo n)
  else
    same=$(cmp -s "$work/old/$file" "$work/new/$file" && echo y || echo n)
  fi
  if [ "$same" = y ]; then echo "same  $file"; else echo "DIFF  $file"; status=1; fi
done < <(cd "$work/old" && find . -type f ! -name run.log ! -name report.html | sort)
exit $status
