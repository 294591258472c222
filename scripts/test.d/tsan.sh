#!/usr/bin/env bash
# The update through the window, and the update job, under ThreadSanitizer:
# the job's thread and the window's thread must share nothing unordered.
# The toolkit is not built for the sanitizer: its known reports are
# suppressed (tests/tsan/suppressions.txt), any other report whose accesses
# lie wholly inside it is counted, and one that touches our code fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVU_WERROR=$werror \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j "$(nproc)" --target ui_tests update_tests cli_tests
# Reports go to a file; the ones that touch this program's code fail the stage.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt halt_on_error=0 exitcode=0 report_signal_unsafe=0"
export QT_QPA_PLATFORM=offscreen
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for run in "build-tsan/tests/ui/ui_tests --gtest_filter=Workflow*:Endings*:EarlyEndings*:OtherFamily*:WhileReading*:Desk.NothingIsRefreshedDuringAnUpdate" \
           "build-tsan/tests/update/update_tests" "build-tsan/tests/cli/cli_tests"; do
  if ! $run >"$log" 2>&1; then
    status=1
    tail -40 "$log"
  fi
  grep -E '^\[  (PASSED|FAILED)  \]' "$log" || true
  /usr/bin/python3 tests/tsan/own_reports.py "$log" "$PWD/" || status=1
done
if [[ $status -eq 0 ]]; then echo "tsan: 1 passed, 0 failed"; else echo "tsan: 0 passed, 1 failed"; fi
exit $status
