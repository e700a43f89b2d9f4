#!/usr/bin/env bash
# Store timings against a throw-away PostgreSQL on loopback (see stores_bench.cpp).
exec "$(dirname "${BASH_SOURCE[0]}")/../support/with_postgres.sh" stores_bench
