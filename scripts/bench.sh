#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release (build-bench/)
# and runs them, ending with a table of the figures and their targets,
# then one more row: the window's worst answer to a window manager's ping
# through three updates in real time (scripts/test.d/liveness.sh).
# Run as root: the copy figure needs a loop-mounted drive, and the memory
# figure hides this machine's serial ports; both happen in a private mount
# namespace. Extra arguments go to Google Benchmark (e.g. --benchmark_filter=Copy).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# Tests on: the liveness figure needs the simulated program and the ping
# probe; only the targets asked for are built.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVU_WERROR=$werror \
  -DOVU_BUILD_BENCH=ON -DOVU_BUILD_TESTS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target ovu_bench
table=$(mktemp)
live=$(mktemp)
trap 'rm -f "$table" "$live"' EXIT
build-bench/bench/ovu_bench "$@" | tee "$table"

# 7: the window under Xvfb, pinged every 100 ms through three updates.
echo
echo "== liveness: three updates in real time under Xvfb (about a minute)"
live_rc=0
OVU_LIVENESS_BUILD=build-bench OVU_LIVENESS_LIMIT_MS=100 OVU_LIVENESS_DEPS=bench \
  bash scripts/test.d/liveness.sh >"$live" 2>&1 || live_rc=$?
grep -E '^(probe|FAIL):|^sim: t=[0-9.]* (update finished|scenario)' "$live" | cut -c1-160 || true
worst=$(sed -nE 's/^worst ping answer: ([0-9]+) ms over ([0-9]+) pings$/\1 ms over \2 pings/p' "$live" | tail -1)
if [[ $live_rc -eq 0 ]]; then
  verdict="met"
elif grep -q '^FAIL: the window answered a ping later than' "$live"; then
  verdict="MISSED (the window's thread was blocked)"
else
  verdict="MISSED ($(sed -n 's/^FAIL: //p' "$live" | head -1))"
  [[ "$verdict" != "MISSED ()" ]] || verdict="MISSED (liveness run failed, exit $live_rc)"
fi
# In the columns of the table above, as far as its header shows them.
header=$(grep -E '^Figure +Target +Measured +Verdict$' "$table" | tail -1 || true)
w0=40 w1=18 w2=44
if [[ -n "$header" ]]; then
  rest=${header#*Target}; w0=$((${#header} - ${#rest} - 6 - 2))
  rest=${header#*Measured}; w1=$((${#header} - ${#rest} - 8 - 2 - w0 - 2))
  rest=${header#*Verdict}; w2=$((${#header} - ${#rest} - 7 - 2 - w0 - 2 - w1 - 2))
fi
echo
printf '%-*s  %-*s  %-*s  %s\n' "$w0" "7 Worst ping answer, 3 updates" "$w1" "<= 100 ms" \
  "$w2" "${worst:--} (Xvfb)" "$verdict"
