#!/usr/bin/env bash
# The web terminal against a direct ssh to the same server, in one run: the time to stream 100 MB
# of output (head -c 100M /dev/zero) and the round trip of 1,000 single keystrokes.
#
# sshd runs on 127.0.0.1 with a throw-away host key and a throw-away user (password for the
# service, a key for the direct ssh; both use aes128-ctr). The service runs beside the test
# neighbours (PostgreSQL, Redis), the Nacos stand-in and a monitoring server with no alerts.
# Needs root (the user is a system user). Loopback only; about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
py=/usr/bin/python3

"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quor-plugin-monitor >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
source "$root/bench/support/sshd.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bench_stop_sshd
  wait 2>/dev/null || true
  "$root/tests/support/neighbours.sh" stop "$work/n"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

bench_start_sshd

# The service and what it needs to start.
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
psql -q -X -h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER" -d postgres \
  -c "CREATE DATABASE bench_terminal"
nacos_port=$(free_port)
$py "$root/tools/nacos_standin.py" --port "$nacos_port" >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$work/monitoring/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/api/v1/alerts"
monitor_port=$(free_port)
(cd "$work/monitoring" && exec $py -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
wait_port "$nacos_port"
wait_port "$monitor_port"
remote="log: {level: info, driver: file, path: ./log/quor-monitor.log, max_file: 3, max_size: 10485760}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: \"$QPM_TEST_PG_PORT\", user_name: $QPM_TEST_PG_USER, password: unused, data_base: bench_terminal}
redis_server: {deploy_mode: standalone, host: \"$QPM_TEST_REDIS\", password: \"$QPM_TEST_REDIS_PASSWORD\", defaultDB: 0, dialTimeout: 5s}"
curl -sf -X POST "http://127.0.0.1:$nacos_port/nacos/v1/cs/configs" --data-urlencode dataId=quor-monitor \
  --data-urlencode group=DEFAULT_GROUP --data-urlencode type=yaml --data-urlencode "content=$remote" >/dev/null
port=$(free_port)
mkdir -p "$work/svc"
cat >"$work/svc/config.yaml" <<CONF
nacos: {ip: 127.0.0.1, port: "$nacos_port"}
http_server: {port: "$port", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "$monitor_port"}
CONF
(cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >"$work/svc/out.txt" 2>&1) &
pids+=($!)
wait_port "$port"

$py "$root/bench/terminal/drive.py" "$port" "$sshd_port" "$sshd_user" "$sshd_password" "$sshd_user_key" || { tail -n 20 "$work/svc/log/quor-monitor.log" "$work/svc/out.txt" "$work/sshd.log" >&2; exit 1; }
