#!/usr/bin/env bash
# Stage: optimised build, warnings as errors, all tests
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$ADCBOARD_JOBS"
ctest --preset ci -j "$ADCBOARD_JOBS"
# Two runs of the tests that write files, of this one build at the same time: each test works in
# a folder of its own, so neither may disturb the other.
ctest --test-dir build/ci -L 'workdir|libftdi' -j 2 >build/ci/concurrent-a.log 2>&1 & first=$!
ctest --test-dir build/ci -L 'workdir|libftdi' -j 2 >build/ci/concurrent-b.log 2>&1 & second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
if [ "$status" -ne 0 ]; then
  cat build/ci/concurrent-a.log build/ci/concurrent-b.log
  echo "two concurrent test runs of one build did not both pass" >&2
  exit 1
fi
grep -h 'tests passed' build/ci/concurrent-a.log build/ci/concurrent-b.log
