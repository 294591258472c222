#!/usr/bin/env bash
# The built program's command line for real, with no display at all: the
# machine's own serial ports as JSON, a port that is not there, a file that
# is not firmware. Uses the native build made before the stages.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build --target openvorn-updater >/dev/null
program=build/src/openvorn-updater
passed=0
failed=0
check() {  # description, then the test as a command
  local what=$1; shift
  if "$@"; then
    echo "ok: $what"; passed=$((passed + 1))
  else
    echo "FAIL: $what"; failed=$((failed + 1))
  fi
}
status_of() { local rc=0; env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= "$@" >"$out" 2>&1 || rc=$?; echo "$rc"; }
out=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$out" "$work"' EXIT

json_ok() {
  [[ $(status_of "$program" --list --json) == 0 ]] || { cat "$out"; return 1; }
  /usr/bin/python3 -c '
import json, sys
ports = json.load(open(sys.argv[1]))
assert isinstance(ports, list)
for p in ports:
    assert set(p) == {"device", "vid", "pid", "manufacturer", "product", "serial_number", "label", "likely"}, p
if sys.argv[2] == "yes":
    assert any(p["device"] == "/dev/ttyS0" for p in ports), ports
' "$out" "$([[ -e /dev/ttyS0 ]] && echo yes || echo no)"
}
check "--list --json is valid JSON with the machine's ports" json_ok

missing_port() {
  [[ $(status_of "$program" --read-version /dev/ttyACM97) == 3 ]] && grep -q "Version read failed" "$out"
}
check "--read-version on a missing port exits 3" missing_port

not_uf2() {
  echo "not firmware" >"$work/fw.uf2"
  [[ $(status_of "$program" --flash "$work/fw.uf2" --port /dev/ttyS0 --yes) == 4 ]] &&
    grep -q "Invalid UF2: fw.uf2 is not a UF2 firmware file." "$out"
}
check "--flash of a non-UF2 file exits 4" not_uf2

not_utf8_name() {
  local name=$'fw\xff.uf2'
  cp "$work/fw.uf2" "$work/$name"
  [[ $(status_of "$program" --flash "$work/$name" --port /dev/ttyS0 --yes) == 4 ]] &&
    grep -q $'No UF2: fw\xef\xbf\xbd.uf2 has a name that is not valid UTF-8; rename it and try again.' "$out"
}
check "--flash of a file whose name is not UTF-8 says so and exits 4" not_utf8_name

not_regular() {
  mkfifo "$work/pipe.uf2"
  mkdir "$work/folder.uf2"
  local path name
  for path in "$work/pipe.uf2" /dev/null "$work/folder.uf2"; do
    name=$(basename "$path")
    # A FIFO must be refused unopened: an open would wait for a writer forever.
    [[ $(status_of timeout 20 "$program" --flash "$path" --port /dev/ttyS0 --yes) == 4 ]] &&
      grep -qx "No UF2: $name is not a regular file." "$out" || { cat "$out"; return 1; }
  done
}
check "--flash of a FIFO, a device or a folder is refused at once with 4" not_regular

usage() {
  [[ $(status_of "$program" --frobnicate) == 2 ]] && [[ $(wc -l <"$out") == 1 ]]
}
check "an unknown option is one line and exits 2" usage

help_text() {
  [[ $(status_of "$program" --help) == 0 ]] && grep -q "Exit status:" "$out"
}
check "--help lists the exit statuses" help_text

echo "cli: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
