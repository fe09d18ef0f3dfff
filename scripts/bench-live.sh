#!/usr/bin/env bash
# Benchmark of the live bench on the simulated bench (not a test: it prints figures):
#  1. 24414 Hz, one viewer: the program's CPU (server, live analysis and simulated module) as a
#     share of one core, and the updates a second the viewer gets;
#  2. 195312 Hz (12.5 MB/s), one viewer: a recording through the API, and what it lost;
#  3. 24414 Hz, 20 viewers: the program's peak resident memory;
#  4. 195312 Hz with the page open in Chromium (where it is installed): BENCH_PAGE_RUNS (default
#     5) recordings through the API, each with what the module lost, what the host's ring
#     refused (the program's own consumer too slow), and the machine's worst wake-up of a
#     real-time thread meanwhile, on any core (cyclictest -S: SCHED_FIFO 10, a 1 ms timer; the
#     module's buffer lasts 5.3 ms at this rate, so a longer wake-up can lose bytes whatever the
#     program does).
# Everything over loopback. BENCH_SECONDS sets each case's length (default 20), BENCH_CASES the
# cases to run (default "1 2 3 4"); ADCBOARD_BENCH_BUILD a build folder that already holds
# adcboard-live-sim (default: build/run, built here).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${BENCH_SECONDS:-20}"
cases="${BENCH_CASES:-1 2 3 4}"
build="${ADCBOARD_BENCH_BUILD:-}"
if [ -z "$build" ]; then
  "$root/scripts/setup-debian.sh" bench
  build="$root/build/run"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DADCBOARD_TESTS=OFF >/dev/null
  cmake --build "$build" --target adcboard-live-sim -j "$(nproc)" >/dev/null
fi
wanted() { [[ " $cases " == *" $1 "* ]]; }
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ticks="$(getconf CLK_TCK)"

# Starts the program at a rate; sets $pid and $url.
start() {
  ADCBOARD_SIM="tone=0:1000:-1,tone=3:5000:-6,noise=-125" ADCBOARD_SIM_LOG="$work/sim.log" \
    "$build/adcboard-live-sim" --quiet \
    --listen 127.0.0.1:0 --rate "$1" --record-dir "$work" 2>"$work/err.txt" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    url="$(sed -n 's/.*open \(http:[^ ]*\).*/\1/p' "$work/err.txt")"
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$work/err.txt" >&2; exit 1; }
  # The first spectrum: the stream is up.
  until curl -sf "${url}api/figures" >/dev/null; do sleep 0.2; done
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stop() {
  kill -INT "$pid"
  wait "$pid" || { echo "the program ended with status $?" >&2; exit 1; }
}
viewer() { timeout "$1" curl -sN "${url}api/events" | grep -c '^data: ' || true; }

if wanted 1; then
  echo "--- 1. 24414 Hz, one viewer, ${seconds} s"
  start 24414
  before="$(cpu_ticks "$pid")"
  updates="$(viewer "$seconds")"
  after="$(cpu_ticks "$pid")"
  cpu="$(awk -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" 'BEGIN {printf "%.1f", 100 * t / hz / s}')"
  rate="$(awk -v u="$updates" -v s="$seconds" 'BEGIN {printf "%.1f", u / s}')"
  echo "CPU: ${cpu}% of one core; updates: ${rate} a second"
  stop
fi

if wanted 2; then
  echo "--- 2. 195312 Hz, one viewer, a ${seconds} s recording through the API"
  start 195312
  samples=$((195312 * seconds))
  curl -sf --json "{\"output\": \"fast.wav\", \"samples\": $samples}" "${url}api/record" >/dev/null
  viewer $((seconds + 5)) >"$work/updates.txt" &
  one=$!
  until curl -sf "${url}api/status" | jq -e '.recording.last.output == "fast.wav"' >/dev/null; do sleep 0.5; done
  curl -sf "${url}api/status" | jq -c '.recording.last, {stream_losses: .losses, display_dropped_samples}'
  jq -c '{samplesWritten, losses: (.losses | length), hostRingOverflowBytes}' "$work/fast.wav.json"
  jq -c '.losses[]' "$work/fast.wav.json"
  wait "$one" || true
  echo "updates: $(awk -v u="$(cat "$work/updates.txt")" -v s=$((seconds + 5)) 'BEGIN {printf "%.1f", u / s}') a second"
  stop
fi

if wanted 3; then
  echo "--- 3. 24414 Hz, 20 viewers, ${seconds} s"
  start 24414
  many=()
  for _ in $(seq 20); do
    viewer "$seconds" >>"$work/viewers.txt" &
    many+=($!)
  done
  wait "${many[@]}" || true
  echo "updates per viewer: $(sort -n "$work/viewers.txt" | head -1) to $(sort -n "$work/viewers.txt" | tail -1) in ${seconds} s"
  echo "peak RSS: $(awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$pid/status")"
  stop
fi

if wanted 4; then
  echo "--- 4. 195312 Hz, the page open in Chromium, ${BENCH_PAGE_RUNS:-5} recordings of ${seconds} s"
  if ! command -v chromium >/dev/null || ! command -v cyclictest >/dev/null; then
    echo "skipped: needs chromium and cyclictest (apt-get install chromium rt-tests)"
    exit 0
  fi
  echo "run  loss_events  lost_bytes(module)  host_ring_bytes  worst_wake_us  loadavg"
  for run in $(seq "${BENCH_PAGE_RUNS:-5}"); do
    start 195312
    chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium" "$url" \
      >/dev/null 2>&1 &
    page=$!
    pids+=("$page")
    sleep 3
    avg="$(cut -d' ' -f1 /proc/loadavg)"
    cyclictest -q -m -S -p 10 -i 1000 -D "$((seconds + 2))" >"$work/wake.txt" 2>&1 &
    wake=$!
    curl -sf --json "{\"output\": \"page$run.wav\", \"samples\": $((195312 * seconds))}" \
      "${url}api/record" >/dev/null
    until curl -sf "${url}api/status" |
      jq -e ".recording.last.output == \"page$run.wav\"" >/dev/null; do
      sleep 0.5
    done
    wait "$wake" || true
    kill "$page" 2>/dev/null || true
    wait "$page" 2>/dev/null || true
    stop
    # The module's own log: what it lost over the whole run, the recording included.
    lost="$(sed -n 's/^module: bytes lost: //p' "$work/sim.log" |
      { grep -o '[0-9]* at stream byte' || true; } | awk '{s += $1} END {print s + 0}')"
    printf '%3s %12s %19s %16s %14s  %s\n' "$run" \
      "$(jq '.losses | length' "$work/page$run.wav.json")" "$lost" \
      "$(jq '.hostRingOverflowBytes' "$work/page$run.wav.json")" \
      "$(sed -n 's/.*Max: *\([0-9]*\).*/\1/p' "$work/wake.txt" | sort -n | tail -1)" "$avg"
  done
fi
