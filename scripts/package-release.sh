#!/usr/bin/env bash
# Makes a signed release: builds the application, its bundle and package,
# signs the package with minisign and writes the release manifest.
#
# Usage: scripts/package-release.sh SECRET_KEY BASE_URL [NOTES] [OUT_DIR]
#   SECRET_KEY  the release key's secret half (minisign). It stays with the
#               person who makes releases and never enters the repository.
#   BASE_URL    https:// address the package will be published under.
#   NOTES       release notes (default: none).
#   OUT_DIR     where the package, its .minisig and latest.json go
#               (default: build-release/release).
# The version is the project's (CMakeLists.txt). minisign asks for the key's
# password, if it has one.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
secret_key=$1
base_url=${2%/}
notes=${3:-}
out_dir=${4:-build-release/release}
case "$base_url" in https://*) ;; *) echo "BASE_URL must be https://" >&2; exit 2 ;; esac

bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target zarvel
version=$(sed -n 's/^project(Zarvel VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
platform="linux-$(uname -m)"
package="zarvel-$version-$platform.tar.gz"

mkdir -p "$out_dir"
bash scripts/make-bundle.sh build-release/src/shell/zarvel "$version" "$out_dir/$package"
minisign -S -s "$secret_key" -m "$out_dir/$package" -x "$out_dir/$package.minisig" \
  -t "zarvel $version $platform"

signature=$(base64 -w0 "$out_dir/$package.minisig")
pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
# The whole text as one JSON string body (sed -z: newlines are ordinary characters).
json_string() {
  printf '%s' "$1" | sed -z -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g' \
    -e 's/\n/\\n/g'
}
cat >"$out_dir/latest.json" <<JSON
{
  "version": "$version",
  "notes": "$(json_string "$notes")",
  "pub_date": "$pub_date",
  "platforms": {
    "$platform": {
      "url": "$base_url/$package",
      "signature": "$signature"
    }
  }
}
JSON
echo "release $version: $out_dir/$package, $out_dir/$package.minisig, $out_dir/latest.json" >&2
