#!/usr/bin/env bash
# Throughput of the service's HTTP stack answering a small Success envelope, against nginx
# serving the same bytes from a file, both under wrk with the same settings in one run.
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

theirs=$(free_port)
mkdir -p "$work/www/api/quor-plugin-monitor"
printf '%s' "$body" >"$work/www$path"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$theirs;
    root $work/www;
  }
}
CONF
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

# Idle memory of the real service binary after start-up.
idle_port=$(free_port)
mkdir -p "$work/svc"
printf 'http_server:\n  port: %s\n  listen_ip: 127.0.0.1\n' "$idle_port" >"$work/svc/config.yaml"
(cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >/dev/null 2>&1) &
svc=$!
pids+=($svc)
wait_port "$idle_port"
sleep 1
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")

echo "http_envelope: wrk -t$threads -c$connections -d$duration, keep-alive, body $(printf '%s' "$body" | wc -c) bytes"
printf '  %-28s %12s req/s   p99 %s\n' "quor-plugin-monitor stack" "$ours_rps" "$ours_p99"
printf '  %-28s %12s req/s   p99 %s\n' "nginx static file" "$nginx_rps" "$nginx_p99"
echo "  ratio (ours / nginx): $ratio   (goal >= 0.5; p99 goal < 5 ms)"
echo "  service idle RSS: $((rss_kb / 1024)) MB ($rss_kb kB; goal < 20 MB)"
