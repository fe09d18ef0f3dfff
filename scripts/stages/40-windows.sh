#!/usr/bin/env bash
# Stage: Windows builds (mingw-w64), their zips, and the programs under wine64
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# Both cross builds with warnings as errors, then their Linux-side checks: the import tables,
# the stack reserve, the simulated FTD2XX.dll's exports, runs of the 64-bit programs under
# wine64 (the first run also creates the wine prefix, a few seconds more): the fixed run, the
# recorder, the analyser against the Linux one, the live bench in a browser, every command
# line against the Linux programs'; each zip unpacked (the 64-bit one's programs run from it
# under wine64), and the installers (the 64-bit one installed, run and uninstalled silently
# under wine64, about 12 s).
# The libraries from Debian's source packages, into build/deps/windows-<arch> (cached: a second
# run finds them built).
ADCBOARD_JOBS="$ADCBOARD_JOBS" scripts/windows-deps.sh i686 x86_64
for arch in i686 x86_64; do
  cmake --preset "windows-$arch" >/dev/null
  cmake --build --preset "windows-$arch" -j "$ADCBOARD_JOBS"
  # What a Windows user downloads: the zip (the programs, README-Windows.txt, LICENSE.txt,
  # licences/) and the installer of the same files, adcboard-<version>-windows-<arch>-setup.exe
  # (NSIS).
  cpack --preset "windows-$arch" >/dev/null
done
# The Linux programs the Windows ones are held to under wine64 (the analyser's figures, every
# command line): built in the ci preset's folder, or taken from ADCBOARD_LINUX_BUILD_DIR.
: "${ADCBOARD_LINUX_BUILD_DIR:=}"
linux_dir="${ADCBOARD_LINUX_BUILD_DIR:-build/ci}"
if [ -z "$ADCBOARD_LINUX_BUILD_DIR" ]; then
  cmake --preset ci >/dev/null
  cmake --build --preset ci -j "$ADCBOARD_JOBS" --target adcboard adcboard-sim adcboard-record \
    adcboard-record-sim adcboard-analyse adcboard-live adcboard-live-sim makeSignalWav >/dev/null
fi
cmake -S tests/windows -B build/windows-tests \
  -DADCBOARD_LINUX_BUILD_DIR="$(cd "$linux_dir" && pwd)" >/dev/null
ctest --test-dir build/windows-tests --output-on-failure -j "$ADCBOARD_JOBS"
