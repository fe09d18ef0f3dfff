#!/usr/bin/env bash
# Times adcboard-analyse --every 1 over a recording of about 1 GB: 8 channels of 24-bit samples at
# 195312.5 Hz (4.69 MB of file a second), 213 s of a -1 dBFS tone with noise, written once by
# makeSignalWav (RF64 beyond 4 GiB).
#   scripts/bench-series.sh [SECONDS] [BUILD]     (defaults: 213, build/ci)
# Runs under /usr/bin/time -v: --every 1 after the file's pages are dropped from the page cache
# (dd iflag=nocache: read from the disk) and with them cached, then, cached, one block as long
# as most of the file (--every LONG, default 200 s: 94% of the 213 s). Prints the file's MB/s
# (its size over the whole process's wall time) and the peak resident memory of each. Goal: at
# least 200 MB/s, and under 256 MiB whatever the file's size and the block's length.
#   ADCBOARD_LONG_EVERY=SECONDS sets LONG (at most the recording's length).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-213}"
build="${2:-build/ci}"
scripts/setup-debian.sh bench
scripts/setup-debian.sh test

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset "$(basename "$build")" >/dev/null
fi
cmake --build "$build" -j "${ADCBOARD_JOBS:-2}" --target adcboard-analyse makeSignalWav >/dev/null
analyse="$root/$build/adcboard-analyse"

out="$root/$build/series-bench"
mkdir -p "$out"
rate=195312.5
frames=$(awk -v s="$seconds" -v r="$rate" 'BEGIN { printf "%d", s * r }')
wav="$out/tone-8x${seconds}s.wav"
if [ ! -f "$wav" ]; then
  "$build/tests/analyse/makeSignalWav" "$wav" "$frames" \
    "tone=*:1000:-1,harmonic=3:-110,noise=-130,delay=1:1000,gain=2:-6" "$rate"
fi
bytes=$(stat -c %s "$wav")

echo "load before: $(uptime)" >&2
long="${ADCBOARD_LONG_EVERY:-200}"
printf 'run\t--every\twall s\tMB/s of file\tpeak RSS MiB\tCPU\n'
for run in cold:1 cached:1 "cached:$long"; do
  every="${run#*:}"
  run="${run%%:*}"
  if [ "$run" = cold ]; then
    dd if="$wav" iflag=nocache count=0 status=none
  fi
  name="$run-$every"
  /usr/bin/time -v -o "$out/time-$name.txt" "$analyse" "$wav" --every "$every" \
    --json "$out/series-$every.json" >"$out/table-$name.txt"
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$out/time-$name.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/time-$name.txt")
  cpu=$(sed -n 's/.*Percent of CPU this job got: //p' "$out/time-$name.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$run" "$every" "$wall" \
    "$(awk -v b="$bytes" -v w="$wall" 'BEGIN { printf "%.0f", b / w / 1e6 }')" \
    "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$cpu"
done
echo "load after: $(uptime)" >&2
echo "file: $wav, $bytes bytes, $frames frames"
for every in 1 "$long"; do
  grep -m1 '^figures every' "$out/table-cached-$every.txt"
done
