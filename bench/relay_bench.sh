#!/usr/bin/env bash
# The gateway's relay roads under load, on 127.0.0.1 only:
#  1. the local-forward road (a request naming the local model) through the gateway to nginx
#     answering a fixed completion, beside nginx's own proxy_pass with upstream keep-alive to the
#     same back end (wrk, 4 threads, 64 connections, 10 s): requests/s and p99;
#  2. the stream relay: a back end writing one event every 10 ms, read directly and through the
#     gateway; the added latency per chunk at the median;
#  3. 1,000 concurrent streams through the gateway and its peak resident memory.
#   bench/relay_bench.sh <build-dir>     (needs <build-dir>/src/quorvell and bench/relay_tool)
set -euo pipefail
# 1,000 streams hold two sockets each in the gateway.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

build=${1:-build-bench}
abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
gateway_bin="$build/src/quorvell"
tool_bin="$build/bench/relay_tool"
[ -x "$gateway_bin" ] || { echo "no gateway binary at $gateway_bin" >&2; exit 1; }
[ -x "$tool_bin" ] || { echo "no relay_tool at $tool_bin (configure with -DQUORVELL_BENCH=ON)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }
gateway_bin=$(abs "$gateway_bin")
tool_bin=$(abs "$tool_bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-relay-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r gateway_port stream_gateway_port backend_port proxy_port < <(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)

model="bench-local"
completion='{"id":"cmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-local","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the back end."},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":6,"total_tokens":15}}'
request="{\"model\":\"$model\",\"messages\":[{\"role\":\"user\",\"content\":\"say hello\"}]}"
stream_request="{\"model\":\"$model\",\"messages\":[{\"role\":\"user\",\"content\":\"say hello\"}],\"stream\":true}"

# --- nginx: the back end (a fixed completion) and, separately, its own reverse proxy --------------
nginx_conf() {  # <name> <server block>
  local dir="$work/$1"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  $2
}
EOF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" 2>"$dir/logs/stderr.log" &
  pids+=($!)
}

nginx_conf backend "server {
    listen 127.0.0.1:$backend_port;
    location / { default_type application/json; return 200 '$completion'; }
  }"
nginx_conf proxy "upstream backend { server 127.0.0.1:$backend_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"

# --- the stream back end ----------------------------------------------------------------------
stream_chunks=300
"$tool_bin" serve 10 "$stream_chunks" >"$work/stream_port" &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/stream_port" ] && break; sleep 0.1; done
stream_port=$(head -1 "$work/stream_port")

# --- two gateways: one in front of nginx, one in front of the stream back end -----------------
start_gateway() {  # <name> <port> <local endpoint>
  local dir="$work/$1"
  mkdir -p "$dir"
  cat >"$dir/quorvell.yaml" <<EOF
server:
  bind: "127.0.0.1:$2"
  upstream-url: "http://127.0.0.1:9/v1"
llm:
  endpoint: "$3"
  model: "$model"
logging:
  level: warn
EOF
  (cd "$dir" && exec env HOME="$dir" "$gateway_bin" --config quorvell.yaml >"$dir/gateway.log" 2>&1) &
  pids+=($!)
  eval "$1_pid=$!"
}
start_gateway gateway "$gateway_port" "http://127.0.0.1:$backend_port/v1/chat/completions"
start_gateway stream_gateway "$stream_gateway_port" "http://127.0.0.1:$stream_port/v1/chat/completions"

wait_for() {
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "$@"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $*" >&2
  return 1
}
wait_for "http://127.0.0.1:$gateway_port/health"
wait_for "http://127.0.0.1:$stream_gateway_port/health"
wait_for -X POST "http://127.0.0.1:$proxy_port/v1/chat/completions"

post() { curl -s -X POST -H 'content-type: application/json' --data "$request" "$1"; }
[ "$(post "http://127.0.0.1:$gateway_port/v1/chat/completions")" = "$completion" ] || { echo "unexpected gateway answer" >&2; exit 1; }
[ "$(post "http://127.0.0.1:$proxy_port/v1/chat/completions")" = "$completion" ] || { echo "unexpected nginx answer" >&2; exit 1; }

# --- 1. the local-forward road ------------------------------------------------------------------
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$request'
wrk.headers["Content-Type"] = "application/json"
EOF

to_ms() {  # wrk latency (850.00us, 1.20ms, 2.00s) in milliseconds
  awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v); print v }
         else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000 } }' <<<"$1"
}

measure() {  # <name> <url>
  local out rps p99
  out=$(wrk -t4 -c64 -d10s --latency -s "$work/post.lua" "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "$1: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2; fi
  printf '%-14s requests/s %12s   p99 %10s\n' "$1" "$rps" "$p99"
  echo "$rps $(to_ms "$p99")" >"$work/$1.result"
}

echo "== local-forward road (POST naming the local model; nginx back end with a fixed completion)"
measure gateway "http://127.0.0.1:$gateway_port/v1/chat/completions"
measure nginx-proxy "http://127.0.0.1:$proxy_port/v1/chat/completions"
read -r g_rps g_p99 <"$work/gateway.result"
read -r n_rps n_p99 <"$work/nginx-proxy.result"
awk -v g="$g_rps" -v n="$n_rps" -v gp="$g_p99" -v np="$n_p99" 'BEGIN {
  printf "gateway/nginx: %.1f %% of requests/s (goal >= 80 %%), p99 %.2fx (goal <= 2x)\n", 100 * g / n, gp / np }'

# --- 2. added latency per chunk -------------------------------------------------------------------
echo "== stream relay: one event every 10 ms, $stream_chunks events, written -> read"
direct=$("$tool_bin" measure "$stream_port" 1 "$stream_request")
relayed=$("$tool_bin" measure "$stream_gateway_port" 1 "$stream_request")
echo "direct   $direct"
echo "gateway  $relayed"
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' <<<"$2"; }
awk -v d="$(field median_us "$direct")" -v r="$(field median_us "$relayed")" \
  'BEGIN { printf "added latency per chunk at the median: %.1f us (goal < 100 us)\n", r - d }'

# --- 3. 1,000 concurrent streams ------------------------------------------------------------------
echo "== 1,000 concurrent streams through the gateway ($stream_chunks events each, 10 ms apart)"
rss_peak=0
"$tool_bin" measure "$stream_gateway_port" 1000 "$stream_request" >"$work/many.out" &
many_pid=$!
while kill -0 "$many_pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$stream_gateway_pid/status" 2>/dev/null || echo 0)
  [ "${rss:-0}" -gt "$rss_peak" ] && rss_peak=$rss
  sleep 0.1
done
wait "$many_pid" || echo "not every stream ended regularly" >&2
echo "gateway  $(cat "$work/many.out")"
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$stream_gateway_pid/status")
awk -v p="$rss_peak" -v h="$hwm" 'BEGIN { printf "gateway RSS during the run: peak %.1f MB (high-water mark %.1f MB; goal < 100 MB)\n", p / 1024, h / 1024 }'
