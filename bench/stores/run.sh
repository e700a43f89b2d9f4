#!/usr/bin/env bash
# Store timings on the scale data set against a throw-away PostgreSQL on loopback (see
# stores_bench.cpp). About two minutes, most of it loading the data.
export BENCH_DATA
BENCH_DATA="$(cd "$(dirname "${BASH_SOURCE[0]}")/../scale" && pwd)/generate.sql"
exec "$(dirname "${BASH_SOURCE[0]}")/../support/with_postgres.sh" stores_bench
