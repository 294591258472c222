#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from the seed
# corpus in fuzz/corpus/<target>/. Any crash, sanitizer report or failed
# property fails the stage; the input is left in build-fuzz/findings/.
# OVU_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${OVU_FUZZ_SECONDS:-30}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVU_WERROR=$werror >/dev/null
cmake --build build-fuzz -j "$(nproc)"

mkdir -p build-fuzz/findings
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  # New inputs go to a scratch corpus, so the seeds in the repo stay small.
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  echo "-- fuzz_$name (${seconds}s)"
  if ! build-fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix=build-fuzz/findings/"$name"- \
      "$work" "$seeds" >build-fuzz/"$name".log 2>&1; then
    tail -n 40 build-fuzz/"$name".log
    failed+=("$name")
  else
    grep -E "^Done [0-9]+ runs" build-fuzz/"$name".log || true
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
