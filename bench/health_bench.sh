#!/usr/bin/env bash
# /health under load: the gateway beside nginx answering the same JSON from memory, both on
# loopback, each measured with wrk (4 threads, 64 connections, 10 s). Prints requests/s and p99.
#   bench/health_bench.sh <build-dir>
set -euo pipefail

build=${1:-build-bench}
abs() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
gateway_bin="$build/src/quorvell"
[ -x "$gateway_bin" ] || { echo "no gateway binary at $gateway_bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; exit 1; }
gateway_bin=$(abs "$gateway_bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-health-bench.XXXXXX")
pids=()
# shellcheck source=bench/relay_common.sh
. "$(dirname "$0")/relay_common.sh"
trap stop_all EXIT

read -r gateway_port nginx_port < <(free_ports 2)
body='{"service":"quorvell","status":"healthy","version":"0.1.0"}'

start_gateway gateway "$gateway_port" "http://127.0.0.1:9/v1/chat/completions"
nginx_conf nginx auto "server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '$body'; }
  }"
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
