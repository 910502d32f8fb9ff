#!/usr/bin/env bash
# dorn-ctl against curl doing the same request, side by side in one hyperfine run each:
#   doctor  - GET /health of a velk-core with both token headers;
#   update  - the manifest over HTTPS from a local server whose certificate a CA made here signs
#             (the console's test build, which trusts that CA through its test variable);
# and the status view's CPU time over 30 s idle in a detached tmux session.
# Usage: console/bench/console.sh <build dir>   (a Release build: -DCMAKE_BUILD_TYPE=Release);
# VELK_CORE names another velk-core binary than the one of that build.
set -euo pipefail
build=${1:?usage: console.sh <build dir>}
core=${VELK_CORE:-$build/server/velk-core}
ctl=$build/console/dorn-ctl
ctl_test=$build/console/dorn-ctl-testing
for b in "$core" "$ctl" "$ctl_test"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

work=$(mktemp -d)
pids=()
tmux_socket="dorn-ctl-bench-$$"
cleanup() {
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
VELK_INTERNAL_TOKEN=$token VELK_PORT=$port VELK_BASE_DIR=$work/data "$core" 2>"$work/core.log" &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.1; done

export HOME=$work DORN_CTL_PORT=$port DORN_CTL_TOKEN=$token
hyperfine -N --warmup 20 --runs 300 \
  -n "dorn-ctl doctor" "$ctl doctor" \
  -n "curl GET /health" \
  "curl -s -o /dev/null --noproxy * -H x-velk-internal-token:$token -H x-admin-token:$token http://127.0.0.1:$port/health"

# The HTTPS manifest server: openssl s_server serving files of $work/www.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=bench root" -keyout ca.key -out ca.crt \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile ext \
    -out server.crt 2>/dev/null
  mkdir -p www/updates
  printf '{"latest":{"version":"1.0.0","releasedAt":"2026-01-01","notesUrl":"https://n.example"}}' \
    >www/updates/manifest.json
)
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$tls_port" \
  -cert ../server.crt -key ../server.key) >/dev/null 2>&1 &
pids+=($!)
url="https://127.0.0.1:$tls_port/updates/manifest.json"
for _ in $(seq 100); do curl -s -o /dev/null --cacert "$work/ca.crt" "$url" && break; sleep 0.1; done
export DORN_CTL_TEST_MANIFEST_URL=$url DORN_CTL_TEST_EXTRA_CA=$work/ca.crt
hyperfine -N --warmup 10 --runs 200 \
  -n "dorn-ctl update (test build)" "$ctl_test update" \
  -n "curl manifest" "curl -s -o /dev/null --cacert $work/ca.crt $url"

# The view idle for 30 s: user + system CPU seconds of the console process.
tmux -L "$tmux_socket" -f /dev/null new-session -d -x 100 -y 30 -s view \
  "sh -c 'echo \$\$ > $work/view.pid; exec $ctl'"
for _ in $(seq 100); do [ -s "$work/view.pid" ] && break; sleep 0.05; done
view_pid=$(cat "$work/view.pid")
sleep 30
read -r utime stime < <(awk '{print $14, $15}' "/proc/$view_pid/stat")
ticks=$(getconf CLK_TCK)
echo "status view, 30 s idle: $(( (utime + stime) * 1000 / ticks )) ms CPU (user $((utime * 1000 / ticks)) ms, system $((stime * 1000 / ticks)) ms)"
tmux -L "$tmux_socket" send-keys -t view q
