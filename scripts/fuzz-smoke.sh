#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each briefly on its corpus. Fails on any finding (crash, sanitizer report,
# timeout). Usage: scripts/fuzz-smoke.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build_dir=${ZARVEL_FUZZ_BUILD_DIR:-build-fuzz-smoke}
targets=(request_fuzz range_fuzz manifest_fuzz minisign_fuzz)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZARVEL_BUILD_FUZZ=ON -DZARVEL_BUILD_TESTS=OFF -DZARVEL_BUILD_SHELL=OFF >/dev/null
cmake --build "$build_dir" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "fuzzing $target for ${seconds}s" >&2
  # New inputs go to the scratch folder; the committed corpus stays as it is.
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  if ! "$build_dir/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -max_len=8192 \
      -artifact_prefix="$scratch/$target-" "$scratch/$target" "fuzz/corpus/$target" \
      >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log" >&2
    for artifact in "$scratch/$target"-*; do
      [ -e "$artifact" ] && echo "finding: $(basename "$artifact") ($(od -An -tx1 "$artifact" | tr -d " \n" | head -c 400))" >&2
    done
    echo "fuzz-smoke: $target found a problem" >&2
    exit 1
  fi
  grep -E '^Done|stat::number_of_executed_units' "$scratch/$target.log" >&2 || true
done
echo "fuzz-smoke: no findings" >&2
