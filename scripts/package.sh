#!/usr/bin/env bash
# Builds the Debian package from scratch into build-package/rzcal_VERSION_ARCH.deb and checks it with
# lintian. The build folder is made anew, with Debian's hardening flags and without tests or benchmarks;
# CPack strips the executable and takes its library dependencies from dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh

if ! git diff --quiet HEAD -- 2>/dev/null; then
  echo "package: note: the work tree has changes that are not committed; they go into the package" >&2
fi

# lintian only checks the package; nothing else needs it.
install_missing package lintian

build_dir=build-package
rm -rf "$build_dir"
# Debian's compiler and linker flags for packages (stack protector, fortified functions, read-only
# relocations, immediate binding, position-independent executable), without its -g and -O2: Release
# optimises, and the package ships stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake_args="-DRZCAL_BUILD_TESTS=OFF -DRZCAL_BUILD_BENCHMARKS=OFF"
if command -v ccache >/dev/null; then cmake_args+=" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
RZCAL_BUILD_DIR=$build_dir RZCAL_BUILD_TYPE=Release RZCAL_CMAKE_ARGS=$cmake_args scripts/setup.sh

(cd "$build_dir" && cpack -G DEB)
deb=$(ls "$build_dir"/rzcal_*.deb)
echo
dpkg-deb --info "$deb"
echo "package: $deb, $(stat -c %s "$deb") bytes"
echo "lintian:"
# Errors, warnings and notes; the exit status is lintian's, not 0 when it finds an error.
lintian --display-info "$deb"
