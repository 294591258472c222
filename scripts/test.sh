#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
# the native build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the stages in scripts/test.d/ (the drive
# tests built for Windows under Wine, the package checks, the fuzzers).
# OVU_QUICK=1 runs only the native build and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
passed=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Adds the count of passed tests that a CTest or GoogleTest run printed
# (every such line of the output, summed), or else a stage's own closing
# line "name: N passed, 0 failed".
count_passed() {
  local n
  n=$(sed -nE 's/.*tests passed, 0 tests failed out of ([0-9]+).*/\1/p' "$out" | sum_lines)
  [[ "$n" != 0 ]] || n=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$out" | sum_lines)
  [[ "$n" != 0 ]] || n=$(sed -nE 's/^[a-z]+: ([0-9]+) passed, 0 failed$/\1/p' "$out" | sum_lines)
  passed=$((passed + n))
}
sum_lines() { awk '{ s += $1 } END { print s + 0 }'; }

run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DOVU_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$out"
  count_passed
}

echo "== native build and tests"
started=$SECONDS
run_suite build -DCMAKE_BUILD_TYPE=Debug
echo "== native: $((SECONDS - started)) s"

if [[ "${OVU_QUICK:-}" != "1" ]]; then
  echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
  started=$SECONDS
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DOVU_SANITIZE=address,undefined
  echo "== sanitizers: $((SECONDS - started)) s"

  for stage in scripts/test.d/*.sh; do
    [[ -e "$stage" ]] || continue
    echo "== $(basename "$stage" .sh)"
    started=$SECONDS
    bash "$stage" | tee "$out"
    count_passed
    echo "== $(basename "$stage" .sh): $((SECONDS - started)) s"
  done
  echo "All test stages passed."
fi
echo "Time: $SECONDS s"
echo "Summary: $passed passed, 0 failed"
