#!/usr/bin/env bash
# Builds the whole program for 64-bit Windows with Debian's mingw-w64 and
# writes, in build-windows/:
#   openvorn-updater-{version}-windows-x64.zip  the program's folder
#   openvorn-updater-{version}-setup.exe        its installer (NSIS)
# Qt, libusb and libserialport for Windows are not in Debian: they are taken
# from a cache folder (OVU_WINDOWS_CACHE, default ~/.cache/openvorn-updater),
# which is filled once from prebuilt archives (OVU_WINDOWS_PREBUILT, default
# ../shared/toolchains/mingw-w64, checked against their SHA-256 values) or,
# without them, built from Debian's sources by packaging/windows/*.sh
# (about 20 minutes at -j4 for Qt).
# Environment: OVU_WINDOWS_BUILD (the build folder), OVU_WINDOWS_TARGETS
# (extra targets to build, e.g. test programs), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
scripts/deps.sh test

readonly QT_ARCHIVE=qt6-base-6.4.2-x86_64-w64-mingw32.tar.xz
readonly QT_SHA256=6d7522cae7327a4460aaf3fa2826c2c3ce38072455f9f1ed967e483e2d2dfc23
readonly LIBS_ARCHIVE=libusb-1.0.26-libserialport-0.1.2-x86_64-w64-mingw32.tar.xz
readonly LIBS_SHA256=bb33ace068d96722610bf3fece1cf62d3f5492989032a0c3368090bbf70bc7c5
readonly QT_DIR=qt6-base-6.4.2-x86_64-w64-mingw32
readonly LIBS_DIR=libusb-libserialport-x86_64-w64-mingw32

jobs=${JOBS:-$(nproc)}
build=${OVU_WINDOWS_BUILD:-build-windows}
cache=${OVU_WINDOWS_CACHE:-$HOME/.cache/openvorn-updater}/mingw-w64
prebuilt=${OVU_WINDOWS_PREBUILT:-$here/../shared/toolchains/mingw-w64}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

# Unpacks one archive into the cache after checking it; a folder is complete
# only once its marker exists, so an interrupted unpack is done again.
unpack() {  # archive sha256 folder
  local archive=$1 sum=$2 folder=$3
  [[ -f "$cache/$folder/.unpacked" ]] && return 0
  [[ -f "$archive" ]] || return 1
  echo "$sum  $archive" | sha256sum --quiet -c - || { echo "SHA-256 of $archive is wrong" >&2; exit 1; }
  rm -rf "${cache:?}/$folder"
  tar -xJf "$archive" -C "$cache"
  touch "$cache/$folder/.unpacked"
  echo "unpacked $(basename "$archive") into $cache"
}

# Without the archives: the same libraries from Debian's sources.
build_from_source() {  # folder
  local work=$cache/src
  mkdir -p "$work"
  case $1 in
    "$LIBS_DIR") packaging/windows/build-libs.sh "$work" "$cache/$LIBS_DIR" ;;
    "$QT_DIR") packaging/windows/build-qt-mingw.sh "$work" "$cache/$QT_DIR" ;;
  esac
  touch "$cache/$1/.unpacked"
}

mkdir -p "$cache"
unpack "$prebuilt/$LIBS_ARCHIVE" "$LIBS_SHA256" "$LIBS_DIR" || build_from_source "$LIBS_DIR"
unpack "$prebuilt/$QT_ARCHIVE" "$QT_SHA256" "$QT_DIR" || build_from_source "$QT_DIR"

# pkg-config sees the Windows libraries alone, never the build machine's.
export PKG_CONFIG_LIBDIR=$cache/$LIBS_DIR/lib/pkgconfig
unset PKG_CONFIG_PATH
# A build folder configured against another cache folder has that folder's
# paths in its pkg-config results: configured afresh.
if [[ "$(cat "$build/.windows-deps" 2>/dev/null)" != "$cache" ]]; then
  rm -f "$build/CMakeCache.txt"
fi
mkdir -p "$build" && printf '%s' "$cache" >"$build/.windows-deps"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DOVU_WINDOWS_DEPS="$cache" -DCMAKE_BUILD_TYPE=Release -DOVU_WERROR=$werror >/dev/null
# libusb is not optional here: without it the USB path would silently be gone.
grep -q '^OVU_HAVE_LIBUSB:INTERNAL=ON$' "$build/CMakeCache.txt" \
  || { echo "build-windows.sh: libusb for Windows not found under $PKG_CONFIG_LIBDIR" >&2; exit 1; }
# shellcheck disable=SC2086  # a list of target names
cmake --build "$build" -j "$jobs" --target openvorn-updater openvorn-updater-console ${OVU_WINDOWS_TARGETS:-}

version=$(sed -nE 's/^project\([^)]* VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
rm -f "$build"/openvorn-updater-*-windows-x64.zip "$build"/openvorn-updater-*-setup.exe
(cd "$build" && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null)
for file in "openvorn-updater-$version-windows-x64.zip" "openvorn-updater-$version-setup.exe"; do
  [[ -f "$build/$file" ]] || { echo "build-windows.sh: cpack wrote no $file" >&2; exit 1; }
  echo "wrote $build/$file ($(stat -c %s "$build/$file") bytes)"
done
