#!/usr/bin/env bash
# Latency of /monitor/targets (the monitoring server's service discovery) over 2,000 monitored
# hosts and 500 rules of 20 targets, under wrk, next to two references measured in the same run:
#   - the bare SQL reads the endpoint issues (reads.sql), run by pgbench with the same
#     concurrency, over the same rows;
#   - nginx serving the same JSON bytes from a file, under the same wrk settings.
# Prints medians, p99s and the ratios. Loopback only; everything started here is stopped at exit.
#
# Settings: BENCH_DURATION (default 5s per run), BENCH_CONNECTIONS (8), BENCH_THREADS (2).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
duration=${BENCH_DURATION:-5s}
connections=${BENCH_CONNECTIONS:-8}
threads=${BENCH_THREADS:-2}
python=/usr/bin/python3

"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quor-plugin-monitor >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
pids=()
neighbours_started=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ "$neighbours_started" -eq 0 ] || "$root/tests/support/neighbours.sh" stop "$work/n" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port [pid]: waits up to 30 s, failing early when the process has exited
  for _ in $(seq 600); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}
to_ms() {  # wrk's "1.23ms", "850.00us", "1.02s" -> milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}
wrk_run() {  # url -> "requests/s median_ms p99_ms"
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" >"$work/wrk.out"
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "wrk saw failed answers from $1" >&2
    cat "$work/wrk.out" >&2
    return 1
  fi
  echo "$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")" \
    "$(to_ms "$(awk '$1 == "50%" {print $2}' "$work/wrk.out")")" \
    "$(to_ms "$(awk '$1 == "99%" {print $2}' "$work/wrk.out")")"
}

# PostgreSQL and Redis.
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
neighbours_started=1
pg=(-h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER")
database=bench_targets
psql -q "${pg[@]}" -d postgres -c "CREATE DATABASE $database"

# The Nacos stand-in holding the remote document, and a monitoring server that reports no alerts.
nacos_port=$(free_port)
"$python" "$root/tools/nacos_standin.py" --port "$nacos_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$nacos_port" $!
mkdir -p "$work/monitoring/api/v1"
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/api/v1/alerts"
monitor_port=$(free_port)
(cd "$work/monitoring" && exec "$python" -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
wait_port "$monitor_port" $!
remote="log: {level: error, driver: stdout}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: \"$QPM_TEST_PG_PORT\", user_name: $QPM_TEST_PG_USER, password: unused, data_base: $database}
redis_server: {deploy_mode: standalone, host: \"$QPM_TEST_REDIS\", password: \"$QPM_TEST_REDIS_PASSWORD\", defaultDB: 0, dialTimeout: 5s}"
curl -sf -X POST "http://127.0.0.1:$nacos_port/nacos/v1/cs/configs" --data-urlencode dataId=quor-monitor \
  --data-urlencode group=DEFAULT_GROUP --data-urlencode type=yaml --data-urlencode "content=$remote" >/dev/null

# The service, which creates its tables at start-up; the rows go in once it serves.
port=$(free_port)
mkdir -p "$work/svc/rules"
cat >"$work/svc/config.yaml" <<CONF
nacos: {ip: 127.0.0.1, port: "$nacos_port"}
http_server: {port: "$port", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "$monitor_port", rule_dir: "$work/svc/rules", restart_command: "true"}
CONF
(cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >"$work/svc/out.log" 2>&1) &
pids+=($!)
wait_port "$port" $! || { cat "$work/svc/out.log" >&2; exit 1; }
psql -q -v ON_ERROR_STOP=1 "${pg[@]}" -d "$database" -f "$here/fill.sql"
counts=$(psql -qAt "${pg[@]}" -d "$database" -c \
  "SELECT (SELECT count(*) FROM monitor_host_lists) || ' hosts, ' || (SELECT count(*) FROM rules) || ' rules, ' ||
          (SELECT count(*) FROM rule_targets) || ' rule targets'")

url="http://127.0.0.1:$port/api/quor-plugin-monitor/monitor/targets"
curl -sf -o "$work/targets.json" "$url"
groups=$("$python" -c 'import json,sys; g=json.load(open(sys.argv[1])); print(len(g), sum(len(x["targets"] or []) for x in g))' \
  "$work/targets.json")
read -r group_count target_count <<<"$groups"
if [ "$group_count" != 501 ] || [ "$target_count" != 12000 ]; then
  echo "unexpected target list: $group_count groups, $target_count targets" >&2
  exit 1
fi

# nginx serving the same bytes.
nginx_port=$(free_port)
source "$root/bench/support/nginx.sh"
write_nginx_config "$work" "$nginx_port" 2
mkdir -p "$work/www/api/quor-plugin-monitor/monitor"
cp "$work/targets.json" "$work/www/api/quor-plugin-monitor/monitor/targets"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port" $!
nginx_url="http://127.0.0.1:$nginx_port/api/quor-plugin-monitor/monitor/targets"
if ! cmp -s <(curl -sf "$nginx_url") "$work/targets.json"; then
  echo "nginx does not serve the same bytes" >&2
  exit 1
fi

# The bare reads: the endpoint's statements through pgbench, one transaction per answer.
pgbench_run() {
  mkdir -p "$work/pgbench"
  (cd "$work/pgbench" && pgbench -n -M extended -c "$connections" -j "$threads" -T "${duration%s}" \
    -f "$here/reads.sql" -l --log-prefix=reads "${pg[@]}" "$database" >"$work/pgbench.out" 2>&1) ||
    { cat "$work/pgbench.out" >&2; return 1; }
  # Each log line: client, transaction, latency in microseconds, script, epoch seconds, microseconds.
  local tps
  tps=$(awk '/^tps/ {printf "%.2f", $3; exit}' "$work/pgbench.out")
  cat "$work"/pgbench/reads.* | awk '{print $3}' | sort -n | awk -v tps="$tps" '
    { v[NR] = $1 }
    END { printf "%s %.3f %.3f\n", tps, v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.99 + 0.5)] / 1000 }'
}

ours=$(wrk_run "$url")
sql=$(pgbench_run)
theirs=$(wrk_run "$nginx_url")
read -r ours_rps ours_p50 ours_p99 <<<"$ours"
read -r sql_tps sql_p50 sql_p99 <<<"$sql"
read -r nginx_rps nginx_p50 nginx_p99 <<<"$theirs"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "targets: $counts; answer $(wc -c <"$work/targets.json") bytes, $group_count groups, $target_count targets"
echo "  $connections connections, $threads threads, $duration per run"
printf '  %-36s %10s %12s %12s\n' "" "per second" "median ms" "p99 ms"
printf '  %-36s %10s %12s %12s\n' "quor-plugin-monitor /monitor/targets" "$ours_rps" "$ours_p50" "$ours_p99"
printf '  %-36s %10s %12s %12s\n' "bare SQL reads (pgbench)" "$sql_tps" "$sql_p50" "$sql_p99"
printf '  %-36s %10s %12s %12s\n' "nginx, same bytes from a file" "$nginx_rps" "$nginx_p50" "$nginx_p99"
echo "  median ratio ours / bare SQL: $(ratio "$ours_p50" "$sql_p50")   (goal <= 2)"
echo "  median ratio ours / nginx:    $(ratio "$ours_p50" "$nginx_p50")"
echo "  p99 ours: $ours_p99 ms   (goal < 50 ms)"
