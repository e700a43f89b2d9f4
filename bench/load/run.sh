#!/usr/bin/env bash
# The service under sustained load with realistic data, while it collects and rules change.
#
# 2,000 monitored hosts, 500 rules of 20 targets each (fill.sql) and 100,000 stored alerts (a
# fleet at work; bench/scale measures ten times its size); a monitoring server of this script's
# own that reports 10,000 firing alerts (collected every 30 s) and answers the dashboard's queries; the
# hosts stand-in with the 2,000 hosts, all visible to the caller. For BENCH_DURATION (default
# 5m) four wrk processes of 64 connections each (256 in all) drive GET /alert/list,
# /monitor/targets, /overview/count and /alert/metrics, while a rule is added and deleted again
# every 3 s (each change checks and rewrites the 500-rule file), and 300 web terminals stay open
# and idle beside it (to an SSH server of this script's own on 127.0.0.1; needs root). Printed:
# what the 300 terminals cost (resident size and threads before and after they opened), p50/p99,
# requests and errors per route, the rule changes made, the service's resident size every 10 s
# with its range after the first minute, and whether every terminal still answers at the end.
# Loopback only.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
duration=${BENCH_DURATION:-5m}

source "$root/bench/support/service.sh"
source "$root/bench/support/sshd.sh"
bench_start_sshd
bench_start_neighbours bench_load
bench_start_nacos

ip_of() { echo "127.$(($1 / 65536)).$(($1 / 256 % 256)).$(($1 % 256))"; }  # host i, as fill.sql stores it

# The monitoring server: files served as they are (the query string is ignored).
mkdir -p "$work/monitoring/api/v1"
$py - "$work/monitoring/api/v1" <<'PY'
import json, sys
def ip(i): return f"127.{i // 65536}.{i // 256 % 256}.{i % 256}"
alerts = [{"labels": {"alertname": f"rule-{i % 500 + 1}", "group": f"g-{i % 500}", "instance": f"{ip(i % 2000 + 1)}:9100",
                      "severity": "严重", "metric": "cpu使用率", "userName": "alice", "departmentName": "ops"},
           "annotations": {"summary": "CPU使用率过高", "description": "CPU使用大于80%"},
           "state": "firing", "activeAt": "2024-05-01T00:30:00.5Z", "value": "91.5"} for i in range(10000)]
json.dump({"status": "success", "data": {"alerts": alerts}}, open(f"{sys.argv[1]}/alerts", "w"))
up = [{"metric": {"__name__": "up", "instance": f"{ip(i)}:9100", "job": "node"}, "value": [1, "1"]}
      for i in range(1, 2001)]
json.dump({"status": "success", "data": {"resultType": "vector", "result": up}}, open(f"{sys.argv[1]}/query", "w"))
PY
monitor_port=$(free_port)
(cd "$work/monitoring" && exec $py -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
bench_pids+=($!)
wait_port "$monitor_port"

$py - "$work/inventory.json" <<'PY'
import json, sys
def ip(i): return f"127.{i // 65536}.{i // 256 % 256}.{i % 256}"
hosts = [{"id": i, "uuid": f"u-{i}", "ip": ip(i), "departmentName": "ops", "departmentId": 1, "operatingSystem": "linux",
          "architecture": "x86_64", "version": "12", "agentStatus": "online"} for i in range(1, 2001)]
json.dump({"hosts": hosts, "tokens": {"bench-token": {"all": True}}}, open(sys.argv[1], "w"))
PY
bench_start_hosts_standin "$work/inventory.json"
bench_start_service "$monitor_port"

# The rows, once the service has made its tables.
"${pg[@]}" -d bench_load -f "$root/bench/load/fill.sql"
"${pg[@]}" -d bench_load <<'SQL'
-- A metric the rule templates know, so that the rule file of these rules passes promtool.
UPDATE rules SET monitor_metrics = 'cpu使用率';
INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
                    description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
SELECT 'rule-' || i % 500, 'h-' || i, '127.' || (i % 2000 + 1) / 65536 || '.' || (i % 2000 + 1) / 256 % 256 || '.' || (i % 2000 + 1) % 256,
       'alice', 'ops', (ARRAY['紧急','严重','中等严重','警告'])[i % 4 + 1], 'CPU使用率过高', 'cpu使用率', 'CPU使用大于80%',
       to_char(now() - (i % 40320) * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS'),
       to_char(now() - (i % 40320 - 30) * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS'),
       '', '', (ARRAY['待确认','已确认','已完成'])[i % 3 + 1]
FROM generate_series(1, 100000) AS i;
VACUUM ANALYZE alerts;
SQL

base="http://127.0.0.1:$port$api"
user=$($py -c 'import json, urllib.parse; print(urllib.parse.quote(json.dumps({"userId": 1, "userName": "alice", "departmentId": 1, "departmentName": "ops"})))')
for path in /alert/list /monitor/targets /overview/count /alert/metrics; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "authToken: bench-token" "$base$path")
  [ "$code" = 200 ] || { echo "GET $path answered $code before the load" >&2; exit 1; }
done

# The idle terminals, opened before the load starts.
terminals=${BENCH_TERMINALS:-300}
resident() { ps -o rss=,nlwp= -p "$svc_pid" | awk '{ printf "%.0f MiB, %d threads", $1 / 1024, $2 }'; }
before_terminals=$(resident)
$py "$root/bench/load/idle_terminals.py" "$port" "$sshd_port" "$sshd_user" "$sshd_password" "$terminals" \
  "$work/terminals.ready" "$work/terminals.stop" >"$work/terminals.out" 2>&1 &
terminals_pid=$!
bench_pids+=($terminals_pid)
while [ ! -s "$work/terminals.ready" ]; do
  kill -0 "$terminals_pid" 2>/dev/null || { cat "$work/terminals.out" >&2; exit 1; }
  sleep 1
done
after_terminals=$(resident)

# Rule changes every 3 s: a rule for host 1 added, then deleted again.
rule_changes() {
  local n=0 ip1
  ip1=$(ip_of 1)
  while :; do
    curl -sf -X POST "$base/alert/add" -H "authToken: bench-token" -H "currentIp: 127.0.0.1:8443" -H "user: $user" \
      -d "{\"alertName\":\"load-$n\",\"metrics\":\"cpu使用率\",\"threshold\":\"80\",\"duration\":\"60\",\"severity\":\"严重\",\"alertTargets\":[{\"ip\":\"$ip1\",\"hostId\":1}]}" \
      >>"$work/changes.out" || echo "add failed" >>"$work/changes.out"
    echo >>"$work/changes.out"
    sleep 1.5
    id=$("${pg[@]}" -d bench_load -tA -c "SELECT id FROM rules WHERE alert_name = 'load-$n'")
    curl -sf "$base/alert/delete?id=$id" -H "authToken: bench-token" -H "user: $user" >>"$work/changes.out" ||
      echo "delete failed" >>"$work/changes.out"
    echo >>"$work/changes.out"
    n=$((n + 1))
    sleep 1.5
  done
}
rule_changes &
bench_pids+=($!)

# The resident size of the service every 10 s.
(while :; do ps -o rss= -p "$svc_pid" >>"$work/rss.out"; sleep 10; done) &
bench_pids+=($!)

routes=(/alert/list /monitor/targets /overview/count /alert/metrics)
wrk_pids=()
for i in "${!routes[@]}"; do
  wrk -t1 -c64 -d"$duration" --timeout 10s -s "$root/bench/support/latency.lua" "$base${routes[$i]}" >"$work/wrk.$i" &
  wrk_pids+=($!)
done
wait "${wrk_pids[@]}"

touch "$work/terminals.stop"
wait "$terminals_pid" || true

echo "load: 256 connections for $duration over 4 routes; 2,000 hosts, 500 rules x 20 targets, 100,000 alerts;"
echo "      10,000 firing alerts collected every 30 s; a rule added or deleted every 3 s"
printf '  %-22s %10s %10s %12s %8s\n' route p50 p99 requests errors
for i in "${!routes[@]}"; do
  awk -v route="${routes[$i]}" '/^p50_us/ { printf "  %-22s %7.2f ms %7.2f ms %12d %8d\n", route, $2 / 1000, $4 / 1000, $6, $8 }' \
    "$work/wrk.$i"
done
ok=$(grep -c '"code":200' "$work/changes.out" || true)
failed=$(grep -vc '"code":200\|^$' "$work/changes.out" || true)
echo "  rule changes: $ok answered 200, $failed otherwise"
if [ "$failed" != 0 ]; then
  echo "  first other answer: $(grep -v '"code":200\|^$' "$work/changes.out" | head -n 1 | cut -c1-300)"
fi
echo "  resident size every 10 s (MiB): $(awk '{ printf "%d ", $1 / 1024 }' "$work/rss.out")"
awk 'NR > 6 { v = $1 / 1024; if (min == "" || v < min) min = v; if (v > max) max = v }
     END { if (min != "") printf "  after the first minute: %d to %d MiB\n", min, max }' "$work/rss.out"
opened=$(cut -d' ' -f2,3 "$work/terminals.ready")
echo "  $terminals idle terminals: ${opened% *} opened in ${opened#* } s; the service before them: $before_terminals; with them: $after_terminals"
cat "$work/terminals.out"
