#!/usr/bin/env bash
# Alert notifications at 10,000 new occurrences in one collection cycle, one webhook channel.
#
# The whole service against its real neighbours on loopback (PostgreSQL, Redis, the Nacos
# stand-in), a monitoring server of the benchmarks that serves the alerts of a file, and nginx as
# the webhook receiver (answers 200 and logs each message's idempotency key and arrival time).
# Round A: 10,000 new occurrences of rules without channels: the collector cycle alone (from the
# file's change until all are stored; the 1 s pull interval is part of both rounds). Round B:
# 10,000 new occurrences of rules linked to the channel: the same cycle, and how long after it the
# last message arrived; messages received twice are counted. Goal: all sent within 2 s of the
# cycle, none twice. BENCH_ALERTS sets the count. Loopback only; about a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
count=${BENCH_ALERTS:-10000}

source "$root/bench/support/service.sh"
source "$root/bench/support/nginx.sh"
bench_start_neighbours bench_notify
bench_start_nacos
monitor_port=$(free_port)
echo '{"status":"success","data":{"alerts":[]}}' >"$work/alerts.json"
$py "$root/bench/support/monitoring_standin.py" "$monitor_port" --alerts "$work/alerts.json" >/dev/null 2>&1 &
bench_pids+=($!)
wait_port "$monitor_port"

# The receiver: nginx answering every POST with 200, logging "<arrival> <key>".
receiver_port=$(free_port)
write_nginx_config "$work/receiver" "$receiver_port" 1
sed -i "s|access_log off;|log_format keys '\$msec \$http_x_quor_idempotency_key'; access_log $work/receiver/keys.log keys;|; \
s|root $work/receiver/www;|location / { return 200 '{}'; }|" "$work/receiver/nginx.conf"
nginx -c "$work/receiver/nginx.conf" -g 'daemon off;' &
bench_pids+=($!)
wait_port "$receiver_port"

bench_monitor_extra=", pull_interval: 1s"
bench_service_extra="notifications: {senders: 4, blocked_networks: none}"
bench_start_service "$monitor_port"
"${pg[@]}" -d bench_notify -c "INSERT INTO rules (alert_name, alert_label, severity, department_id)
  SELECT 'rule-' || g, 'group-' || g, '严重', 1 FROM generate_series(0, 199) AS g"
user=$($py -c 'import json, urllib.parse; print(urllib.parse.quote(json.dumps({"userId":1,"userName":"b","departmentId":1,"departmentName":"ops"})))')
curl -sf -X POST "http://127.0.0.1:$port$api/notify/channel/add" -H "user: $user" -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"kind\":\"webhook\",\"url\":\"http://127.0.0.1:$receiver_port/hook\"}" >/dev/null
# Round B's rules (group-100 to group-199) name the channel; round A's do not.
"${pg[@]}" -d bench_notify -c "INSERT INTO monitor_rule_channels (rule_id, channel_id)
  SELECT r.id, c.id FROM rules r, monitor_notify_channels c WHERE r.alert_label >= 'group-1' AND length(r.alert_label) = 9"

$py "$root/bench/notifications/drive.py" --alerts "$work/alerts.json" --count "$count" \
  --keys "$work/receiver/keys.log" --pg-host "$QPM_TEST_PG_HOST" --pg-port "$QPM_TEST_PG_PORT" \
  --pg-user "$QPM_TEST_PG_USER"
