#!/usr/bin/env bash
# Installs the Debian 12 packages rzcal needs (only those missing) and builds it into build/ (Release).
#   scripts/setup.sh [TARGET ...]   builds only these targets (default: everything, tests included)
# Safe to run again: it installs nothing that is already there and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libopencv-dev libgdal-dev libexiv2-dev libtiff-dev libimage-exiftool-perl
  libopenblas-dev libssl-dev zlib1g-dev libpng-dev tcl8.6-dev tk8.6-dev libgsf-1-dev libmatio-dev libfreexl-dev libplplot-dev plplot-driver-cairo fonts-wqy-zenhei
  libcli11-dev nlohmann-json3-dev gettext libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-xlrd python3-scipy
  xvfb xauth x11-utils xdotool imagemagick locales
  dpkg-dev man-db
)

source scripts/packages.sh
install_missing setup "${packages[@]}"

# A locale with a decimal comma, so the tests can show that numbers are read and written without it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  as_root locale-gen de_DE.UTF-8 >/dev/null
fi

build_type=${RZCAL_BUILD_TYPE:-Release}
build_dir=${RZCAL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${RZCAL_CMAKE_ARGS:-}
# Targets given on the command line build only those (the demo needs the executable and its catalog).
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" --parallel "${targets[@]}"
