# Stage: AddressSanitizer + UndefinedBehaviorSanitizer, all tests
set -euo pipefail
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$ADCBOARD_JOBS"
ctest --preset asan -j "$ADCBOARD_JOBS"
