#!/usr/bin/env bash
# Stage: the Debian package: its files, its dependencies, and adcboard-sim run from it
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup-debian.sh test
: "${ADCBOARD_JOBS:=$(nproc)}"
build=build/package

cmake --preset package >/dev/null
cmake --build --preset package -j "$ADCBOARD_JOBS"
rm -f "$build"/adcboard_*.deb
cpack --preset package
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
deb="$build/adcboard_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "cpack made no $deb:" "$build"/*.deb >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Contents: the tool, the simulated tool and every other adcboard program this build made (but
# the *-instant ones, development aids on virtual time), each with its manual page and its bash
# completion; the udev rule, the documents (the README with the docs/ pages it links to) and the
# Debian copyright file; nothing else.
expected=(usr/lib/udev/rules.d/60-adcboard-ft232h.rules usr/share/doc/adcboard/README.md
          usr/share/doc/adcboard/copyright)
if [ -f LICENSE ]; then expected+=(usr/share/doc/adcboard/LICENSE); fi
for page in docs/*.md; do expected+=("usr/share/doc/adcboard/$page"); done
programs=(adcboard adcboard-sim)
while read -r program; do
  case "$program" in
    adcboard | adcboard-sim | *-instant) ;;
    *) programs+=("$program") ;;
  esac
done < <(find "$build" -path "$build/_CPack_Packages" -prune -o -type f -perm -u+x \
              -name 'adcboard*' -printf '%f\n')
for program in "${programs[@]}"; do
  expected+=("usr/bin/$program" "usr/share/man/man1/$program.1.gz"
             "usr/share/bash-completion/completions/$program")
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort >"$scratch/files"
printf '%s\n' "${expected[@]}" | sort >"$scratch/expected"
if ! diff -u "$scratch/expected" "$scratch/files"; then
  echo "$deb: contents differ from the expected files (- missing, + unexpected)" >&2
  exit 1
fi
dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/bin\/./ && $1 != "-rwxr-xr-x" {bad = 1; print} END {exit bad}' ||
  { echo "$deb: a program is not installed with mode 755" >&2; exit 1; }

# Dependencies: the package that ships each library a program links (asked of dpkg, not of
# dpkg-shlibdeps, which made the list) must be among the package's dependencies.
dpkg-deb -x "$deb" "$scratch/root"
depends="$(dpkg-deb -f "$deb" Depends)"
# The package names alone, one a line (names such as libstdc++6 are no regular expressions).
depends_names="$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
for program in "$scratch"/root/usr/bin/*; do
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner="$({ dpkg -S "/lib/$multiarch/$soname" "/usr/lib/$multiarch/$soname" 2>/dev/null || :; } |
             head -n 1 | cut -d: -f1)"
    if [ -z "$owner" ] || ! grep -qxF "$owner" <<<"$depends_names"; then
      echo "$(basename "$program") links $soname (package '${owner:-?}'), not in Depends: $depends" >&2
      exit 1
    fi
  done
done

# Maintainer scripts: executable, and the udev rule shipped is the one in the repository.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst postrm; do
  [ -x "$scratch/control/$script" ] || { echo "$deb: no executable $script" >&2; exit 1; }
done
cmp packaging/60-adcboard-ft232h.rules "$scratch/root/usr/lib/udev/rules.d/60-adcboard-ft232h.rules"
# Each manual page is the program's own, made from its --help: it names the program, not a path.
for program in "${programs[@]}"; do
  page="$scratch/root/usr/share/man/man1/$program.1.gz"
  gzip -dc "$page" | grep -qx "\.B $program" ||
    { echo "$page: its SYNOPSIS does not name $program" >&2; exit 1; }
done
# They reload udev's rules when udevadm is there (a stand-in records its calls) and succeed
# quietly when it is not, as in a container.
mkdir "$scratch/fakebin"
printf '#!/bin/sh\necho "udevadm $*" >>"%s"\nexit 1\n' "$scratch/udevadm.log" >"$scratch/fakebin/udevadm"
chmod +x "$scratch/fakebin/udevadm"
for call in "postinst configure" "postrm remove" "postrm upgrade"; do
  read -r script argument <<<"$call"
  : >"$scratch/udevadm.log"
  PATH="$scratch/fakebin:$PATH" "$scratch/control/$script" "$argument" ||
    { echo "$script $argument failed when udevadm fails" >&2; exit 1; }
  reloads="$(grep -c '^udevadm control --reload-rules$' "$scratch/udevadm.log" || :)"
  [ "$call" = "postrm upgrade" ] && want=0 || want=1
  [ "$reloads" -eq "$want" ] ||
    { echo "$script $argument reloaded udev's rules $reloads times, expected $want" >&2; exit 1; }
  PATH=/nonexistent /bin/sh "$scratch/control/$script" "$argument" ||
    { echo "$script $argument failed without udevadm" >&2; exit 1; }
done

# The installed simulated tool, run from the unpacked tree in a folder of its own, in real time.
mkdir "$scratch/run"
status=0
out="$(cd "$scratch/run" && env -u ADCBOARD_SIM -u ADCBOARD_SIM_LOG "$scratch/root/usr/bin/adcboard-sim")" ||
  status=$?
expected_out=$'Opened device\nReset device\nEEProm programmed successfully\nInitialized USB device\nInitialized ADC device\nClosed device'
if [ "$status" -ne 0 ] || [ "$out" != "$expected_out" ]; then
  printf 'installed adcboard-sim: exit status %s, standard output:\n%s\n' "$status" "$out" >&2
  exit 1
fi
lines="$(wc -l <"$scratch/run/dataBuffer.txt")"
[ "$lines" -eq 32 ] || { echo "installed adcboard-sim wrote $lines lines, expected 32" >&2; exit 1; }
echo "$(basename "$deb"): ${#expected[@]} files as expected (${#programs[@]} programs, each with its"\
     "manual page and completion); Depends: $depends;" \
     "installed adcboard-sim printed its six lines"
