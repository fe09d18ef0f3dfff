#!/usr/bin/env bash
# Stage: libFuzzer: every fuzz target against its reference model (120 s of fuzzing shared)
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# The stage's fuzzing time in processor-seconds, shared evenly between the targets.
total="${ADCBOARD_FUZZ_SECONDS:-120}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$ADCBOARD_JOBS"
# Every target the fuzz preset builds. They fuzz side by side, one process each: all of them
# for total / min(targets, cores) seconds, which gives each its share of processor time in as
# little wall time as the cores allow.
mapfile -t targets < <(find build/fuzz/fuzz -maxdepth 1 -type f -perm -u+x -name '*_fuzz' \
                         -printf '%f\n' | sort)
[ ${#targets[@]} -gt 0 ] || { echo "the fuzz preset built no *_fuzz target" >&2; exit 1; }
cores="$(nproc)"
side=$((${#targets[@]} < cores ? ${#targets[@]} : cores))
seconds=$((total / side))
fuzz() {
  local target="$1"
  # New inputs go to a scratch corpus in the build tree; the committed seeds stay as they are.
  local work="build/fuzz/corpus/$target"
  mkdir -p "$work" build/fuzz/artifacts
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" "$work" "fuzz/corpus/$target" \
    >"build/fuzz/$target.log" 2>&1
}
echo "--- ${targets[*]}: ${seconds} s, side by side on $cores cores"
pids=()
for target in "${targets[@]}"; do
  fuzz "$target" & pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="build/fuzz/$target.log"
  if ! wait "${pids[$i]}"; then
    tail -n 60 "$log"
    echo "$target found a failing input: see build/fuzz/artifacts/" >&2
    failed=1
    continue
  fi
  echo "--- $target"
  grep -E '^Done [0-9]+ runs' "$log" || { tail -n 20 "$log"; echo "$target: no final run count" >&2; failed=1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log"
done
exit "$failed"
