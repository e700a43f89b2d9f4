#!/usr/bin/env bash
# Latency of routes that touch no slow neighbour while 40 metric queries wait on a monitoring
# server that answers queries only after 25 s.
#
# The whole service against its real neighbours on loopback: PostgreSQL and Redis, the Nacos and
# hosts stand-ins, and a monitoring server of this script's own (alerts at once, queries after
# 25 s). wrk (-t1 -c4) measures GET /alert/metrics (database only) and GET /alert/list (database
# and the hosts stand-in) for a while with nothing stuck, then again while 40 /monitor/query calls
# are held. The figures are p50 and p99 of each, side by side, and how the 40 queries ended
# (200 once answered, 503 for those beyond the metric-query budget). Loopback only; about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
duration=${BENCH_DURATION:-8s}
stuck=40
hold=25
py=/usr/bin/python3
api=/api/quor-plugin-monitor

"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quor-plugin-monitor >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/tests/support/neighbours.sh" stop "$work/n"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
psql -q -X -v ON_ERROR_STOP=1 -h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER" -d postgres \
  -c "CREATE DATABASE bench_slow"

nacos_port=$(free_port)
$py "$root/tools/nacos_standin.py" --port "$nacos_port" >/dev/null 2>&1 &
pids+=($!)
monitor_port=$(free_port)
$py - "$monitor_port" "$hold" >/dev/null 2>&1 <<'PY' &
import http.server, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if not self.path.startswith("/api/v1/alerts"):
            time.sleep(float(sys.argv[2]))
        body = b'{"status":"success","data":{"alerts":[],"resultType":"vector","result":[]}}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
PY
pids+=($!)
wait_port "$nacos_port"
wait_port "$monitor_port"
$py - "$work/inventory.json" <<'PY'
import json, sys
hosts = [{"id": i, "uuid": f"u-{i}", "ip": f"127.1.0.{i}", "departmentName": "ops", "departmentId": 1,
          "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online"}
         for i in range(1, 101)]
json.dump({"hosts": hosts, "tokens": {"bench-token": {"all": True}}}, open(sys.argv[1], "w"))
PY
hosts_port=$(free_port)
$py "$root/tools/hosts_standin.py" --port "$hosts_port" --nacos "127.0.0.1:$nacos_port" \
  --inventory "$work/inventory.json" >/dev/null 2>&1 &
pids+=($!)
wait_port "$hosts_port"

remote="log: {level: info, driver: file, path: ./log/quor-monitor.log, max_file: 3, max_size: 10485760}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: \"$QPM_TEST_PG_PORT\", user_name: $QPM_TEST_PG_USER, password: unused, data_base: bench_slow}
redis_server: {deploy_mode: standalone, host: \"$QPM_TEST_REDIS\", password: \"$QPM_TEST_REDIS_PASSWORD\", defaultDB: 0, dialTimeout: 5s}"
curl -sf -X POST "http://127.0.0.1:$nacos_port/nacos/v1/cs/configs" --data-urlencode dataId=quor-monitor \
  --data-urlencode group=DEFAULT_GROUP --data-urlencode type=yaml --data-urlencode "content=$remote" >/dev/null
port=$(free_port)
mkdir -p "$work/svc/rules"
printf 'rule_files:\n  - %s/svc/rules/node_rules.yaml\n' "$work" >"$work/svc/rules/prometheus.yml"
cat >"$work/svc/config.yaml" <<CONF
nacos: {ip: 127.0.0.1, port: "$nacos_port"}
http_server: {port: "$port", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "$monitor_port", rule_dir: "$work/svc/rules", restart_command: "true"}
CONF
(cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >"$work/svc/out.txt" 2>&1) &
pids+=($!)
wait_port "$port"

cat >"$work/latency.lua" <<'LUA'
wrk.headers["authToken"] = "bench-token"
done = function(summary, latency, requests)
  io.write(string.format("p50_us %d p99_us %d requests %d errors %d\n", latency:percentile(50),
    latency:percentile(99), summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
measure() {  # url -> "p50_ms p99_ms requests errors"
  wrk -t1 -c4 -d"$duration" -s "$work/latency.lua" "$1" >"$work/wrk.out"
  awk '/^p50_us/ { printf "%.2f %.2f %d %d\n", $2 / 1000, $4 / 1000, $6, $8 }' "$work/wrk.out"
}
metrics="http://127.0.0.1:$port$api/alert/metrics"
list="http://127.0.0.1:$port$api/alert/list"
read -r m50 m99 mn me < <(measure "$metrics")
read -r l50 l99 ln le < <(measure "$list")

# The stuck queries, each held by the monitoring server for $hold s.
for i in $(seq "$stuck"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 "http://127.0.0.1:$port$api/monitor/query?query=up" \
    >>"$work/stuck.codes" &
  pids+=($!)
done
sleep 1
read -r sm50 sm99 smn sme < <(measure "$metrics")
read -r sl50 sl99 sln sle < <(measure "$list")
for p in "${pids[@]: -$stuck}"; do wait "$p" 2>/dev/null || true; done
codes=$(sort "$work/stuck.codes" | uniq -c | awk '{ printf "%s%d x %s", (NR > 1 ? ", " : ""), $1, $2 }')

echo "slow_neighbour: $stuck metric queries held ${hold}s by the monitoring server; wrk -t1 -c4 -d$duration"
printf '  %-34s %12s %12s   %s\n' "" "p50" "p99" "(requests, errors)"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/metrics, nothing stuck" "$m50" "$m99" "$mn" "$me"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/metrics, $stuck stuck" "$sm50" "$sm99" "$smn" "$sme"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/list, nothing stuck" "$l50" "$l99" "$ln" "$le"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/list, $stuck stuck" "$sl50" "$sl99" "$sln" "$sle"
echo "  the stuck queries ended: $codes"
