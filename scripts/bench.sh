#!/usr/bin/env bash
# Builds the `bench` preset (Release), runs every benchmark program and times three runs of
# adcboard-sim, then prints one table: figure, goal, met?
#   scripts/bench.sh                          full runs (about a minute, most of it adcboard-sim)
#   scripts/bench.sh --benchmark_min_time=0.01   arguments go to every benchmark program
# Figures from a busy machine are low: compare `uptime` before trusting them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-debian.sh bench

jobs="${ADCBOARD_JOBS:-2}"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" >/dev/null

out="$root/build/bench/results"
rm -rf "$out"
mkdir -p "$out"
echo "load before: $(uptime)" >&2
for program in build/bench/bench/*_bench; do
  name="$(basename "$program")"
  echo "running $name" >&2
  "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" >"$out/$name.log"
done

# The whole run of the tool on the simulated bench: its pauses alone take 4540 ms (two
# register writes of 50 x 25 ms, two 20 ms pauses, the 2000 ms pause after the capture).
pausesMs=4540
runs=3
mkdir -p "$out/run"
: >"$out/sim.tsv"
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  (cd "$out/run" && /usr/bin/time -f '%M' -o "$out/rss" "$root/build/bench/adcboard-sim" >/dev/null)
  end=$(date +%s%N)
  printf '%s\t%s\n' "$(((end - start) / 1000000))" "$(cat "$out/rss")" >>"$out/sim.tsv"
done
echo "load after: $(uptime)" >&2

{
  printf 'benchmark\tbytes/s\tvs memcpy\tgoal\tmet?\n'
  for json in "$out"/*.json; do
    jq -r '
      [.benchmarks[] | select(.run_type != "aggregate")] as $all
      | ($all | map(select(.name | startswith("memcpy/")) | {key: (.name | split("/")[1]),
                                                            value: .bytes_per_second})
              | from_entries) as $memcpy
      | $all[]
      | (.name | split("/")) as $parts
      | ($memcpy[$parts[1]] // null) as $base
      | (if $parts[0] == "memcpy" or $base == null then null
         else .bytes_per_second / $base end) as $ratio
      | (if $parts[0] == "decode" then ">= 1 GB/s, 0 allocations"
         elif $parts[0] == "record" then ">= 200 MB/s"
         elif ($parts[0] == "pushMany" or $parts[0] == "peek") and $parts[1] == "block:1048576"
         then ">= 0.5 x memcpy" else "-" end) as $goal
      | (if $parts[0] == "decode" then
           (if .bytes_per_second >= 1e9 and .allocations == 0 then "yes" else "NO" end)
         elif $parts[0] == "record" then
           (if .bytes_per_second >= 2e8 then "yes" else "NO" end)
         elif $goal == "-" then "-"
         elif $ratio >= 0.5 then "yes" else "NO" end) as $met
      | [.name,
         (if .bytes_per_second >= 1e9 then "\(.bytes_per_second / 1e9 * 100 | round / 100) GB/s"
          else "\(.bytes_per_second / 1e6 * 10 | round / 10) MB/s" end),
         (if $ratio == null then "-" else "\($ratio * 1000 | round / 1000)" end),
         $goal, $met] | @tsv' "$json"
  done
  sort -n "$out/sim.tsv" | awk -F'\t' -v pauses="$pausesMs" -v runs="$runs" '
    { wall[NR] = $1; if ($2 > rss) rss = $2 }
    END {
      median = wall[int((runs + 1) / 2)]
      over = (median - pauses) / pauses * 100
      printf "adcboard-sim wall (median of %d)\t%d ms\t%+.2f%% over %d ms\t< 1%% over\t%s\n",
             runs, median, over, pauses, over < 1 ? "yes" : "NO"
      printf "adcboard-sim peak RSS (max of %d)\t%d KiB\t-\t< 4096 KiB\t%s\n",
             runs, rss, rss < 4096 ? "yes" : "NO"
    }'
} | column -t -s $'\t'
