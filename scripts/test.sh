#!/usr/bin/env bash
# Builds and runs every test: the optimised build with warnings as errors, then the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-debian.sh test

jobs=$(nproc)
stage() { printf '\n=== %s ===\n' "$*"; }

stage "Build and test: optimised, warnings as errors"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

stage "Build and test: AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

stage "All tests passed"
