#!/usr/bin/env bash
# The window reads of a core against the size of its deleted list: GET /search and GET /recall
# p50 and p99 on a 5000-message core with 0, 10 000 and 100 000 deleted entries, then one table.
#
#   server/bench/hidden_entries.sh <release build dir> [--seconds 5] [--runs 3]
#       [--counts 0,10000,100000] [--query seltenwort] [--server-cpus 2-3] [--client-cpus 4]
#       [--core-bin <velk-core>]
#
# The build dir must hold velk-core, velk_fixture_core and wrk must be on the path; nothing is
# built here. --core-bin times another velk-core (an earlier build) over the same fixtures. Each
# core is a planted 5000-message fixture (velk_fixture_core ... planted) whose state file lists
# that many deleted entries: well-formed 64-hex hashes of no message, so every answer is the same
# and only the lists' size differs. The query (a rare term by default, so that the ranking costs
# little beside the lists) is asked of both routes. One connection per run; each figure is the
# median of --runs runs. Aim: the 100 000 case within 1.5x the 0 case. Exits non-zero when a
# request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
seconds=5
runs=3
counts=0,10000,100000
query=seltenwort
server_cpus=2-3
client_cpus=4
core_bin=$build/server/velk-core
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --seconds) seconds=$2 ;;
    --runs) runs=$2 ;;
    --counts) counts=$2 ;;
    --query) query=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --core-bin) core_bin=$2 ;;
    *) usage ;;
  esac
  shift 2
done

fixture_bin=$build/server/bench/velk_fixture_core
for bin in "$core_bin" "$fixture_bin"; do
  [ -x "$bin" ] || { echo "hidden_entries: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "hidden_entries: wrk missing" >&2; exit 2; }
command -v curl >/dev/null || { echo "hidden_entries: curl missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-hidden-entries.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

# plant <core> <count>: the core's state file lists <count> deleted entries in place of none.
plant() {
  local state=$data/tenants/$1/state.json
  grep -q '"deleted_entries": \[\]' "$state" || die "no empty deleted_entries in $state"
  awk -v n="$2" '
    /"deleted_entries": \[\]/ {
      at = index($0, "[]")
      printf "%s[", substr($0, 1, at - 1)
      for (i = 1; i <= n; i++) printf "%s\"%064x\"", (i > 1 ? ", " : ""), i
      print "]" substr($0, at + 2)
      next
    }
    { print }' "$state" >"$state.tmp"
  mv "$state.tmp" "$state"
}

IFS=, read -r -a sizes <<<"$counts"
echo "hidden_entries: $(basename "$core_bin") $core_bin; $runs x $seconds s per case; server on" \
  "cpus $server_cpus, wrk on $client_cpus; in $work" >&2
mkdir -p "$data"
for n in "${sizes[@]}"; do
  taskset -c "$client_cpus" "$fixture_bin" "$data" "bench_hidden_$n" 5000 7 planted >&2 ||
    die "fixture failed"
  plant "bench_hidden_$n" "$n"
done
start_velk "$data" "$log" "$server_cpus" || die "velk-core did not start"

declare -A p50s p99s
for n in "${sizes[@]}"; do
  core=bench_hidden_$n
  for route in search recall; do
    path="/$route?q=$query"
    # The first request loads the core and builds its window index.
    fetch "$core" "$path" >/dev/null
    p50_list=()
    p99_list=()
    for _ in $(seq "$runs"); do
      read -r _ p50 p99 <<<"$(wrk_run 1 "$core" "$path")"
      p50_list+=("$p50")
      p99_list+=("$p99")
    done
    p50s[$route/$n]=$(printf '%s\n' "${p50_list[@]}" | median)
    p99s[$route/$n]=$(printf '%s\n' "${p99_list[@]}" | median)
    echo "  GET $path, $n deleted: p50 ${p50s[$route/$n]} ms (runs ${p50_list[*]})," \
      "p99 ${p99s[$route/$n]} ms (runs ${p99_list[*]})" >&2
  done
done
stop_velk || die "velk-core exited with status $stop_status"

echo
printf '%-28s %10s %10s %10s  %s\n' case deleted "p50 ms" "p99 ms" "p50 / 0 deleted"
printf '%.0s-' $(seq 80)
echo
first=${sizes[0]}
for route in search recall; do
  for n in "${sizes[@]}"; do
    r=$(ratio "${p50s[$route/$n]}" "${p50s[$route/$first]}")
    aim=
    if [ "$n" != "$first" ]; then aim=$(verdict "$r" 1.5); fi
    printf '%-28s %10s %10s %10s  %s\n' "GET /$route?q=$query" "$n" "${p50s[$route/$n]}" \
      "${p99s[$route/$n]}" "$aim"
  done
done
