#!/usr/bin/env bash
# The write path of a running velk-core beside its baselines, each case measured back to back
# with its baseline on the same disk (the current directory) in one run, then one table.
#
#   server/bench/write_path.sh <release build dir> [--seconds 60] [--only msg1,keyed,...]
#       [--fixture-messages 600000] [--mem-messages 200000] [--idle 5]
#       [--server-cpus 2-4] [--client-cpus 5-7] [--baseline-cpus 2-7]
#
# The build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); nothing is
# built here. Cases (--only takes a comma list; all by default):
#   msg1 msg64 msg256  POST /message from 1, 64, 256 keep-alive clients to one core, against
#                      SQLite single-row transactions (msg64 also against the raw fsync loop)
#   spread             64 clients over 16 cores, against SQLite with 16 database files
#   batch1 batch16     POST /message/batch of 100 items, against SQLite 100-row transactions
#   keyed              POST /message with a unique idempotencyKey, against the same unkeyed
#   load               a resident core's latency while a cold core of --fixture-messages loads
#   mem                resident memory per message beyond a window of 1000 messages
#   large              one 50 MB append and one batch of 100 000 items, with the peak RSS
#   groupcommit        the WAL group-commit buffer alone (velk_wal_bench), 64 writers with fsync
# Every run ends with the raw 50-line fsync loop of its own disk, since the disk's speed varies
# from run to run.
# The server runs with VELK_GROUPCOMMIT_FSYNC=1 on --server-cpus, the load driver on
# --client-cpus; SQLite (engine and clients in one process) and the raw loop on --baseline-cpus.
# Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
seconds=60
only=msg1,msg64,msg256,spread,batch1,batch16,keyed,load,mem,large,groupcommit
fixture_messages=600000
mem_messages=200000
idle=5
server_cpus=2-4
client_cpus=5-7
baseline_cpus=2-7
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --seconds) seconds=$2 ;;
    --only) only=$2 ;;
    --fixture-messages) fixture_messages=$2 ;;
    --mem-messages) mem_messages=$2 ;;
    --idle) idle=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --baseline-cpus) baseline_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
sqlite_bin=$build/server/bench/velk_sqlite_bench
fixture_bin=$build/server/bench/velk_fixture_core
wal_bin=$build/server/bench/velk_wal_bench
for bin in "$core_bin" "$load_bin" "$sqlite_bin" "$fixture_bin" "$wal_bin"; do
  [ -x "$bin" ] || { echo "write_path: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done

# On the working disk, not a tmpfs: syncing must cost what it costs.
work=$(mktemp -d "$PWD/velk-write-path.XXXXXX")
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

# Stops the server; fails when it had died or does not exit cleanly.
stop_server() {
  [ -n "$server_pid" ] || return 0
  local was_alive=1
  server_alive || was_alive=0
  stop_velk && return 0
  [ "$was_alive" = 1 ] || die "velk-core died (status $stop_status)"
  die "velk-core exited with status $stop_status"
}

# start_server <name> [VAR=value ...]: a fresh server on data directory $work/<name>.
start_server() {
  local name=$1
  shift
  stop_server
  log=$work/$name.log
  start_velk "$work/$name" "$log" "$server_cpus" VELK_GROUPCOMMIT_FSYNC=1 "$@" && return 0
  cat "$log" >&2
  die "velk-core did not start"
}

# The value of key=value field $2 in line $1.

# velk_load <args>: one run of the load driver against the current server.
sqlite_run() {
  local out
  out=$(taskset -c "$baseline_cpus" "$sqlite_bin" --dir "$work" "$@") || die "SQLite failed: $*"
  echo "$out"
}

raw_fsync_loop() {
  local out
  out=$(cd "$work" && taskset -c "$baseline_cpus" "$wal_bin" \
    --benchmark_filter='BM_RawAppend/fsync:1' --benchmark_format=json 2>/dev/null) ||
    die "raw fsync loop failed"
  sed -n 's/.*"msgs_per_s": \([0-9.e+]*\).*/\1/p' <<<"$out" | head -1
}

rows=()
# row <case> <velk-core figure> <baseline> <baseline figure> <ratio>
row() {
  rows+=("$1|$2|$3|$4|$5")
  echo "  $1: $2 | $3: $4 | $5" >&2
}
throughput() { printf '%.0f/s p50 %s p99 %s ms' "$(field "$1" "$2")" "$(field "$1" p50_ms)" "$(field "$1" p99_ms)"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

# velk_vs_sqlite <case label> <driver args> -- <baseline label> <sqlite args> [-- <label> <args>]...
velk_vs_sqlite() {
  local label=$1
  shift
  local args=()
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  local velk
  velk=$(velk_load load "${args[@]}" --seconds "$seconds")
  while [ $# -gt 0 ]; do
    local base_label=$1
    shift
    local base_args=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do base_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    local base
    base=$(sqlite_run "${base_args[@]}" --seconds "$seconds")
    row "$label" "$(throughput "$velk" msgs_per_s)" "$base_label" \
      "$(throughput "$base" rows_per_s)" \
      "$(ratio "$(field "$velk" msgs_per_s)" "$(field "$base" rows_per_s)")"
  done
  last_velk=$velk
}

echo "write_path: $seconds s per case; server on cpus $server_cpus, clients on $client_cpus," \
  "baselines on $baseline_cpus; in $work" >&2

if selected msg1 || selected msg64 || selected msg256 || selected spread || selected batch1 ||
  selected batch16 || selected keyed; then
  start_server write
  if selected msg1; then
    velk_vs_sqlite "POST /message, 1 client" --clients 1 -- \
      "SQLite 1 thread, 1 row/txn" --threads 1
  fi
  if selected msg64; then
    velk_vs_sqlite "POST /message, 64 clients" --clients 64 -- \
      "SQLite 64 threads, 1 row/txn" --threads 64 -- \
      "SQLite 16 threads, 1 row/txn" --threads 16
    raw=$(raw_fsync_loop)
    row "POST /message, 64 clients" "$(throughput "$last_velk" msgs_per_s)" \
      "raw 50-line fsync loop" "$(printf '%.0f/s' "$raw")" \
      "$(ratio "$(field "$last_velk" msgs_per_s)" "$raw")"
  fi
  if selected msg256; then
    velk_vs_sqlite "POST /message, 256 clients" --clients 256 -- \
      "SQLite 64 threads, 1 row/txn" --threads 64
  fi
  if selected spread; then
    velk_vs_sqlite "POST /message, 64 clients, 16 cores" --clients 64 --cores 16 -- \
      "SQLite 64 threads, 16 files" --threads 64 --files 16
    raw=$(raw_fsync_loop)
    row "POST /message, 64 clients, 16 cores" "$(throughput "$last_velk" msgs_per_s)" \
      "raw 50-line fsync loop" "$(printf '%.0f/s' "$raw")" \
      "$(ratio "$(field "$last_velk" msgs_per_s)" "$raw")"
  fi
  if selected batch1; then
    velk_vs_sqlite "POST /message/batch x100, 1 client" --clients 1 --batch 100 -- \
      "SQLite 1 thread, 100 rows/txn" --threads 1 --rows-per-txn 100
  fi
  if selected batch16; then
    velk_vs_sqlite "POST /message/batch x100, 16 clients" --clients 16 --batch 100 -- \
      "SQLite 16 threads, 100 rows/txn" --threads 16 --rows-per-txn 100
  fi
  if selected keyed; then
    keyed=$(velk_load load --clients 64 --keyed --seconds "$seconds")
    unkeyed=$(velk_load load --clients 64 --seconds "$seconds")
    row "POST /message keyed, 64 clients" "$(throughput "$keyed" msgs_per_s)" \
      "same, unkeyed" "$(throughput "$unkeyed" msgs_per_s)" \
      "$(ratio "$(field "$keyed" msgs_per_s)" "$(field "$unkeyed" msgs_per_s)")"
  fi
  stop_server
fi

if selected load; then
  echo "write_path: writing a cold core of $fixture_messages messages" >&2
  taskset -c "$baseline_cpus" "$fixture_bin" "$work/load" bench_big "$fixture_messages" >&2 ||
    die "fixture failed"
  taskset -c "$baseline_cpus" "$fixture_bin" "$work/load" bench_cold 20000 >&2 || die "fixture failed"
  start_server load
  probe=$(velk_load probe --core bench_resident --clients 4 --idle "$idle" \
    --trigger bench_big:session-0 --trigger bench_cold:session-1)
  row "resident core while $fixture_messages-message core loads" \
    "p50 $(field "$probe" load_p50_ms) p99 $(field "$probe" load_p99_ms) ms" \
    "same core, idle" "p50 $(field "$probe" idle_p50_ms) p99 $(field "$probe" idle_p99_ms) ms" \
    "$(ratio "$(field "$probe" load_p99_ms)" "$(field "$probe" idle_p99_ms)")"
  row "first request, $fixture_messages-message core" "$(field "$probe" trigger0_ms) ms" "-" "-" "-"
  row "first request, 20000-message core, meanwhile" "$(field "$probe" trigger1_ms) ms" "-" "-" "-"
  stop_server
fi

# A /proc/<pid>/status field of the server, in KiB.
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server_pid/status"; }

if selected mem; then
  start_server mem VELK_MAX_WINDOW_MESSAGES=1000
  # Past the window, so that both samples see it full.
  velk_load load --clients 64 --count 20000 --content-bytes 40 >/dev/null
  before=$(status_kib VmRSS)
  velk_load load --clients 64 --count "$mem_messages" --content-bytes 40 >/dev/null
  after=$(status_kib VmRSS)
  per=$(awk -v a="$after" -v b="$before" -v n="$mem_messages" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
  row "RSS per message beyond a 1000 window" "$per B/msg" "-" \
    "$((before / 1024)) -> $((after / 1024)) MiB over $mem_messages msgs" "-"
  stop_server
fi

if selected large; then
  start_server large1 VELK_MAX_BODY_SIZE=536870912
  one=$(velk_load one --core bench_large --bytes 50000000)
  row "one POST /message of 50 MB" "$(field "$one" seconds) s, peak $(($(status_kib VmHWM) / 1024)) MiB" \
    "-" "-" "-"
  start_server large2 VELK_MAX_BODY_SIZE=536870912
  one=$(velk_load one --core bench_large --batch-items 100000 --content-bytes 0)
  mb=$(awk -v b="$(field "$one" body_bytes)" 'BEGIN { printf "%.1f", b / 1e6 }')
  row "one batch of 100000 items ($mb MB)" \
    "$(field "$one" seconds) s, peak $(($(status_kib VmHWM) / 1024)) MiB" "-" "-" "-"
  stop_server
fi

if selected groupcommit; then
  out=$(cd "$work" && taskset -c "$baseline_cpus" "$wal_bin" \
    --benchmark_filter='BM_GroupCommit/writers:64/fsync:1|BM_RawAppend/fsync:1' \
    --benchmark_format=json 2>/dev/null) || die "group-commit benchmark failed"
  figures=$(sed -n 's/.*"msgs_per_s": \([0-9.e+]*\).*/\1/p' <<<"$out")
  group=$(head -1 <<<"$figures")
  raw=$(sed -n 2p <<<"$figures")
  row "WAL group commit, 64 writers, fsync" "$(printf '%.0f/s' "$group")" \
    "raw 50-line fsync loop, same run" "$(printf '%.0f/s' "$raw")" "$(ratio "$group" "$raw")"
fi

raw=$(raw_fsync_loop)
row "raw 50-line fsync loop, end of this run" "$(printf '%.0f/s' "$raw")" "-" "-" "-"

echo
format='%-46s | %-32s | %-31s | %-32s | %s\n'
# shellcheck disable=SC2059
printf "$format" case velk-core baseline "baseline figure" ratio
printf '%.0s-' $(seq 158)
echo
for r in "${rows[@]}"; do
  IFS='|' read -r c v b f x <<<"$r"
  # shellcheck disable=SC2059
  printf "$format" "$c" "$v" "$b" "$f" "$x"
done
echo "Figures: messages (rows) per second, and p50/p99 of one request (transaction) in ms."
echo "Ratio: velk-core over baseline for throughput; loading over idle for the p99."
