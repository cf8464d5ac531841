#!/usr/bin/env bash
# Builds Zarvel and starts it. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${ZARVEL_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVEL_BUILD_TESTS=OFF
cmake --build "$build_dir"

if [ ! -x "$build_dir/src/shell/zarvel" ]; then
  echo "The desktop window is not built yet; the back-end library is at $build_dir/src." >&2
  exit 0
fi
exec "$build_dir/src/shell/zarvel"
