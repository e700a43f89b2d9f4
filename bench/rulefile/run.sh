#!/usr/bin/env bash
# Rule-file regeneration at 1,000 rules (BENCH_RULES) of 10 targets (BENCH_TARGETS) against promtool's check of the same file (see rulefile_bench.cpp).
exec "$(dirname "${BASH_SOURCE[0]}")/../support/with_postgres.sh" rulefile_bench
