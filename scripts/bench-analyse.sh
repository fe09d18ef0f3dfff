#!/usr/bin/env bash
# Times adcboard-analyse against the same analysis in numpy/scipy (tests/analyse/peer.py), side
# by side in one run: 8 channels of 2^20 samples, --fft-size 1048576, runs alternating.
#   scripts/bench-analyse.sh [RUNS]     (default 5)
# A second case times the sine fits and the matching: a tone on each of 8 channels of 2^20
# samples at 195312.5 Hz, each with its own gain and delay, the peer run with --sine-fit.
# Prints the median wall time of each whole process, the peer's own time from opening the file
# to its figures (without Python's start-up and imports), and the ratios. Goal: the analyser's
# whole process at most 0.25 x the peer's. Figures from a busy machine scatter: compare the
# load printed before and after.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-5}"
scripts/setup-debian.sh bench
scripts/setup-debian.sh test

cmake --preset bench >/dev/null
cmake --build --preset bench -j "${ADCBOARD_JOBS:-2}" --target adcboard-analyse >/dev/null
analyse="$root/build/bench/adcboard-analyse"
peer="$root/tests/analyse/peer.py"

out="$root/build/bench/analyse"
mkdir -p "$out"
wav="$out/tone-8x2^20.wav"
if [ ! -f "$wav" ]; then
  # A -1 dBFS tone with harmonics and noise on channel 0, noise on the others, 24-bit.
  /usr/bin/python3 - "$wav" <<'PY'
import json, sys
import numpy as np, soundfile
rate = 24414.0625
n = np.arange(1 << 20)
rng = np.random.default_rng(1)
x = rng.normal(0, 10 ** (-120 / 20) / np.sqrt(2), (1 << 20, 8))
x[:, 0] += 10 ** (-1 / 20) * np.sin(2 * np.pi * 1000 * n / rate)
x[:, 0] += 10 ** (-91 / 20) * np.sin(2 * np.pi * 2000 * n / rate)
soundfile.write(sys.argv[1], np.round(x * 2 ** 23) / 2 ** 23, 24414, subtype="PCM_24")
json.dump({"sample_rate_hz": rate, "channels": 8, "samples": 1 << 20}, open(sys.argv[1] + ".json", "w"))
PY
fi

fits="$out/fits-8x2^20.wav"
if [ ! -f "$fits" ]; then
  # A -7 dBFS 1 kHz tone on every channel at the ADC's top rate, each with its own gain and
  # delay, and noise.
  /usr/bin/python3 - "$fits" <<'PY'
import json, sys
import numpy as np, soundfile
rate = 195312.5
t = np.arange(1 << 20) / rate
rng = np.random.default_rng(2)
x = rng.normal(0, 10 ** (-110 / 20) / np.sqrt(2), (1 << 20, 8))
for c in range(8):
    gain, delay = 10 ** ((c - 4) * 0.75 / 20), (c - 4) * 1234.5e-9
    x[:, c] += gain * 10 ** (-7 / 20) * np.sin(2 * np.pi * 1000 * (t - delay))
soundfile.write(sys.argv[1], np.round(x * 2 ** 23) / 2 ** 23, 195312, subtype="PCM_24")
json.dump({"sample_rate_hz": rate, "channels": 8, "samples": 1 << 20}, open(sys.argv[1] + ".json", "w"))
PY
fi

# bench LABEL WAV [PEER OPTIONS]: the two whole processes, alternating, on one file.
bench() {
label="$1"
wav="$2"
shift 2
echo "$label" >&2
echo "load before: $(uptime)" >&2
: >"$out/times.tsv"
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$out/rss-analyse" "$analyse" "$wav" --fft-size 1048576 \
    --json "$out/analyse.json" >/dev/null
  mid=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$out/rss-peer" /usr/bin/python3 "$peer" "$wav" --fft-size 1048576 \
    --json "$out/peer.json" "$@" 2>"$out/peer.err"
  end=$(date +%s%N)
  inner=$(sed -n 's/^peer analysis: \([0-9.]*\) s$/\1/p' "$out/peer.err")
  printf '%s\t%s\t%s\t%s\t%s\n' "$(((mid - start) / 1000000))" "$(((end - mid) / 1000000))" \
    "$(awk -v s="$inner" 'BEGIN { printf "%d", s * 1000 }')" "$(cat "$out/rss-analyse")" \
    "$(cat "$out/rss-peer")" >>"$out/times.tsv"
done
echo "load after: $(uptime)" >&2

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ours=$(cut -f1 "$out/times.tsv" | median)
peerWhole=$(cut -f2 "$out/times.tsv" | median)
peerInner=$(cut -f3 "$out/times.tsv" | median)
rssOurs=$(cut -f4 "$out/times.tsv" | sort -n | tail -1)
rssPeer=$(cut -f5 "$out/times.tsv" | sort -n | tail -1)
printf '%s: figure (median of %s runs)\tms\n' "$label" "$runs"
printf 'adcboard-analyse, whole process\t%s\n' "$ours"
printf 'numpy/scipy peer, whole process\t%s\n' "$peerWhole"
printf 'numpy/scipy peer, file to figures\t%s\n' "$peerInner"
printf 'analyser / peer, whole processes (goal: at most 0.25)\t%s\n' "$(awk -v a="$ours" -v b="$peerWhole" 'BEGIN { printf "%.2f", a / b }')"
printf 'peer whole / analyser\t%s\n' "$(awk -v a="$ours" -v b="$peerWhole" 'BEGIN { printf "%.2f", b / a }')"
printf 'peer file-to-figures / analyser whole\t%s\n' "$(awk -v a="$ours" -v b="$peerInner" 'BEGIN { printf "%.2f", b / a }')"
printf 'peak RSS KiB: analyser %s, peer %s\n' "$rssOurs" "$rssPeer"
}

bench "FFT figures, 8 channels x 2^20 samples, --fft-size 1048576" "$wav"
bench "sine fits and matching on 8 channels x 2^20 samples (with the FFT figures)" "$fits" \
  --sine-fit
