#!/usr/bin/env bash
# Stage: ThreadSanitizer, all tests (the libftdi layer's, the recorder's and the live bench's threads among them)
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# Every test of the preset: the recorder's reader and writer threads and the stream pipeline,
# the libftdi layer's calls from several threads (a reader and a closer, the layer's own USB
# event thread, umockdev's worker), and everything else, so that no thread is left unchecked.
# The mocked bus's uninstrumented libraries are suppressed in tests/libftdi/tsan.supp; cpp-httplib
# is compiled into the live bench from Debian's source package (setup-debian.sh test fetches it),
# so it is instrumented and needs no suppression.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$ADCBOARD_JOBS"
ctest --preset tsan -j "$ADCBOARD_JOBS"
