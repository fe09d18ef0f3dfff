#!/usr/bin/env bash
# Stage: ThreadSanitizer, the libftdi layer's calls from several threads
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# Only the libftdi layer's tests start threads (a reader and a closer, the layer's own USB event
# thread, umockdev's worker), so only they are built and run here (LibftdiTest: handles under
# two threads, a read ended by a close or an unplug, streaming). Everything else runs on one
# thread and is covered by 10-ci and 20-asan; the layer's whole-run checks would take minutes
# under ThreadSanitizer.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$ADCBOARD_JOBS" --target libftdiTests
ctest --preset tsan -j "$ADCBOARD_JOBS" -L libftdi -R "^libftdi\.LibftdiTest\."
