#!/usr/bin/env bash
# Update benchmark: a 50 MiB package over loopback HTTPS. Our updater (check,
# download, verify, unpack, swap) against curl of the same file plus
# `minisign -V` plus `tar -xzf`, in turns, ROUNDS rounds (default 7).
# The HTTPS server is `openssl s_server -WWW` with a CA made here.
# Usage: bench/update/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARVEL_BUILD_BENCH=ON \
  -DZARVEL_BUILD_TESTS=OFF -DZARVEL_BUILD_SHELL=OFF >/dev/null
cmake --build build-bench --target update_bench

work=$(mktemp -d /tmp/zarvel-update-bench-XXXXXX)
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

# Test CA and server certificate for localhost.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key 2>/dev/null
openssl req -new -key server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 1 -extfile ext.cnf 2>/dev/null

# A 0.3.4 bundle to replace and a 0.3.5 package of 50 MiB, signed.
minisign -G -W -p key.pub -s key.sec >/dev/null
mkdir -p new/Zarvel/bin new/Zarvel/licencas old/Zarvel/bin
printf 'zarvel-bundle 1\nversion 0.3.5\n' >new/Zarvel/zarvel-bundle
printf 'zarvel-bundle 1\nversion 0.3.4\n' >old/Zarvel/zarvel-bundle
head -c $((50 * 1024 * 1024)) /dev/urandom >new/Zarvel/bin/zarvel
printf '#!/bin/sh\n' >old/Zarvel/bin/zarvel
chmod 755 new/Zarvel/bin/zarvel old/Zarvel/bin/zarvel
mkdir www
tar -czf www/package.tar.gz -C new Zarvel
minisign -S -s key.sec -m www/package.tar.gz -x www/package.tar.gz.minisig \
  -t "zarvel 0.3.5 linux-$(uname -m)" >/dev/null
printf '{"version":"0.3.5","url":"https://localhost:%s/package.tar.gz","signature":"%s"}' \
  PORT "$(base64 -w0 www/package.tar.gz.minisig)" >manifest.template
echo "package: $(stat -c %s www/package.tar.gz) bytes"

port=$((20000 + RANDOM % 20000))
sed "s/PORT/$port/" manifest.template >www/latest.json
(cd www && exec openssl s_server -WWW -quiet -accept "127.0.0.1:$port" \
  -cert ../server.pem -key ../server.key) >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do curl -s --cacert ca.pem -o /dev/null "https://localhost:$port/latest.json" && break; sleep 0.1; done

ours_bin="$OLDPWD/build-bench/bench/update/update_bench"
now() { date +%s%N; }
ours=() theirs=()
for round in $(seq "$rounds"); do
  rm -rf apps && mkdir apps && cp -r old/Zarvel apps/ && sync
  start=$(now)
  "$ours_bin" "https://localhost:$port/latest.json" ca.pem key.pub "$work/apps/Zarvel/bin/zarvel" >/dev/null
  ours+=($(( ($(now) - start) / 1000000 )))
  [ "$(sed -n 2p apps/Zarvel/zarvel-bundle)" = "version 0.3.5" ] || { echo "not installed" >&2; exit 1; }

  rm -rf plain && mkdir plain && sync
  start=$(now)
  curl -s --cacert ca.pem -o plain/package.tar.gz "https://localhost:$port/package.tar.gz"
  minisign -Vm plain/package.tar.gz -x www/package.tar.gz.minisig -p key.pub >/dev/null
  tar -xzf plain/package.tar.gz -C plain
  theirs+=($(( ($(now) - start) / 1000000 )))
  echo "round $round: updater ${ours[-1]} ms, curl+minisign+tar ${theirs[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}") m_theirs=$(median "${theirs[@]}")
echo "median: updater $m_ours ms, curl+minisign+tar $m_theirs ms, ratio $(awk "BEGIN {printf \"%.2f\", $m_ours / $m_theirs}")"
