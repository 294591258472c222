#!/usr/bin/env bash
# The C++ sources are formatted by the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "All C++ sources are formatted."
