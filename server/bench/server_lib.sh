# shellcheck shell=bash disable=SC2154
# Sourced by the benchmark scripts: one velk-core at a time on port 0, started and stopped, and
# the requests they time, the exit trap, die and the small helpers of the scripts' tables. The
# caller sets core_bin, work (a scratch directory), seconds, client_cpus (for wrk) and, for die,
# log (the server log, if any) before sourcing it; the helper sets server_pid and port.
server_pid=
port=

# server_alive [pid]: whether the server (or <pid>) still runs. A child that has exited stays a
# zombie until it is waited for, and kill -0 still reaches it.
server_alive() {
  local state
  state=$(awk '$1 == "State:" { print $2 }' "/proc/${1:-$server_pid}/status" 2>/dev/null) ||
    return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# start_velk <data dir> <log file> <cpus> [VAR=value ...]: starts velk-core pinned to <cpus> with
# the given environment and waits for its listening line (30 s at most). Fails when it does not
# start; the log then tells why.
start_velk() {
  local dir=$1 log_file=$2 cpus=$3
  shift 3
  mkdir -p "$dir"
  env VELK_PORT=0 VELK_BASE_DIR="$dir" "$@" taskset -c "$cpus" "$core_bin" >/dev/null \
    2>"$log_file" &
  server_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/.*Velk Core listening on http:\/\/.*:\([0-9]*\).*/\1/p' "$log_file")
    [ -n "$port" ] && return 0
    server_alive || break
    sleep 0.1
  done
  return 1
}

# stop_velk: SIGTERM to the running server and its exit awaited. Fails when it had already died
# or exits with another status than 0; stop_status holds the status.
stop_velk() {
  stop_status=0
  [ -n "$server_pid" ] || return 0
  local pid=$server_pid
  server_pid=
  if ! server_alive "$pid"; then
    wait "$pid" || stop_status=$?
    [ "$stop_status" -ne 0 ] || stop_status=1
    return 1
  fi
  kill -TERM "$pid"
  wait "$pid" || stop_status=$?
  [ "$stop_status" -eq 0 ]
}

# kill_velk: for the exit trap; ends the server, if any, whatever state it is in.
kill_velk() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# The exit trap: the server ended, whatever its state, and the scratch directory removed.
cleanup() {
  kill_velk
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=$(basename "$0" .sh)
# die <message>: the message and the server log's last lines, if there is a log, then exit 1.
die() {
  echo "$bench_name: $*" >&2
  if [ -n "${log:-}" ] && [ -f "$log" ]; then
    echo "$bench_name: last lines of the server log:" >&2
    tail -n 20 "$log" >&2
  fi
  exit 1
}

# selected <case>: whether --only names it. lt <a> <b>: a < b as numbers. ratio <a> <b>: a / b to
# two places. median: of the numbers on stdin. field <line> <key>: the value of key=value.
selected() { [[ ",$only," == *",$1,"* ]]; }
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }

# rss_reset: the server's peak resident set set back to its current one (root or the same user).
rss_reset() { echo 5 >"/proc/$server_pid/clear_refs"; }

# rss_kb <field>: VmRSS or VmHWM of the server, in KiB.
rss_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$server_pid/status"; }

# A wrk latency figure (118.00us, 1.20ms, 2.00s) in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000;
    else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# wrk_run <connections> <core> <path> [seconds]: "rps p50_ms p99_ms" of wrk on $client_cpus for
# $seconds (or [seconds]); dies (the caller's die) on any error.
wrk_run() {
  local conns=$1 core=$2 path=$3 secs=${4:-$seconds}
  local threads=$((conns < 4 ? conns : 4))
  local out
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency \
    -H "x-tenant-id: $core" "http://127.0.0.1:$port$path") || die "wrk failed: $path"
  server_alive || die "velk-core died during $path"
  # A request still open when the run ends counts as a timeout: only answers and broken
  # connections are errors.
  if grep -q 'Non-2xx' <<<"$out" ||
    awk '$1 == "Socket" { bad = $4 + $6 + $8 > 0 } END { exit !bad }' <<<"$out"; then
    die "wrk saw errors on $path: $out"
  fi
  local rps p50 p99
  rps=$(awk '$1 == "Requests/sec:" { printf "%.0f", $2 }' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  echo "$rps $p50 $p99"
}

# fetch <core> <path> [curl args]: the body; fails unless 200.
fetch() {
  local core=$1 path=$2
  shift 2
  local out status
  out=$(curl -sS --max-time 600 -H "x-tenant-id: $core" -w '\n%{http_code}' "$@" \
    "http://127.0.0.1:$port$path") || die "curl failed: $path"
  status=${out##*$'\n'}
  [ "$status" = 200 ] || die "$path answered $status: ${out%$'\n'*}"
  printf '%s' "${out%$'\n'*}"
}

# ms_of <core> <method> <path> [body [curl args]]: the request's total time in milliseconds, the
# answer in $work/body.txt; fails unless 200. A body "@file" sends the file's bytes.
ms_of() {
  local core=$1 method=$2 path=$3 body=${4:-}
  shift $(($# < 4 ? $# : 4))
  local out
  out=$(curl -sS --max-time 600 -o "$work/body.txt" -w '%{http_code} %{time_total}' -X "$method" \
    -H "x-tenant-id: $core" -H 'content-type: application/json' \
    ${body:+--data-binary "$body"} "$@" \
    "http://127.0.0.1:$port$path") || die "curl failed: $path"
  [ "${out%% *}" = 200 ] || die "$method $path answered ${out%% *}: $(cat "$work/body.txt")"
  awk -v t="${out##* }" 'BEGIN { printf "%.3f", t * 1000 }'
}

# velk_load <args>: the output of velk_http_load (load_bin) on $client_cpus against the server;
# dies when it fails or the server died meanwhile.
velk_load() {
  local out
  out=$(taskset -c "$client_cpus" "$load_bin" "$@" --port "$port") || die "load driver failed: $*"
  server_alive || die "velk-core died during: $*"
  echo "$out"
}

# verdict <ratio> <limit>: "met" when ratio <= limit, else "MISSED", with both.
verdict() {
  if lt "$1" "$2.0000001"; then echo "met (${1}x <= ${2}x)"; else echo "MISSED (${1}x > ${2}x)"; fi
}

rows=()
# row <case> <figure> <baseline> <baseline figure> <aim>: kept for print_rows, echoed at once.
row() {
  rows+=("$1|$2|$3|$4|$5")
  echo "  $1: $2 | $3: $4 | $5" >&2
}

# print_rows <printf format of five columns> <rule width>: the table of every row.
print_rows() {
  local format=$1 width=$2 r c f b x a
  echo
  # shellcheck disable=SC2059
  printf "$format" case figure baseline "baseline figure" aim
  printf '%.0s-' $(seq "$width")
  echo
  for r in "${rows[@]}"; do
    IFS='|' read -r c f b x a <<<"$r"
    # shellcheck disable=SC2059
    printf "$format" "$c" "$f" "$b" "$x" "$a"
  done
}
