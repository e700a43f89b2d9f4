#!/usr/bin/env bash
# Builds a benchmark target and runs it against throw-away servers on loopback.
# Usage: with_postgres.sh TARGET
set -euo pipefail
target=${1:?benchmark target}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" >/dev/null
work=$(mktemp -d)
chmod 755 "$work"
trap '"$root/tests/support/neighbours.sh" stop "$work/n"; rm -rf "$work"' EXIT
eval "$("$root/tests/support/neighbours.sh" start "$work/n")"
"$build/bench/$target"
