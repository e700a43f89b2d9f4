#!/usr/bin/env bash
# Store timings against a throw-away PostgreSQL on loopback (see stores_bench.cpp).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target stores_bench >/dev/null
work=$(mktemp -d)
chmod 755 "$work"
trap '"$root/tests/support/neighbours.sh" stop "$work/n"; rm -rf "$work"' EXIT
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
"$build/bench/stores_bench"
