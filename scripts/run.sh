#!/usr/bin/env bash
# Installs what is missing, builds, and starts the updater.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVU_BUILD_TESTS=OFF >/dev/null
cmake --build build-app --target openvorn-updater
exec build-app/src/openvorn-updater "$@"
