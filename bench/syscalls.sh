#!/usr/bin/env bash
# System calls of the relay, counted with strace -c on 127.0.0.1 only, beside nginx doing the
# same work:
#  1. per relayed request: one sequential client (wrk, 1 connection) on the local-forward road,
#     the gateway in front of nginx answering a fixed completion, beside nginx's proxy_pass;
#  2. per relayed event: 200 streams of relay_tool's event-stream back end (one event every
#     10 ms), through the gateway and through nginx (proxy_buffering off).
# Counts depend on the kernel and the libraries, not on the machine's load, so this is the figure
# to compare before and after a change.
#   bench/syscalls.sh <build-dir> [gateway-binary]   (needs strace, wrk, nginx and bench/relay_tool;
#   RELAY_TOOL=<path> names another relay_tool)
set -euo pipefail
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

build=${1:-build-bench}
abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
gateway_bin=${2:-$build/src/quorvell}
tool_bin=${RELAY_TOOL:-$build/bench/relay_tool}
for tool in strace wrk; do
  command -v "$tool" >/dev/null || { echo "syscalls.sh: $tool is not installed, skipped"; exit 0; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "syscalls.sh: nginx is not installed, skipped"; exit 0; }
[ -x "$gateway_bin" ] || { echo "no gateway binary at $gateway_bin" >&2; exit 1; }
[ -x "$tool_bin" ] || { echo "no relay_tool at $tool_bin (configure with -DQUORVELL_BENCH=ON)" >&2; exit 1; }
gateway_bin=$(abs "$gateway_bin")
tool_bin=$(abs "$tool_bin")
seconds=${SYSCALLS_SECONDS:-5}
streams=${SYSCALLS_STREAMS:-200}
stream_events=50

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-syscalls.XXXXXX")
pids=()
# shellcheck source=bench/relay_common.sh
. "$(dirname "$0")/relay_common.sh"
trap stop_all EXIT

read -r backend_port proxy_port gateway_port stream_gateway_port stream_proxy_port < <(free_ports 5)

nginx_conf backend 2 "$(backend_block "$backend_port")"
# One worker each, so that strace follows the one process doing the work.
nginx_conf proxy 1 "$(proxy_block "$proxy_port" "$backend_port")"

"$tool_bin" serve 10 "$stream_events" >"$work/stream_port" &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/stream_port" ] && break; sleep 0.1; done
stream_port=$(head -1 "$work/stream_port")
nginx_conf stream_proxy 1 "$(proxy_block "$stream_proxy_port" "$stream_port" "proxy_buffering off;")"

start_gateway gateway "$gateway_port" "http://127.0.0.1:$backend_port/v1/chat/completions"
start_gateway stream_gateway "$stream_gateway_port" "http://127.0.0.1:$stream_port/v1/chat/completions"
wait_for "http://127.0.0.1:$gateway_port/health"
wait_for "http://127.0.0.1:$stream_gateway_port/health"
wait_for -X POST "http://127.0.0.1:$proxy_port/v1/chat/completions"

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$request'
wrk.headers["Content-Type"] = "application/json"
EOF
url() { echo "http://127.0.0.1:$1/v1/chat/completions"; }
nginx_worker() { pgrep -P "$1" | head -1; }

# strace -c over the processes while <command> runs; prints "<total calls> <per-call table file>".
count_calls() {  # <out-file> <pid> -- <command...>
  local out=$1 pid=$2
  shift 3
  strace -c -f -q -o "$out" -p "$pid" &
  local tracer=$!
  sleep 0.5
  "$@"
  sleep 0.3
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
}
total_of() { awk '$NF == "total" { print $(NF-2) }' "$1"; }
table_of() {  # every call made at least once per 100 units: "name per-unit (failed per-unit)"
  awk -v n="$2" '$1 ~ /^[0-9.]+$/ && $NF != "total" {
      f = 0; if (NF == 6) f = $5 / n
      note = ""; if (f >= 0.01) note = sprintf(" (%.2f failed)", f)
      printf "%s %.2f%s\n", $NF, $4 / n, note }' "$1" |
    sort -k2 -nr | awk '$2 >= 0.01' | paste -sd ';' | sed 's/;/; /g'
}

echo "== system calls per relayed request (one sequential client, ${seconds} s, local-forward road)"
for target in gateway proxy; do
  if [ "$target" = gateway ]; then pid=$gateway_pid; port=$gateway_port; else pid=$(nginx_worker "$proxy_pid"); port=$proxy_port; fi
  count_calls "$work/$target.calls" "$pid" -- wrk -t1 -c1 -d"${seconds}s" -s "$work/post.lua" "$(url "$port")" >"$work/$target.wrk"
  requests=$(awk '/requests in/ { print $1 }' "$work/$target.wrk")
  total=$(total_of "$work/$target.calls")
  printf '%-8s %8s requests  %6.2f calls per request   %s\n' "$target" "$requests" \
    "$(awk -v t="$total" -v r="$requests" 'BEGIN { print t / r }')" "$(table_of "$work/$target.calls" "$requests")"
done

echo "== system calls per relayed event ($streams streams, $stream_events events each, one every 10 ms)"
events=$((streams * stream_events))
for target in stream_gateway stream_proxy; do
  if [ "$target" = stream_gateway ]; then pid=$stream_gateway_pid; port=$stream_gateway_port; else pid=$(nginx_worker "$stream_proxy_pid"); port=$stream_proxy_port; fi
  count_calls "$work/$target.calls" "$pid" -- "$tool_bin" measure "$port" "$streams" "$stream_request" >"$work/$target.out" || true
  total=$(total_of "$work/$target.calls")
  printf '%-15s %s\n                %6.2f calls per event   %s\n' "$target" "$(cat "$work/$target.out")" \
    "$(awk -v t="$total" -v e="$events" 'BEGIN { print t / e }')" "$(table_of "$work/$target.calls" "$events")"
done
