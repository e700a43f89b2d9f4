#!/usr/bin/env bash
# Starts the real servers the tests need, on loopback, in a throw-away directory:
#   PostgreSQL 15; a standalone Redis; a Redis master with one replica watched by one sentinel.
# `neighbours.sh start DIR` prints shell exports (QPM_TEST_*) to eval; `neighbours.sh stop DIR`
# stops everything and removes DIR. For the fault tests, `stop-pg`/`start-pg` and
# `stop-redis`/`start-redis` stop and start again PostgreSQL and the standalone Redis of DIR on
# their ports, with their data.
set -euo pipefail

cmd=${1:?start or stop}
dir=${2:?directory}
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
redis_password=${QPM_TEST_REDIS_PASSWORD:-test-redis-pw}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_postgres() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
# The Redis password reaches the servers through files only their owner reads and redis-cli through
# its environment, never a command line, which every local user can read in /proc.
auth_conf() {
  (umask 077 && printf 'requirepass %s\nmasterauth %s\n' "$redis_password" "$redis_password" >"$1")
}
wait_redis() {
  for _ in $(seq 100); do
    REDISCLI_AUTH="${2:-}" redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  echo "redis on port $1 did not start" >&2
  return 1
}

start() {
  mkdir -p "$dir"
  chmod 755 "$dir"
  # PostgreSQL refuses to run as root: its directory belongs to the postgres user.
  mkdir -p "$dir/pg" "$dir/pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir/pg" "$dir/pgsock"
  as_postgres "$pg_bin/initdb" -D "$dir/pg/data" -U postgres -A trust --no-sync -E UTF8 >"$dir/initdb.log" 2>&1
  local pg_port
  pg_port=$(free_port)
  echo "$pg_port" >"$dir/pg/port"
  start-pg

  local redis_port master_port replica_port sentinel_port
  redis_port=$(free_port)
  echo "$redis_port" >"$dir/redis-port"
  start-redis
  mkdir -p "$dir/master" "$dir/replica" "$dir/sentinel"
  master_port=$(free_port)
  auth_conf "$dir/master/auth.conf"
  redis-server "$dir/master/auth.conf" --bind 127.0.0.1 --port "$master_port" --dir "$dir/master" --save '' --appendonly no \
    --daemonize yes --pidfile "$dir/master/pid" --logfile "$dir/master/log"
  replica_port=$(free_port)
  auth_conf "$dir/replica/auth.conf"
  redis-server "$dir/replica/auth.conf" --bind 127.0.0.1 --port "$replica_port" --dir "$dir/replica" --save '' --appendonly no \
    --daemonize yes --pidfile "$dir/replica/pid" --logfile "$dir/replica/log" --replicaof 127.0.0.1 "$master_port"
  wait_redis "$master_port" "$redis_password"
  wait_redis "$replica_port" "$redis_password"

  sentinel_port=$(free_port)
  (umask 077 && cat >"$dir/sentinel/sentinel.conf") <<CONF
bind 127.0.0.1
port $sentinel_port
daemonize yes
pidfile $dir/sentinel/pid
logfile $dir/sentinel/log
dir $dir/sentinel
requirepass $redis_password
sentinel monitor mymaster 127.0.0.1 $master_port 1
sentinel auth-pass mymaster $redis_password
sentinel down-after-milliseconds mymaster 1000
sentinel failover-timeout mymaster 5000
CONF
  # The sentinel rewrites its file, with a mode from its umask.
  (umask 077 && redis-sentinel "$dir/sentinel/sentinel.conf")
  wait_redis "$sentinel_port" "$redis_password"

  cat <<ENV
export QPM_TEST_PG_HOST=127.0.0.1
export QPM_TEST_PG_PORT=$pg_port
export QPM_TEST_PG_USER=postgres
export QPM_TEST_REDIS=127.0.0.1:$redis_port
export QPM_TEST_REDIS_PASSWORD=$redis_password
export QPM_TEST_SENTINELS=127.0.0.1:$sentinel_port
export QPM_TEST_SENTINEL_MASTER=mymaster
export QPM_TEST_NEIGHBOURS=$dir
ENV
}

start-pg() {
  as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w start \
    -o "-p $(cat "$dir/pg/port") -k $dir/pgsock -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    >/dev/null
}

stop-pg() {
  as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null
}

start-redis() {
  local port
  port=$(cat "$dir/redis-port")
  mkdir -p "$dir/redis"
  auth_conf "$dir/redis/auth.conf"
  redis-server "$dir/redis/auth.conf" --bind 127.0.0.1 --port "$port" --dir "$dir/redis" --save '' --appendonly no \
    --daemonize yes --pidfile "$dir/redis/pid" --logfile "$dir/redis/log"
  wait_redis "$port" "$redis_password"
}

stop-redis() {
  local pid
  pid=$(cat "$dir/redis/pid")
  kill "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  echo "redis did not stop" >&2
  return 1
}

stop() {
  [ -d "$dir" ] || return 0
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    as_postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  for p in redis master replica sentinel; do
    [ -f "$dir/$p/pid" ] && kill "$(cat "$dir/$p/pid")" 2>/dev/null || true
  done
  sleep 0.2
  rm -rf "$dir"
}

case "$cmd" in
  start | stop | start-pg | stop-pg | start-redis | stop-redis) "$cmd" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
