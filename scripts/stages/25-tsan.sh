# Stage: ThreadSanitizer, the tests that run the libftdi layer from several threads
set -euo pipefail
# Only the libftdi layer's tests start threads (a reader and a closer, the layer's own USB event
# thread, umockdev's worker); everything else runs on one thread and is covered by 10-ci and
# 20-asan. So only the layer's own tests are built and run here (LibftdiTest: handles under
# two threads, a read ended by a close or an unplug, streaming); the whole-run checks of the
# layer run on one thread and would take minutes under ThreadSanitizer.
jobs="${ADCBOARD_JOBS:-$(nproc)}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target libftdiTests
ctest --preset tsan -j "$jobs" -L libftdi -R "^libftdi\.LibftdiTest\."
