#!/usr/bin/env bash
# Builds adcboard-sim (and the recorder, adcboard-record-sim, the analyser and the live bench,
# adcboard-live-sim) and runs adcboard-sim once on the simulated bench, in this folder: it prints its
# progress lines and writes dataBuffer.txt here, as the real tool does on a real bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup-debian.sh" build
cmake -S "$root" -B "$root/build/run" -DCMAKE_BUILD_TYPE=Release -DADCBOARD_TESTS=OFF >/dev/null
cmake --build "$root/build/run" --target adcboard-sim adcboard-record-sim adcboard-analyse adcboard-live-sim -j "$(nproc)" >/dev/null
echo "--- adcboard-sim (simulated UM232H and ADC) ---" >&2
"$root/build/run/adcboard-sim"
