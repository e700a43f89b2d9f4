# Sourced by the benchmarks that run the whole service: builds it (in $build, build/ of the
# checkout), and starts its real neighbours on loopback (PostgreSQL and Redis from
# tests/support/neighbours.sh, the Nacos and hosts stand-ins) and the service itself in a
# directory of its own. Expects $root; sets $work (removed on exit), $py, $api and the pg
# command array, and stops everything it started on exit.
build="$root/build"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quor-plugin-monitor >/dev/null

py=/usr/bin/python3
api=/api/quor-plugin-monitor
work=$(mktemp -d)
chmod 755 "$work"
bench_pids=()
bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if declare -F bench_stop_sshd >/dev/null; then bench_stop_sshd; fi
  wait 2>/dev/null || true
  "$root/tests/support/neighbours.sh" stop "$work/n"
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# port [seconds, 10 by default]
wait_port() {
  for _ in $(seq $((${2:-10} * 20))); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# PostgreSQL with an empty database $1, Redis; sets pg=(psql … ) without a database.
bench_start_neighbours() {
  eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
  pg=(psql -q -X -v ON_ERROR_STOP=1 -h "$QPM_TEST_PG_HOST" -p "$QPM_TEST_PG_PORT" -U "$QPM_TEST_PG_USER")
  "${pg[@]}" -d postgres -c "CREATE DATABASE $1"
  bench_database=$1
}

# The Nacos stand-in, holding the remote document of the service; sets nacos_port.
bench_start_nacos() {
  nacos_port=$(free_port)
  $py "$root/tools/nacos_standin.py" --port "$nacos_port" >/dev/null 2>&1 &
  bench_pids+=($!)
  wait_port "$nacos_port"
  bench_publish_remote info
}

# Publishes the service's remote document with log level $1 (the local run's default is debug).
bench_publish_remote() {
  local remote="log: {level: $1, driver: file, path: ./log/quor-monitor.log, max_file: 3, max_size: 10485760}
http_server: {server_name: quor-plugin-monitor}
psql_server: {db_addr: 127.0.0.1, port: \"$QPM_TEST_PG_PORT\", user_name: $QPM_TEST_PG_USER, password: unused, data_base: $bench_database}
redis_server: {deploy_mode: standalone, host: \"$QPM_TEST_REDIS\", password: \"$QPM_TEST_REDIS_PASSWORD\", defaultDB: 0, dialTimeout: 5s}"
  curl -sf -X POST "http://127.0.0.1:$nacos_port/nacos/v1/cs/configs" --data-urlencode dataId=quor-monitor \
    --data-urlencode group=DEFAULT_GROUP --data-urlencode type=yaml --data-urlencode "content=$remote" >/dev/null
}

# The hosts stand-in serving the inventory file $1 (registered in the Nacos stand-in).
bench_start_hosts_standin() {
  local port
  port=$(free_port)
  $py "$root/tools/hosts_standin.py" --port "$port" --nacos "127.0.0.1:$nacos_port" --inventory "$1" >/dev/null 2>&1 &
  bench_pids+=($!)
  wait_port "$port"
}

# The service of $build against the monitoring server at port $1, its rule directory in
# $work/svc/rules with a restart that does nothing; sets port and svc_pid. Waits $2 seconds (10 by
# default) for it to serve. bench_monitor_extra adds to the monitor_server settings (", key: value"),
# bench_service_extra adds lines to config.yaml.
bench_start_service() {
  port=$(free_port)
  mkdir -p "$work/svc/rules"
  printf 'rule_files:\n  - %s/svc/rules/node_rules.yaml\n' "$work" >"$work/svc/rules/prometheus.yml"
  cat >"$work/svc/config.yaml" <<CONF
nacos: {ip: 127.0.0.1, port: "$nacos_port"}
http_server: {port: "$port", listen_ip: 127.0.0.1}
monitor_server: {ip: 127.0.0.1, port: "$1", rule_dir: "$work/svc/rules", restart_command: "true"${bench_monitor_extra:-}}
${bench_service_extra:-}
CONF
  (cd "$work/svc" && exec "$build/src/quor-plugin-monitor" >"$work/svc/out.txt" 2>&1) &
  svc_pid=$!
  bench_pids+=($svc_pid)
  wait_port "$port" "${2:-10}"
}
