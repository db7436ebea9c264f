#!/usr/bin/env bash
# Sets everything up, writes a small synthetic flight into demo/ and shows what rzcal reads from it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
rzcal=build/rzcal
flight=demo/flight

rm -rf "$flight"
"$rzcal" simulate "$flight" --groups 6 --greyboard --panels ground,airborne --levels 2
echo
"$rzcal" list "$flight/raw"
echo
"$rzcal" inspect "$flight/raw/RZ300_0001_761nm.tif" --radiance demo/RZ300_0001_761nm_radiance.tif
