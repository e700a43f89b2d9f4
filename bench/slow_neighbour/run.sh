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
duration=${BENCH_DURATION:-8s}
stuck=40
hold=25

source "$root/bench/support/service.sh"
bench_start_neighbours bench_slow
bench_start_nacos
monitor_port=$(free_port)
$py "$root/bench/support/monitoring_standin.py" "$monitor_port" --query-delay "$hold" >/dev/null 2>&1 &
bench_pids+=($!)
wait_port "$monitor_port"
$py - "$work/inventory.json" <<'PY'
import json, sys
hosts = [{"id": i, "uuid": f"u-{i}", "ip": f"127.1.0.{i}", "departmentName": "ops", "departmentId": 1,
          "operatingSystem": "linux", "architecture": "x86_64", "version": "12", "agentStatus": "online"}
         for i in range(1, 101)]
json.dump({"hosts": hosts, "tokens": {"bench-token": {"all": True}}}, open(sys.argv[1], "w"))
PY
bench_start_hosts_standin "$work/inventory.json"
bench_start_service "$monitor_port"

measure() {  # url -> "p50_ms p99_ms requests errors"
  wrk -t1 -c4 -d"$duration" -s "$root/bench/support/latency.lua" "$1" >"$work/wrk.out"
  awk '/^p50_us/ { printf "%.2f %.2f %d %d\n", $2 / 1000, $4 / 1000, $6, $8 }' "$work/wrk.out"
}
metrics="http://127.0.0.1:$port$api/alert/metrics"
list="http://127.0.0.1:$port$api/alert/list"
read -r m50 m99 mn me < <(measure "$metrics")
read -r l50 l99 ln le < <(measure "$list")

# The stuck queries, each held by the monitoring server for $hold s.
stuck_pids=()
for i in $(seq "$stuck"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 "http://127.0.0.1:$port$api/monitor/query?query=up" \
    >>"$work/stuck.codes" &
  stuck_pids+=($!)
done
sleep 1
read -r sm50 sm99 smn sme < <(measure "$metrics")
read -r sl50 sl99 sln sle < <(measure "$list")
for p in "${stuck_pids[@]}"; do wait "$p" 2>/dev/null || true; done
codes=$(sort "$work/stuck.codes" | uniq -c | awk '{ printf "%s%d x %s", (NR > 1 ? ", " : ""), $1, $2 }')

echo "slow_neighbour: $stuck metric queries held ${hold}s by the monitoring server; wrk -t1 -c4 -d$duration"
printf '  %-34s %12s %12s   %s\n' "" "p50" "p99" "(requests, errors)"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/metrics, nothing stuck" "$m50" "$m99" "$mn" "$me"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/metrics, $stuck stuck" "$sm50" "$sm99" "$smn" "$sme"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/list, nothing stuck" "$l50" "$l99" "$ln" "$le"
printf '  %-34s %9.2f ms %9.2f ms   (%d, %d)\n' "GET /alert/list, $stuck stuck" "$sl50" "$sl99" "$sln" "$sle"
echo "  the stuck queries ended: $codes"
