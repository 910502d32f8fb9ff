#!/usr/bin/env bash
# A core's round trip through the administration routes beside copying its files and parsing
# the document, alternately in one run, then one table.
#
#   server/bench/admin_path.sh <release build dir> [--messages 100000] [--runs 3]
#       [--server-cpus 2-3] [--baseline-cpus <server cpus>]
#
# The build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); nothing is
# built here. velk_fixture_core writes a core of --messages messages; the server loads it. Each
# round, on the working disk: a raw copy of its twig directory (cp -r), GET
# /admin/tenant/<core>/export into a file, that document parsed by the project's JSON reader
# (velk_raw_baseline parse), and POST /import of the document into a core never used before.
# Seconds are medians of --runs rounds; the peak resident set each request added is the server's
# (set back through /proc/<pid>/clear_refs before it), the parse's that of its own process.
# Aims: export + import within 10x the copy; the import's added peak below 4x the document.
# Exits non-zero when any request fails or the server dies.
set -euo pipefail

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
messages=100000
runs=3
server_cpus=2-3
baseline_cpus=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --messages) messages=$2 ;;
    --runs) runs=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --baseline-cpus) baseline_cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done
baseline_cpus=${baseline_cpus:-$server_cpus}

core_bin=$build/server/velk-core
fixture_bin=$build/server/bench/velk_fixture_core
raw_bin=$build/server/bench/velk_raw_baseline
for bin in "$core_bin" "$fixture_bin" "$raw_bin"; do
  [ -x "$bin" ] || { echo "admin_path: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "$PWD/velk-admin-path.XXXXXX")
data=$work/data
log=$work/server.log
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

core=bench_admin
echo "admin_path: server on cpus $server_cpus, baselines on $baseline_cpus; in $work;" \
  "$(uptime)" >&2
mkdir -p "$data"
taskset -c "$baseline_cpus" "$fixture_bin" "$data" "$core" "$messages" 7 plain >&2 ||
  die "fixture failed"
start_velk "$data" "$log" "$server_cpus" || die "velk-core did not start"
fetch "$core" /stats >/dev/null

doc=$work/export.json
copy_ms=() export_ms=() export_kb=() parse_ms=() parse_kb=() import_ms=() import_kb=()
for k in $(seq "$runs"); do
  rm -rf "$work/copy"
  t0=$(now_ms)
  taskset -c "$baseline_cpus" cp -r "$data/tenants/$core/twigs" "$work/copy"
  copy_ms+=("$(($(now_ms) - t0))")

  rss_reset
  before=$(rss_kb VmRSS)
  export_ms+=("$(ms_of "$core" GET "/admin/tenant/$core/export")")
  export_kb+=("$(($(rss_kb VmHWM) - before))")
  mv "$work/body.txt" "$doc"

  out=$(taskset -c "$baseline_cpus" "$raw_bin" parse "$doc" 1) || die "parse failed"
  parse_ms+=("$(field "$out" median_ms)")
  parse_kb+=("$(($(field "$out" peak_kb) - $(field "$out" rss_kb)))")

  rss_reset
  before=$(rss_kb VmRSS)
  import_ms+=("$(ms_of "bench_import_$k" POST /import "@$doc")")
  import_kb+=("$(($(rss_kb VmHWM) - before))")
  grep -q '"errors":\[\]' "$work/body.txt" || die "import reported errors: $(head -c 300 \
    "$work/body.txt")"
done
imported=$(fetch "bench_import_$runs" /stats)
grep -q "\"totalMessages\":$messages\b" <<<"$imported" ||
  echo "admin_path: the imported core's /stats: $(head -c 300 <<<"$imported")" >&2
doc_kb=$(($(stat -c %s "$doc") / 1024))
stop_velk || die "velk-core did not exit cleanly (status $stop_status)"

copy=$(printf '%s\n' "${copy_ms[@]}" | median)
exp=$(printf '%s\n' "${export_ms[@]}" | median)
imp=$(printf '%s\n' "${import_ms[@]}" | median)
parse=$(printf '%s\n' "${parse_ms[@]}" | median)
round=$(awk -v a="$exp" -v b="$imp" 'BEGIN { printf "%.0f", a + b }')
r=$(ratio "$round" "$copy")
if lt "$r" 10.0000001; then trip="met (${r}x <= 10x)"; else trip="MISSED (${r}x > 10x)"; fi
imp_kb=$(printf '%s\n' "${import_kb[@]}" | median)
r=$(ratio "$imp_kb" "$doc_kb")
if lt "$r" 4; then peak="met (${r}x < 4x)"; else peak="MISSED (${r}x >= 4x)"; fi

echo
format='%-44s | %10s | %14s | %s\n'
# shellcheck disable=SC2059
printf "$format" case "ms" "+peak MiB" aim
printf '%.0s-' $(seq 110)
echo
# shellcheck disable=SC2059
{
  printf "$format" "cp -r twigs ($messages messages)" "$copy" "-" "-"
  printf "$format" "GET /admin/tenant/<core>/export" "$exp" \
    "$(mib "$(printf '%s\n' "${export_kb[@]}" | median)")" "-"
  printf "$format" "json::parse of the document ($(mib "$doc_kb") MiB)" "$parse" \
    "$(mib "$(printf '%s\n' "${parse_kb[@]}" | median)")" "-"
  printf "$format" "POST /import into a fresh core" "$imp" "$(mib "$imp_kb")" "$peak"
  printf "$format" "export + import against the copy" "$round" "-" "$trip"
}
echo "Medians of $runs rounds (copy ms: ${copy_ms[*]}; export: ${export_ms[*]}; import:" \
  "${import_ms[*]}). $(uptime)"
