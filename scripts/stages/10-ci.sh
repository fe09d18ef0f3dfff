# Stage: optimised build, warnings as errors, all tests
set -euo pipefail
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$ADCBOARD_JOBS"
ctest --preset ci -j "$ADCBOARD_JOBS"
