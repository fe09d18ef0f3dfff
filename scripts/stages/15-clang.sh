#!/usr/bin/env bash
# Stage: the whole tree built with clang++, warnings as errors, and its tests
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$ADCBOARD_JOBS"
ctest --preset clang -j "$ADCBOARD_JOBS"
