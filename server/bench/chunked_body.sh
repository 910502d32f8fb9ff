#!/usr/bin/env bash
# One large POST /message sent chunked (in parts of 4 KiB, 64 KiB and 1 MiB) beside the same
# request with a Content-Length, to a running velk-core; the median of --runs runs each, the runs
# of every case interleaved in an order that turns by one case per run, each after the server has
# gone quiet, so that a drifting machine moves them all alike.
#
#   server/bench/chunked_body.sh <release build dir> [--bytes 20000000] [--runs 3]
#       [--server-cpus 6] [--client-cpus 7] [--aim 1.2]
#
# The build dir must hold velk-core and velk_http_load (-DVELK_BUILD_BENCH=ON); nothing is built
# here. Each run writes to a core of its own, so no run appends to a core another one grew. Each
# case is sent twice: as a message the core appends, and as a body the server reads whole and then
# refuses at its first byte (the transport and the reading without the append). Prints a table of
# each: case, median seconds, each run, and the ratio to the declared body with the verdict against
# --aim. Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
bytes=20000000
runs=3
server_cpus=6
client_cpus=7
aim=1.2
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --bytes) bytes=$2 ;;
    --runs) runs=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --aim) aim=$2 ;;
    *) usage ;;
  esac
  shift 2
done

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
for bin in "$core_bin" "$load_bin"; do
  [ -x "$bin" ] || { echo "chunked_body: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "$PWD/velk-chunked-body.XXXXXX")
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

start_velk "$work/data" "$log" "$server_cpus" || die "velk-core did not start"

# case name and chunk size (0: Content-Length); each also as read_<case>, a body the server reads
# whole and refuses at its first byte as not JSON: the transport and the reading alone.
cases=("declared 0" "chunked_4k 4096" "chunked_64k 65536" "chunked_1m 1048576")
all_cases=("${cases[@]}" "${cases[@]/#/read_}")

# quiet: waits (10 s at most) until the server has used no CPU for 200 ms, so that no request is
# timed beside the background work an earlier append left (its persist, its index writes).
quiet() {
  local before after
  for _ in $(seq 50); do
    before=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    sleep 0.2
    after=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    [ "$before" != "$after" ] || return 0
  done
}

declare -A took
for run in $(seq "$runs"); do
  # Each run starts one case further on, so that no case always comes first or always follows
  # the same one.
  for i in $(seq 0 $((${#all_cases[@]} - 1))); do
    c=${all_cases[$(((i + run) % ${#all_cases[@]}))]}
    read -r name chunk <<<"$c"
    quiet
    args=(one --core "bench_chunk_${run}_${name}" --bytes "$bytes")
    [ "$chunk" = 0 ] || args+=(--chunk "$chunk")
    [[ "$name" != read_* ]] || args+=(--unparsable)
    out=$(velk_load "${args[@]}")
    took[$name]+="$(field "$out" seconds) "
    echo "  run $run $name: $(field "$out" seconds) s" >&2
  done
done
stop_velk || die "velk-core exited with status $stop_status"

median_of() { tr ' ' '\n' <<<"${took[$1]}" | grep . | median; }

# table <prefix> <title>: the four cases of one kind against that kind's declared body.
table() {
  local prefix=$1 declared name m against
  declared=$(median_of "${prefix}declared")
  echo
  echo "$2"
  printf '%-20s %-10s %-24s %s\n' case median runs "vs declared"
  printf '%.0s-' $(seq 84)
  echo
  for c in "${cases[@]}"; do
    read -r name _ <<<"$c"
    name=$prefix$name
    m=$(median_of "$name")
    against=-
    [ "$name" = "${prefix}declared" ] || against=$(verdict "$(ratio "$m" "$declared")" "$aim")
    printf '%-20s %-10s %-24s %s\n' "$name" "$m" "${took[$name]}" "$against"
  done
}
table "" "POST /message of $bytes bytes of content, seconds"
table read_ "the same body refused as not JSON once read whole, seconds"
