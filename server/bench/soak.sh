#!/usr/bin/env bash
# A long mixed run against one velk-core: what grows and what stalls over minutes of writes and
# reads on more cores than may keep a full index.
#
#   server/bench/soak.sh <release build dir> [--minutes 10] [--writers 32] [--readers 4]
#       [--cores 4] [--pause-ms 100] [--idle 20] [--report-seconds 60] [--max-full 3]
#       [--server-cpus 8-11] [--client-cpus 12-13] [--keep-log <file>]
#       [--server-env VAR=value]... [--msg-bytes 44] [--doc-bytes 231]
#
# The build dir must hold velk-core and velk_http_load (-DVELK_BUILD_BENCH=ON); nothing is built
# here. One server on a fresh data directory below the current directory
# (max_active_full_indices --max-full); --writers clients, each appending POST /message to its
# own session on one of --cores cores and sleeping --pause-ms after each answer (0: a saturating
# loop, whose history, and every full index over it, grows by thousands of messages a second);
# for --idle seconds alone (the idle figures), then for --minutes beside --readers clients that
# ask the cores in turn for GET /search, /recall, /recall?full=true and /full/search. Every
# --report-seconds one row: the server's resident set (VmRSS) at its end and its peak so far
# (VmHWM), the interval's append p50/p99/max and read p99/max (and three reads' own p99), and the
# server log's counts so far of "Index stale" lines and of full-index builds from twig files.
# Then the verdicts: RSS flat after the first minutes (the last row within 15 % of the one at
# 3 minutes, or of the middle row on a shorter run), append p99 within 10x its idle value, no
# stale rebuild. Each row also estimates the bytes the stored messages themselves hold (data_mb:
# every message appended so far at --msg-bytes in the core's tables, and at --doc-bytes in a
# resident full index for the share --max-full / --cores of them, velk_core_memory_bench's
# figures for messages without source id and for documents of eight writers a core) and what
# RSS holds beyond them (other_mb), which stays flat while only the data grows. --server-env adds
# a variable to the server's environment (an allocator's tuning, an LD_PRELOAD). Exits non-zero
# when a request failed or the server died.
set -euo pipefail

usage() {
  sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
minutes=10
writers=32
readers=4
cores=4
pause_ms=100
idle=20
report_seconds=60
max_full=3
server_cpus=8-11
client_cpus=12-13
keep_log=
msg_bytes=44
doc_bytes=231
server_env=()
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --minutes) minutes=$2 ;;
    --writers) writers=$2 ;;
    --readers) readers=$2 ;;
    --cores) cores=$2 ;;
    --pause-ms) pause_ms=$2 ;;
    --idle) idle=$2 ;;
    --report-seconds) report_seconds=$2 ;;
    --max-full) max_full=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --keep-log) keep_log=$2 ;;
    --server-env) server_env+=("$2") ;;
    --msg-bytes) msg_bytes=$2 ;;
    --doc-bytes) doc_bytes=$2 ;;
    *) usage ;;
  esac
  shift 2
done

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
for bin in "$core_bin" "$load_bin"; do
  [ -x "$bin" ] || { echo "soak: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "$PWD/velk-soak.XXXXXX")
log=$work/server.log
# shellcheck source=server_lib.sh
source "$(dirname "$0")/server_lib.sh"
if [ -n "$keep_log" ]; then
  trap 'cp "$log" "$keep_log" 2>/dev/null || true; cleanup' EXIT
fi

start_velk "$work/data" "$log" "$server_cpus" VELK_MAX_ACTIVE_FULL_INDICES="$max_full" \
  "${server_env[@]}" ||
  die "velk-core did not start"

count_log() { grep -c "$1" "$log" || true; }
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
# data_mb <messages stored>: what they hold by the per-message and per-document figures.
data_mb() {
  awk -v n="$1" -v m="$msg_bytes" -v d="$doc_bytes" -v f="$max_full" -v c="$cores" 'BEGIN {
    share = f >= c ? 1 : f / c
    printf "%.0f", n * (m + d * share) / 1048576 }'
}

echo "soak: $writers writers (pausing $pause_ms ms) and $readers readers on $cores cores, ${minutes} min," \
  "max_active_full_indices $max_full, server on CPUs $server_cpus, driver on $client_cpus" >&2
printf '%6s %7s %7s %7s %8s %9s %9s %9s %9s %9s %9s %9s %9s %9s %6s %6s\n' t_s rss_mb peak_mb \
  data_mb other_mb appends app_p50 app_p99 app_max read_p99 read_max search rec_full full_srch stale builds
rows_file=$work/rows.txt
driver_status=0
stored=0
taskset -c "$client_cpus" "$load_bin" soak --port "$port" --clients "$writers" \
  --readers "$readers" --cores "$cores" --pause-ms "$pause_ms" --idle "$idle" --seconds $((minutes * 60)) \
  --report-seconds "$report_seconds" >"$work/driver.out" 2>"$work/driver.err" &
driver_pid=$!
# One row per line of the driver, the server's figures read when the line arrives.
while IFS= read -r line; do
  server_alive || die "velk-core died"
  rss=$(mb "$(rss_kb VmRSS)")
  peak=$(mb "$(rss_kb VmHWM)")
  stale=$(count_log "Index stale")
  builds=$(count_log "Building full search index from twigs")
  phase=$(field "$line" phase)
  t=$(field "$line" t_s)
  [ "$phase" = idle ] && t=idle
  stored=$((stored + $(field "$line" appends)))
  data=$(data_mb "$stored")
  printf '%6s %7s %7s %7s %8s %9s %9s %9s %9s %9s %9s %9s %9s %9s %6s %6s\n' "$t" "$rss" "$peak" \
    "$data" $((rss - data)) "$(field "$line" appends)" "$(field "$line" append_p50_ms)" \
    "$(field "$line" append_p99_ms)" "$(field "$line" append_max_ms)" "$(field "$line" read_p99_ms)" \
    "$(field "$line" read_max_ms)" "$(field "$line" search_p99_ms)" \
    "$(field "$line" recall_full_p99_ms)" "$(field "$line" full_search_p99_ms)" "$stale" "$builds"
  echo "$phase $rss $(field "$line" append_p99_ms) $stale $((rss - data))" >>"$rows_file"
done < <(tail -f --pid="$driver_pid" "$work/driver.out")
wait "$driver_pid" || driver_status=$?
server_alive || die "velk-core died"
if [ -s "$work/driver.err" ]; then
  echo "soak: the driver reported (first lines):" >&2
  head -n 10 "$work/driver.err" >&2
fi

# Verdicts over the rows: idle p99, RSS at the reference row and at the end, stale lines.
awk -v report="$report_seconds" '
  $1 == "idle" { idle_p99 = $3; next }
  { n++; rss[n] = $2; p99[n] = $3; stale = $4; other[n] = $5; if ($3 > worst) worst = $3 }
  END {
    if (n == 0) { print "soak: no rows"; exit 1 }
    ref = int(180 / report); if (ref < 1) ref = 1; if (ref >= n) ref = int((n + 1) / 2)
    growth = rss[ref] > 0 ? (rss[n] - rss[ref]) / rss[ref] : 0
    printf "\nRSS %d MB at row %d, %d MB at the end: %+.0f %% (aim <= +15 %%): %s\n", rss[ref], ref,
      rss[n], growth * 100, growth <= 0.15 ? "met" : "MISSED"
    printf "RSS beyond the estimated data: %d MB at row %d, %d MB at the end (%+d MB)\n", other[ref],
      ref, other[n], other[n] - other[ref]
    if (idle_p99 > 0) {
      printf "append p99: idle %.2f ms, worst interval %.2f ms = %.1fx (aim <= 10x): %s\n", idle_p99,
        worst, worst / idle_p99, worst <= 10 * idle_p99 ? "met" : "MISSED"
    }
    printf "\"Index stale\" lines: %d (aim 0): %s\n", stale, stale == 0 ? "met" : "MISSED"
  }' "$rows_file"
stop_velk || die "velk-core exited with status $stop_status"
[ "$driver_status" -eq 0 ] || die "the driver saw failed requests (status $driver_status)"
