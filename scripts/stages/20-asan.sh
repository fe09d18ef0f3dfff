#!/usr/bin/env bash
# Stage: AddressSanitizer + UndefinedBehaviorSanitizer, all tests
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$ADCBOARD_JOBS"
ctest --preset asan -j "$ADCBOARD_JOBS"
