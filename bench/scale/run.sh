#!/usr/bin/env bash
# Every route at ten times the fleet, each figure next to its reference measured in the same run.
#
# One data set (generate.sql): 20,000 monitored hosts, 5,000 rules of 20 targets, 1,000,000
# alerts over the past year of which 50,000 still fire; the token "bench-token" may see 2,000
# hosts (hosts.py). The monitoring server is this script's own: it reports the 50,000 stored
# firing alerts as firing (so the collector's cycles are steady ones over 50,000 alerts) and an
# empty answer to every query.
#
# The service is the real binary, restarted on the full database (its start-up time is printed),
# first with the local run's default log level (debug), then at info. Each route is measured
# BENCH_ROUNDS times (3) for BENCH_DURATION (5s) with wrk -t1 -c1, its reference likewise, the two
# alternating which goes first; the figures are the median of the runs' medians with their
# spread (lowest-highest), and the median of the runs' p99s. References:
#   - /monitor/targets: nginx serving the same bytes (the JSON, and the gzip form) from a file;
#   - the alert list (page 1, a search, and the whole list of the caller's 100,000 alerts) and the
#     dashboard: the same SQL statements through pgbench -c1, with the caller's 2,000 addresses
#     inlined (the dashboard's count also asks the monitoring server,
#     which its SQL reference leaves out).
# Then the in-process benchmarks at this scale: the collector at 50,000 new firing alerts, the
# rule file at 5,000 rules, and the stores (records against rows) on a second copy of the data.
# Loopback only; about 20 minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/bench/scale"
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}

source "$root/bench/support/service.sh"
cmake --build "$build" --target collector_bench rulefile_bench stores_bench >/dev/null
bench_start_neighbours bench_scale
bench_start_nacos
pgc=(-h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER")

# The monitoring server: /api/v1/alerts from a file, an empty vector for everything else.
mkdir -p "$work/monitoring"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/alerts.json"
monitor_port=$(free_port)
$py "$root/bench/support/monitoring_standin.py" "$monitor_port" --alerts "$work/monitoring/alerts.json" >/dev/null 2>&1 &
bench_pids+=($!)
wait_port "$monitor_port"
$py "$here/hosts.py" "$work/inventory.json"
bench_start_hosts_standin "$work/inventory.json"

# The service makes its tables; the rows go in while it runs, then it starts again on them.
bench_start_service "$monitor_port"
started=$(date +%s.%N)
"${pg[@]}" -d bench_scale -f "$here/generate.sql" >/dev/null
generated=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
"${pg[@]}" -At -d bench_scale >"$work/monitoring/alerts.json" <<'SQL'
SELECT json_build_object('status', 'success', 'data', json_build_object('alerts', json_agg(json_build_object(
  'labels', json_build_object('alertname', alert_name, 'group', group_id, 'instance', ip || ':9100',
                              'severity', alert_level, 'metric', metric, 'userName', user_name,
                              'departmentName', department_name),
  'annotations', json_build_object('summary', summary, 'description', description),
  'state', 'firing',
  'activeAt', to_char((alert_time::timestamp AT TIME ZONE 'Asia/Shanghai') AT TIME ZONE 'UTC',
                      'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
  'value', '91.5'))))
FROM alerts WHERE alert_end_time = '';
SQL

stop_service() {
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
}
# The generator's VACUUM runs while the service works beside it, and a transaction of the service
# open at that moment keeps it from marking the new rows visible to all: the routes and their
# references alike would then read the table's pages instead of their indexes alone. Vacuumed
# again with the service stopped, the tables are as a quiet autovacuum leaves them.
stop_service
"${pg[@]}" -d bench_scale -c "VACUUM ANALYZE alerts" -c "VACUUM ANALYZE rule_targets" >/dev/null
"${pg[@]}" -At -d bench_scale -c "SELECT 'alerts: ' || relallvisible || ' of ' || relpages || ' pages all-visible'
                                   FROM pg_class WHERE relname = 'alerts'"

restart_service() {  # level
  stop_service
  bench_publish_remote "$1"
  local t0
  t0=$(date +%s.%N)
  bench_start_service "$monitor_port" 120 || { cat "$work/svc/out.txt" >&2; exit 1; }
  start_seconds=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}

# ---- measuring ----------------------------------------------------------------------------------
# wrk_once url [header] -> "p50_ms p99_ms requests errors"
wrk_once() {
  local extra=()
  [ -z "${2:-}" ] || extra=(-H "$2")
  wrk -t1 -c1 -d"$duration" "${extra[@]}" -s "$root/bench/support/latency.lua" "$1" >"$work/wrk.out"
  awk '/^p50_us/ { printf "%.3f %.3f %d %d\n", $2 / 1000, $4 / 1000, $6, $8 }' "$work/wrk.out"
}
# pgbench_once file -> "p50_ms p99_ms runs 0"
pgbench_once() {
  rm -rf "$work/pgb" && mkdir -p "$work/pgb"
  (cd "$work/pgb" && pgbench -n -M extended -c1 -T"${duration%s}" -f "$1" -l --log-prefix=bare "${pgc[@]}" \
    bench_scale >"$work/pgbench.out" 2>&1) || { cat "$work/pgbench.out" >&2; return 1; }
  cat "$work"/pgb/bare.* | awk '{ print $3 }' | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.3f %.3f %d 0\n", v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.99 + 0.5)] / 1000, NR }'
}
# The median, lowest and highest of the numbers on stdin: "median low-high".
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f %.2f-%.2f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# compare label goal_ms goal_ratio ours_command reference_label reference_command [median|p99]
# Runs both $rounds times, alternating which goes first, and prints one block. The time goal
# applies to the median unless the last argument says p99.
compare() {
  local label=$1 goal_ms=$2 goal_ratio=$3 ours=$4 ref_label=$5 ref=$6 goal_on=${7:-median}
  local o_p50=() o_p99=() r_p50=() r_p99=() errors=0 i line
  eval "$ours" >/dev/null  # warm-up
  eval "$ref" >/dev/null
  for ((i = 0; i < rounds; i++)); do
    for side in $([ $((i % 2)) -eq 0 ] && echo "o r" || echo "r o"); do
      if [ "$side" = o ]; then
        read -r -a line < <(eval "$ours")
        o_p50+=("${line[0]}"); o_p99+=("${line[1]}"); errors=$((errors + line[3]))
      else
        read -r -a line < <(eval "$ref")
        r_p50+=("${line[0]}"); r_p99+=("${line[1]}")
      fi
    done
  done
  local om rm op rp
  read -r om ospread < <(printf '%s\n' "${o_p50[@]}" | spread)
  read -r rm rspread < <(printf '%s\n' "${r_p50[@]}" | spread)
  op=$(printf '%s\n' "${o_p99[@]}" | spread | cut -d' ' -f1)
  rp=$(printf '%s\n' "${r_p99[@]}" | spread | cut -d' ' -f1)
  local ratio
  ratio=$(awk -v a="$om" -v b="$rm" 'BEGIN { printf "%.2f", a / b }')
  printf '  %-44s median %8s ms (%s)  p99 %8s ms%s\n' "$label" "$om" "$ospread" "$op" \
    "$([ "$errors" -eq 0 ] || echo "  ERRORS $errors")"
  printf '  %-44s median %8s ms (%s)  p99 %8s ms\n' "  $ref_label" "$rm" "$rspread" "$rp"
  local timed=$om
  [ "$goal_on" = p99 ] && timed=$op
  if [ "$goal_ms" = - ] && [ "$goal_ratio" = - ]; then
    printf '  %-44s ratio %s (no goal)\n' "" "$ratio"
    return
  fi
  printf '  %-44s ratio %s (goal %s), %s goal < %s ms: %s\n' "" "$ratio" "$goal_ratio" "$goal_on" "$goal_ms" \
    "$(awk -v m="$timed" -v g="$goal_ms" -v r="$ratio" -v gr="${goal_ratio#<= }" \
      'BEGIN { print (m < g && (gr == "-" || r <= gr)) ? "met" : "MISSED" }')"
}

# ---- references -----------------------------------------------------------------------------------
ips=$($py -c 'print(",".join(f"127.2.{(i - 1) // 250}.{(i - 1) % 250 + 1}" for i in range(1, 2001)))')
month_start=$(TZ=Asia/Shanghai date +'%Y-%m-01 00:00:00')
month_end=$(TZ=Asia/Shanghai date -d "$(TZ=Asia/Shanghai date +%Y-%m-15) +1 month" +'%Y-%m-01 00:00:00')
line_end=$(($(date +%s) * 1000))  # the route takes milliseconds
line_start=$((line_end - 7 * 86400 * 1000))
rfc() { TZ=Asia/Shanghai date -d "@$(($1 / 1000))" +'%Y-%m-%dT%H:%M:%S+08:00'; }
stored() { TZ=Asia/Shanghai date -d "@$(($1 / 1000))" +'%Y-%m-%d %H:%M:%S'; }
columns="id, alert_name, group_id, ip, user_name, department_name, alert_level, summary, metric, description, alert_time, alert_end_time, confirm_time, complete_time, handle_state"
mine="ip = ANY('{$ips}'::text[])"
month="alert_time COLLATE \"C\" >= '$month_start' AND alert_time COLLATE \"C\" < '$month_end' AND $mine"
# pgbench reads ":MI" as a variable: the colons of the format are written as chr(58), which the
# planner folds into the same constant.
parsed="to_timestamp(alert_time, 'YYYY-MM-DD HH24' || chr(58) || 'MI' || chr(58) || 'SS')"
day="to_timestamp(alert_time, 'YYYY-MM-DD')"
waiting="alert_end_time != '' AND (handle_state = '已确认' OR handle_state = '待确认')"
cat >"$work/list.sql" <<SQL
BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT count(*) FROM alerts WHERE $mine;
SELECT $columns FROM alerts WHERE $mine ORDER BY id DESC LIMIT 10 OFFSET 0;
COMMIT;
SQL
cat >"$work/whole.sql" <<SQL
BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT count(*) FROM alerts WHERE $mine;
SELECT $columns FROM alerts WHERE $mine ORDER BY id DESC;
COMMIT;
SQL
cat >"$work/search.sql" <<SQL
BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT count(*) FROM alerts WHERE (alert_end_time = '' AND alert_name LIKE '%rule-1%') AND $mine;
SELECT $columns FROM alerts WHERE (alert_end_time = '' AND alert_name LIKE '%rule-1%') AND $mine ORDER BY id DESC LIMIT 10 OFFSET 0;
COMMIT;
SQL
cat >"$work/count.sql" <<SQL
SELECT count(*) FROM alerts WHERE $month;
SELECT count(*) FROM alerts WHERE alert_end_time = '' AND $mine;
SELECT count(*) FROM alerts WHERE $waiting AND $mine;
SQL
cat >"$work/pie.sql" <<SQL
SELECT alert_level as level, COUNT(*) as count FROM alerts WHERE $month GROUP BY alert_level;
SELECT metric, COUNT(*) as count FROM alerts WHERE $month GROUP BY metric;
SQL
cat >"$work/line.sql" <<SQL
SELECT to_char($day, 'YYYY-MM-DD') AS date, alert_level as level, COUNT(*) as count FROM alerts WHERE $parsed >= '$(rfc $line_start)' AND $parsed <= '$(rfc $line_end)' AND $mine AND alert_time COLLATE "C" >= '$(stored $((line_start - 86400000)))' AND alert_time COLLATE "C" <= '$(stored $((line_end + 86400000)))' GROUP BY $day, alert_level ORDER BY $day, alert_level;
SQL
cat >"$work/latest.sql" <<SQL
SELECT $columns FROM alerts WHERE alert_end_time = '' AND $mine LIMIT 6;
SELECT $columns FROM alerts WHERE $waiting AND $mine ORDER BY id DESC LIMIT 6;
SELECT $columns FROM alerts WHERE handle_state = '已完成' AND $mine ORDER BY id DESC LIMIT 6;
SQL

# nginx serving the targets' bytes.
nginx_port=$(free_port)
source "$root/bench/support/nginx.sh"
write_nginx_config "$work" "$nginx_port" 1
nginx -c "$work/nginx.conf" -g 'daemon off;' &
bench_pids+=($!)
wait_port "$nginx_port"

measure_routes() {  # level
  local a="http://127.0.0.1:$port$api"
  curl -sf -o "$work/www/targets.json" "$a/monitor/targets"
  curl -sf -H 'Accept-Encoding: gzip' -o "$work/www/targets.gz" "$a/monitor/targets"
  local shape
  shape=$($py -c 'import json,sys; g=json.load(open(sys.argv[1])); print(len(g), sum(len(x["targets"] or []) for x in g))' \
    "$work/www/targets.json")
  if [ "$shape" != "5001 120000" ]; then
    echo "unexpected target list: $shape (groups, targets)" >&2
    exit 1
  fi
  local total
  total=$(curl -sf -H 'authToken: bench-token' "$a/alert/list" | $py -c 'import json,sys; print(json.load(sys.stdin)["total"])')
  [ "$total" = 100000 ] || { echo "unexpected alert list total $total" >&2; exit 1; }
  echo "log level $1; the service started on the full database in $start_seconds s"
  echo "  /monitor/targets: $(wc -c <"$work/www/targets.json") bytes, $(wc -c <"$work/www/targets.gz") gzipped"
  compare "GET /monitor/targets" 5 "<= 2" "wrk_once $a/monitor/targets" \
    "nginx, same bytes" "wrk_once http://127.0.0.1:$nginx_port/targets.json" p99
  compare "GET /monitor/targets, gzip" 5 "<= 2" "wrk_once $a/monitor/targets 'Accept-Encoding: gzip'" \
    "nginx, same gzip bytes" "wrk_once http://127.0.0.1:$nginx_port/targets.gz" p99
  compare "GET /alert/list, page 1" 30 "-" "wrk_once $a/alert/list" "bare SQL (count + page)" "pgbench_once $work/list.sql"
  # No goal of its own: the records it reads are measured against the rows in bench/stores.
  compare "GET /alert/list, whole (100,000 alerts)" - "-" "wrk_once '$a/alert/list?paged=false'" \
    "bare SQL (count + all rows)" "pgbench_once $work/whole.sql"
  compare "GET /alert/list, firing search by name" 30 "-" \
    "wrk_once '$a/alert/list?search=true&state=%E6%B4%BB%E8%B7%83&alertName=rule-1'" \
    "bare SQL (count + page)" "pgbench_once $work/search.sql"
  compare "GET /overview/count" 50 "<= 3" "wrk_once $a/overview/count" "bare SQL (3 counts)" "pgbench_once $work/count.sql"
  compare "GET /overview/pie" 50 "<= 3" "wrk_once $a/overview/pie" "bare SQL (2 groupings)" "pgbench_once $work/pie.sql"
  compare "GET /overview/line (7 days)" 50 "<= 3" "wrk_once '$a/overview/line?start=$line_start&end=$line_end'" \
    "bare SQL" "pgbench_once $work/line.sql"
  compare "GET /overview/alert_count" 50 "<= 3" "wrk_once $a/overview/alert_count" "bare SQL (3 lists)" \
    "pgbench_once $work/latest.sql"
  local cycles
  cycles=$(curl -sf "http://127.0.0.1:$port/metrics" | awk '
    /^quor_monitor_collector_cycle_duration_seconds_sum/ { s = $2 }
    /^quor_monitor_collector_cycle_duration_seconds_count/ { n = $2 }
    END { printf "%d cycles, %.0f ms each on average", n, n ? s / n * 1000 : 0 }')
  echo "  collector over 50,000 firing alerts, all known (steady): $cycles"
}

echo "scale: 20,000 hosts, 5,000 rules x 20 targets, 1,000,000 alerts (50,000 firing), generated in $generated s;"
echo "       the caller sees 2,000 hosts; wrk -t1 -c1 and pgbench -c1, $rounds rounds of $duration, alternating"
restart_service debug
measure_routes debug
restart_service info
measure_routes info

echo
"$build/bench/collector_bench"
echo
BENCH_RULES=5000 BENCH_TARGETS=20 "$build/bench/rulefile_bench"
echo
BENCH_DATA="$here/generate.sql" "$build/bench/stores_bench"
