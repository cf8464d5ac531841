#!/usr/bin/env bash
# Builds the Linux release bundle around an executable and packs it as the
# gzip tar the updater installs. The bundle's layout is fixed:
#   Zarvel/zarvel-bundle   marker: "zarvel-bundle 1" and "version <version>"
#   Zarvel/bin/zarvel      the executable (the page is compiled into it)
#   Zarvel/licencas/       licence texts of what ships with it
# Usage: scripts/make-bundle.sh EXECUTABLE VERSION OUT.tar.gz
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 EXECUTABLE VERSION OUT.tar.gz" >&2; exit 2; }
executable=$1
version=$2
out=$3
here=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bundle="$work/Zarvel"
mkdir -p "$bundle/bin" "$bundle/licencas"
install -m 0755 "$executable" "$bundle/bin/zarvel"
printf 'zarvel-bundle 1\nversion %s\n' "$version" >"$bundle/zarvel-bundle"
install -m 0644 "$here/scripts/bundle/LEIA-ME.txt" "$bundle/licencas/LEIA-ME.txt"
if [ -r /usr/share/doc/ffmpeg/copyright ]; then
  install -m 0644 /usr/share/doc/ffmpeg/copyright "$bundle/licencas/ffmpeg-copyright.txt"
fi
# Same bytes for the same inputs: sorted names, fixed owners and times.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime='2000-01-01 00:00:00Z' \
  -C "$work" -cf - Zarvel | gzip -9n >"$out"
