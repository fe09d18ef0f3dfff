#!/usr/bin/env bash
# Fetches Debian's source packages and unpacks each (Debian's patches applied):
#   scripts/debian-source.sh DEST PACKAGE=VERSION...
# puts PACKAGE's tree in DEST/PACKAGE. apt-get source checks the signatures of the archive's
# index and the files' hashes; it runs with a sources list of its own (deb-src of this Debian
# release and its security updates), so nothing of the system's apt set-up changes.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 DEST PACKAGE=VERSION..." >&2
  exit 2
fi
dest="$1"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/get"
. /etc/os-release
{
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main"
} >"$work/sources.list"
apt=(apt-get -qq -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
     -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
     -o "APT::Sandbox::User=$(id -un)")
"${apt[@]}" update ||
  { echo "cannot read Debian's source index (deb.debian.org): is the network there?" >&2; exit 1; }
for wanted in "$@"; do
  package="${wanted%%=*}"
  rm -rf "${work:?}/get/"*
  (cd "$work/get" && "${apt[@]}" source --download-only "$wanted" 2>/dev/null &&
     dpkg-source --no-check -x ./*.dsc tree >/dev/null) ||
    { echo "cannot fetch Debian's source package $wanted: is that version still in the archive?" >&2; exit 1; }
  mkdir -p "$dest"
  rm -rf "${dest:?}/$package"
  mv "$work/get/tree" "$dest/$package"
done
