#!/usr/bin/env bash
# The libraries of the Windows builds, as cross-distributions make them: from Debian's source
# packages, at the versions the Linux build uses (the installed -dev packages), built with the
# project's mingw-w64 toolchain files.
#   scripts/windows-deps.sh [i686] [x86_64]     (both when none is named)
# makes, for each architecture, the prefix build/deps/windows-<arch> that the windows presets
# search (ADCBOARD_WINDOWS_DEPS):
#   lib/libsndfile.a, lib/cmake/SndFile   libsndfile, static, without external codecs
#   include/httplib.h                     cpp-httplib's single header
#   include/CLI, include/nlohmann, share/cmake/{CLI11,nlohmann_json},
#   include/gemmi/third_party/pocketfft_hdronly.h
#                                         the header-only libraries, copied from the installed
#                                         Debian packages (not the rest of /usr/include)
#   licences/*.txt                        the licence of each library and of mingw-w64's runtime,
#                                         which the zips carry
# A prefix whose stamp names the same versions, toolchain and script is left as it is.
# Needs the packages of scripts/setup-debian.sh test, and deb.debian.org for the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
self="scripts/$(basename "$0")"
: "${ADCBOARD_JOBS:=4}"
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(i686 x86_64)

installed() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null ||
    { echo "$1 is not installed: run scripts/setup-debian.sh test" >&2; exit 1; }
}
sndfile_version="$(installed libsndfile1-dev)"
httplib_version="$(installed libcpp-httplib-dev)"

# cpp-httplib's header: the one scripts/setup-debian.sh test fetches for the tsan preset, from
# the same source package.
httplib_dir="$root/build/deps/cpp-httplib"
if [ "$(cat "$httplib_dir/version" 2>/dev/null)" != "$httplib_version" ]; then
  scripts/setup-debian.sh test
fi

for arch in "${archs[@]}"; do
  case "$arch" in
    i686) triple=i686-w64-mingw32; runtime=mingw-w64-i686-dev; gxx=g++-mingw-w64-i686-posix ;;
    x86_64) triple=x86_64-w64-mingw32; runtime=mingw-w64-x86-64-dev; gxx=g++-mingw-w64-x86-64-posix ;;
    *) echo "unknown architecture $arch: i686 or x86_64" >&2; exit 2 ;;
  esac
  prefix="$root/build/deps/windows-$arch"
  toolchain="$root/cmake/toolchain-$triple.cmake"
  stamp="libsndfile $sndfile_version
cpp-httplib $httplib_version
libcli11-dev $(installed libcli11-dev)
nlohmann-json3-dev $(installed nlohmann-json3-dev)
gemmi-dev $(installed gemmi-dev)
$gxx $(installed "$gxx")
$runtime $(installed "$runtime")
$(cmake --version | head -n 1)
$(sha256sum "$self" "$toolchain" cmake/mingw-w64.cmake | sed "s|$root/||")"
  if [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
    echo "windows-$arch libraries: cached in $prefix"
    continue
  fi
  echo "windows-$arch libraries: building into $prefix"
  src="$root/build/deps/src"
  if [ "$(cat "$src/libsndfile.version" 2>/dev/null)" != "$sndfile_version" ]; then
    scripts/debian-source.sh "$src" "libsndfile=$sndfile_version"
    echo "$sndfile_version" >"$src/libsndfile.version"
  fi
  rm -rf "$prefix" "$root/build/deps/build-sndfile-$arch"
  # Static, PCM and the built-in codecs only: the recorder writes and the analyser reads WAV,
  # RF64 and raw PCM; FLAC, Ogg, Opus and MPEG would each be one more library to build.
  cmake -S "$src/libsndfile" -B "$root/build/deps/build-sndfile-$arch" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DENABLE_EXTERNAL_LIBS=OFF \
    -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_CPACK=OFF -DINSTALL_MANPAGES=OFF -DINSTALL_PKGCONFIG_MODULE=OFF \
    -Wno-dev -Wno-deprecated >/dev/null
  cmake --build "$root/build/deps/build-sndfile-$arch" -j "$ADCBOARD_JOBS" >/dev/null
  cmake --install "$root/build/deps/build-sndfile-$arch" >/dev/null
  rm -rf "$prefix/share/doc"

  mkdir -p "$prefix/include/gemmi/third_party" "$prefix/share/cmake" "$prefix/licences"
  cp "$httplib_dir/include/httplib.h" "$prefix/include/"
  cp -r /usr/include/CLI /usr/include/nlohmann "$prefix/include/"
  cp /usr/include/gemmi/third_party/pocketfft_hdronly.h "$prefix/include/gemmi/third_party/"
  # Their CMake package files find the headers relative to themselves: in this prefix.
  cp -r /usr/share/cmake/CLI11 /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

  lic="$prefix/licences"
  cp "$src/libsndfile/COPYING" "$lic/libsndfile-LGPL-2.1.txt"
  cp "$httplib_dir/LICENSE" "$lic/cpp-httplib.txt"
  cp /usr/share/doc/libcli11-dev/copyright "$lic/CLI11.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$lic/nlohmann-json.txt"
  # pocketfft's licence is the comment at the top of its header.
  sed -n '1,/\*\//p' /usr/include/gemmi/third_party/pocketfft_hdronly.h >"$lic/pocketfft.txt"
  # Linked into every program: mingw-w64's C runtime start-up and winpthreads, and GCC's
  # libstdc++ and libgcc (GPL with the runtime library exception).
  cp "/usr/share/doc/$runtime/copyright" "$lic/mingw-w64-runtime.txt"
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$lic/gcc-runtime.txt"
  echo "$stamp" >"$prefix/stamp"
done
