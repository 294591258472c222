#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
# the native build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the drive tests built for Windows under Wine.
# OVU_QUICK=1 runs only the native build and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOVU_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== native build and tests"
run_suite build -DCMAKE_BUILD_TYPE=Debug
[[ "${OVU_QUICK:-}" == "1" ]] && exit 0

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DOVU_SANITIZE=ON

for stage in scripts/test.d/*.sh; do
  [[ -e "$stage" ]] || continue
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "All test stages passed."
