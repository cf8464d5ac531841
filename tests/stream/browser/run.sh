#!/usr/bin/env bash
# Runs the media server's browser tests with Node's own test runner:
#   MEDIA_SERVE_PROBE=path/to/media_serve_probe bash tests/stream/browser/run.sh
# Installs the pinned playwright-core from the lock file first when it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  exec 9>"$here/.npm-install.lock"
  flock 9
  [ -f node_modules/playwright-core/package.json ] || npm ci --no-audit --no-fund >&2
  flock -u 9
fi
exec node --test --test-reporter=spec ./*.test.mjs
