#!/usr/bin/env bash
# The web terminal against a direct ssh to the same server, in one run: the time to stream 100 MB
# of output (head -c 100M /dev/zero) and the round trip of 1,000 single keystrokes.
#
# sshd runs on 127.0.0.1 with a throw-away host key and a throw-away user (password for the
# service, a key for the direct ssh; both use aes128-ctr). The service is the real binary beside
# the test neighbours (PostgreSQL, Redis), the Nacos stand-in and a monitoring server with no
# alerts, first at the local run's default log level (debug), then at info. Each side runs
# BENCH_ROUNDS times (3) after a warm-up, alternating which goes first (see drive.py). Needs root
# (the user is a system user). Loopback only; about three minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/support/service.sh"
source "$root/bench/support/sshd.sh"

bench_start_sshd
bench_start_neighbours bench_terminal
mkdir -p "$work/monitoring/api/v1"
bench_start_nacos
printf '{"status":"success","data":{"alerts":[]}}' >"$work/monitoring/api/v1/alerts"
monitor_port=$(free_port)
(cd "$work/monitoring" && exec $py -m http.server "$monitor_port" --bind 127.0.0.1 >/dev/null 2>&1) &
bench_pids+=($!)
wait_port "$monitor_port"

for level in debug info; do
  bench_publish_remote "$level"
  bench_start_service "$monitor_port" || { cat "$work/svc/out.txt" >&2; exit 1; }
  echo "log level $level"
  $py "$root/bench/terminal/drive.py" "$port" "$sshd_port" "$sshd_user" "$sshd_password" "$sshd_user_key" \
    "$svc_pid" "${BENCH_ROUNDS:-3}" || { tail -n 20 "$work/svc/log/quor-monitor.log" "$work/svc/out.txt" "$work/sshd.log" >&2; exit 1; }
  kill "$svc_pid"
  wait "$svc_pid" 2>/dev/null || true
done
