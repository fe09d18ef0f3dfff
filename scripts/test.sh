#!/usr/bin/env bash
# Builds and runs every test. Each stage is a script in scripts/stages/, run in name order:
# the optimised build with warnings as errors, the sanitizers, and the checks of the other
# platform layers. Stops at the first stage that fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-debian.sh test

export ADCBOARD_JOBS="${ADCBOARD_JOBS:-$(nproc)}"
for stage in scripts/stages/*.sh; do
  printf '\n=== %s ===\n' "$(sed -n 's/^# Stage: //p' "$stage")"
  "$stage"
done
printf '\n=== All stages passed ===\n'
