#!/usr/bin/env bash
# Stage: Windows builds (mingw-w64), their zips, and the programs under wine64
set -euo pipefail
# Runs on its own as well as from scripts/test.sh: from the repository root, with the
# test packages installed and as many build jobs as processors unless ADCBOARD_JOBS says.
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
# Both cross builds with warnings as errors, then their Linux-side checks: the import tables,
# the stack reserve, the simulated FTD2XX.dll's exports, one run of the 64-bit adcboard.exe
# under wine64 (the first run also creates the wine prefix, a few seconds more), each zip
# unpacked (the 64-bit one's programs run from it under wine64), and the installers (the 64-bit
# one installed, run and uninstalled silently under wine64, about 12 s).
for arch in i686 x86_64; do
  cmake --preset "windows-$arch" >/dev/null
  cmake --build --preset "windows-$arch" -j "$ADCBOARD_JOBS"
  # What a Windows user downloads: the zip (the programs, README-Windows.txt, LICENSE.txt) and
  # the installer of the same files, adcboard-<version>-windows-<arch>-setup.exe (NSIS).
  cpack --preset "windows-$arch" >/dev/null
done
cmake -S tests/windows -B build/windows-tests >/dev/null
ctest --test-dir build/windows-tests --output-on-failure -j "$ADCBOARD_JOBS"
