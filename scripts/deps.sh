#!/usr/bin/env bash
# Installs the Debian packages a task needs, if any are missing.
# Usage: scripts/deps.sh run|test|bench
set -euo pipefail

build_pkgs=(cmake ninja-build ccache g++ pkg-config qt6-base-dev libserialport-dev libgl-dev
  libsystemd-dev libblkid-dev libusb-1.0-0-dev libudev-dev)
test_pkgs=(libgtest-dev libgmock-dev xvfb xauth
  g++-mingw-w64-x86-64-posix wine wine64
  e2fsprogs util-linux
  dpkg-dev lintian desktop-file-utils appstream udev x11-utils xdotool file
  clang libclang-rt-14-dev clang-format git libxcb1-dev python3
  dbus at-spi2-core python3-pyatspi python3-dbus python3-gi dosfstools
  umockdev libumockdev-dev)
# The liveness figure builds the test targets and runs them under Xvfb.
bench_pkgs=(libbenchmark-dev e2fsprogs util-linux coreutils
  libgtest-dev libgmock-dev xvfb xauth libxcb1-dev)

case "${1:-}" in
  run) wanted=("${build_pkgs[@]}") ;;
  test) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  bench) wanted=("${build_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
