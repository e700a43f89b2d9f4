#!/usr/bin/env bash
# Latency of the alert list through the whole service, against the bare SQL of the same page.
#
# 100,000 stored alerts over 2,000 addresses (127.1.x.y, never contacted), all 2,000 hosts
# monitored, the caller's token permitted 1,000 of them (every other host). The hosts stand-in
# answers the caller's host list from memory. wrk, one connection, measures GET /alert/list page 1
# and a search; pgbench, one client, runs the SQL that page needs (the count of the caller's alerts
# and the page itself, with the 1,000 addresses as literals) on the same database in the same run.
# The figure is the median latency of each, and the ratio. Loopback only; about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
duration=${BENCH_DURATION:-10s}

source "$root/bench/support/service.sh"
bench_start_neighbours bench_alerts

# The neighbours the service calls: the Nacos stand-in, a monitoring server with no alerts, the
# hosts stand-in with 2,000 hosts of which the token "bench-token" sees department 1.
bench_start_nacos
mkdir -p "$work/monitoring/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/api/v1/alerts"
monitor_port=$(free_port)
(cd "$work/monitoring" && exec $py -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
bench_pids+=($!)
wait_port "$monitor_port"
$py - "$work/inventory.json" <<'PY'
import json, sys
hosts = [{"id": i, "uuid": f"u-{i}", "ip": f"127.1.{(i - 1) // 250}.{(i - 1) % 250 + 1}",
          "departmentName": f"d{i % 2}", "departmentId": i % 2, "operatingSystem": "linux",
          "architecture": "x86_64", "version": "12", "agentStatus": "online"} for i in range(1, 2001)]
json.dump({"hosts": hosts, "tokens": {"bench-token": {"departmentIds": [1]}}}, open(sys.argv[1], "w"))
PY
bench_start_hosts_standin "$work/inventory.json"
bench_start_service "$monitor_port"

# The rows, written once the service has made its tables and indexes (and after its first
# collection, so that the collector leaves them alone): one alert in ten still firing, handling
# states mixed, alert times over the last 28 days.
"${pg[@]}" -d bench_alerts <<'SQL'
INSERT INTO monitor_host_lists (host_id, ip, monitor_version, monitor_regist_time)
SELECT i, '127.1.' || (i - 1) / 250 || '.' || (i - 1) % 250 + 1, '1.5.0', '2024-05-01 08:00:00'
FROM generate_series(1, 2000) AS i;
INSERT INTO alerts (alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric,
                    description, alert_time, alert_end_time, confirm_time, complete_time, handle_state)
SELECT 'rule-' || i % 50, 'g-' || i, '127.1.' || (i % 2000) / 250 || '.' || (i % 2000) % 250 + 1, 'alice', 'ops',
       (ARRAY['紧急','严重','中等严重','警告'])[i % 4 + 1], 'CPU使用率过高,请尽快处理!', 'cpu使用率',
       'CPU使用大于80%，当前使用率91.5%. ',
       to_char(now() - (i % 40320) * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS'),
       CASE WHEN i % 10 = 0 THEN '' ELSE to_char(now() - (i % 40320 - 30) * interval '1 minute', 'YYYY-MM-DD HH24:MI:SS') END,
       '', '', (ARRAY['待确认','已确认','已完成'])[i % 3 + 1]
FROM generate_series(1, 100000) AS i;
VACUUM ANALYZE alerts;
VACUUM ANALYZE monitor_host_lists;
SQL

base="http://127.0.0.1:$port$api/alert/list"
search="search=true&state=%E6%B4%BB%E8%B7%83&alertName=rule-1"  # state 活跃, name part rule-1
page1=$(curl -sf -H "authToken: bench-token" "$base")
found=$(curl -sf -H "authToken: bench-token" "$base?$search")
read -r total size <<<"$($py -c 'import json,sys; b=json.loads(sys.argv[1]); print(b["total"], len(b["data"]))' "$page1")"
search_total=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["total"])' "$found")
if [ "$total" != 50000 ] || [ "$size" != 10 ]; then
  echo "unexpected page 1: total $total, $size rows" >&2
  exit 1
fi

measure() {  # url -> "median_ms requests"
  wrk -t1 -c1 -d"$duration" -s "$root/bench/support/latency.lua" "$1" >"$work/wrk.out"
  awk '/^p50_us/ { printf "%.3f %d %d\n", $2 / 1000, $6, $8 }' "$work/wrk.out"
}
read -r page_ms page_n page_err < <(measure "$base")
read -r search_ms search_n search_err < <(measure "$base?$search")

# The bare SQL of page 1 for the same caller: the count and the page, nothing else.
ips=$($py -c 'print(",".join(f"\"127.1.{(i - 1) // 250}.{(i - 1) % 250 + 1}\"" for i in range(1, 2001, 2)))')
cat >"$work/page.sql" <<SQL
SELECT count(*) FROM alerts WHERE ip = ANY('{$ips}'::text[]);
SELECT id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state FROM alerts WHERE ip = ANY('{$ips}'::text[]) ORDER BY id DESC LIMIT 10 OFFSET 0;
SQL
(cd "$work" && pgbench -n -c1 -T"${duration%s}" -f page.sql -l --log-prefix=bare \
  -h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER" bench_alerts >"$work/pgbench.out")
read -r bare_ms bare_n < <(cat "$work"/bare.* | awk '{ print $3 }' | sort -n |
  awk '{ v[NR] = $1 } END { printf "%.3f %d\n", v[int((NR + 1) / 2)] / 1000, NR }')
ratio=$(awk -v a="$page_ms" -v b="$bare_ms" 'BEGIN { printf "%.2f", a / b }')

echo "alert_list: 100,000 alerts over 2,000 addresses; the caller may see 1,000 of them ($total alerts)"
echo "  wrk -t1 -c1 -d$duration (median latency); pgbench -c1 -T${duration%s} on the same database"
printf '  %-46s %9.2f ms   (%d requests, %d errors)\n' "GET /alert/list, page 1" "$page_ms" "$page_n" "$page_err"
printf '  %-46s %9.2f ms   (%d requests, %d errors; %d found)\n' "GET /alert/list, firing search by name" \
  "$search_ms" "$search_n" "$search_err" "$search_total"
printf '  %-46s %9.2f ms   (%d runs)\n' "bare SQL of page 1 (count + page)" "$bare_ms" "$bare_n"
echo "  ratio page 1 / bare SQL: $ratio   (goals: page 1 < 30 ms, ratio <= 3)"
