#!/usr/bin/env bash
# Builds Zarvel and runs every test. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${ZARVEL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVEL_BUILD_TESTS=ON -DZARVEL_BUILD_SHELL=ON
cmake --build "$build_dir"
# The browser tests' pinned npm packages (playwright-core), from the lock file.
[ -f tests/page/node_modules/playwright-core/package.json ] || npm ci --prefix tests/page --no-audit --no-fund

# Window and page tests need a display: start a private Xvfb when there is none.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

# A short fuzz run of the request parsers first, so the test summary ends the output.
if [ -x scripts/fuzz-smoke.sh ]; then bash scripts/fuzz-smoke.sh; fi
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
