#!/usr/bin/env bash
# One alert-collection cycle at 10,000 alerts on a throw-away PostgreSQL (see collector_bench.cpp).
exec "$(dirname "${BASH_SOURCE[0]}")/../support/with_postgres.sh" collector_bench
