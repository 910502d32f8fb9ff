#!/usr/bin/env bash
# Recalls of many unknown terms over a large core of chat-like messages, full and window, and
# ordinary recalls beside them, over HTTP; one table.
#
#   server/bench/recall_terms.sh <release build dir> [--runs 3] [--seconds 5]
#       [--only huge,crowd,ordinary] [--messages 600000] [--core-bin <velk-core>]
#       [--versus <velk-core>] [--server-cpus 0-1] [--client-cpus 2]
#
# The build dir must hold the bench targets (-DVELK_BUILD_BENCH=ON); nothing is built here.
# --core-bin runs another build's server over the same cores; --versus names a second server
# (an older build, say) that the ordinary case measures beside the first, alternately. Cores
# (velk_fixture_core ... chat:<words>): --messages messages over a vocabulary of 6300 words,
# and as many over 10 000 words; the ordinary case also writes a core of planted contents,
# whose vocabulary holds every message number (about 600 000 terms). Query terms are
# random words of 4 to 10 letters that no core holds, each once. Cases (--only, comma list):
#   huge      GET /recall?full=true&q=<20 000 terms> on the 6300-word core against
#             GET /recall?q=<the same> (the window recall, the newest 5000 messages); then
#             10 000 terms on the 10 000-word core, both ways; the median of --runs requests
#   crowd     8 of the 20 000-term full recalls at once, --runs rounds: the time of each
#   ordinary  wrk at 1 connection for --seconds: full recall of two vocabulary words, of one
#             unknown word and of a one-edit typo of a vocabulary word, on the 6300-word core and
#             on the planted one; the median of --runs runs' p50, each run on a server started
#             for it (then one of --versus)
# Every full recall is asked once before it is timed (the first claims the full index).
# Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
runs=3
seconds=5
only=huge,crowd,ordinary
messages=600000
core_bin=$build/server/velk-core
versus=
server_cpus=0-1
client_cpus=2
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --runs) runs=$2 ;;
    --seconds) seconds=$2 ;;
    --only) only=$2 ;;
    --messages) messages=$2 ;;
    --core-bin) core_bin=$2 ;;
    --versus) versus=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done

fixture_bin=$build/server/bench/velk_fixture_core
for bin in "$core_bin" "$fixture_bin" ${versus:+"$versus"}; do
  [ -x "$bin" ] || { echo "recall_terms: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "recall_terms: wrk missing" >&2; exit 2; }
command -v curl >/dev/null || { echo "recall_terms: curl missing" >&2; exit 2; }

work=$(mktemp -d "$PWD/velk-recall-terms.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

# query_terms <core> <count> <seed>: <count> distinct random words of 4 to 10 letters, none in
# the core's messages, joined by spaces.
query_terms() {
  cat "$data/tenants/$1"/twigs/*.jsonl |
    sed -n 's/^{"content":"\([^"]*\)".*/\1/p' |
    awk -v count="$2" -v seed="$3" '
      { for (i = 1; i <= NF; ++i) known[$i] = 1 }
      END {
        srand(seed)
        while (made < count) {
          len = 4 + int(rand() * 7)
          w = ""
          for (k = 0; k < len; ++k) w = w sprintf("%c", 97 + int(rand() * 26))
          if (w in known) continue
          known[w] = 1
          printf "%s%s", made++ ? " " : "", w
        }
      }'
}

# word_of <core> <n>: the <n>th word (from 1) of the core's first message after "turn 00:".
word_of() {
  head -n 1 "$data/tenants/$1/twigs/twig_000000.jsonl" |
    sed -n 's/^{"content":"turn 00: \([^"]*\)".*/\1/p' | cut -d' ' -f"$2"
}

# timed <core> <path> [terms file]: the milliseconds of one GET from $client_cpus, with the
# file's text as q (too long for one command-line argument); the answer's count in
# $work/count.txt.
timed() {
  local out
  out=$(taskset -c "$client_cpus" curl -sS --max-time 600 -o "$work/body.txt" \
    -w '%{http_code} %{time_total}' -H "x-tenant-id: $1" ${3:+-G --data-urlencode "q@$3"} \
    "http://127.0.0.1:$port$2") || die "curl failed: $2"
  [ "${out%% *}" = 200 ] || die "$2 answered ${out%% *}: $(head -c 300 "$work/body.txt")"
  sed -n 's/^{"count":\([0-9]*\).*/\1/p' "$work/body.txt" >"$work/count.txt"
  awk -v t="${out##* }" 'BEGIN { printf "%.1f", t * 1000 }'
}

# median_of <core> <path> <terms file>: the median milliseconds of --runs requests, after one
# untimed, in med; sets all_ms to every figure and count to the answer's count.
median_of() {
  local times=()
  timed "$@" >/dev/null
  for _ in $(seq "$runs"); do times+=("$(timed "$@")"); done
  all_ms="${times[*]}"
  count=$(cat "$work/count.txt")
  med=$(printf '%s\n' "${times[@]}" | median)
}

echo "recall_terms: server $core_bin on cpus $server_cpus, clients on $client_cpus;" \
  "$messages messages a core; in $work" >&2
mkdir -p "$data"
if selected huge || selected crowd || selected ordinary; then
  "$fixture_bin" "$data" chat6300 "$messages" 7 chat:6300 >&2 || die "fixture failed"
fi
if selected huge; then
  "$fixture_bin" "$data" chat10000 "$messages" 7 chat:10000 >&2 || die "fixture failed"
fi
if selected ordinary; then
  "$fixture_bin" "$data" planted "$messages" 7 planted >&2 || die "fixture failed"
fi
query_terms chat6300 20000 1 >"$work/terms20k.txt"
if selected huge || selected crowd; then
  start_velk "$data" "$log" "$server_cpus" || die "velk-core did not start"
fi
vocabulary() { fetch "$1" /index/stats | sed -n 's/.*"terms":\([0-9]*\).*/\1/p'; }

if selected huge; then
  query_terms chat10000 10000 2 >"$work/terms10k.txt"
  for huge_case in "chat6300 20000 terms20k" "chat10000 10000 terms10k"; do
    read -r core n file <<<"$huge_case"
    words=$(vocabulary "$core")
    median_of "$core" "/recall?full=true" "$work/$file.txt"
    full=$med full_all=$all_ms full_count=$count
    median_of "$core" /recall "$work/$file.txt"
    window=$med
    row "full recall, $n unknown terms, $words-term vocabulary (ms: $full_all)" "$full ms" \
      "window recall (ms: $all_ms)" "$window ms" \
      "$(ratio "$full" "$window")x; counts $full_count / $count"
  done
fi

if selected crowd; then
  timed chat6300 "/recall?full=true" "$work/terms20k.txt" >/dev/null
  for round in $(seq "$runs"); do
    pids=()
    for k in $(seq 8); do
      taskset -c "$client_cpus" curl -sS --max-time 600 -o /dev/null -w '%{http_code} %{time_total}\n' \
        -H 'x-tenant-id: chat6300' -G --data-urlencode "q@$work/terms20k.txt" \
        "http://127.0.0.1:$port/recall?full=true" >"$work/crowd-$k.txt" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || die "a crowd request failed"; done
    server_alive || die "velk-core died during the crowd"
    grep -qv '^200 ' "$work"/crowd-*.txt && die "a crowd request did not answer 200"
    each=$(awk '{ printf "%.0f\n", $2 * 1000 }' "$work"/crowd-*.txt | sort -n | tr '\n' ' ')
    row "8 full recalls of 20 000 terms at once, round $round (ms each)" "$each" "-" "-" \
      "slowest $(echo "$each" | awk '{ print $NF }') ms"
  done
fi

stop_velk || die "velk-core did not exit cleanly"

if selected ordinary; then
  unknown=$(query_terms chat6300 1 3)
  w1=$(word_of chat6300 1)
  w2=$(word_of chat6300 2)
  queries=("chat6300 two words|$w1%20$w2" "chat6300 one unknown word|$unknown"
    "chat6300 one typo|${w1:0:2}${w1:3}" "planted two words|markeralpha%20markerbeta"
    "planted one unknown word|$unknown" "planted one typo|markerbetta")
  servers=("$core_bin")
  [ -z "$versus" ] || servers+=("$versus")
  declare -A p50s words
  # Each run starts each server afresh over the same cores, one after the other, so that both
  # see the same moment of a shared machine.
  for _ in $(seq "$runs"); do
    for s in "${!servers[@]}"; do
      core_bin=${servers[$s]}
      start_velk "$data" "$log" "$server_cpus" || die "$core_bin did not start"
      for query in "${queries[@]}"; do
        core=${query%% *} q=${query#*|}
        [ -n "${words[$core]:-}" ] || words[$core]=$(vocabulary "$core")
        path="/recall?full=true&q=$q"
        fetch "$core" "$path" >/dev/null
        read -r _ p50 _ <<<"$(wrk_run 1 "$core" "$path")"
        p50s["$s|$query"]="${p50s["$s|$query"]:-} $p50"
      done
      stop_velk || die "$core_bin did not exit cleanly"
    done
  done
  for query in "${queries[@]}"; do
    core=${query%% *} label=${query#* } q=${query#*|}
    label=${label%%|*}
    # shellcheck disable=SC2086
    after=$(printf '%s\n' ${p50s["0|$query"]} | median)
    base="-" base_ms="-" aim="-"
    if [ -n "$versus" ]; then
      # shellcheck disable=SC2086
      base_ms=$(printf '%s\n' ${p50s["1|$query"]} | median)
      base="--versus (p50s:${p50s["1|$query"]})"
      aim="$(ratio "$after" "$base_ms")x"
    fi
    row "full recall, $label ($q), ${words[$core]}-term vocabulary (p50s:${p50s["0|$query"]})" \
      "$after ms" "$base" "$base_ms ms" "$aim"
  done
fi

print_rows '%-110s | %-22s | %-28s | %-14s | %s\n' 200
