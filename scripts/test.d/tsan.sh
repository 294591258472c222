#!/usr/bin/env bash
# The update through the window, and the update job, under ThreadSanitizer:
# the job's thread and the window's thread must share nothing unordered.
# The suites that run threads carry the CTest label "tsan" (tests/*/CMakeLists.txt).
# The toolkit is not built for the sanitizer: its known reports are
# suppressed (tests/tsan/suppressions.txt), any other report whose accesses
# lie wholly inside it is counted, and one that touches our code fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
jobs=${OVU_JOBS:-$(nproc)}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVU_WERROR=$werror \
  -DOVU_SANITIZE=thread >/dev/null
# Only the test programs that hold suites labelled "tsan".
cmake --build build-tsan -j "$jobs" --target ui_tests update_tests cli_tests
# Reports go to files, one a process; the ones that touch this program's code
# fail the stage.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt halt_on_error=0 exitcode=0 report_signal_unsafe=0 log_path=$logs/tsan"
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir build-tsan -L tsan -j "$jobs" --output-on-failure || status=1
shopt -s nullglob
cat /dev/null "$logs"/tsan.* >"$logs/all"
/usr/bin/python3 tests/tsan/own_reports.py "$logs/all" "$PWD/" || status=1
if [[ $status -eq 0 ]]; then echo "tsan: 1 passed, 0 failed"; else echo "tsan: 0 passed, 1 failed"; fi
exit $status
