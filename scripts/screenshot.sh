#!/usr/bin/env bash
# Writes docs/main-window.png: the main window as an operator sees it after a run, drawn on a private Xvfb
# display: a small synthetic flight loaded from its session file, "处理" pressed, the pane at the run's end.
#   RZCAL_BUILD_DIR=build-x scripts/screenshot.sh   uses another build folder (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${RZCAL_BUILD_DIR:-build}
if [ ! -x "$build_dir/rzcal" ]; then
  scripts/setup.sh
fi

source scripts/private_display.sh
start_private_display 1280x800x24
rzcal_pid=
cleanup() {
  [ -n "$rzcal_pid" ] && kill "$rzcal_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT
"$build_dir/rzcal" simulate "$work/flight" --groups 2 --greyboard --panels ground > /dev/null
python3 - "$work/flight/session.json" "$work/out" <<'PY'
import json, sys
session = json.load(open(sys.argv[1]))
session.update({"output_folder": sys.argv[2], "reflectance": True, "sif": True})
json.dump(session, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
"$build_dir/rzcal" --session "$work/flight/session.json" &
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
# "处理", then the run's end: its log is written after the pane's last line.
xdotool mousemove --window "$window" 250 480 click 1
for _ in $(seq 600); do [ -s "$work/out/run.log" ] && break; sleep 0.2; done
sleep 1
mkdir -p docs
import -window "$window" docs/main-window.png
echo "screenshot: wrote docs/main-window.png"
