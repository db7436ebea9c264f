#!/usr/bin/env bash
# Writes docs/marking-real-panel.png: the ground panel-marking window of a real reference panel as it opens
# on a 1280 x 1024 screen, the finder's proposal drawn in magenta. DIR is a real capture folder holding
# IMG_0000_1.tif ... IMG_0000_5.tif (a gray panel on concrete beside its label card).
#   scripts/screenshot-real-panel.sh DIR [BANDS]   BANDS: --scene-bands, default 5,4,5,1,2
#   RZCAL_BUILD_DIR=build-x ...                    uses another build folder (default build/)
set -euo pipefail
scene=$(realpath "${1:?usage: scripts/screenshot-real-panel.sh DIR [BANDS]}")
bands=${2:-5,4,5,1,2}
cd "$(dirname "$0")/.."

build_dir=${RZCAL_BUILD_DIR:-build}
if [ ! -x "$build_dir/rzcal" ]; then
  scripts/setup.sh
fi
rzcal=$(realpath "$build_dir/rzcal")

work=$(mktemp -d)
source scripts/private_display.sh
start_private_display 1280x1024x24
rzcal_pid=
cleanup() {
  [ -n "$rzcal_pid" ] && kill "$rzcal_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$rzcal" simulate "$work/group" --scene "$scene" --capture IMG_0000 --scene-bands "$bands" >/dev/null
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
images = [f"{work}/group/raw/RZ300_0000_{band}.tif" for band in ("750nm", "761nm", "778nm", "VNIR01", "VNIR02")]
# One panel: its reflectances, and none for a second one.
table = [[0.49, 0.49, 0.49, 0.49, 0.49, 0.49, 0.49, 0.49], [0] * 8]
json.dump({"input_folder": f"{work}/group/raw", "ground_panel_images": images, "f_all": table},
          open(f"{work}/session.json", "w"))
PY
"$rzcal" mark --session "$work/session.json" --set ground >"$work/mark.out" 2>&1 &
rzcal_pid=$!
for _ in $(seq 600); do
  grep -q "drag over the panels" "$work/mark.out" && break
  sleep 0.1
done
window=$(xdotool search --onlyvisible --name RZ300_0000 | head -n 1)
if [ -z "$window" ]; then
  echo "screenshot: the marking window did not appear" >&2
  cat "$work/mark.out" >&2
  exit 1
fi
sleep 1
eval "$(xdotool getwindowgeometry --shell "$window")"
mkdir -p docs
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" docs/marking-real-panel.png
echo "screenshot: wrote docs/marking-real-panel.png"
