#!/usr/bin/env bash
# A longer campaign of random losses than CI runs, with a seed of its own: the time check against
# its model stream (recordPartsTests, LossCampaign) and the whole recorder on the simulated bench
# against the truth of its files (recorderCampaignTests). Builds the `ci` preset's two test
# programs, prints the seed, the run count and each campaign's result; exits 1 if either failed.
#   scripts/loss-campaign.sh                                  5000 runs each from a random seed
#   ADCBOARD_CAMPAIGN_SEED=1234 ADCBOARD_CAMPAIGN_RUNS=200 scripts/loss-campaign.sh   again
#   ADCBOARD_REALTIME_RUNS=20 scripts/loss-campaign.sh        also 20 real-time recordings
# A failure prints its seed and scenario: keep it as a case of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seed="${ADCBOARD_CAMPAIGN_SEED:-$(( (RANDOM << 15 | RANDOM) % 1000000000 + 1 ))}"
runs="${ADCBOARD_CAMPAIGN_RUNS:-5000}"
realTimeRuns="${ADCBOARD_REALTIME_RUNS:-0}"
jobs="${ADCBOARD_JOBS:-2}"
export ADCBOARD_CAMPAIGN_SEED="$seed" ADCBOARD_CAMPAIGN_RUNS="$runs"

cmake --preset ci >/dev/null
targets=(recordPartsTests recorderCampaignTests)
if [ "$realTimeRuns" -gt 0 ]; then
  targets+=(adcboard-record-sim)
fi
cmake --build --preset ci -j "$jobs" --target "${targets[@]}" >/dev/null

echo "seed $seed, $runs runs per campaign"
failed=0
run() {
  local name="$1"
  shift
  if "$@" >"build/ci/$name.log" 2>&1; then
    echo "$name: passed"
  else
    echo "$name: FAILED (build/ci/$name.log)"
    failed=1
  fi
  grep -E '^(recorder|real-time) campaign:' "build/ci/$name.log" || true
}
run lossCampaign build/ci/tests/record/recordPartsTests --gtest_filter='LossCampaign*'
run recorderCampaign build/ci/tests/record/recorderCampaignTests
if [ "$realTimeRuns" -gt 0 ]; then
  RECORD="$root/build/ci/adcboard-record-sim" run realTimeCampaign \
    /usr/bin/python3 tests/record/realTimeCampaignTest.py
fi
exit "$failed"
