#!/usr/bin/env bash
# Start to first answer of the embedding library (libvelk_core.so) against the velk-core program,
# side by side in one run, on an empty data directory and on one whose core of 100 000 messages
# the first request (POST /init) loads; then stop-to-rebind on the same port.
#
#   server/bench/embed_start.sh <release build dir> [runs (20)] [messages (100000)]
#
# Runs in a temporary directory below the current one (removed at the end); nothing is built.
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-20}
messages=${3:-100000}
work=$(mktemp -d "$PWD/embed-start-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty" "$work/large"
"$build/server/bench/velk_fixture_core" "$work/large" bench_core "$messages" >/dev/null
"$build/server/bench/velk_embed_start" "$build/server/velk-core" "$work/empty" "$work/large" \
  bench_core "$runs"
