#!/usr/bin/env bash
# Builds adcboard-sim, the recorder (adcboard-record-sim), the analyser (adcboard-analyse) and
# the live bench (adcboard-live-sim),
# then runs adcboard-sim once on the simulated bench, in this folder: it prints its progress
# lines and writes dataBuffer.txt here, as the real tool does on a real bench.
#
# The first time it installs the build packages (with apt, asking for sudo unless run as root)
# and compiles for a few minutes, saying how far it has got; later runs rebuild only what
# changed. The build's own output is kept in build/run/build.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/run"
step() { printf '%s\n' "--- $*" >&2; }

step "packages: checking the Debian packages for building (installs those missing)"
"$root/scripts/setup-debian.sh" build
step "configuring the build in build/run"
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DADCBOARD_TESTS=OFF \
    >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi
step "building adcboard-sim, adcboard-record-sim, adcboard-analyse and adcboard-live-sim (first time: a few minutes)"
# make prints "[ NN%]" as it goes: the latest figure is shown on one line on a terminal, every
# quarter elsewhere (a log); the full output goes to build.log and is shown if the build fails.
: >"$build/build.log"
tty="$([ -t 2 ] && echo 1 || echo 0)"
for target in adcboard-sim adcboard-record-sim adcboard-analyse adcboard-live-sim; do
  status=0
  cmake --build "$build" --target "$target" -j "$(nproc)" 2>&1 | tee -a "$build/build.log" |
    awk -v tty="$tty" -v name="$target" '
      match($0, /^\[ *[0-9]+%\]/) {
        p = substr($0, RSTART + 1, RLENGTH - 3) + 0
        if (tty) { printf "\r    %-20s %3d%%", name, p > "/dev/stderr"; fflush("/dev/stderr") }
        else if (p >= shown + 25) { printf "    %-20s %3d%%\n", name, p > "/dev/stderr"; shown = p }
      }
      END { printf "%s    %-20s done\n", tty ? "\r" : "", name > "/dev/stderr" }' || status=$?
  # (pipefail: a failing build fails the pipeline.)
  [ "$status" -eq 0 ] || {
    echo "The build failed; the end of its output (all of it in build/run/build.log):" >&2
    tail -n 40 "$build/build.log" >&2
    exit 1
  }
done
step "adcboard-sim (simulated UM232H and ADC)"
"$build/adcboard-sim"
