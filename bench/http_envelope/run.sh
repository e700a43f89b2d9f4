#!/usr/bin/env bash
# Throughput of the service's HTTP stack answering a small Success envelope, against nginx
# serving the same bytes from a file, both under wrk with the same settings in one run; and the
# same stack with its request metrics on, measured alternately with the plain one.
# Also prints the idle resident memory of the service binary. Loopback only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}

"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target envelope_server quor-plugin-monitor >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

path=/api/quor-plugin-monitor/bench
ours=$(free_port)
"$build/bench/envelope_server" "127.0.0.1:$ours" 2>"$work/ours.err" &
pids+=($!)
wait_port "$ours"
body=$(curl -s "http://127.0.0.1:$ours$path")
counted=$(free_port)
BENCH_METRICS=1 "$build/bench/envelope_server" "127.0.0.1:$counted" 2>"$work/counted.err" &
pids+=($!)
wait_port "$counted"
curl -sf "http://127.0.0.1:$counted/metrics" >/dev/null

theirs=$(free_port)
source "$root/bench/support/nginx.sh"
write_nginx_config "$work" "$theirs" 2
mkdir -p "$work/www/api/quor-plugin-monitor"
printf '%s' "$body" >"$work/www$path"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$theirs"
if [ "$(curl -s "http://127.0.0.1:$theirs$path")" != "$body" ]; then
  echo "nginx does not serve the same bytes" >&2
  exit 1
fi

measure() {  # url -> "requests/s p99"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" >"$work/wrk.out"
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  echo "$rps $p99"
}

read -r ours_rps ours_p99 < <(measure "http://127.0.0.1:$ours$path")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$theirs$path")
ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
# Metrics on and off, twice each in turn, so that a drift of the machine falls on both.
read -r counted_rps_1 counted_p99 < <(measure "http://127.0.0.1:$counted$path")
read -r plain_rps_2 _ < <(measure "http://127.0.0.1:$ours$path")
read -r counted_rps_2 _ < <(measure "http://127.0.0.1:$counted$path")
plain_rps=$(awk -v a="$ours_rps" -v b="$plain_rps_2" 'BEGIN { printf "%.2f", (a + b) / 2 }')
counted_rps=$(awk -v a="$counted_rps_1" -v b="$counted_rps_2" 'BEGIN { printf "%.2f", (a + b) / 2 }')
metrics_cost=$(awk -v a="$counted_rps" -v b="$plain_rps" 'BEGIN { printf "%.1f", (1 - a / b) * 100 }')

# Idle memory of the real service after a full start: PostgreSQL, Redis, the Nacos stand-in and a
# monitoring endpoint that reports no alerts.
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
trap '"$root/tests/support/neighbours.sh" stop "$work/n"; cleanup' EXIT
psql -q -h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER" -c "CREATE DATABASE bench_idle"
nacos_port=$(free_port)
/usr/bin/python3 "$root/tools/nacos_standin.py" --port "$nacos_port" >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$work/monitoring/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/api/v1/alerts"
monitor_port=$(free_port)
(cd "$work/monitoring" && exec /usr/bin/python3 -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
wait_port "$nacos_port"
wait_port "$monitor_port"
remote="log: {level: info, driver: stdout}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: \"$QPM_TEST_PG_PORT\", user_name: $QPM_TEST_PG_USER, password: unused, data_base: bench_idle}
redis_server: {deploy_mode: standalone, host: \"$QPM_TEST_REDIS\", password: \"$QPM_TEST_REDIS_PASSWORD\", defaultDB: 0, dialTimeout: 5s}"
curl -sf -X POST "http://127.0.0.1:$nacos_port/nacos/v1/cs/configs" --data-urlencode dataId=quor-monitor \
  --data-urlencode group=DEFAULT_GROUP --data-urlencode type=yaml --data-urlencode "content=$remote" >/dev/null
idle_port=$(free_port)
mkdir -p "$work/svc"
cat >"$work/svc/config.yaml" <<CONF
nacos: {ip: 127.0.0.1, port: "$nacos_port"}
http_server: {port: "$idle_port", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "$monitor_port"}
CONF
(cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >/dev/null 2>&1) &
svc=$!
pids+=($svc)
wait_port "$idle_port"
sleep 2
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
kill -TERM "$svc"

echo "http_envelope: wrk -t$threads -c$connections -d$duration, keep-alive, body $(printf '%s' "$body" | wc -c) bytes"
printf '  %-28s %12s req/s   p99 %s\n' "quor-plugin-monitor stack" "$ours_rps" "$ours_p99"
printf '  %-28s %12s req/s   p99 %s\n' "nginx static file" "$nginx_rps" "$nginx_p99"
echo "  ratio (ours / nginx): $ratio   (goal >= 0.7; p99 goal < 5 ms)"
printf '  %-28s %12s req/s   (mean of two runs)\n' "metrics off" "$plain_rps"
printf '  %-28s %12s req/s   p99 %s (mean of two runs)\n' "metrics on" "$counted_rps" "$counted_p99"
echo "  cost of the request metrics: $metrics_cost %   (goal <= 5 %)"
echo "  service idle RSS: $((rss_kb / 1024)) MB ($rss_kb kB; goal < 20 MB)"
