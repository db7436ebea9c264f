#!/usr/bin/env bash
# Sets everything up, builds, runs every test, then (as root) installs the package made from that build,
# runs it and removes it again (scripts/package_check.sh).
#   RZCAL_SANITIZE=1 scripts/test.sh   builds into build-asan/ with AddressSanitizer and UBSan instead
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${RZCAL_SANITIZE:-0}" = 1 ]; then
  export RZCAL_BUILD_DIR=build-asan RZCAL_BUILD_TYPE=RelWithDebInfo RZCAL_CMAKE_ARGS="-DRZCAL_SANITIZE=ON"
fi
scripts/setup.sh
# The window's tests need an X display: without one, run them on a private Xvfb that xvfb-run stops
# afterwards. Tests that need no display run the same either way.
tests=(ctest --test-dir "${RZCAL_BUILD_DIR:-build}" --output-on-failure --parallel 2)
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "${tests[@]}"
else
  "${tests[@]}"
fi
if [ "${RZCAL_SANITIZE:-0}" = 1 ]; then
  echo "package check: skipped for the sanitizer build (the package is made from a Release build)"
else
  scripts/package_check.sh
fi
