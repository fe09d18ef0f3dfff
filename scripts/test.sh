#!/usr/bin/env bash
# Builds and runs every test. Each stage is a script in scripts/stages/, run in name order:
# the optimised build with warnings as errors, the sanitizers, and the checks of the other
# platform layers. Stops at the first stage that fails, and ends with each stage's time.
#
# Time: the stages that only read the tree (format, scripts) run beside the first build; every
# compiler call goes through ccache where it is installed (ADCBOARD_CCACHE=0: not), so that
# builds of the same code with the same flags (the ci and package presets) compile it once, and
# a second run on the same machine recompiles only what changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup-debian.sh test

export ADCBOARD_JOBS="${ADCBOARD_JOBS:-$(nproc)}"
if [ "${ADCBOARD_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  # Read by CMake when a build folder is first configured. Paths below the repository are
  # hashed relative to it, so another clone of it shares the cache.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi

logs="$root/build/stages"
mkdir -p "$logs"
names=()
seconds=()
started_all=$SECONDS

table() {
  printf '\n%-44s %8s\n' "stage" "time"
  local i
  for i in "${!names[@]}"; do
    printf '%-44s %5d:%02d\n' "${names[$i]}" $((seconds[$i] / 60)) $((seconds[$i] % 60))
  done
  local total=$((SECONDS - started_all))
  printf '%-44s %5d:%02d\n' "all (wall clock)" $((total / 60)) $((total % 60))
}

title() { sed -n 's/^# Stage: //p' "$1"; }

# The stages that read the tree and build nothing run in the background, their output kept in
# build/stages/ and shown when they are waited for.
background=(scripts/stages/05-format.sh scripts/stages/07-scripts.sh)
pids=()
trap 'for pid in "${pids[@]}"; do [ -z "$pid" ] || kill "$pid" 2>/dev/null || :; done' EXIT
for stage in "${background[@]}"; do
  ( start=$SECONDS; status=0; "$stage" >"$logs/$(basename "$stage" .sh).log" 2>&1 || status=$?
    echo "$((SECONDS - start))" >"$logs/$(basename "$stage" .sh).time"; exit "$status" ) &
  pids+=($!)
done

wait_background() {
  local i status
  for i in "${!background[@]}"; do
    [ -n "${pids[$i]}" ] || continue
    status=0
    wait "${pids[$i]}" || status=$?
    pids[$i]=""
    local name
    name="$(basename "${background[$i]}" .sh)"
    printf '\n=== %s (ran beside the builds) ===\n' "$(title "${background[$i]}")"
    cat "$logs/$name.log"
    names+=("$name (beside)")
    seconds+=("$(cat "$logs/$name.time" 2>/dev/null || echo 0)")
    if [ "$status" -ne 0 ]; then
      table
      echo "stage $name failed" >&2
      exit "$status"
    fi
  done
}

for stage in scripts/stages/*.sh; do
  case " ${background[*]} " in *" $stage "*) continue ;; esac
  printf '\n=== %s ===\n' "$(title "$stage")"
  start=$SECONDS
  status=0
  "$stage" || status=$?
  names+=("$(basename "$stage" .sh)")
  seconds+=($((SECONDS - start)))
  if [ "$status" -ne 0 ]; then
    table
    echo "stage $(basename "$stage" .sh) failed" >&2
    exit "$status"
  fi
  # After the first build stage, the background ones have had its time.
  wait_background
done
wait_background
table
printf '\n=== All stages passed ===\n'
