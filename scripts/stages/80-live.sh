#!/usr/bin/env bash
# Stage: the live bench in a real browser (headless chromium) and its server under load
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# The page's copy of uPlot is the one web/package-lock.json pins.
for f in uPlot.iife.min.js uPlot.min.css; do
  cmp "web/node_modules/uplot/dist/$f" "src/live/page/$f" ||
    { echo "src/live/page/$f is not the uPlot of web/package-lock.json: copy it from web/node_modules/uplot/dist" >&2; exit 1; }
done
cmake --preset ci >/dev/null
cmake --build --preset ci --target adcboard-live-sim adcboard-analyse liveTests -j "$ADCBOARD_JOBS"
# One at a time: the browser and the load test each want the machine to themselves.
ctest --test-dir build/ci -L live --output-on-failure -j 1
