#!/usr/bin/env bash
# What the background tasks cost the write path of a running velk-core, measured alternately in
# one run, then one table.
#
#   server/bench/background_path.sh <release build dir> <slow-periods build dir> [--seconds 20]
#       [--rounds 2] [--only periods,persist,evict] [--server-cpus 0-3] [--client-cpus 4-5]
#
# The first build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); the
# second a velk-core built with -DVELK_BENCH_SLOW_PERIODS=ON (every fixed period x1000, so the
# periodic passes all but never run). Nothing is built here. Every server runs with
# VELK_PERSIST_DEBOUNCE_MS=50, VELK_CHECKPOINT_INTERVAL_SECS=30 and VELK_HEAP_CHECK_INTERVAL=100.
# Cases (--only, comma list):
#   periods  POST /message from 16 clients over 16 cores, each pausing 100 ms after every 20
#            appends, on a fresh server of each build in turn, --rounds times: p50 and p99, the
#            normal build's p99 within 1.10x of the slow-periods build's
#   persist  the persist_debounce_run of a core of 100 000 messages after one append each, its
#            Merkle cache warm, beside a raw write and rename of its state file, in turn (first,
#            while no other core is resident)
#   evict    4 clients appending to one core for --seconds, alone, and while another core of
#            100 000 messages with a dirty full index (built by /full/search, then one append)
#            is evicted (VELK_MAX_ACTIVE_TENANTS=2, a third core touched 2 s in), in turn:
#            p99 within 1.5x of the run alone
# Exits non-zero when any request fails or a server dies.
set -euo pipefail

usage() {
  sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
build=$(cd "$1" && pwd)
slow_build=$(cd "$2" && pwd)
shift 2
seconds=20
rounds=2
only=periods,persist,evict
server_cpus=0-3
client_cpus=4-5
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --seconds) seconds=$2 ;;
    --rounds) rounds=$2 ;;
    --only) only=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done

normal_bin=$build/server/velk-core
slow_bin=$slow_build/server/velk-core
load_bin=$build/server/bench/velk_http_load
fixture_bin=$build/server/bench/velk_fixture_core
raw_bin=$build/server/bench/velk_raw_baseline
for bin in "$normal_bin" "$slow_bin" "$load_bin" "$fixture_bin" "$raw_bin"; do
  [ -x "$bin" ] || { echo "background_path: $bin missing" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "background_path: jq missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-background-path.XXXXXX")
log=
core_bin=$normal_bin
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

settings=(VELK_PERSIST_DEBOUNCE_MS=50 VELK_CHECKPOINT_INTERVAL_SECS=30 VELK_HEAP_CHECK_INTERVAL=100)
# server <binary> <name> [VAR=value ...]: a fresh server of <binary> on $work/<name>.
server() {
  local bin=$1 name=$2
  shift 2
  stop_velk || die "velk-core exited with status $stop_status"
  core_bin=$bin
  log=$work/$name.log
  start_velk "$work/$name" "$log" "$server_cpus" "${settings[@]}" "$@" ||
    die "velk-core did not start"
}

echo "background_path: $seconds s per run; servers on cpus $server_cpus, clients on" \
  "$client_cpus; in $work; $(uptime)" >&2

if selected periods; then
  normal_p99=() slow_p99=() normal_p50=() slow_p50=()
  paced=(--clients 16 --cores 16 --pause-every 20 --pause-ms 100 --seconds "$seconds")
  for k in $(seq "$rounds"); do
    for build_name in normal slow; do
      bin=$normal_bin
      [ "$build_name" = slow ] && bin=$slow_bin
      server "$bin" "periods-$build_name-$k"
      out=$(velk_load load "${paced[@]}")
      echo "  $build_name round $k: $out" >&2
      if [ "$build_name" = normal ]; then
        normal_p50+=("$(field "$out" p50_ms)") normal_p99+=("$(field "$out" p99_ms)")
      else
        slow_p50+=("$(field "$out" p50_ms)") slow_p99+=("$(field "$out" p99_ms)")
      fi
    done
  done
  stop_velk || die "velk-core exited with status $stop_status"
  n99=$(printf '%s\n' "${normal_p99[@]}" | median)
  s99=$(printf '%s\n' "${slow_p99[@]}" | median)
  row "POST /message, 16 clients over 16 cores, paced" \
    "p50 $(printf '%s\n' "${normal_p50[@]}" | median) p99 $n99 ms" "fixed periods x1000" \
    "p50 $(printf '%s\n' "${slow_p50[@]}" | median) p99 $s99 ms" \
    "$(verdict "$(ratio "$n99" "$s99")" 1.10) (p99s ${normal_p99[*]} | ${slow_p99[*]})"
fi

big=bench_big
if selected evict || selected persist; then
  server "$normal_bin" evict VELK_MAX_ACTIVE_TENANTS=2
  taskset -c "$client_cpus" "$fixture_bin" "$work/evict" "$big" 100000 7 planted >&2 ||
    die "fixture failed"
fi

# persist_count: how many persist_debounce_run samples the server holds.
persist_count() { fetch "$big" /stats/perf | jq '.io.persist_debounce_run.count'; }
persist_mean() { fetch "$big" /stats/perf | jq '.io.persist_debounce_run.mean_us'; }

if selected persist; then
  state=$work/evict/tenants/$big/state.json
  # append_and_persist <n> <content>: one append to the big core, then a wait (30 s at most)
  # until the server holds n persist samples.
  append_and_persist() {
    fetch "$big" /message -H 'content-type: application/json' \
      --data "{\"sessionId\":\"session-1\",\"type\":\"user\",\"content\":\"$2\"}" >/dev/null
    local deadline=$((SECONDS + 30))
    until [ "$(persist_count)" -ge "$1" ]; do
      [ "$SECONDS" -lt "$deadline" ] || die "no persist after: $2"
      sleep 0.05
    done
  }
  # A first append and its persist fill the Merkle cache: every twig is hashed once.
  fetch "$big" /stats/perf/reset -X POST >/dev/null
  append_and_persist 1 "warm the Merkle cache"
  fetch "$big" /stats/perf/reset -X POST >/dev/null
  raw=() runs=10
  for i in $(seq "$runs"); do
    append_and_persist "$i" "persist round $i"
    cp "$state" "$work/state-copy.json"
    out=$(taskset -c "$server_cpus" "$raw_bin" persist "$work/state-copy.json" 1) ||
      die "raw persist failed"
    raw+=("$(field "$out" median_ms)")
  done
  # A core that changed while it was written stays due and is written again at the next tick.
  samples=$(persist_count)
  mean_ms=$(awk -v us="$(persist_mean)" 'BEGIN { printf "%.3f", us / 1000 }')
  raw_ms=$(printf '%s\n' "${raw[@]}" | median)
  row "persist_debounce_run, 100 000 messages, warm cache ($samples runs, $runs appends)" \
    "$mean_ms ms mean" \
    "write + rename of its state.json ($(($(stat -c %s "$state") / 1024)) KiB), median" \
    "$raw_ms ms" "ratio $(ratio "$mean_ms" "$raw_ms")x"
fi
# evictions: how many evictions of the big core the server log holds.
evictions() { grep -cE "(Evicted|eviction).*$big\b" "$log" || true; }
# trigger_core <core>: a session and one message on <core>, quietly.
trigger_core() {
  local url=http://127.0.0.1:$port
  curl -sS -o /dev/null -H "x-tenant-id: $1" -H 'content-type: application/json' \
    --data '{"sessionId":"trigger"}' "$url/session/start" &&
    curl -sS -o /dev/null -H "x-tenant-id: $1" -H 'content-type: application/json' \
      --data '{"sessionId":"trigger","type":"user","content":"a third core"}' "$url/message"
}

if selected evict; then
  alone_p99=() under_p99=()
  velk_load load --clients 4 --count 200 >/dev/null
  for k in $(seq "$rounds"); do
    out=$(velk_load load --clients 4 --seconds "$seconds")
    alone_p99+=("$(field "$out" p99_ms)")
    echo "  alone round $k: $out" >&2
    fetch "$big" "/full/search?q=markercommon" >/dev/null
    fetch "$big" /message -H 'content-type: application/json' \
      --data "{\"sessionId\":\"session-0\",\"type\":\"user\",\"content\":\"dirty full index $k\"}" >/dev/null
    seen=$(evictions)
    # The third core has just written, so the big one is the least recently active.
    (sleep 2 && trigger_core "bench_trigger_$k") &
    trigger_pid=$!
    out=$(velk_load load --clients 4 --seconds "$seconds")
    wait "$trigger_pid" || die "the third core's requests failed"
    under_p99+=("$(field "$out" p99_ms)")
    echo "  while evicting, round $k: $out" >&2
    [ "$(evictions)" -gt "$seen" ] || die "$big was not evicted in round $k"
  done
  a99=$(printf '%s\n' "${alone_p99[@]}" | median)
  u99=$(printf '%s\n' "${under_p99[@]}" | median)
  row "POST /message, 4 clients, another core evicted" "p99 $u99 ms" "appends alone" \
    "p99 $a99 ms" "$(verdict "$(ratio "$u99" "$a99")" 1.5) (${under_p99[*]} | ${alone_p99[*]})"
fi

stop_velk || die "velk-core exited with status $stop_status"

print_rows '%-60s | %-26s | %-44s | %-20s | %s\n' 180
uptime
