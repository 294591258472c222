#!/usr/bin/env bash
# The window stays alive through whole updates. Runs the program with the
# simulated board plugged in (openvorn-updater-sim) under Xvfb through three
# updates in real time (the drive never appears, the device never comes
# back, success) and pings its window every 100 ms as a window manager does
# (_NET_WM_PING). The toolkit answers from the window's event loop, so a late
# answer means the window was frozen that long. Fails when an answer takes
# longer than the limit or an update does not finish. One more volume is
# listed all along, with a FIFO named INFO_UF2.TXT at its root: the window's
# listing must pass over it, not wait on it.
#
# OVU_LIVENESS_BUILD: build folder (default build/, the test build)
# OVU_LIVENESS_LIMIT_MS: longest answer allowed (default 250)
# OVU_LIVENESS_DEPS: the scripts/deps.sh group to install (default test)
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/deps.sh "${OVU_LIVENESS_DEPS:-test}"

readonly TITLE="OpenVORN Filter Wheel Firmware Update"
readonly SCENARIOS=(no-drive no-return success)
# Real time: the three updates take about 55 s.
readonly SCALE=1.0
dir=${OVU_LIVENESS_BUILD:-build}
limit_ms=${OVU_LIVENESS_LIMIT_MS:-250}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON

work=$(mktemp -d)
sim_pid=""
probe_pid=""
xvfb_pid=""
verdict_printed=0
cleanup() {
  local rc=$?
  set +e  # clean up everything, whatever fails here
  [[ -n "$probe_pid" ]] && kill "$probe_pid" 2>/dev/null && wait "$probe_pid" 2>/dev/null
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  [[ $rc -ne 0 && $verdict_printed -eq 0 ]] && echo "liveness: 0 passed, 1 failed"
  exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

fail() {
  echo "FAIL: $*" >&2
  echo "liveness: 0 passed, 1 failed"
  verdict_printed=1
  exit 1
}

# --- build ----------------------------------------------------------------------
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVU_WERROR=$werror >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target openvorn-updater-sim ovu_ping_probe
sim="$dir/tests/openvorn-updater-sim"
probe="$dir/tests/liveness/ovu_ping_probe"

# --- display --------------------------------------------------------------------
exec {fd}>"$work/display"
Xvfb -displayfd "$fd" -nolisten tcp -screen 0 1280x800x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {fd}>&-
for _ in $(seq 50); do [[ -s "$work/display" ]] && break; sleep 0.1; done
display=":$(head -1 "$work/display")"
[[ "$display" != ":" ]] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=$display
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# --- three updates, pinged all along --------------------------------------------
mkdir "$work/volume"
mkfifo "$work/volume/INFO_UF2.TXT"
t0=$SECONDS
scenarios=$(IFS=,; echo "${SCENARIOS[*]}")
QT_QPA_PLATFORM=xcb "$sim" --auto --scenario "$scenarios" --time-scale "$SCALE" \
  --extra-volume "$work/volume" >"$work/sim.log" 2>&1 &
sim_pid=$!
# From the window's first appearance until it is gone; bounded in case it hangs.
probe_rc=0
"$probe" --title "$TITLE" --pid "$sim_pid" --limit-ms "$limit_ms" --seconds 300 \
  >"$work/probe.log" 2>&1 &
probe_pid=$!
wait "$probe_pid" || probe_rc=$?
probe_pid=""
# The window is gone (or the bound hit): the program ends now or is stuck.
for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
kill "$sim_pid" 2>/dev/null || true
sim_rc=0
wait "$sim_pid" || sim_rc=$?
sim_pid=""
took=$((SECONDS - t0))

# Both sides on one time line, so a late answer shows what the window was doing.
echo "-- program and probe, by monotonic time:"
grep -hE '^(sim|probe): t=' "$work/sim.log" "$work/probe.log" \
  | awk '{ split($2, t, "="); print t[2] "\t" $0 }' | sort -s -n -k1,1 | cut -f2- | cut -c1-220
grep -vE '^(sim|probe): t=' "$work/sim.log" | grep -v '^QStandardPaths' | sed 's/^/program: /' || true
grep -vE '^probe: t=' "$work/probe.log" || true
echo "--"

worst=$(grep -E '^worst ping answer: [0-9]+ ms over [0-9]+ pings$' "$work/probe.log" || true)
[[ $probe_rc -ne 2 && -n "$worst" ]] || fail "the probe could not ping the window (exit $probe_rc)"
echo "$worst"
finished=$(grep -c '^sim: t=[0-9.]* update finished' "$work/sim.log" || true)
[[ "$finished" -eq ${#SCENARIOS[@]} ]] \
  || fail "$finished of ${#SCENARIOS[@]} updates finished (program exit $sim_rc)"
mismatch=$(grep -m1 -o 'scenario .* did not go as set up: .*' "$work/sim.log" || true)
[[ -z "$mismatch" ]] || fail "$mismatch"
[[ $sim_rc -eq 0 ]] || fail "the program exited with $sim_rc"
[[ $probe_rc -eq 0 ]] || fail "the window answered a ping later than $limit_ms ms"
echo "ok ($took s): ${#SCENARIOS[@]} updates in real time, every ping answered within $limit_ms ms"
echo "liveness: 1 passed, 0 failed"
verdict_printed=1
