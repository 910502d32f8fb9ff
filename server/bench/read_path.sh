#!/usr/bin/env bash
# The read path of a running velk-core over HTTP beside SQLite FTS5 over the same messages, in
# one run, then one table.
#
#   server/bench/read_path.sh <release build dir> [--seconds 5] [--only http,full,append,merkle]
#       [--server-cpus 2-4] [--client-cpus 5-7] [--baseline-cpus 5-7] [--appenders 4]
#
# The build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); nothing is
# built here. Two cores of planted contents (velk_fixture_core ... planted) are written first: a
# 5000-message core (one whole window) and a 100 000-message core. Queries: a rare term
# (seltenwort), a term in 80 % (markercommon), two terms (markeralpha markerbeta, together in 1
# of 437) and a one-edit typo (markerbetta). Cases (--only takes a comma list; all by default):
#   http     GET /health (the floor), /search, /recall and /fuzzy on the 5000-message core, with
#            wrk at 1 and 16 keep-alive connections, each path asked once before it is timed
#   full     /recall?full=true, /full/recall?full=true, /full/search and /suggest on the
#            100 000-message core, warm (the full index claimed by the first request)
#   append   POST /message p99 of --appenders clients to one core, alone, while 16 wrk
#            connections search it, while they search another core (the same CPU load, no
#            core shared with the appends), and while they ask the same core for /fuzzy and for
#            a full recall
#   merkle   GET /merkle/root after one append: the first on a freshly loaded 100 000-message core
#            (every twig hashed; three cores) against later rounds on the same core
# The FTS5 figures (velk_fts5_core) are in-process: no HTTP, so /health's p99 is their floor.
# Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
seconds=5
only=http,full,append,merkle
server_cpus=2-4
client_cpus=5-7
baseline_cpus=5-7
appenders=4
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --seconds) seconds=$2 ;;
    --only) only=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --baseline-cpus) baseline_cpus=$2 ;;
    --appenders) appenders=$2 ;;
    *) usage ;;
  esac
  shift 2
done

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
fixture_bin=$build/server/bench/velk_fixture_core
fts5_bin=$build/server/bench/velk_fts5_core
for bin in "$core_bin" "$load_bin" "$fixture_bin" "$fts5_bin"; do
  [ -x "$bin" ] || { echo "read_path: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "read_path: wrk missing" >&2; exit 2; }
command -v curl >/dev/null || { echo "read_path: curl missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-read-path.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

start_server() { start_velk "$data" "$log" "$server_cpus" || die "velk-core did not start"; }

# measure <connections> <core> <path>: sets rps, p50 and p99 from one wrk_run.
measure() {
  local out
  out=$(wrk_run "$@")
  read -r rps p50 p99 <<<"$out"
}

rows=()
# row <case> <conns> <rps> <p50> <p99> <baseline> <baseline p99> <verdict>
row() {
  rows+=("$1|$2|$3|$4|$5|$6|$7|$8")
  echo "  $1 c=$2: $3/s p50 $4 p99 $5 | $6 $7 | $8" >&2
}

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }

# fts5 <core> <runs> <query>...: sets fts_p99[<core>/<query>] from velk_fts5_core over the
# core's twig files.
declare -A fts_p99
fts5() {
  local core=$1 runs=$2
  shift 2
  local out
  out=$(taskset -c "$baseline_cpus" "$fts5_bin" "$data/tenants/$core/twigs" "$runs" "$@") ||
    die "FTS5 baseline failed"
  echo "  FTS5 over $core: $(tr '\n' ' ' <<<"$out")" >&2
  local q
  for q in "$@"; do
    fts_p99["$core/$q"]=$(grep -F "query=\"$q\"" <<<"$out" | sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p')
  done
}

declare -A enc=([seltenwort]=seltenwort [markercommon]=markercommon
  ["markeralpha markerbeta"]=markeralpha%20markerbeta [markerbetta]=markerbetta)
queries=(seltenwort markercommon "markeralpha markerbeta")

echo "read_path: $seconds s per case; server on cpus $server_cpus, clients on $client_cpus," \
  "FTS5 on $baseline_cpus; in $work" >&2
mkdir -p "$data"
if selected http; then
  taskset -c "$baseline_cpus" "$fixture_bin" "$data" bench_window 5000 7 planted >&2 ||
    die "fixture failed"
fi
if selected full || selected merkle; then
  taskset -c "$baseline_cpus" "$fixture_bin" "$data" bench_big 100000 7 planted >&2 ||
    die "fixture failed"
fi
if selected merkle; then
  for k in 1 2 3; do cp -r "$data/tenants/bench_big" "$data/tenants/bench_merkle_$k"; done
fi
start_server

measure 1 default /health
health1=$p99

if selected http; then
  fts5 bench_window 1000 "${queries[@]}" markerbetta
  for conns in 1 16; do
    measure "$conns" default /health
    row "GET /health" "$conns" "$rps" "$p50" "$p99" "-" "-" "floor"
  done
  for q in "${queries[@]}"; do
    for route in search recall; do
      path="/$route?q=${enc[$q]}"
      fetch bench_window "$path" >/dev/null
      for conns in 1 16; do
        measure "$conns" bench_window "$path"
        base=${fts_p99[bench_window/$q]}
        verdict="-"
        if [ "$conns" = 1 ] && [ "$route" = search ]; then
          limit=$(sum "$base" "$health1")
          if lt "$p99" "$limit"; then verdict="met (< $limit)"; else verdict="MISSED (>= $limit)"; fi
        fi
        row "GET $path (5000)" "$conns" "$rps" "$p50" "$p99" "FTS5 \"$q\"" "$base" "$verdict"
      done
    done
  done
  path="/fuzzy?q=markerbetta"
  fetch bench_window "$path" >/dev/null
  for conns in 1 16; do
    measure "$conns" bench_window "$path"
    row "GET $path (5000)" "$conns" "$rps" "$p50" "$p99" "FTS5 \"markerbetta\"" \
      "${fts_p99[bench_window/markerbetta]}" "-"
  done
fi

if selected full; then
  # The term in 80 % ranks 80 000 rows a run.
  fts5 bench_big 100 "${queries[@]}"
  for q in "${queries[@]}"; do
    for path in "/recall?full=true&q=${enc[$q]}" "/full/recall?full=true&q=${enc[$q]}" \
      "/full/search?q=${enc[$q]}"; do
      fetch bench_big "$path" >/dev/null
      for conns in 1 16; do
        measure "$conns" bench_big "$path"
        base=${fts_p99[bench_big/$q]}
        verdict="-"
        if [ "$conns" = 1 ] && [[ "$path" == /recall* ]] && [ "$q" != markercommon ]; then
          if lt "$p99" "$base"; then verdict="met (< $base)"; else
            verdict="MISSED (>= $base; floor $health1)"; fi
        fi
        # Requests of an earlier case that the server is still answering can starve a whole run.
        if [ "$rps" = 0 ]; then verdict="NO ANSWER within ${seconds} s"; fi
        row "GET $path (100k)" "$conns" "$rps" "$p50" "$p99" "FTS5 \"$q\"" "$base" "$verdict"
      done
    done
  done
  path="/suggest?prefix=mark"
  fetch bench_big "$path" >/dev/null
  for conns in 1 16; do
    measure "$conns" bench_big "$path"
    row "GET $path (100k)" "$conns" "$rps" "$p50" "$p99" "-" "-" "-"
  done
fi

if selected append; then
  # velk_http_load writes to bench_core_01 (and bench_core_02 with --cores 2): a full window
  # in each first, then the runs, which append to bench_core_01 only.
  velk_load load --clients 16 --count 10000 --cores 2 >/dev/null
  search=/search?q=deployment
  fetch bench_core_01 "$search" >/dev/null
  fetch bench_core_02 "$search" >/dev/null
  alone=$(velk_load load --clients "$appenders" --seconds "$seconds")
  fuzzy=/fuzzy?q=deploymnet
  full='/recall?full=true&q=deployment'
  fetch bench_core_01 "$fuzzy" >/dev/null
  fetch bench_core_01 "$full" >/dev/null
  # appends_beside <searched core> <row label> [path]: the appends while 16 wrk connections ask
  # <searched core> for <path> (the search by default). Searching the other core loads the
  # server's CPUs alike but shares no core lock and no window with the appends, which tells CPU
  # starvation from contention on the core.
  appends_beside() {
    local searched=$1 label=$2 asked=${3:-$search}
    taskset -c "$client_cpus" wrk -t4 -c16 -d"$((seconds + 2))s" -H "x-tenant-id: $searched" \
      "http://127.0.0.1:$port$asked" >"$work/wrk-append.txt" 2>&1 &
    local wrk_pid=$!
    sleep 1
    local under
    under=$(velk_load load --clients "$appenders" --seconds "$seconds")
    wait "$wrk_pid" || die "wrk failed beside the appends"
    if grep -q 'Non-2xx' "$work/wrk-append.txt"; then die "searches failed"; fi
    local searches r verdict
    searches=$(awk '$1 == "Requests/sec:" { printf "%.0f", $2 }' "$work/wrk-append.txt")
    r=$(ratio "$(field "$under" p99_ms)" "$(field "$alone" p99_ms)")
    if [ "$searched" != bench_core_01 ] || [ "$asked" != "$search" ]; then
      verdict="diagnostic (${r}x)"
    elif lt "$r" 1.5000001; then
      verdict="met (${r}x <= 1.5x)"
    else
      verdict="MISSED (${r}x > 1.5x)"
    fi
    row "POST /message, $appenders clients, 16 searching $label ($searches searches/s)" \
      "$appenders" "$(field "$under" msgs_per_s | cut -d. -f1)" "$(field "$under" p50_ms)" \
      "$(field "$under" p99_ms)" "appends alone (p50 $(field "$alone" p50_ms))" \
      "$(field "$alone" p99_ms)" "$verdict"
  }
  appends_beside bench_core_01 "the same core"
  appends_beside bench_core_02 "another core"
  appends_beside bench_core_01 "the same core by /fuzzy" "$fuzzy"
  appends_beside bench_core_01 "the same core by full recall" "$full"
fi

if selected merkle; then
  append_body() { printf '{"sessionId":"session-0","content":"merkle round %s"}' "$1"; }
  cold=()
  for k in 1 2 3; do
    # Loaded first, so that the timed request is the core's first root: no twig hashed before.
    fetch "bench_merkle_$k" /stats >/dev/null
    ms_of "bench_merkle_$k" POST /message "$(append_body "cold-$k")" >/dev/null
    cold+=("$(ms_of "bench_merkle_$k" GET /merkle/root)")
    grep -q '"dirty":false' "$work/body.txt" || die "cold root still dirty: $(cat "$work/body.txt")"
  done
  warm=()
  for i in $(seq 20); do
    ms_of bench_merkle_1 POST /message "$(append_body "warm-$i")" >/dev/null
    warm+=("$(ms_of bench_merkle_1 GET /merkle/root)")
    grep -q '"dirty":false' "$work/body.txt" || die "root still dirty: $(cat "$work/body.txt")"
  done
  cold_ms=$(printf '%s\n' "${cold[@]}" | median)
  warm_ms=$(printf '%s\n' "${warm[@]}" | median)
  r=$(ratio "$cold_ms" "$warm_ms")
  if lt 9.9999999 "$r"; then verdict="met (${r}x >= 10x)"; else verdict="MISSED (${r}x < 10x)"; fi
  row "GET /merkle/root after 1 append (100k, median of 20)" 1 "-" "$warm_ms" "-" \
    "cold recompute (median of 3: ${cold[*]})" "$cold_ms" "$verdict"
fi

stop_velk || die "velk-core did not exit cleanly"

echo
format='%-62s | %5s | %8s | %9s | %9s | %-40s | %11s | %s\n'
# shellcheck disable=SC2059
printf "$format" case conns "req/s" "p50 ms" "p99 ms" baseline "base p99 ms" aim
printf '%.0s-' $(seq 190)
echo
for r in "${rows[@]}"; do
  IFS='|' read -r c n s a b x y v <<<"$r"
  # shellcheck disable=SC2059
  printf "$format" "$c" "$n" "$s" "$a" "$b" "$x" "$y" "$v"
done
echo "Latencies from wrk (keep-alive, --latency); FTS5 in-process over the same contents, 1000"
echo "runs a query on the 5000-message core, 100 on the large one. /health p99 at 1 connection: $health1 ms. Merkle rows: p50 column = median ms."
