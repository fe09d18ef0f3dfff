#!/usr/bin/env bash
# Benchmark of the reader's real-time service (not a test: it prints figures): recordings at the
# top rate (195312 Hz, 12.5 MB/s) by adcboard-record-sim in real time, with the reader's
# real-time request off (--no-realtime) and on, on the machine as it is and with two busy loops
# beside it. The simulated module's own log says what it lost (its 66,560-byte buffer full);
# each run prints the bytes lost, the bytes read, their ratio, the loss events a minute, and the
# machine's worst wake-up of a real-time thread meanwhile, on any core (cyclictest -S beside the
# recording: SCHED_FIFO 10, a 1 ms timer; no lost byte can be promised when it exceeds the
# 5.3 ms the module's buffer lasts).
# BENCH_SECONDS sets each recording's length (default 10), BENCH_RUNS the runs of each case
# (default 3), BENCH_LOADS the cases (default "quiet loaded"); ADCBOARD_BENCH_BUILD a build
# folder that already holds adcboard-record-sim (default: build/run, built here).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${BENCH_SECONDS:-10}"
runs="${BENCH_RUNS:-3}"
loads="${BENCH_LOADS:-quiet loaded}"
build="${ADCBOARD_BENCH_BUILD:-}"
if [ -z "$build" ]; then
  "$root/scripts/setup-debian.sh" bench
  build="$root/build/run"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DADCBOARD_TESTS=OFF >/dev/null
  cmake --build "$build" --target adcboard-record-sim -j "$(nproc)" >/dev/null
fi
work="$(mktemp -d)"
busy=()
cleanup() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "machine: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1), $(uname -r)"
echo "load     realtime run lost_bytes read_bytes lost/read  events/min  worst_wake_us  loadavg"
for load in $loads; do
  if [ "$load" = loaded ]; then
    for _ in 1 2; do
      sh -c 'while :; do :; done' &
      busy+=($!)
    done
  fi
  for run in $(seq "$runs"); do
    for realtime in off on; do
      flag=()
      [ "$realtime" = off ] && flag=(--no-realtime)
      avg="$(cut -d' ' -f1 /proc/loadavg)"
      cyclictest -q -m -S -p 10 -i 1000 -D "$((seconds + 3))" >"$work/wake.txt" 2>&1 &
      wake=$!
      ADCBOARD_SIM_LOG="$work/sim.log" "$build/adcboard-record-sim" -q -o "$work/r.wav" \
        --rate 195312 --seconds "$seconds" "${flag[@]}" 2>"$work/err.txt" || true
      # "module: bytes lost: N at stream byte P (cause) ..."; no such line when nothing was lost.
      losses="$(sed -n 's/^module: bytes lost: //p' "$work/sim.log" |
        grep -o '[0-9]* at stream byte' || true)"
      lost="$(awk '{s += $1} END {print s + 0}' <<<"$losses")"
      events="$(grep -c 'at stream byte' <<<"$losses" || true)"
      read="$(jq .bytesReceived "$work/r.wav.json")"
      wait "$wake" || true
      worst="$(sed -n 's/.*Max: *\([0-9]*\).*/\1/p' "$work/wake.txt" | sort -n | tail -1)"
      printf '%-8s %-8s %3s %10s %10s %9.2e %10.1f %14s  %s\n' "$load" "$realtime" "$run" \
        "$lost" "$read" "$(awk -v l="$lost" -v r="$read" 'BEGIN {print l / r}')" \
        "$(awk -v e="$events" -v s="$seconds" 'BEGIN {print e * 60 / s}')" "${worst:-?}" "$avg"
    done
  done
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  busy=()
done
