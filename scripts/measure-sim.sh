#!/usr/bin/env bash
# Builds the recorder and the analyser, records a tone on the simulated bench and analyses it.
# Writes capture.wav (and its sidecar capture.wav.json), capture.json and capture.html in this
# folder. ADCBOARD_SIM chooses the signal (README, "Measure"); the default is a -1 dBFS 1 kHz
# tone on channel 0 with 2nd and 3rd harmonics, -125 dBFS noise and -110 dB crosstalk.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup-debian.sh" build
cmake -S "$root" -B "$root/build/run" -DCMAKE_BUILD_TYPE=Release -DADCBOARD_TESTS=OFF >/dev/null
cmake --build "$root/build/run" --target adcboard-record-sim adcboard-analyse -j "$(nproc)" >/dev/null
# The default signal drives channel 0 only: the analyser is told so, and reads the tone on the
# other channels as crosstalk rather than measuring each as a signal of its own.
driven=()
if [ -z "${ADCBOARD_SIM:-}" ]; then
  driven=(--driven 0)
fi
export ADCBOARD_SIM="${ADCBOARD_SIM:-tone=0:1000:-1,harmonic=2:-100,harmonic=3:-105,noise=-125,crosstalk=-110}"
echo "--- adcboard-record-sim, ADCBOARD_SIM=$ADCBOARD_SIM ---" >&2
"$root/build/run/adcboard-record-sim" --samples 65536 -o capture.wav
echo "--- adcboard-analyse ---" >&2
"$root/build/run/adcboard-analyse" capture.wav "${driven[@]}" --json capture.json --report capture.html
echo "Open capture.html in a browser for the spectra, the histogram and the crosstalk map." >&2
