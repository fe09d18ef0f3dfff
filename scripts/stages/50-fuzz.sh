#!/usr/bin/env bash
# Stage: libFuzzer: the decoder and the ring against their models, the analyser on any recording (120 s shared)
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# The stage's whole time, shared evenly between the targets.
total="${ADCBOARD_FUZZ_SECONDS:-120}"
targets=(decoder_fuzz ringBuffer_fuzz analyseInput_fuzz)
seconds=$((total / ${#targets[@]}))
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$ADCBOARD_JOBS"
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus in the build tree; the committed seeds stay as they are.
  work="build/fuzz/corpus/$target"
  mkdir -p "$work" build/fuzz/artifacts
  log="build/fuzz/$target.log"
  echo "--- $target: ${seconds} s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$target-" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target found a failing input: see build/fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" || { tail -n 20 "$log"; echo "$target: no final run count" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log"
done
