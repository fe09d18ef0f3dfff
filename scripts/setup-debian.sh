#!/usr/bin/env bash
# Installs the Debian 12 packages this project needs, only those that are missing.
#   scripts/setup-debian.sh build   compiler and CMake: enough to build and run the tool (and
#                                   help2man, which makes the manual pages from each --help)
#   scripts/setup-debian.sh test    everything the test suite uses
# Every mode also installs the npm packages web/package-lock.json pins: uPlot, which the live
# page and the analyser's report are built with, and the browser test's puppeteer-core.
#   scripts/setup-debian.sh bench   what scripts/bench.sh uses
#   scripts/setup-debian.sh package what building the Debian package needs
set -euo pipefail

build_packages=(g++ cmake make pkg-config libftdi1-dev libusb-1.0-0-dev libcli11-dev libsndfile1-dev
                gemmi-dev nlohmann-json3-dev libcpp-httplib-dev help2man)
test_packages=("${build_packages[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
               clang libclang-rt-14-dev valgrind umockdev libumockdev-dev
               g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 wine64 clang-format git
               g++-multilib qemu-user python3-numpy python3-scipy python3-soundfile python3-pil sox
               libsox-fmt-base chromium nodejs dpkg-dev file ccache llvm debian-archive-keyring nsis)
# dpkg-dev's dpkg-source (with xz-utils and patch) unpacks Debian's source packages, which
# apt-get source fetches and checks against debian-archive-keyring: cpp-httplib's header for the
# tsan build, and the Windows builds' libraries (scripts/windows-deps.sh).
# nsis: makensis, which makes the Windows installers.

bench_packages=("${build_packages[@]}" libbenchmark-dev time jq bsdextrautils nodejs rt-tests)
# cpack's Debian generator finds the programs with `file` and their libraries with dpkg-shlibdeps.
package_packages=("${build_packages[@]}" dpkg-dev file)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench|package]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm is Debian's package of its own, or comes with a nodejs from elsewhere.
command -v npm >/dev/null || missing+=(npm)

# uPlot and the browser test's driver (puppeteer-core, which uses the system's chromium and
# downloads none), exactly as web/package-lock.json pins them.
install_npm_packages() {
  local web
  web="$(cd "$(dirname "$0")/../web" && pwd)"
  if ! cmp -s "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed" 2>/dev/null; then
    (cd "$web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed"
  fi
}

# The ThreadSanitizer build compiles cpp-httplib into the live bench from its single header, so
# that its threads are instrumented too: the header of Debian's source package of the installed
# libcpp-httplib-dev (the binary package's header only declares; its shared library is not
# instrumented). Fetched with apt-get source (scripts/debian-source.sh, with a sources list of
# its own: nothing of the system's apt set-up changes) into build/deps/cpp-httplib/include. The
# Windows builds take it from there too (scripts/windows-deps.sh).
fetch_httplib_source() {
  case "${1:-build}" in
    test) ;;
    *) return 0 ;;
  esac
  local root dest version work
  root="$(cd "$(dirname "$0")/.." && pwd)"
  dest="$root/build/deps/cpp-httplib"
  version="$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)"
  if [ -f "$dest/include/httplib.h" ] && [ "$(cat "$dest/version" 2>/dev/null)" = "$version" ]; then
    return 0
  fi
  work="$(mktemp -d)"
  "$root/scripts/debian-source.sh" "$work" "cpp-httplib=$version" ||
    { echo "cannot fetch Debian's source package cpp-httplib $version (for the tsan preset and the Windows builds)" >&2; rm -rf "$work"; exit 1; }
  # The header alone in its folder, which becomes an include folder (a file named "version"
  # there would stand in for <version>).
  rm -rf "$dest"
  mkdir -p "$dest/include"
  cp "$work/cpp-httplib/httplib.h" "$dest/include/"
  cp "$work/cpp-httplib/LICENSE" "$dest/"
  echo "$version" >"$dest/version"
  rm -rf "$work"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_npm_packages "${1:-build}"
  fetch_httplib_source "${1:-build}"
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Run as root or install sudo: packages are missing." >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_npm_packages "${1:-build}"
fetch_httplib_source "${1:-build}"
