#!/usr/bin/env bash
# The history, window and maintenance views of a running velk-core beside the file work they
# cannot avoid, measured alternately in one run, then one table.
#
#   server/bench/views_path.sh <release build dir> [--seconds 5] [--runs 5]
#       [--only views,http,restrict] [--server-cpus 2-3] [--client-cpus 4-5]
#       [--baseline-cpus <server cpus>]
#
# The build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); nothing is
# built here. A core of 100 000 planted messages (49 twig files, each message with a sourceId;
# its window the newest 5000) is written by velk_fixture_core first. Cases (--only, comma list):
#   views     GET /export, /timeline, /message/by-index, /session/tail and /verify, one request at
#             a time, each round beside one run of velk_raw_baseline (load: message::load_messages
#             over the same twig files; verify: read the twigs, rehash each entry, frontier roots,
#             core root): the median of --runs rounds, and what each added to the peak resident
#             set (the server's peak set back through /proc/<pid>/clear_refs before each request)
#   http      wrk at 1 and 16 keep-alive connections: GET /health (the floor), then /time/window,
#             /time/around and /stream/chrono?limit=5000 over the full window
#   restrict  velk_restrict_bench on --baseline-cpus: PUT /message/restrict as the route runs it,
#             against a raw state write plus one WAL append, alternately, three runs of each
# Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
seconds=5
runs=5
only=views,http,restrict
server_cpus=2-3
client_cpus=4-5
baseline_cpus=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --seconds) seconds=$2 ;;
    --runs) runs=$2 ;;
    --only) only=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --baseline-cpus) baseline_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done
baseline_cpus=${baseline_cpus:-$server_cpus}

core_bin=$build/server/velk-core
fixture_bin=$build/server/bench/velk_fixture_core
raw_bin=$build/server/bench/velk_raw_baseline
restrict_bin=$build/server/bench/velk_restrict_bench
for bin in "$core_bin" "$fixture_bin" "$raw_bin" "$restrict_bin"; do
  [ -x "$bin" ] || { echo "views_path: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "views_path: wrk missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-views-path.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

# verdict <ratio> <aim>: "met (r x <= aim x)" or "MISSED (...)".
core=bench_views
twigs=$data/tenants/$core/twigs
echo "views_path: server on cpus $server_cpus, wrk on $client_cpus, baselines on" \
  "$baseline_cpus; in $work; $(uptime)" >&2
mkdir -p "$data"
taskset -c "$baseline_cpus" "$fixture_bin" "$data" "$core" 100000 7 planted >&2 ||
  die "fixture failed"
start_velk "$data" "$log" "$server_cpus" || die "velk-core did not start"
fetch "$core" /stats >/dev/null

if selected views; then
  views=("/export" "/timeline?limit=100" "/message/by-index?index=50000"
    "/session/tail?sessionId=session-3&limit=10" "/verify")
  declare -A took grew
  base_load=() base_load_kb=() base_verify=() base_verify_kb=()
  for view in "${views[@]}"; do fetch "$core" "$view" >/dev/null; done
  for _ in $(seq "$runs"); do
    out=$(taskset -c "$baseline_cpus" "$raw_bin" load "$twigs" 1) || die "raw load failed"
    base_load+=("$(field "$out" median_ms)")
    base_load_kb+=("$(($(field "$out" peak_kb) - $(field "$out" rss_kb)))")
    out=$(taskset -c "$baseline_cpus" "$raw_bin" verify "$twigs" 1) || die "raw verify failed"
    base_verify+=("$(field "$out" median_ms)")
    base_verify_kb+=("$(($(field "$out" peak_kb) - $(field "$out" rss_kb)))")
    for view in "${views[@]}"; do
      rss_reset
      before=$(rss_kb VmRSS)
      took[$view]+="$(ms_of "$core" GET "$view") "
      grew[$view]+="$(($(rss_kb VmHWM) - before)) "
    done
  done
  load_ms=$(printf '%s\n' "${base_load[@]}" | median)
  load_kb=$(printf '%s\n' "${base_load_kb[@]}" | median)
  verify_ms=$(printf '%s\n' "${base_verify[@]}" | median)
  verify_kb=$(printf '%s\n' "${base_verify_kb[@]}" | median)
  for view in "${views[@]}"; do
    ms=$(tr ' ' '\n' <<<"${took[$view]}" | grep . | median)
    kb=$(tr ' ' '\n' <<<"${grew[$view]}" | grep . | median)
    case "$view" in
      /export) base=load base_ms=$load_ms base_kb=$load_kb aim=2 ;;
      /verify) base="raw verify loop" base_ms=$verify_ms base_kb=$verify_kb aim=1.5 ;;
      *) base=load base_ms=$load_ms base_kb=$load_kb aim=1.5 ;;
    esac
    [ "$base" = load ] && base="message::load_messages"
    row "GET $view" "$ms ms, +$((kb / 1024)) MiB peak" "$base" \
      "$base_ms ms, +$((base_kb / 1024)) MiB peak" "$(verdict "$(ratio "$ms" "$base_ms")" "$aim")"
  done
fi

if selected http; then
  read -r _ _ floor1 <<<"$(wrk_run 1 "$core" /health)"
  window="/time/window?from=2025-01-01&to=2025-01-02"
  around="/time/around?timestamp=2025-01-01T12:00:00.123%2B00:00&before=50&after=50"
  chrono="/stream/chrono?limit=5000"
  count=$(fetch "$core" "$window" | sed -n 's/^{"count":\([0-9]*\).*/\1/p')
  [ "$count" = 5000 ] || die "the window holds ${count:-?} messages, not 5000"
  fetch "$core" "$chrono" | grep -q '"sourceId":"turn-' || die "/stream/chrono names no sourceId"
  declare -A p99
  for conns in 1 16; do
    for path in /health "$window" "$around" "$chrono"; do
      read -r rps p50 p <<<"$(wrk_run "$conns" "$core" "$path")"
      p99[$conns$path]=$p
      aim="-"
      [ "$path" = /health ] && aim=floor
      if [ "$path" = "$chrono" ]; then
        aim="$(verdict "$(ratio "$p" "${p99[$conns$window]}")" 2) of /time/window p99"
      fi
      row "GET $path c=$conns" "$rps/s p50 $p50 p99 $p ms" "/health c=1 p99" "$floor1 ms" "$aim"
    done
  done
fi

stop_velk || die "velk-core did not exit cleanly (status $stop_status)"

if selected restrict; then
  route=() raw=()
  items() { sed -n 's/.*"items_per_second": \([0-9.e+]*\).*/\1/p' | head -1; }
  for _ in 1 2 3; do
    for filter in BM_RestrictRoute BM_RawStateWriteAndWalAppend; do
      out=$(cd "$work" && taskset -c "$baseline_cpus" "$restrict_bin" --benchmark_min_time=1 \
        --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null) || die "$filter failed"
      if [ "$filter" = BM_RestrictRoute ]; then route+=("$(items <<<"$out")"); else
        raw+=("$(items <<<"$out")"); fi
    done
  done
  route_rps=$(printf '%.0f\n' "${route[@]}" | median)
  raw_rps=$(printf '%.0f\n' "${raw[@]}" | median)
  row "PUT /message/restrict (in process, median of 3)" "$route_rps/s" \
    "state write + WAL append" "$raw_rps/s" "$(verdict "$(ratio "$raw_rps" "$route_rps")" 1.5)"
fi

print_rows '%-58s | %-36s | %-24s | %-30s | %s\n' 170
uptime
