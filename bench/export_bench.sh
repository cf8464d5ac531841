#!/usr/bin/env bash
# Export engine benchmark: run_batch against the same ffmpeg commands run one
# after another, against them under xargs -P 1..nproc (the best one counts),
# and against HandBrakeCLI with x264 at comparable settings, on 12 generated
# 1080p clips of 10 s (six at 30 fps, six at 60 fps, with audio).
#
#   [ROUNDS=n] [XARGS_P="2 3 4"] [SEQUENTIAL=0] [CLIPS=n] bash bench/export_bench.sh [work-dir]
#   (work-dir defaults to /tmp/zarvel-export-bench; CLIPS=2 with a fresh
#   work-dir is a quick check that every runner works)
#
# Clips are kept in the work folder between runs; everything else is redone.
set -euo pipefail
cd "$(dirname "$0")/.."

work=${1:-/tmp/zarvel-export-bench}
clips="$work/clips"
mkdir -p "$clips"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! command -v HandBrakeCLI >/dev/null; then
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q handbrake-cli
fi

build=build-bench
cmake -S . -B "$build" -G Ninja -DZARVEL_BUILD_BENCH=ON -DZARVEL_BUILD_TESTS=OFF \
  -DZARVEL_BUILD_SHELL=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target export_bench >/dev/null
bench="$build/bench/export_bench"

# Camera-like clips: moving test pattern with a little sensor noise.
for i in $(seq 1 "${CLIPS:-12}"); do
  out="$clips/clip$(printf %02d "$i").mp4"
  [ -s "$out" ] && continue
  rate=$(( i % 2 == 0 ? 60 : 30 ))
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=1920x1080:r=$rate:d=10" \
    -f lavfi -i "sine=f=440:d=10" -vf "noise=alls=6:allf=t" \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -shortest "$out"
done

clips_count=$(ls "$clips"/*.mp4 | wc -l)
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
fresh() { rm -rf "$1"; mkdir -p "$1"; }
# Warm the page cache so the first runner does not pay for the disk.
cat "$clips"/*.mp4 >/dev/null

# On a shared machine one run of each is noisy: ROUNDS repeats the whole
# series, runners interleaved, and the table keeps each runner's best time.
# XARGS_P narrows the parallelism levels tried (default 1 to nproc).
rounds=${ROUNDS:-1}
levels=${XARGS_P:-$(seq 1 "$(nproc)")}

declare -A wall load_at
load() { cut -d' ' -f1-3 /proc/loadavg; }
record() {  # runner, seconds, load before, load after: keep the smallest time
  if [ -z "${wall[$1]:-}" ] || awk -v a="$2" -v b="${wall[$1]}" 'BEGIN { exit !(a < b) }'; then
    wall[$1]=$2
    load_at[$1]="$3 / $4"
  fi
}
# A runner counts only when every clip came out: a run that fails at once
# would otherwise look like the fastest.
check_outputs() {  # folder, runner
  local made
  made=$(find "$1" -name '*.mp4' -size +0 | wc -l)
  if [ "$made" -ne "$clips_count" ]; then
    echo "$2 made $made of $clips_count files in $1" >&2
    exit 1
  fi
}
# Times one runner: name, output folder, command...
timed() {
  local name=$1 out=$2 before after start t
  shift 2
  fresh "$out"
  before=$(load)
  start=$(now)
  "$@"
  t=$(elapsed "$start" "$(now)")
  after=$(load)
  check_outputs "$out" "$name"
  echo "$name: $t s (load $before before, $after after)"
  record "$name" "$t" "$before" "$after"
}
run_batch_once() {
  "$bench" batch "$clips" "$work/out-batch" > "$work/batch.txt"
  grep -Eq "\"exportedCount\":${clips_count}[,}]" "$work/batch.txt" || { cat "$work/batch.txt" >&2; exit 1; }
}
sequential() { for s in "$work"/cmds/*.sh; do sh "$s"; done; }
parallel() { ls "$work"/cmds/*.sh | xargs -P "$1" -n 1 sh; }
handbrake() {
  for c in "$clips"/*.mp4; do
    HandBrakeCLI -i "$c" -o "$work/out-hb/$(basename "$c")" -f av_mp4 --optimize \
      -e x264 --encoder-preset fast -q 22 -r 30 --cfr --maxHeight 1080 --maxWidth 1920 \
      -a none -s none >/dev/null 2>&1
  done
}
echo "machine: $(nproc) processors, $(free -g | awk '/Mem:/ {print $2}') GiB," \
  "load before: $(load)"

"$bench" commands "$clips" "$work/out-seq" "$work/cmds" | tee "$work/commands.txt"
planned=$(awk '/workers planned/ {print $3}' "$work/commands.txt")
# SEQUENTIAL=0 leaves out the one-after-another run (the slowest).
with_sequential=${SEQUENTIAL:-1}
for round in $(seq 1 "$rounds"); do
  echo "round $round, load $(load)"
  timed run_batch "$work/out-batch" run_batch_once
  [ "$with_sequential" = 0 ] || timed sequential "$work/out-seq" sequential
  for p in $levels; do timed "xargs_$p" "$work/out-seq" parallel "$p"; done
  timed handbrake "$work/out-hb" handbrake
done
echo "load after: $(load)"

best_p=""
for p in $levels; do
  if [ -z "$best_p" ] || awk -v a="${wall[xargs_$p]}" -v b="${wall[xargs_$best_p]}" 'BEGIN { exit !(a < b) }'; then
    best_p=$p
  fi
done

row() {  # name, runner key
  awk -v n="$1" -v t="${wall[$2]}" -v c="$clips_count" -v b="${wall[run_batch]}" -v l="${load_at[$2]}" \
    'BEGIN { printf "| %s | %.1f s | %.1f | %.2f | %s |\n", n, t, c * 60 / t, t / b, l }'
}
echo
echo "| runner (best of $rounds) | wall time | clips/min | time / run_batch time | load before / after |"
echo "|---|---|---|---|---|"
row "run_batch ($planned workers)" run_batch
[ "$with_sequential" = 0 ] || row "same commands, one after another" sequential
for p in $levels; do row "same commands, xargs -P $p" "xargs_$p"; done
row "HandBrakeCLI, one after another" handbrake
awk -v best="${wall[xargs_$best_p]}" -v b="${wall[run_batch]}" -v p="$best_p" \
  'BEGIN { printf "\nrun_batch throughput / best hand-tuned (xargs -P %d): %.3f\n", p, best / b }'
awk -v hb="${wall[handbrake]}" -v b="${wall[run_batch]}" \
  'BEGIN { printf "run_batch throughput / HandBrakeCLI: %.3f\n", hb / b }'
