#!/usr/bin/env bash
# Renders the icon data/icons/rzcal.svg into the PNG sizes under data/icons/hicolor, which are committed so
# that a build needs no SVG renderer. Run it after changing the SVG; it needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"

if ! command -v rsvg-convert >/dev/null; then
  echo "render_icons: rsvg-convert is missing; install it with: apt-get install librsvg2-bin" >&2
  exit 1
fi
for size in 16 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" rzcal.svg --output "hicolor/${size}x${size}/apps/rzcal.png"
done
