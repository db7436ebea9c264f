#!/usr/bin/env bash
# Writes docs/marking-proposal.png: the airborne panel-marking window of a simulated flight as it opens on a
# 1280 x 1024 screen, the finder's proposal drawn in magenta, then zoomed in on the panels with the wheel.
#   RZCAL_BUILD_DIR=build-x scripts/screenshot-marking.sh   uses another build folder (default build/)
set -euo pipefail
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

"$rzcal" simulate "$work/flight" --groups 1 --noise --panels airborne >/dev/null
"$rzcal" mark --session "$work/flight/session.json" --set airborne >"$work/mark.out" 2>&1 &
rzcal_pid=$!
for _ in $(seq 600); do
  grep -q "drag over the panels" "$work/mark.out" && break
  sleep 0.1
done
window=$(xdotool search --onlyvisible --name RZ300_9101 | head -n 1)
if [ -z "$window" ]; then
  echo "screenshot: the marking window did not appear" >&2
  cat "$work/mark.out" >&2
  exit 1
fi
sleep 0.5
# Zoom in on the panels in the first image: the proposal follows the zoom in every image. A notch makes
# the point under the pointer the view's centre, so the pointer goes there after the first notch.
eval "$(xdotool getwindowgeometry --shell "$window")"
shown_rows=984  # 800 rows of images and the instructions below them
point() { xdotool mousemove --window "$window" $((WIDTH * $1 / 3000)) $((HEIGHT * $2 / shown_rows)); }
point 300 385
xdotool click 4
sleep 0.2
point 300 400
for _ in $(seq 11); do xdotool click 4; sleep 0.1; done
point 300 900
sleep 0.5
mkdir -p docs
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" docs/marking-proposal.png
echo "screenshot: wrote docs/marking-proposal.png"
