#!/usr/bin/env bash
# Runs two rzcal executables on the same simulated flight and compares what they leave: products, copies
# and gps.txt byte for byte, error.log without its time stamps. For changes that must not change results.
#   scripts/compare_runs.sh OLD_RZCAL NEW_RZCAL [rzcal run options, e.g. --bands 3]
set -euo pipefail
old=$1 new=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$new" simulate "$work/flight" --groups 3 --seed 7 --greyboard > /dev/null
"$old" run --input "$work/flight/raw" --output "$work/old" "$@" > /dev/null 2>&1 || true
"$new" run --input "$work/flight/raw" --output "$work/new" "$@" > /dev/null 2>&1 || true
status=0
if ! diff <(cd "$work/old" && find . | sort) <(cd "$work/new" && find . | sort); then
  echo "the runs left different files"
  status=1
fi
while IFS= read -r file; do
  if [[ $file == *error.log ]]; then
    same=$(diff <(sed 's/^\[[^]]*\]//' "$work/old/$file") <(sed 's/^\[[^]]*\]//' "$work/new/$file") > /dev/null && echo y || echo n)
  else
    same=$(cmp -s "$work/old/$file" "$work/new/$file" && echo y || echo n)
  fi
  if [ "$same" = y ]; then echo "same  $file"; else echo "DIFF  $file"; status=1; fi
done < <(cd "$work/old" && find . -type f | sort)
exit $status
