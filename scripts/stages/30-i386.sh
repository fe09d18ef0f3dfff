#!/usr/bin/env bash
# Stage: 32-bit Linux build (g++ -m32, static), core and simulated-bench tests under qemu-i386
set -euo pipefail
# The bench PC runs a 32-bit build: here the same code runs with 4-byte pointers and size_t, so
# the record layout checks of src/usb/d2xx.h and the ring's size checks are compiled and the
# tests executed in that data model. GoogleTest is built from Debian's sources for it; the
# libftdi layer and the benchmarks are not built (their libraries are 64-bit only here).
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
jobs="$ADCBOARD_JOBS"
cmake --preset linux-i386 >/dev/null
# (GoogleTest's static link warns that getaddrinfo needs glibc's shared libraries at run time:
# the tests never call it.)
cmake --build --preset linux-i386 -j "$jobs"
file build/linux-i386/adcboard-sim | grep -q 'ELF 32-bit.*Intel 80386.*statically linked'
ctest --preset linux-i386 -j "$jobs"
