#!/usr/bin/env bash
# The drive subsystem and its tests built for Windows with mingw-w64 and run
# under Wine, on drive letters mapped to temporary folders. OVU_WIN_BUILD
# names the build folder (default build-win).
set -euo pipefail
cd "$(dirname "$0")/../.."

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
build=${OVU_WIN_BUILD:-build-win}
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

# D: removable, "rpi-rp2" (not a target label: case differs), with an
# INDEX.HTM but no INFO_UF2.TXT, like any data drive; E: not mapped;
# F: a network share that carries both the label RPI-RP2 and INFO_UF2.TXT;
# G: fixed, "RPI-RP2". The search has to skip D:, E: and F: to find G:.
# Wine takes each drive's type from the registry.
for entry in d:floppy f:network g:hd; do
  timeout 120 wine reg add 'HKLM\Software\Wine\Drives' /v "${entry%%:*}:" /t REG_SZ \
    /d "${entry#*:}" /f </dev/null >>"$log" 2>&1
done
timeout 60 wineserver -k >/dev/null 2>&1 || true  # drive letters are read at server start

letters=(d e f g)
drives=$(mktemp -d /tmp/ovu-wine-drives.XXXXXX)
dosdevices=$WINEPREFIX/dosdevices
unmap() {
  for letter in "${letters[@]}"; do rm -f "$dosdevices/$letter:"; done
}
cleanup() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  unmap
  rm -rf "$drives"
}
trap cleanup EXIT
mkdir "$drives/d" "$drives/f" "$drives/g"
printf '%s' rpi-rp2 >"$drives/d/.windows-label"
printf '<html><body>Project pages</body></html>\n' >"$drives/d/INDEX.HTM"
printf '%s' RPI-RP2 >"$drives/f/.windows-label"
printf 'UF2 Bootloader v3.0\n' >"$drives/f/INFO_UF2.TXT"
printf '%s' RPI-RP2 >"$drives/g/.windows-label"
unmap
for letter in d f g; do ln -s "$drives/$letter" "$dosdevices/$letter:"; done

timeout 60 wineserver -p </dev/null >>"$log" 2>&1
export OVU_WIN_LOWERCASE_DRIVE=D OVU_WIN_UNMAPPED_DRIVE=E OVU_WIN_NETWORK_DRIVE=F
export OVU_WIN_TARGET_DRIVE=G OVU_WIN_TARGET_FOLDER="Z:${drives//\//\\}\\g"
out=$build/drive_tests.out
status=0
timeout 600 wine "$exe" </dev/null >"$out" 2>&1 || status=$?
cat "$out"
if [[ $status -ne 0 ]]; then
  echo "Windows drive tests failed under Wine (exit $status); Wine's log: $log" >&2
  exit "$status"
fi
