# Stage: ThreadSanitizer, the tests that run the libftdi layer from several threads
set -euo pipefail
# Only the libftdi layer's tests start threads (a reader and a closer, the layer's own USB event
# thread, umockdev's worker); everything else runs on one thread and is covered by 10-ci and
# 20-asan. So only their targets are built and only they run. The table that pulls the module
# out after each of the run's calls runs on one thread too, and would take minutes here.
jobs="${ADCBOARD_JOBS:-$(nproc)}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target libftdiTests adcboard-libftdi-instant
ctest --preset tsan -j "$jobs" -L libftdi -E UnplugTest
