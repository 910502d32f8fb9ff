#!/usr/bin/env bash
# What appends to a large core pay while a read route builds that core's full index.
#
#   server/bench/full_index_lock.sh <release build dir> [--messages 100000] [--seconds 20]
#       [--clients 8] [--pause-ms 20] [--server-cpus 8-11] [--client-cpus 6-7]
#
# The build dir must hold velk-core, velk_http_load and velk_fixture_core (-DVELK_BUILD_BENCH=ON).
# Two cold cores of --messages chat messages each (bench_core_01, which takes the appends, and
# bench_core_02); the server runs with VELK_INDEX_PERSIST=0 (every claim builds from the twig
# files) and VELK_MAX_ACTIVE_FULL_INDICES=1. For each route in turn, --clients writers append to
# bench_core_01 (each pausing --pause-ms after every 1 request) for --seconds while a loop asks
# bench_core_01 for the route, which builds its full index, and then bench_core_02 for a full
# recall, whose eviction drops bench_core_01's index again. One row per route: the appends' p50
# and p99, the number of builds of bench_core_01 and the route's mean time ("none" is the appends
# alone).
set -euo pipefail

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
messages=100000
seconds=20
clients=8
pause_ms=20
server_cpus=8-11
client_cpus=6-7
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --messages) messages=$2 ;;
    --seconds) seconds=$2 ;;
    --clients) clients=$2 ;;
    --pause-ms) pause_ms=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
fixture_bin=$build/server/bench/velk_fixture_core
for bin in "$core_bin" "$load_bin" "$fixture_bin"; do
  [ -x "$bin" ] || { echo "full_index_lock: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "full_index_lock: curl missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-full-index-lock.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"
trap cleanup EXIT

"$fixture_bin" "$data" bench_core_01 "$messages" 7 chat >/dev/null
"$fixture_bin" "$data" bench_core_02 "$messages" 7 chat >/dev/null
start_velk "$data" "$log" "$server_cpus" VELK_INDEX_PERSIST=0 VELK_MAX_ACTIVE_FULL_INDICES=1 ||
  die "velk-core did not start"
# Both cores loaded, bench_core_02's full index resident.
fetch bench_core_01 "/search?q=turn" >/dev/null
fetch bench_core_02 "/recall?query=turn&full=true" >/dev/null

builds_of() { grep -c "Building full search index from twigs for $1" "$log" || true; }

declare -A route_path=([stats]="/index/stats" [suggest]="/suggest?prefix=tu"
  [full_search]="/full/search?q=turn")

printf '%-12s %9s %9s %9s %7s %10s\n' route appends app_p50 app_p99 builds build_ms
for route in none stats suggest full_search; do
  taskset -c "$client_cpus" "$load_bin" load --port "$port" --clients "$clients" --cores 1 \
    --seconds "$seconds" --pause-every 1 --pause-ms "$pause_ms" >"$work/load.out" &
  load_pid=$!
  built_before=$(builds_of bench_core_01)
  asked=0
  total_ms=0
  if [ "$route" != none ]; then
    while kill -0 "$load_pid" 2>/dev/null; do
      ms=$(ms_of bench_core_01 GET "${route_path[$route]}")
      ms_of bench_core_02 GET "/recall?query=turn&full=true" >/dev/null
      asked=$((asked + 1))
      total_ms=$(awk -v a="$total_ms" -v b="$ms" 'BEGIN { print a + b }')
    done
  fi
  wait "$load_pid" || die "the load driver failed"
  out=$(cat "$work/load.out")
  printf '%-12s %9s %9s %9s %7s %10s\n' "$route" "$(field "$out" messages)" \
    "$(field "$out" p50_ms)" "$(field "$out" p99_ms)" $(($(builds_of bench_core_01) - built_before)) \
    "$(awk -v t="$total_ms" -v n="$asked" 'BEGIN { if (n > 0) printf "%.0f", t / n; else print "-" }')"
done
stop_velk || die "velk-core exited with status $stop_status"
