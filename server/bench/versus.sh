#!/usr/bin/env bash
# velk-core beside PostgreSQL and SQLite: durable writes, searches over chat-like corpora and
# GET /health, each case's velk-core figure and its baselines measured right after one another
# (the machine is shared and noisy), the median of --reps rounds, then one table.
#
#   server/bench/versus.sh <release build dir> [--quick] [--only writes,reads,health]
#       [--server-cpus 0-3] [--driver-cpus 4-7] [--seconds 10] [--read-seconds 5] [--reps 3]
#       [--sizes 5000,100000,1000000]
#
# The build dir must hold velk-core and the bench targets (-DVELK_BUILD_BENCH=ON); nothing is
# built here. --only takes a comma list of groups or cases (all by default):
#   writes   msg1 msg64 msg256 spread batch1 batch16: POST /message (or /message/batch of 100)
#            with VELK_GROUPCOMMIT_FSYNC=1, beside pgbench inserting into PostgreSQL 15
#            (synchronous_commit=on, fsync on, loopback TCP), SQLite (WAL, synchronous=FULL) and
#            the raw 50-line append and fsync loop of the same disk
#   reads    a rare term, two terms and a common term, at 1 and 16 connections, on /search,
#            /recall and /full/search of a core of each --sizes messages, beside PostgreSQL (a
#            tsvector column with a GIN index, through pgbench) and SQLite FTS5 over the same
#            messages
#   health   GET /health at 16, 64 and 256 connections beside velk_health_min_server
#   beside   POST /message from 16 clients (VELK_GROUPCOMMIT_FSYNC=1) to a core of the first of
#            --sizes chat-like messages, alone and then while 16 connections search the same
#            core with /search and, apart, with /full/search (the two-term query): the appends'
#            p50 and p99 each way and the ratio of their p99 to that alone
# --quick: corpora of 5000 and 20000 messages (unless --sizes), 2 s runs (1 s for reads), one
# round.
# The servers (velk-core, postgres, velk_health_min_server, and SQLite, whose engine runs in its
# clients) are pinned to --server-cpus, the drivers (velk_http_load, wrk, pgbench) to
# --driver-cpus. PostgreSQL is a private cluster under the scratch directory on a free port,
# started here and removed at the end, run as "nobody" when this runs as root (initdb refuses
# root); Debian's postgresql is installed with apt-get when /usr/lib/postgresql/*/bin is
# missing. Runs from the current directory, which must be on a real disk: the scratch directory
# goes below it. Progress goes to stderr, the table to stdout. Exits non-zero when any request
# fails or a server dies.
# stop_status and the like are set by server_lib.sh.
# shellcheck disable=SC2154
set -euo pipefail

usage() {
  sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
only=writes,reads,health,beside
server_cpus=0-3
driver_cpus=4-7
seconds=10
read_seconds=5
reps=3
sizes=
quick=0
while [ $# -gt 0 ]; do
  if [ "$1" = --quick ]; then
    quick=1
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case "$1" in
    --only) only=$2 ;;
    --server-cpus) server_cpus=$2 ;;
    --driver-cpus) driver_cpus=$2 ;;
    --seconds) seconds=$2 ;;
    --read-seconds) read_seconds=$2 ;;
    --reps) reps=$2 ;;
    --sizes) sizes=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if [ "$quick" = 1 ]; then
  seconds=2
  read_seconds=1
  reps=1
  sizes=${sizes:-5000,20000}
fi
sizes=${sizes:-5000,100000,1000000}
only=${only//writes/msg1,msg64,msg256,spread,batch1,batch16}

core_bin=$build/server/velk-core
load_bin=$build/server/bench/velk_http_load
sqlite_bin=$build/server/bench/velk_sqlite_bench
fixture_bin=$build/server/bench/velk_fixture_core
fts5_bin=$build/server/bench/velk_fts5_core
wal_bin=$build/server/bench/velk_wal_bench
min_bin=$build/server/bench/velk_health_min_server
for bin in "$core_bin" "$load_bin" "$sqlite_bin" "$fixture_bin" "$fts5_bin" "$wal_bin" "$min_bin"; do
  [ -x "$bin" ] || { echo "versus: $bin missing (build with -DVELK_BUILD_BENCH=ON)" >&2; exit 2; }
done
for tool in wrk curl ss; do
  command -v "$tool" >/dev/null || { echo "versus: $tool missing" >&2; exit 2; }
done

# PostgreSQL 15 as Debian packages it; the benchmark installs it itself when it is missing.
pg_bin=
find_postgres() {
  local dir
  for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pgbench" ]; then
      pg_bin=$dir
      return 0
    fi
  done
  return 1
}
if ! find_postgres; then
  [ "$(id -u)" = 0 ] || { echo "versus: PostgreSQL missing; install postgresql" >&2; exit 2; }
  echo "versus: installing postgresql with apt-get" >&2
  apt-get update >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postgresql >&2
  find_postgres || { echo "versus: no PostgreSQL after apt-get" >&2; exit 2; }
fi

# On the working disk, not a tmpfs: syncing must cost what it costs.
work=$(mktemp -d "$PWD/velk-versus.XXXXXX")
# shellcheck disable=SC2034  # both read by server_lib.sh
client_cpus=$driver_cpus
log=
# shellcheck source=server/bench/server_lib.sh
. "$(dirname "$0")/server_lib.sh"

# The cluster runs as an unprivileged user when this runs as root.
pg_user=
if [ "$(id -u)" = 0 ]; then pg_user=nobody; fi
as_pg() {
  if [ -n "$pg_user" ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}
pg_dir=$work/pg
pg_port=
min_pid=

# The exit trap, also on failure and on Ctrl+C: every server this started ended and the scratch
# directory (the cluster's files with it) removed.
versus_cleanup() {
  kill_velk
  if [ -n "$min_pid" ]; then
    kill -TERM "$min_pid" 2>/dev/null || true
    wait "$min_pid" 2>/dev/null || true
  fi
  if [ -n "$pg_port" ] && [ -f "$pg_dir/data/postmaster.pid" ]; then
    as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap versus_cleanup EXIT
trap 'exit 130' INT TERM

progress() { echo "versus: $*" >&2; }
cpu_count() { taskset -c "$1" nproc; }
driver_n=$(cpu_count "$driver_cpus")

# free_port: a TCP port nothing listens on now.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Htan "( sport = :$p )")" ]; then
      echo "$p"
      return 0
    fi
  done
  die "no free port"
}

# pick <p> on stdin's numbers (microseconds): the nearest-rank percentile in milliseconds.
pick_ms() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    r = int(q * NR + 0.999999); if (r < 1) r = 1; if (r > NR) r = NR
    printf "%.2f", v[r] / 1000 }'
}

# ---------------------------------------------------------------------------------------------
# PostgreSQL

# The settings that differ from initdb's: the durability of the comparison spelled out (both are
# the defaults), room for 256 clients, and memory enough to hold the largest corpus.
pg_settings() {
  cat <<EOF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = ''
max_connections = 300
fsync = on
synchronous_commit = on
full_page_writes = on
shared_buffers = 1GB
maintenance_work_mem = 512MB
max_wal_size = 4GB
EOF
}

start_postgres() {
  progress "initdb and start of a private PostgreSQL cluster in $pg_dir"
  mkdir -p "$pg_dir"
  # The cluster's user must reach its directory below the scratch directory.
  chmod 711 "$work"
  if [ -n "$pg_user" ]; then chown "$pg_user" "$pg_dir"; fi
  as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U bench --auth=trust -E UTF8 --locale=C \
    >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; die "initdb failed"; }
  local attempt
  for attempt in 1 2 3; do
    pg_port=$(free_port)
    pg_settings | as_pg tee -a "$pg_dir/data/postgresql.conf" >/dev/null
    if as_pg taskset -c "$server_cpus" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" \
      -w -t 60 start >/dev/null; then
      return 0
    fi
    progress "PostgreSQL did not start on port $pg_port (attempt $attempt)"
  done
  tail -n 20 "$pg_dir/server.log" >&2
  die "PostgreSQL did not start"
}

# sql: the statements on stdin run by psql, stopping at the first error.
sql() {
  "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U bench -d postgres "$@" ||
    die "psql failed"
}

# pgbench_run <clients> <seconds> <script>: "tps p50_ms p99_ms" of pgbench on the driver CPUs,
# the latencies from its per-transaction log.
pgbench_run() {
  local clients=$1 secs=$2 script=$3
  local threads=$((clients < driver_n ? clients : driver_n))
  local dir=$work/pgbench-log out
  rm -rf "$dir"
  mkdir -p "$dir"
  out=$(cd "$dir" && taskset -c "$driver_cpus" "$pg_bin/pgbench" -n -h 127.0.0.1 -p "$pg_port" \
    -U bench -M prepared -c "$clients" -j "$threads" -T "$secs" -f "$script" -l \
    --log-prefix=tx postgres 2>&1) || die "pgbench failed: $(tail -n 5 <<<"$out")"
  if grep -q 'number of failed transactions: [1-9]' <<<"$out"; then die "pgbench saw failures: $out"; fi
  local tps
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out" | head -1)
  [ -n "$tps" ] || die "no tps from pgbench: $out"
  # Each log line: client, transaction number, latency in microseconds, script, epoch, us.
  local p50 p99
  p50=$(cat "$dir"/tx* | awk '{ print $3 }' | pick_ms 0.50)
  p99=$(cat "$dir"/tx* | awk '{ print $3 }' | pick_ms 0.99)
  echo "$tps $p50 $p99"
}

# ---------------------------------------------------------------------------------------------
# The table

rows=()
# row <group> <cells joined by |>: kept for the table of its group, echoed at once.
row() {
  rows+=("$1|$2")
  echo "  $2" >&2
}
# Three significant digits, so that a ratio far below 1 still reads.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3gx", a / b; else print "-" }'; }
# med <round figures...>: the median.
med() { printf '%s\n' "$@" | median; }

print_group() {
  local group=$1 format=$2 width=$3
  shift 3
  local r any=0
  for r in "${rows[@]}"; do [[ "$r" == "$group|"* ]] && any=1; done
  [ "$any" = 1 ] || return 0
  echo
  # shellcheck disable=SC2059
  printf "$format" "$@"
  printf '%.0s-' $(seq "$width")
  echo
  for r in "${rows[@]}"; do
    [[ "$r" == "$group|"* ]] || continue
    local cells=()
    IFS='|' read -r -a cells <<<"${r#"$group|"}"
    # shellcheck disable=SC2059
    printf "$format" "${cells[@]}"
  done
}

progress "server on cpus $server_cpus, drivers on $driver_cpus; $reps round(s); in $work"
start_postgres

# ---------------------------------------------------------------------------------------------
# Durable writes

write_cases=(msg1 msg64 msg256 spread batch1 batch16)
any_write=0
for c in "${write_cases[@]}"; do if selected "$c"; then any_write=1; fi; done

raw_fsync_loop() {
  local out
  out=$(cd "$work" && taskset -c "$server_cpus" "$wal_bin" \
    --benchmark_filter='BM_RawAppend/fsync:1' --benchmark_format=json 2>/dev/null) ||
    die "raw fsync loop failed"
  sed -n 's/.*"msgs_per_s": \([0-9.e+]*\).*/\1/p' <<<"$out" | head -1 | awk '{ printf "%.0f", $1 }'
}

sqlite_write() {
  local out
  out=$(taskset -c "$server_cpus" "$sqlite_bin" --dir "$work" "$@" --seconds "$seconds") ||
    die "SQLite failed: $*"
  echo "$out"
}

if [ "$any_write" = 1 ]; then
  # The table a user would write for the messages: the columns a caller gives, the timestamp left
  # to the database, and the index that reads a session back in order (velk_sqlite_bench gives
  # SQLite the same).
  sql <<'EOF'
CREATE TABLE messages (
  id bigserial PRIMARY KEY,
  "sessionId" text NOT NULL,
  type text NOT NULL,
  "timestamp" timestamptz NOT NULL DEFAULT now(),
  content text NOT NULL,
  "from" text,
  from_id text,
  "sourceId" text,
  model text
);
CREATE INDEX messages_session ON messages ("sessionId", id);
EOF
  # One message a transaction, ~200 bytes of chat-like content, one session per client.
  cat >"$work/insert1.sql" <<'EOF'
\set n random(1, 2000000000)
INSERT INTO messages ("sessionId", type, content) VALUES ('bench-' || :client_id, 'user', left('run pg client ' || :client_id || ' turn ' || :n || ': the user asked how the deployment went and the assistant summarised the steps, the checks that passed and the one that needed a retry before the service came back. the user asked how', 200));
EOF
  # A hundred messages in one INSERT, one transaction: the batch a caller would send, in one
  # round trip (pgbench takes at most 255 arguments a statement, so the server makes the rows).
  cat >"$work/insert100.sql" <<'EOF'
\set n random(1, 2000000000)
INSERT INTO messages ("sessionId", type, content) SELECT 'bench-' || :client_id, 'user', left('run pg client ' || :client_id || ' turn ' || :n || '-' || k || ': the user asked how the deployment went and the assistant summarised the steps, the checks that passed and the one that needed a retry before the service came back. the user asked how', 200) FROM generate_series(1, 100) AS k;
EOF

  log=$work/velk-write.log
  start_velk "$work/velk-write" "$log" "$server_cpus" VELK_GROUPCOMMIT_FSYNC=1 ||
    die "velk-core did not start"

  # write_case <label> <rows per request> <velk driver args> -- <pgbench clients> <pg script>
  #   -- <sqlite args>: the median of the rounds of each, and the raw loop after them.
  write_case() {
    local label=$1 per=$2
    shift 2
    local vargs=() sargs=()
    while [ "$1" != -- ]; do vargs+=("$1"); shift; done
    shift
    local pg_clients=$1 pg_script=$2
    shift 3
    sargs=("$@")
    local v_rate=() v_p50=() p_rate=() p_p50=() s_rate=() s_p50=() raw=() rep out
    for rep in $(seq "$reps"); do
      progress "$label, round $rep: velk-core"
      out=$(velk_load load "${vargs[@]}" --seconds "$seconds")
      v_rate+=("$(field "$out" msgs_per_s)")
      v_p50+=("$(field "$out" p50_ms)")
      progress "$label, round $rep: PostgreSQL"
      out=$(pgbench_run "$pg_clients" "$seconds" "$pg_script")
      read -r tps p50 _ <<<"$out"
      p_rate+=("$(awk -v t="$tps" -v k="$per" 'BEGIN { printf "%.0f", t * k }')")
      p_p50+=("$p50")
      progress "$label, round $rep: SQLite"
      out=$(sqlite_write "${sargs[@]}")
      s_rate+=("$(field "$out" rows_per_s)")
      s_p50+=("$(field "$out" p50_ms)")
      raw+=("$(raw_fsync_loop)")
    done
    local vr pr sr
    vr=$(med "${v_rate[@]}")
    pr=$(med "${p_rate[@]}")
    sr=$(med "${s_rate[@]}")
    row writes "$label|$(printf '%.0f/s p50 %s' "$vr" "$(med "${v_p50[@]}")")|$(printf '%.0f/s p50 %s' \
      "$pr" "$(med "${p_p50[@]}")")|$(ratio "$vr" "$pr")|$(printf '%.0f/s p50 %s' "$sr" \
      "$(med "${s_p50[@]}")")|$(ratio "$vr" "$sr")|$(med "${raw[@]}")/s"
  }

  if selected msg1; then
    write_case "POST /message, 1 client" 1 --clients 1 -- 1 "$work/insert1.sql" -- --threads 1
  fi
  if selected msg64; then
    write_case "POST /message, 64 clients, one core" 1 --clients 64 -- \
      64 "$work/insert1.sql" -- --threads 64
  fi
  if selected msg256; then
    write_case "POST /message, 256 clients, one core" 1 --clients 256 -- \
      256 "$work/insert1.sql" -- --threads 256
  fi
  if selected spread; then
    # PostgreSQL keeps one table and one WAL; SQLite gets a file per core.
    write_case "POST /message, 64 clients over 16 cores" 1 --clients 64 --cores 16 -- \
      64 "$work/insert1.sql" -- --threads 64 --files 16
  fi
  if selected batch1; then
    write_case "POST /message/batch of 100, 1 client" 100 --clients 1 --batch 100 -- \
      1 "$work/insert100.sql" -- --threads 1 --rows-per-txn 100
  fi
  if selected batch16; then
    write_case "POST /message/batch of 100, 16 clients" 100 --clients 16 --batch 100 -- \
      16 "$work/insert100.sql" -- --threads 16 --rows-per-txn 100
  fi
  stop_velk || die "velk-core did not exit cleanly (status $stop_status)"
fi

# ---------------------------------------------------------------------------------------------
# Reads

if selected reads; then
  read_data=$work/velk-read
  declare -A rare pair common reach
  IFS=, read -r -a size_list <<<"$sizes"
  for n in "${size_list[@]}"; do
    progress "corpus of $n chat-like messages: velk-core fixture core, contents for PostgreSQL"
    out=$(taskset -c "$server_cpus" "$fixture_bin" "$read_data" "chat_$n" "$n" 7 chat \
      "$work/corpus_$n.tsv") || die "fixture failed"
    terms=$(sed -n 's/^terms //p' <<<"$out")
    progress "  $terms"
    rare[$n]=$(sed -n 's/.*rare=\([a-z]*\):.*/\1/p' <<<"$terms")
    pair[$n]=$(sed -n 's/.*pair=\([a-z]*\):[0-9]*+\([a-z]*\):.*/\1 \2/p' <<<"$terms")
    common[$n]=$(sed -n 's/.*common=\([a-z]*\):.*/\1/p' <<<"$terms")
    reach[$n]=$terms
    progress "  PostgreSQL: COPY and GIN index"
    # The same messages with a tsvector of their words ('simple': no stemming and no stop
    # words, as the server's tokens) and a GIN index over it.
    sql <<EOF
CREATE TABLE corpus_$n (
  id bigint PRIMARY KEY,
  "sessionId" text NOT NULL,
  type text NOT NULL,
  content text NOT NULL,
  tsv tsvector GENERATED ALWAYS AS (to_tsvector('simple', content)) STORED
);
EOF
    sql -c "\\copy corpus_$n (id, \"sessionId\", type, content) FROM '$work/corpus_$n.tsv'"
    sql <<EOF
CREATE INDEX corpus_${n}_tsv ON corpus_$n USING gin (tsv);
VACUUM ANALYZE corpus_$n;
EOF
    rm -f "$work/corpus_$n.tsv"
    progress "  SQLite: FTS5 index"
    taskset -c "$server_cpus" "$fts5_bin" --db "$work/fts5_$n.db" \
      "$read_data/tenants/chat_$n/twigs" 1 "${rare[$n]}" >/dev/null || die "FTS5 build failed"
  done

  log=$work/velk-read.log
  start_velk "$read_data" "$log" "$server_cpus" || die "velk-core did not start"

  # The HTTP floor under every velk-core figure: the baselines answer without HTTP (FTS5) or
  # over PostgreSQL's own protocol.
  for conns in 1 16; do
    f50=() f99=() frps=()
    for rep in $(seq "$reps"); do
      out=$(wrk_run "$conns" default /health "$read_seconds")
      read -r rps p50 p99 <<<"$out"
      f50+=("$p50") f99+=("$p99") frps+=("$rps")
    done
    row reads "GET /health (the HTTP floor)|$conns|$(med "${f50[@]}") / $(med "${f99[@]}") ($(med "${frps[@]}")/s)|-|-|-|-"
  done
  for n in "${size_list[@]}"; do
    for kind in rare pair common; do
      case $kind in
        rare) q=${rare[$n]} ;;
        pair) q=${pair[$n]} ;;
        common) q=${common[$n]} ;;
      esac
      enc=${q// /%20}
      paths=("/search?q=$enc&limit=10" "/recall?q=$enc&limit=10" "/full/search?q=$enc&limit=10")
      progress "core of $n, $kind \"$q\": first requests"
      declare -A hits=()
      for path in "${paths[@]}"; do
        hits[$path]=$(fetch "chat_$n" "$path" | sed -n 's/.*"total\(Matches\)\{0,1\}":\([0-9]*\).*/\2/p')
      done
      # The ten best messages holding every word of the query, as the server's search answers
      # them (plainto_tsquery joins the words with AND).
      cat >"$work/search.sql" <<EOF
SELECT id, "sessionId", content FROM corpus_$n
WHERE tsv @@ plainto_tsquery('simple', '$q')
ORDER BY ts_rank(tsv, plainto_tsquery('simple', '$q')) DESC
LIMIT 10;
EOF
      for conns in 1 16; do
        declare -A v50=() v99=() vrps=()
        p50s=() p99s=() s50s=() s99s=()
        for rep in $(seq "$reps"); do
          progress "core of $n, $kind, $conns connection(s), round $rep"
          for path in "${paths[@]}"; do
            out=$(wrk_run "$conns" "chat_$n" "$path" "$read_seconds")
            read -r rps p50 p99 <<<"$out"
            [ "$rps" != 0 ] || die "no answer within $read_seconds s: $path"
            v50[$path]+="$p50 "
            v99[$path]+="$p99 "
            vrps[$path]+="$rps "
          done
          out=$(pgbench_run "$conns" "$read_seconds" "$work/search.sql")
          read -r _ p50 p99 <<<"$out"
          p50s+=("$p50")
          p99s+=("$p99")
          out=$(taskset -c "$server_cpus" "$fts5_bin" --db "$work/fts5_$n.db" --threads "$conns" \
            --seconds "$read_seconds" "$read_data/tenants/chat_$n/twigs" 100000000 "$q") ||
            die "FTS5 failed"
          s50s+=("$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out")")
          s99s+=("$(sed -n 's/.*p99_ms=\([0-9.]*\).*/\1/p' <<<"$out")")
        done
        pg="$(med "${p50s[@]}") / $(med "${p99s[@]}")"
        lite="$(med "${s50s[@]}") / $(med "${s99s[@]}")"
        for path in "${paths[@]}"; do
          # shellcheck disable=SC2086
          vp50=$(med ${v50[$path]})
          # shellcheck disable=SC2086
          row reads "${path%%\?*} $kind \"$q\" ($n, ${hits[$path]:-?} hits)|$conns|$vp50 / $(med ${v99[$path]}) ($(med ${vrps[$path]})/s)|$pg|$(ratio "$vp50" "$(med "${p50s[@]}")")|$lite|$(ratio "$vp50" "$(med "${s50s[@]}")")"
        done
      done
    done
  done
  stop_velk || die "velk-core did not exit cleanly (status $stop_status)"
fi

# ---------------------------------------------------------------------------------------------
# Appends beside searches of the same core

if selected beside; then
  beside_n=${sizes%%,*}
  beside_core=beside_01
  beside_data=$work/velk-beside
  progress "appends beside searches: a core of $beside_n chat-like messages"
  out=$(taskset -c "$server_cpus" "$fixture_bin" "$beside_data" "$beside_core" "$beside_n" 7 \
    chat) || die "fixture failed"
  beside_q=$(sed -n 's/^terms .*pair=\([a-z]*\):[0-9]*+\([a-z]*\):.*/\1 \2/p' <<<"$out")
  [ -n "$beside_q" ] || die "no query terms from the fixture: $out"
  enc=${beside_q// /%20}
  log=$work/velk-beside.log
  start_velk "$beside_data" "$log" "$server_cpus" VELK_GROUPCOMMIT_FSYNC=1 ||
    die "velk-core did not start"
  # The core loaded and both indexes made before anything is timed.
  fetch "$beside_core" "/search?q=$enc&limit=10" >/dev/null
  fetch "$beside_core" "/full/search?q=$enc&limit=10" >/dev/null
  # appends: "p50 p99 msgs_per_s" of 16 writers of POST /message to the core.
  appends() {
    local out
    out=$(velk_load load --clients 16 --cores 1 --core-prefix beside_ --seconds "$read_seconds")
    echo "$(field "$out" p50_ms) $(field "$out" p99_ms) $(field "$out" msgs_per_s)"
  }
  declare -A b50=() b99=() brate=() bsearch=()
  beside_paths=("/search?q=$enc&limit=10" "/full/search?q=$enc&limit=10")
  for rep in $(seq "$reps"); do
    progress "appends alone, round $rep"
    read -r p50 p99 rate <<<"$(appends)"
    b50[alone]+="$p50 " b99[alone]+="$p99 " brate[alone]+="$rate "
    for path in "${beside_paths[@]}"; do
      progress "appends beside 16 connections of ${path%%\?*}, round $rep"
      # The searches start first and end after the appends: every append meets them.
      wrk_run 16 "$beside_core" "$path" $((read_seconds + 3)) >"$work/beside-wrk.txt" &
      wrk_pid=$!
      sleep 1
      read -r p50 p99 rate <<<"$(appends)"
      wait "$wrk_pid" || die "the searches beside the appends failed: $path"
      read -r rps _ <"$work/beside-wrk.txt"
      b50[$path]+="$p50 " b99[$path]+="$p99 " brate[$path]+="$rate " bsearch[$path]+="$rps "
    done
  done
  # shellcheck disable=SC2086
  alone99=$(med ${b99[alone]})
  # shellcheck disable=SC2086
  row beside "POST /message, 16 clients, alone|$(med ${b50[alone]}) / $alone99|$(med ${brate[alone]})/s|-|-"
  for path in "${beside_paths[@]}"; do
    # shellcheck disable=SC2086
    p99=$(med ${b99[$path]})
    # shellcheck disable=SC2086
    row beside "beside 16 connections of ${path%%\?*}|$(med ${b50[$path]}) / $p99|$(med ${brate[$path]})/s|$(med ${bsearch[$path]})/s|$(ratio "$p99" "$alone99")"
  done
  stop_velk || die "velk-core did not exit cleanly (status $stop_status)"
fi

# ---------------------------------------------------------------------------------------------
# GET /health

if selected health; then
  log=$work/velk-health.log
  start_velk "$work/velk-health" "$log" "$server_cpus" || die "velk-core did not start"
  velk_port=$port
  min_port=$(free_port)
  taskset -c "$server_cpus" "$min_bin" "$min_port" >/dev/null 2>&1 &
  min_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$min_port/health" >/dev/null && break
    sleep 0.1
  done
  for conns in 16 64 256; do
    hv=() hv50=() hv99=() hm=() hm50=() hm99=()
    for rep in $(seq "$reps"); do
      progress "GET /health, $conns connections, round $rep"
      port=$velk_port
      out=$(wrk_run "$conns" default /health "$read_seconds")
      read -r rps p50 p99 <<<"$out"
      hv+=("$rps") hv50+=("$p50") hv99+=("$p99")
      port=$min_port
      out=$(wrk_run "$conns" default /health "$read_seconds")
      read -r rps p50 p99 <<<"$out"
      hm+=("$rps") hm50+=("$p50") hm99+=("$p99")
    done
    port=$velk_port
    row health "GET /health|$conns|$(med "${hv[@]}")/s p50 $(med "${hv50[@]}") p99 $(med "${hv99[@]}")|$(med "${hm[@]}")/s p50 $(med "${hm50[@]}") p99 $(med "${hm99[@]}")|$(ratio "$(med "${hv[@]}")" "$(med "${hm[@]}")")"
  done
  stop_velk || die "velk-core did not exit cleanly (status $stop_status)"
fi

echo
echo "velk-core beside PostgreSQL $("$pg_bin/postgres" --version | awk '{ print $3 }') and SQLite" \
  "$(sqlite3 --version 2>/dev/null | awk '{ print $1 }'); server cpus $server_cpus, drivers" \
  "$driver_cpus; median of $reps round(s); writes $seconds s a run, reads $read_seconds s."
print_group writes '%-42s | %-22s | %-22s | %-7s | %-22s | %-9s | %s\n' 150 \
  "durable writes" velk-core PostgreSQL "vs PG" SQLite "vs SQLite" "raw fsync loop"
if [ "$any_write" = 1 ]; then
  echo "Rates in messages (rows) per second; p50 of one request (transaction) in ms. Ratio: velk-core over baseline."
fi
print_group reads '%-58s | %5s | %-28s | %-17s | %-7s | %-17s | %s\n' 156 \
  "search (corpus size, velk-core's hits)" conns "velk-core p50 / p99 ms" "PostgreSQL" "vs PG" \
  "SQLite FTS5" "vs SQLite"
if selected reads; then
  echo "p50 / p99 in ms; ratio: velk-core p50 over the baseline's (below 1: velk-core faster)."
  echo "/search and /recall cover the core's window (its latest messages), /full/search and the"
  echo "baselines every message; /full/search answers doc ids and scores, the others and the"
  echo "baselines the ten best messages with their content. PostgreSQL through pgbench over"
  echo "loopback TCP, FTS5 in process (no HTTP: see the floor). Messages holding each term:"
  for n in "${size_list[@]}"; do echo "  $n messages: ${reach[$n]}"; done
fi
print_group beside '%-46s | %-24s | %-12s | %-12s | %s\n' 120 \
  "appends beside searches of one core" "appends p50 / p99 ms" "appends" "searches" \
  "p99 vs alone"
if selected beside; then
  echo "$beside_n messages in the core; the query \"$beside_q\"; the appends with VELK_GROUPCOMMIT_FSYNC=1."
fi
print_group health '%-12s | %5s | %-36s | %-36s | %s\n' 110 \
  "" conns velk-core "velk_health_min_server" ratio
