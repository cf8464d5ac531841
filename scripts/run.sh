#!/usr/bin/env bash
# Builds Zarvel and starts it. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${ZARVEL_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVEL_BUILD_TESTS=OFF -DZARVEL_BUILD_SHELL=ON
cmake --build "$build_dir"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. To start Zarvel on a virtual one:" >&2
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' $build_dir/src/shell/zarvel" >&2
  exit 1
fi
exec "$build_dir/src/shell/zarvel"
