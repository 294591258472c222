#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in Release (build-bench/)
# and runs them, ending with a table of the six figures and their targets.
# Run as root: the copy figure needs a loop-mounted drive, and the memory
# figure hides this machine's serial ports; both happen in a private mount
# namespace. Extra arguments go to Google Benchmark (e.g. --benchmark_filter=Copy).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVU_WERROR=$werror \
  -DOVU_BUILD_BENCH=ON -DOVU_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target ovu_bench
build-bench/bench/ovu_bench "$@"
