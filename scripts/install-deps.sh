#!/usr/bin/env bash
# Installs the Debian packages Zarvel needs to build, run and test.
# Idempotent: does nothing when every package is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav gstreamer1.0-gl libgl1-mesa-dri
  ffmpeg curl openssl xdg-utils
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libssl-dev libbrotli-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick dbus dbus-x11 minisign
  chromium xdg-utils fonts-noto-color-emoji
  # The drives the export tests mount: exFAT, FAT32 and NTFS images through
  # their FUSE drivers (losetup comes with mount, setpriv with util-linux).
  fuse3 exfatprogs exfat-fuse dosfstools fusefat ntfs-3g bindfs mount util-linux
)
# Browser tests run on Node.js with npm; Debian's own only where none is installed.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
