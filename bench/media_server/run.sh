#!/usr/bin/env bash
# Media server against nginx on loopback, one request per connection for both.
# Installs nginx and wrk when missing, builds the bench programs, makes the
# test files under bench/out/media_server, and prints a Markdown table.
#   bench/media_server/run.sh [seconds per wrk run, default 15]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-15}
connections=32
threads=4

missing=()
command -v nginx >/dev/null || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build_dir=${ZARVEL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVEL_BUILD_BENCH=ON \
  -DZARVEL_BUILD_TESTS=OFF -DZARVEL_BUILD_SHELL=OFF >/dev/null
cmake --build "$build_dir" --target media_server_serve media_server_ttfb >/dev/null

out=$(pwd)/bench/out/media_server
mkdir -p "$out/files" "$out/nginx"
big_size=$((64 << 20))
sparse_size=$((2 << 30))
[ "$(stat -c %s "$out/files/big" 2>/dev/null || echo 0)" -eq $big_size ] ||
  head -c $big_size /dev/urandom >"$out/files/big"
rm -f "$out/files/sparse" && truncate -s $sparse_size "$out/files/sparse"
cat "$out/files/big" >/dev/null  # both servers start from a warm page cache

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

"$build_dir/bench/media_server/media_server_serve" big="$out/files/big" \
  sparse="$out/files/sparse" >"$out/serve.port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$out/serve.port" ] && break; sleep 0.1; done
zarvel_port=$(head -n 1 "$out/serve.port")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$out/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  default_type video/mp4;
  client_body_temp_path $out/nginx/body;
  proxy_temp_path $out/nginx/proxy;
  fastcgi_temp_path $out/nginx/fastcgi;
  uwsgi_temp_path $out/nginx/uwsgi;
  scgi_temp_path $out/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /video/ { alias $out/files/; }
  }
}
CONF
"$nginx_bin" -p "$out/nginx" -c "$out/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port/video/big" && break; sleep 0.1; done

# One wrk run: prints "requests/s MB/s p99 errors"; MB/s counts body bytes (10^6).
measure() {  # url body_bytes [lua script]
  local url=$1 body=$2 script=${3:-}
  local args=(-t"$threads" -c"$connections" -d"${seconds}s" --timeout 20s --latency
              -H "Connection: close")
  [ -n "$script" ] && args+=(-s "$script")
  local report
  report=$(FILE_SIZE=$big_size wrk "${args[@]}" "$url")
  echo "$report" >>"$out/wrk.log"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$report" | tr '\n' ' ' || true)
  echo "$rps $(awk -v r="$rps" -v b="$body" 'BEGIN {printf "%.0f", r * b / 1e6}') $p99 ${errors:-none}"
}

: >"$out/wrk.log"
lua=bench/media_server/random_range.lua
read -r z_whole_rps z_whole_mb z_whole_p99 z_whole_err <<<"$(measure "http://127.0.0.1:$zarvel_port/video/big" $big_size)"
read -r n_whole_rps n_whole_mb n_whole_p99 n_whole_err <<<"$(measure "http://127.0.0.1:$nginx_port/video/big" $big_size)"
read -r z_range_rps z_range_mb z_range_p99 z_range_err <<<"$(measure "http://127.0.0.1:$zarvel_port/video/big" 65536 $lua)"
read -r n_range_rps n_range_mb n_range_p99 n_range_err <<<"$(measure "http://127.0.0.1:$nginx_port/video/big" 65536 $lua)"

ttfb="$build_dir/bench/media_server/media_server_ttfb"
z_ttfb=$("$ttfb" "$zarvel_port" /video/sparse $sparse_size 5000)
n_ttfb=$("$ttfb" "$nginx_port" /video/sparse $sparse_size 5000)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
{
  echo "| case | server | requests/s | MB/s | p99 | ratio to nginx | errors |"
  echo "|---|---|---|---|---|---|---|"
  echo "| whole 64 MiB file | media server | $z_whole_rps | $z_whole_mb | $z_whole_p99 | $(ratio "$z_whole_rps" "$n_whole_rps") | $z_whole_err |"
  echo "| whole 64 MiB file | nginx | $n_whole_rps | $n_whole_mb | $n_whole_p99 | 1.00 | $n_whole_err |"
  echo "| 64 KiB random range | media server | $z_range_rps | $z_range_mb | $z_range_p99 | $(ratio "$z_range_rps" "$n_range_rps") | $z_range_err |"
  echo "| 64 KiB random range | nginx | $n_range_rps | $n_range_mb | $n_range_p99 | 1.00 | $n_range_err |"
  echo
  echo "206 seek into a 2 GiB sparse file, connect to first byte (5000 samples, one at a time):"
  echo "- media server: $z_ttfb"
  echo "- nginx: $n_ttfb"
} | tee "$out/results.md"
