#!/usr/bin/env bash
# Writes docs/report.png: the top of a run's report.html as headless Chromium draws it, for a synthetic
# flight of 8 bands with both panel sets, reflectance and SIF; and checks that the page asks the browser
# for nothing beyond itself (Chromium's network log holds no request of the page but for its own file)
# and that the browser builds every section.
#   RZCAL_BUILD_DIR=build-x scripts/report_screenshot.sh   uses another build folder (default build/)
#   scripts/report_screenshot.sh OUT                         draws the report of an existing output folder
set -euo pipefail
cd "$(dirname "$0")/.."

# Only this script needs a browser; the build and the tests do not.
source scripts/packages.sh
install_missing report_screenshot chromium > /dev/null

build_dir=${RZCAL_BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  out=$1
else
  "$build_dir/rzcal" simulate "$work/flight" --groups 16 --captures-per-line 6 --greyboard --clouds --bad-gains \
    --panels ground,airborne --levels 2 > /dev/null
  "$build_dir/rzcal" run --session "$work/flight/session.json" --output "$work/out" --reflectance --sif > /dev/null 2>&1
  out=$work/out
fi
page=$(realpath "$out/report.html")

# Chromium runs sandboxed, except as root, where it does not start without --no-sandbox; a fresh profile and
# no background services keep it from the network.
browser=(chromium --headless --disable-gpu)
[ "$(id -u)" -eq 0 ] && browser+=(--no-sandbox)
"${browser[@]}" --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" --hide-scrollbars \
  --log-net-log="$work/net.json" --window-size=1100,1900 --screenshot="$work/report.png" "file://$page" \
  > "$work/chromium.log" 2>&1
python3 - "$work/net.json" "$page" <<'PY'
import json, sys, urllib.parse
log = json.load(open(sys.argv[1]))
own = "file://" + urllib.parse.quote(sys.argv[2])
start = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
# The page's requests are those isolated under its file:// origin; the browser's own (time, updates)
# are not the page's doing.
urls = {event["params"]["url"] for event in log["events"]
        if event["type"] == start and event["params"].get("network_isolation_key", "").startswith("file://")}
others = sorted(url for url in urls if url != own and not url.startswith("data:"))
if others:
    sys.exit("report.html asked for: " + ", ".join(others))
print("report.html: no request beyond the page itself")
PY
# The page as the browser built it: every section there.
"${browser[@]}" --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" --dump-dom "file://$page" \
  > "$work/dom.html" 2> "$work/chromium-dom.log"
for section in summary track irradiance panels registration quicklooks sif; do
  grep -q "<h2 id=\"$section\"" "$work/dom.html" || { echo "report.html: section $section missing" >&2; exit 1; }
done
echo "report.html: every section drawn"
cp "$work/report.png" docs/report.png
echo "docs/report.png written"
