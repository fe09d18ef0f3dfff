#!/usr/bin/env bash
# Stage: the live bench in a real browser (headless chromium) and its server under load
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
cmake --preset ci >/dev/null
cmake --build --preset ci --target adcboard-live-sim adcboard-analyse liveTests -j "$ADCBOARD_JOBS"
# One at a time: the browser and the load test each want the machine to themselves.
ctest --test-dir build/ci -L live --output-on-failure -j 1
