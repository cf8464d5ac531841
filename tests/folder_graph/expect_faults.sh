#!/usr/bin/env bash
# The folder-graph check on a tree with known faults: it must fail and name
# each of them.
set -uo pipefail
checker="$1" tree="$2"
if output=$(bash "$checker" "$tree" 2>&1); then
  echo "the check passed a tree with an upward include and a loop" >&2
  exit 1
fi
status=0
for fault in "upward include: media -> filters (media/clip.h)" \
             "upward include: model -> app (model/item.h)" \
             "loop: filters <-> media"; do
  grep -qF -- "$fault" <<<"$output" || { echo "not reported: $fault" >&2; status=1; }
done
[ $status -eq 0 ] || printf '%s\n' "$output" >&2
exit $status
