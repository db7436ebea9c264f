#!/usr/bin/env bash
# Sets everything up, writes a small synthetic capture folder into demo/ and shows what rzcal reads
# from it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
rzcal=build/rzcal
raw=demo/raw

rm -rf "$raw"
"$rzcal" simulate "$raw" --captures 2 --greyboard
echo
"$rzcal" list "$raw"
echo
"$rzcal" inspect "$raw/RZ300_0001_761nm.tif"
