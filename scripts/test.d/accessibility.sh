#!/usr/bin/env bash
# The window as a screen reader sees it: the real program under Xvfb with a
# private D-Bus session and the AT-SPI bus, every control found by its name;
# then the program with the simulated board, its labels read after the
# version read and after a file is chosen.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build --target openvorn-updater openvorn-updater-sim >/dev/null

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

export DISPLAY=$display XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  set -euo pipefail
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  launcher=$!
  sleep 1
  run() {  # the program, then the arguments of find_controls.py
    local program=$1; shift
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 QT_QPA_PLATFORM=xcb "$program" &
    local app=$! result=0
    /usr/bin/python3 tests/accessibility/find_controls.py "$@" || result=$?
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    return $result
  }
  status=0
  run build/src/openvorn-updater 8 || status=$?
  run build/tests/openvorn-updater-sim 12 --board || status=$?
  kill "$launcher" 2>/dev/null || true
  exit $status
'
