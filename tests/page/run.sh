#!/usr/bin/env bash
# Runs browser test files of this folder with Node's own test runner:
#   bash tests/page/run.sh [file.test.mjs ...]   (all *.test.mjs when none given)
# Installs the pinned playwright-core from the lock file first when it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -f node_modules/playwright-core/package.json ]; then
  # Several ctest runs may start at once: one installs, the others wait.
  exec 9>"$here/.npm-install.lock"
  flock 9
  [ -f node_modules/playwright-core/package.json ] || npm ci --no-audit --no-fund >&2
  flock -u 9
fi
if [ $# -eq 0 ]; then set -- *.test.mjs; fi
exec node --test --test-reporter=spec "$@"
