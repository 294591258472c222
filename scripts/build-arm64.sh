#!/usr/bin/env bash
# Builds the program for 64-bit Arm Linux (Raspberry Pi OS bookworm, 64-bit)
# with Debian's multiarch cross toolchain, and writes
# build-arm64/openvorn-updater_{version}_arm64.deb.
# Installs what is missing (scripts/deps.sh arm64: adds the arm64
# architecture to dpkg, the cross compiler, qemu-user and the :arm64
# development packages). Every optional part of the Linux build must be
# found for arm64 (libusb above all): a cross build that silently dropped
# one would make a package that lacks it.
# Environment: OVU_ARM64_BUILD (the build folder), OVU_ARM64_TESTS=ON to
# build the tests too (run under qemu by scripts/test.d/arm64.sh), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/deps.sh arm64

jobs=${JOBS:-$(nproc)}
build=${OVU_ARM64_BUILD:-build-arm64}
tests=${OVU_ARM64_TESTS:-OFF}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

# pkg-config sees the arm64 .pc files alone: the build machine's would
# link amd64 libraries, or be skipped for it (src/usb).
export PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig
unset PKG_CONFIG_PATH
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DOVU_BUILD_TESTS="$tests" -DOVU_WERROR=$werror >/dev/null
grep -q '^OVU_HAVE_LIBUSB:INTERNAL=ON$' "$build/CMakeCache.txt" \
  || { echo "build-arm64.sh: libusb for arm64 not found (libusb-1.0-0-dev:arm64)" >&2; exit 1; }
cmake --build "$build" -j "$jobs"

version=$(sed -nE 's/^project\([^)]* VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/openvorn-updater_"$version"-*_arm64.deb)
[[ -f "${debs[0]}" ]] || { echo "build-arm64.sh: cpack wrote no arm64 .deb" >&2; exit 1; }
# The name users look for, without the package's Debian revision.
mv "${debs[0]}" "$build/openvorn-updater_${version}_arm64.deb"
echo "wrote $build/openvorn-updater_${version}_arm64.deb ($(stat -c %s "$build/openvorn-updater_${version}_arm64.deb") bytes)"
