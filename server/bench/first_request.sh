#!/usr/bin/env bash
# The first request to a cold core (POST /init, which loads it from its twig files) beside reading
# and parsing every twig line of that core once (velk_raw_baseline lines), for cores of each size.
#
#   server/bench/first_request.sh <release build dir> [--sizes 10000,100000,1000000] [--runs 5]
#       [--server-cpus 6-7] [--client-cpus 6] [--binary <velk-core>]...
#
# Each size gets one fixture core (velk_fixture_core, chat-like contents); each run starts a fresh
# velk-core on it, times POST /init and stops the server, so that every run loads the core cold
# (the twig files stay in the page cache: the figure is the load's CPU, not the disk's). Prints
# the median of the runs (wall time, and the CPU time the server's threads spent meanwhile), each
# run's wall figure and the ratio to the baseline's median. Each --binary
# (the build's velk-core when none is given) takes its turn in every run, so that two builds are
# compared on the same files under the same load of the machine.
set -euo pipefail

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
sizes=10000,100000,1000000
runs=5
server_cpus=6-7
client_cpus=6
binaries=()
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --sizes) sizes=$2 ;;
    --runs) runs=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --client-cpus) client_cpus=$2 ;;
    --binary) binaries+=("$(realpath "$2")") ;;
    *) usage ;;
  esac
  shift 2
done

[ ${#binaries[@]} -gt 0 ] || binaries=("$build/server/velk-core")
fixture_bin=$build/server/bench/velk_fixture_core
raw_bin=$build/server/bench/velk_raw_baseline
for bin in "${binaries[@]}" "$fixture_bin" "$raw_bin"; do
  [ -x "$bin" ] || { echo "first_request: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d "$PWD/first-request-XXXXXX")
seconds=1
log=
# shellcheck source=server/bench/server_lib.sh
source "$(dirname "$0")/server_lib.sh"

# The script and every child it starts but the server (curl, the fixture, the baseline) run on
# the driver's CPUs; start_velk pins the server to its own.
taskset -cp "$client_cpus" $$ >/dev/null
core=bench_first

# cpu_ns: the CPU time the server's threads have run, in nanoseconds. Beside the wall time of
# the request, it shows what the load costs when other work shares the machine.
cpu_ns() {
  cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'
}
IFS=',' read -r -a size_list <<<"$sizes"
for n in "${size_list[@]}"; do
  dir=$work/core-$n
  echo "first_request: writing a cold core of $n messages" >&2
  "$fixture_bin" "$dir" "$core" "$n" 7 chat >/dev/null || die "fixture failed"
  twigs=$dir/tenants/$core/twigs
  [ -d "$twigs" ] || die "no twig directory at $twigs"
  baseline=$("$raw_bin" lines "$twigs" "$runs") || die "baseline failed"
  base_ms=$(field "$baseline" median_ms)
  declare -A times=() cpus=()
  for _ in $(seq "$runs"); do
    for b in "${!binaries[@]}"; do
      core_bin=${binaries[$b]}
      log=$work/server-$n.log
      start_velk "$dir" "$log" "$server_cpus" || die "velk-core did not start"
      before=$(cpu_ns)
      times[$b]+="$(ms_of "$core" POST /init '{}') "
      cpus[$b]+="$(awk -v a="$before" -v b="$(cpu_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e6 }') "
      stop_velk || die "velk-core exited with status $stop_status"
    done
  done
  for b in "${!binaries[@]}"; do
    # Builds' binaries often share a name, so a label leads with its place in the --binary order.
    label=""
    [ ${#binaries[@]} -eq 1 ] || label=" ($((b + 1)): $(basename "${binaries[$b]}"))"
    ms=$(tr ' ' '\n' <<<"${times[$b]}" | grep . | median)
    cpu=$(tr ' ' '\n' <<<"${cpus[$b]}" | grep . | median)
    row "first request, $n messages$label" "$ms ms, CPU $cpu ms (runs: ${times[$b]% })" \
      "twig lines read once" "$base_ms ms" "$(ratio "$ms" "$base_ms")x"
  done
  unset times cpus
  rm -rf "$dir"
done

print_rows '%-32s %-48s %-22s %-14s %s\n' 130
