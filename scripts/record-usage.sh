#!/usr/bin/env bash
# Processor time and peak memory of adcboard-record-sim at the real rate (24414 Hz, eight
# channels): one 10 s and one 60 s recording, each timed by /usr/bin/time. Goals: CPU time under
# 2% of one core; peak resident memory the same for both lengths (it must not grow with the
# recording) and under 16 MiB. Uses the `bench` preset's build (Release).
#   scripts/record-usage.sh            both runs (about 75 s)
#   scripts/record-usage.sh 10         one length only
# The CPU figure covers the whole run, its 2.6 s of control-port pauses included; the line
# "per recorded second" leaves them out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-debian.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${ADCBOARD_JOBS:-2}" --target adcboard-record-sim >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
lengths=("${@:-10 60}")
echo "load before: $(uptime)" >&2
printf 'seconds\twall s\tuser s\tsys s\tCPU %% of a core\tCPU ms per recorded s\tpeak RSS KiB\n' >"$work/table"
for s in ${lengths[*]}; do
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    build/bench/adcboard-record-sim --seconds "$s" -q -o "$work/capture.wav"
  read -r wall user sys rss <"$work/time"
  awk -v s="$s" -v w="$wall" -v u="$user" -v y="$sys" -v r="$rss" 'BEGIN {
    printf "%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%d\n", s, w, u, y, (u + y) / w * 100,
           (u + y) * 1000 / s, r }' >>"$work/table"
done
echo "load after: $(uptime)" >&2
column -t -s $'\t' "$work/table"
