#!/usr/bin/env bash
# Cancel of an automatic-look batch under CPU load: builds cancel_bench
# (Release, build-bench/) and runs it beside `stress-ng --cpu N`.
#
#   [STRESS=8] bash bench/cancel_bench.sh [rounds] [clips] [ended_before_cancel]
#   (STRESS=0 runs it with only the load the machine already has)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B "$build" -G Ninja -DZARVEL_BUILD_BENCH=ON -DZARVEL_BUILD_TESTS=OFF \
  -DZARVEL_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target cancel_bench >/dev/null

stress=${STRESS:-8}
if [ "$stress" -gt 0 ]; then
  if ! command -v stress-ng >/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q stress-ng
  fi
  stress-ng --cpu "$stress" --quiet &
  stress_pid=$!
  trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true' EXIT
  sleep 20  # let the load average climb before the first round
fi
echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)," \
  "stress-ng --cpu $stress, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/cancel_bench" "${1:-5}" "${2:-8}" "${3:-1}"
