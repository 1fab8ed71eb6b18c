#!/usr/bin/env bash
# /health under load: the gateway beside nginx answering the same JSON from memory, both on
# loopback, each measured with wrk (4 threads, 64 connections, 10 s). Prints requests/s and p99.
#   bench/health_bench.sh <build-dir>
set -euo pipefail

build=${1:-build-bench}
gateway_bin="$build/src/quorvell"
[ -x "$gateway_bin" ] || { echo "no gateway binary at $gateway_bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }
gateway_bin=$(cd "$(dirname "$gateway_bin")" && pwd)/$(basename "$gateway_bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-health-bench.XXXXXX")
gateway_pid=""
nginx_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Two free loopback ports (the kernel picks them; they are released just before use).
read -r gateway_port nginx_port < <(python3 - <<'EOF'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
)

body='{"service":"quorvell","status":"healthy","version":"0.1.0"}'

cat > "$work/quorvell.yaml" <<EOF
server:
  bind: "127.0.0.1:$gateway_port"
  upstream-url: "http://127.0.0.1:9/v1"
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: warn
EOF

mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF

(cd "$work" && exec env HOME="$work" "$gateway_bin" --config quorvell.yaml >"$work/gateway.log" 2>&1) &
gateway_pid=$!
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr.log" &
nginx_pid=$!

wait_for() {
  local url=$1
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "$url"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}
wait_for "http://127.0.0.1:$gateway_port/health"
wait_for "http://127.0.0.1:$nginx_port/health"

[ "$(curl -s "http://127.0.0.1:$gateway_port/health")" = "$body" ] || { echo "unexpected gateway body" >&2; exit 1; }

measure() {
  local name=$1 url=$2 out
  out=$(wrk -t4 -c64 -d10s --latency "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "$name: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
  fi
  printf '%-8s requests/s %12s   p99 %10s\n' "$name" "$rps" "$p99"
  echo "$rps" >"$work/$name.rps"
}

measure gateway "http://127.0.0.1:$gateway_port/health"
measure nginx "http://127.0.0.1:$nginx_port/health"

awk -v g="$(cat "$work/gateway.rps")" -v n="$(cat "$work/nginx.rps")" \
  'BEGIN { printf "gateway/nginx: %.1f %% (goal >= 80 %%)\n", 100 * g / n }'
