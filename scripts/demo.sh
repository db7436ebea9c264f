#!/usr/bin/env bash
# Sets everything up, writes a small synthetic flight into demo/, shows what rzcal reads from it and
# processes it, with the panels marked in its session file, into radiance and reflectance products, the
# irradiance workbook (with the diagnostic sheets, MAT-files and charts in demo/out/Figure) and SIF
# images in demo/out.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what the demo runs: the executable and its message catalog, not the tests and benchmarks.
scripts/setup.sh rzcal rzcal_messages
rzcal=build/rzcal
flight=demo/flight

rm -rf "$flight"
"$rzcal" simulate "$flight" --groups 12 --captures-per-line 5 --greyboard --panels ground,airborne --levels 2 --clouds
echo
"$rzcal" list "$flight/raw"
echo
"$rzcal" inspect "$flight/raw/RZ300_0001_761nm.tif" --radiance demo/RZ300_0001_761nm_radiance.tif
echo
rm -rf demo/out
"$rzcal" run --session "$flight/session.json" --reflectance --sif --diagnostic --output demo/out
echo
ls -l demo/out demo/out/辐亮度影像 demo/out/反射率影像 demo/out/SIF影像 demo/out/Figure
