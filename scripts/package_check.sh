#!/usr/bin/env bash
# Packages the build folder the tests just built (no second compile), installs the package with apt-get,
# runs the installed rzcal from another folder on a small simulated flight (radiance, reflectance,
# irradiance workbook, charts and SIF), removes the package and checks that nothing of it is left.
#   RZCAL_BUILD_DIR=build-x scripts/package_check.sh   packages another build folder (default build/)
# It installs into the system, so it needs root; as another user it says so and does nothing. It leaves
# alone a machine where an rzcal package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package check: skipped, installing a package needs root (run scripts/test.sh as root to include it)"
  exit 0
fi
# Two checks at once would install and remove the same package under each other; the look whether one is
# installed already belongs under the lock too, or a check would take the other's package for the machine's.
exec 9>/var/lock/rzcal-package-check.lock
flock 9
package_installed() { dpkg-query -W -f='${Status}' rzcal 2>/dev/null | grep -q ' installed$'; }
if package_installed; then
  echo "package check: skipped, an rzcal package is installed on this machine and the check would remove it"
  exit 0
fi
build_dir=$(realpath "${RZCAL_BUILD_DIR:-build}")
if [ ! -f "$build_dir/CPackConfig.cmake" ]; then
  echo "package check: $build_dir holds no configured build; run scripts/setup.sh first" >&2
  exit 1
fi

work=$(mktemp -d)
# apt reads the package as its own unprivileged user.
chmod 755 "$work"
installed=0
cleanup() {
  # Only what this check installed: none was there when it began, under the lock it still holds.
  if [ "$installed" = 1 ] && package_installed; then apt-get remove --purge -y rzcal >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package check: FAILED: $*" >&2
  exit 1
}

echo "package check: packaging $build_dir"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/package/rzcal_*.deb)
echo "package check: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The package's dependencies are installed by scripts/setup.sh, so apt needs no network here.
# Marked as this check's own once it is in: a failed install (apt busy with another rzcal) removes nothing.
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
installed=1

[ "$(command -v rzcal)" = /usr/bin/rzcal ] || fail "rzcal on PATH is $(command -v rzcal), not /usr/bin/rzcal"
# From an empty folder and an empty home, so that nothing of the source or build tree can be used.
mkdir -p "$work/home" "$work/here"
cd "$work/here"
export HOME="$work/home"
unset XDG_CONFIG_HOME
rzcal --version || fail "rzcal --version"
man -w rzcal || fail "man -w rzcal (is man-db installed, or does a path-exclude in /etc/dpkg/dpkg.cfg.d leave
  manual pages out?)"
rzcal simulate flight --groups 2 --captures-per-line 2 --greyboard --panels ground,airborne >/dev/null ||
  fail "rzcal simulate"
rzcal run --session flight/session.json --output out --reflectance --sif --diagnostic --threads 2 \
  >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; fail "rzcal run"; }
for product in "out/辐亮度影像/*_Multi.tif" "out/反射率影像/*_Multi.tif" "out/SIF影像/*_SIF.tif" "out/Figure/*.png" \
  "out/DIS太阳入射辐照度.xls" "out/gps.txt"; do
  # shellcheck disable=SC2086  # the pattern is meant to expand
  set -- $product
  [ -e "$1" ] || fail "the run left no $product"
done
# What the installed program keeps goes to the user's configuration folder, never beside /usr/bin/rzcal.
[ -f "$HOME/.config/rzcal/gray_reflectance.log" ] || fail "no reflectance table in the user's configuration folder"
for stray in /usr/bin/gray_reflectance.log /usr/bin/exiftool_config; do
  [ ! -e "$stray" ] || fail "the installed program wrote $stray"
done
echo "package check: the installed rzcal made every product from $work/here"
cd - >/dev/null

DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y rzcal >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get remove --purge"; }
installed=0
if package_installed; then fail "rzcal is still installed"; fi
# Every file of the package, and every folder of its own, is gone.
left=()
while read -r entry; do
  path=${entry#.}
  path=${path%/}
  [ -n "$path" ] || continue
  if [ -d "$path" ]; then
    case "$path" in *rzcal*) left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
echo "package check: installed, ran and removed; nothing of it is left"
