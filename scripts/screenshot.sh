#!/usr/bin/env bash
# Writes docs/main-window.png: the main window as an operator sees it, drawn on a private Xvfb display.
#   RZCAL_BUILD_DIR=build-x scripts/screenshot.sh   uses another build folder (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${RZCAL_BUILD_DIR:-build}
if [ ! -x "$build_dir/rzcal" ]; then
  scripts/setup.sh
fi

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
rzcal_pid=
cleanup() {
  [ -n "$rzcal_pid" ] && kill "$rzcal_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$build_dir/rzcal" &
rzcal_pid=$!
window=
for _ in $(seq 100); do
  window=$(xwininfo -root -children 2>/dev/null | awk '/"Rad_Calibration_RZ300"/ {print $1; exit}')
  if [ -n "$window" ] && xwininfo -id "$window" | grep -q 'Map State: IsViewable'; then break; fi
  window=
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "screenshot: the window did not appear" >&2
  exit 1
fi
sleep 0.5  # let the first redraw finish
mkdir -p docs
import -window "$window" docs/main-window.png
echo "screenshot: wrote docs/main-window.png"
