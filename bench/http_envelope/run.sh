#!/usr/bin/env bash
# Throughput of the service's HTTP stack answering a small Success envelope, against nginx
# serving the same bytes from a file, both under wrk with the same settings in one run: the stack
# logging at the local run's default level (debug, a line per request to its log file) and at
# info, each BENCH_ROUNDS times (3) after a warm-up, alternating which goes first, printed as the
# median with its spread; and the stack with its request metrics on against off, likewise.
# Also prints the idle resident memory of the service binary. Loopback only; about three minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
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
# start_stack VARIABLE LEVEL [NAME=VALUE...]: starts an envelope server logging at LEVEL to its own
# file, with those variables in its environment, and sets VARIABLE to its port.
start_stack() {
  local name=$1 level=$2 port
  shift 2
  port=$(free_port)
  env "$@" "$build/bench/envelope_server" "127.0.0.1:$port" "$level" "$work/$name.log" 2>"$work/$name.err" &
  pids+=($!)
  wait_port "$port"
  printf -v "$name" '%s' "$port"
}
start_stack at_debug debug
start_stack at_info info
start_stack counted info BENCH_METRICS=1
body=$(curl -s "http://127.0.0.1:$at_info$path")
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

seconds=${duration%s}
measure() {  # url -> "requests/s p99_ms"
  wrk -t"$threads" -c"$connections" -d"$duration" -s "$root/bench/support/latency.lua" "$1" >"$work/wrk.out"
  awk -v s="$seconds" '/^p50_us/ { printf "%.0f %.2f\n", $6 / s, $4 / 1000 }' "$work/wrk.out"
}
# The median, lowest and highest of the numbers on stdin: "median low-high".
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s %s-%s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# compare label_a url_a label_b url_b: both $rounds times after a warm-up, alternating which goes
# first; prints a line for each and sets ratio to a's median requests/s over b's.
compare() {
  local a_rps=() a_p99=() b_rps=() b_p99=() i side line
  wrk -t"$threads" -c"$connections" -d2s "$2" >/dev/null  # warm-up
  wrk -t"$threads" -c"$connections" -d2s "$4" >/dev/null
  for ((i = 0; i < rounds; i++)); do
    for side in $([ $((i % 2)) -eq 0 ] && echo "a b" || echo "b a"); do
      if [ "$side" = a ]; then
        read -r -a line < <(measure "$2")
        a_rps+=("${line[0]}"); a_p99+=("${line[1]}")
      else
        read -r -a line < <(measure "$4")
        b_rps+=("${line[0]}"); b_p99+=("${line[1]}")
      fi
    done
  done
  local am as bm bs ap bp
  read -r am as < <(printf '%s\n' "${a_rps[@]}" | spread)
  read -r bm bs < <(printf '%s\n' "${b_rps[@]}" | spread)
  ap=$(printf '%s\n' "${a_p99[@]}" | spread | cut -d' ' -f1)
  bp=$(printf '%s\n' "${b_p99[@]}" | spread | cut -d' ' -f1)
  printf '  %-34s %8s req/s (%s)   p99 %s ms\n' "$1" "$am" "$as" "$ap"
  printf '  %-34s %8s req/s (%s)   p99 %s ms\n' "$3" "$bm" "$bs" "$bp"
  ratio=$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", a / b }')
  p99_ours=$ap
}

theirs_url="http://127.0.0.1:$theirs$path"
report=()
for level in debug info; do
  port_var=at_$level
  compare "quor-plugin-monitor stack, $level" "http://127.0.0.1:${!port_var}$path" "nginx static file" "$theirs_url" \
    >"$work/compare.out"
  report+=("$(cat "$work/compare.out")")
  report+=("$(awk -v r="$ratio" -v p="$p99_ours" 'BEGIN { printf "  ratio (ours / nginx): %.2f   (goal >= 0.7: %s; p99 goal < 5 ms: %s)", r, (r >= 0.7 ? "met" : "MISSED"), (p < 5 ? "met" : "MISSED") }')")
done
compare "metrics on (info)" "http://127.0.0.1:$counted$path" "metrics off (info)" "http://127.0.0.1:$at_info$path" \
  >"$work/compare.out"
report+=("$(cat "$work/compare.out")")
report+=("$(awk -v r="$ratio" 'BEGIN { c = (1 - r) * 100; printf "  cost of the request metrics: %.1f %%   (goal <= 5 %%: %s)", c, (c <= 5 ? "met" : "MISSED") }')")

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

echo "http_envelope: wrk -t$threads -c$connections -d$duration, keep-alive, body $(printf '%s' "$body" | wc -c) bytes;" \
  "$rounds rounds alternating, median (lowest-highest)"
printf '%s\n' "${report[@]}"
awk -v kb="$rss_kb" 'BEGIN { printf "  service idle RSS: %.1f MiB (%d kB; goal < 20 MiB: %s)\n", kb / 1024, kb, (kb < 20480 ? "met" : "MISSED") }'
