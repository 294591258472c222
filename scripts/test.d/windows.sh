#!/usr/bin/env bash
# The drive subsystem and its tests built for Windows with mingw-w64 and run
# under Wine, on drive letters mapped to temporary folders.
set -euo pipefail
cd "$(dirname "$0")/../.."

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
build=build-win
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DOVU_WITH_QT=OFF -DOVU_WERROR=$werror >/dev/null
cmake --build "$build" -j "$(nproc)" --target drive_tests
exe=$build/tests/drive/drive_tests.exe

export WINEPREFIX=$PWD/$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's helper processes inherit stdout and stderr; with a pipe there a
# caller waiting for end of output would wait for ever. Wine's output goes
# to this file instead.
log=$build/wine.log
: >"$log"

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "Making the Wine prefix (once per build tree)"
  timeout 300 wineboot -i </dev/null >>"$log" 2>&1
fi
timeout 60 wineserver -k >/dev/null 2>&1 || true  # drive letters are read at server start

# D: "rpi-rp2" (not a target label: case differs), E: not mapped,
# F: "RPI-RP2". The search has to skip D: and E: to find F:.
drives=$(mktemp -d /tmp/ovu-wine-drives.XXXXXX)
dosdevices=$WINEPREFIX/dosdevices
cleanup() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -f "$dosdevices/d:" "$dosdevices/e:" "$dosdevices/f:"
  rm -rf "$drives"
}
trap cleanup EXIT
mkdir "$drives/d" "$drives/f"
printf '%s' rpi-rp2 >"$drives/d/.windows-label"
printf '%s' RPI-RP2 >"$drives/f/.windows-label"
rm -f "$dosdevices/d:" "$dosdevices/e:" "$dosdevices/f:"
ln -s "$drives/d" "$dosdevices/d:"
ln -s "$drives/f" "$dosdevices/f:"

timeout 60 wineserver -p </dev/null >>"$log" 2>&1
export OVU_WIN_LOWERCASE_DRIVE=D OVU_WIN_UNMAPPED_DRIVE=E OVU_WIN_TARGET_DRIVE=F
export OVU_WIN_TARGET_FOLDER="Z:${drives//\//\\}\\f"
out=$build/drive_tests.out
status=0
timeout 600 wine "$exe" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
if [[ $status -ne 0 ]]; then
  echo "Windows drive tests failed under Wine (exit $status); Wine's log: $log" >&2
  exit "$status"
fi
