#!/usr/bin/env bash
# One alert-collection cycle at 10,000 alerts against a throw-away PostgreSQL on loopback (see collector_bench.cpp).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target collector_bench >/dev/null
work=$(mktemp -d)
chmod 755 "$work"
trap '"$root/tests/support/neighbours.sh" stop "$work/n"; rm -rf "$work"' EXIT
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
"$build/bench/collector_bench"
