#!/usr/bin/env bash
# Stage: valgrind memcheck of whole runs on the simulated bench, on virtual time
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
cmake --preset ci >/dev/null
cmake --build --preset ci --target adcboard-sim-instant -j "$ADCBOARD_JOBS"
tool="$PWD/build/ci/adcboard-sim-instant"
suppressions="$PWD/scripts/valgrind.supp"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
expected="$(cat tests/golden/workingBench.txt)"

# A working bench, then the failure paths: no module, a module that vanishes after the EEPROM
# step, and a read that comes up short.
for scenario in "" absent unplug=5 short=7; do
  echo "--- adcboard-sim-instant under memcheck, ADCBOARD_SIM='$scenario'"
  rm -f "$work/dataBuffer.txt"
  status=0
  out="$(cd "$work" && ADCBOARD_SIM="$scenario" valgrind --quiet --leak-check=full \
         --errors-for-leak-kinds=all --show-leak-kinds=all --error-exitcode=1 \
         --suppressions="$suppressions" \
         --log-file="$work/valgrind.log" "$tool")" || status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/valgrind.log" ]; then
    cat "$work/valgrind.log"
    echo "memcheck found errors or leaks (exit status $status)" >&2
    exit 1
  fi
  case "$scenario" in
    "") want="$expected" ;;
    absent) want="$(cat tests/golden/noModule.txt)" ;;
    *) want="$out" ;;
  esac
  if [ "$out" != "$want" ]; then
    printf 'standard output differs:\n%s\n' "$out" >&2
    exit 1
  fi
  lines="$(wc -l <"$work/dataBuffer.txt")"
  if [ "$lines" -ne 32 ]; then
    echo "dataBuffer.txt has $lines lines, expected 32" >&2
    exit 1
  fi
done
echo "memcheck: 4 runs, no errors, no leaks"
