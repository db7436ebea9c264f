#!/usr/bin/env bash
# Renders the icon data/icons/rzcal.svg into the PNG sizes under data/icons/hicolor, which are committed so
# that a build needs no SVG renderer. Run it after changing the SVG; it installs rsvg-convert (librsvg2-bin)
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_missing render_icons librsvg2-bin
cd data/icons

for size in 16 32 48 64 128 256; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" rzcal.svg --output "hicolor/${size}x${size}/apps/rzcal.png"
done
