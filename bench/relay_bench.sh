#!/usr/bin/env bash
# The gateway's relay roads under load beside nginx, in one run, on 127.0.0.1 only:
#  1. the local-forward road (a request naming the local model) through the gateway to nginx
#     answering a fixed completion, beside nginx's proxy_pass (upstream keep-alive) to the same
#     back end with as many workers as the gateway has threads, and with 2 workers
#     (wrk, 4 threads, 64 connections): requests/s and p99;
#  2. light load (2 connections; one sequential client): the p50 each proxy adds over the back end
#     alone;
#  3. the stream relay: a back end writing an event every 10 ms, read directly, through the gateway
#     and through nginx (proxy_buffering off, as many workers as the gateway has threads): the p50
#     and p99 added per event, the relay's CPU per event and the gateway's peak resident memory,
#     at 200 and at 1,000 streams.
#   bench/relay_bench.sh <build-dir>     (needs <build-dir>/src/quorvell and bench/relay_tool)
set -euo pipefail
# 1,000 streams hold two sockets each in the gateway and in nginx.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

build=${1:-build-bench}
duration=${RELAY_BENCH_SECONDS:-10}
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
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvell-relay-bench.XXXXXX")
pids=()
# shellcheck source=bench/relay_common.sh
. "$(dirname "$0")/relay_common.sh"
trap stop_all EXIT

read -r backend_port proxy_port proxy2_port gateway_port stream_gateway_port stream_proxy_port < <(free_ports 6)

# --- nginx: the back end (a fixed completion) and the reference proxies ---------------------------
nginx_conf backend auto "$(backend_block "$backend_port")"
nginx_conf proxy "$cores" "$(proxy_block "$proxy_port" "$backend_port")"
nginx_conf proxy2 2 "$(proxy_block "$proxy2_port" "$backend_port")"

# --- the stream back end ----------------------------------------------------------------------
stream_events=50
"$tool_bin" serve 10 "$stream_events" >"$work/stream_port" &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/stream_port" ] && break; sleep 0.1; done
stream_port=$(head -1 "$work/stream_port")
nginx_conf stream_proxy "$cores" "$(proxy_block "$stream_proxy_port" "$stream_port" "proxy_buffering off;")"

# --- two gateways: one in front of nginx, one in front of the stream back end -----------------
start_gateway gateway "$gateway_port" "http://127.0.0.1:$backend_port/v1/chat/completions"
start_gateway stream_gateway "$stream_gateway_port" "http://127.0.0.1:$stream_port/v1/chat/completions"

wait_for "http://127.0.0.1:$gateway_port/health"
wait_for "http://127.0.0.1:$stream_gateway_port/health"
wait_for -X POST "http://127.0.0.1:$proxy_port/v1/chat/completions"
wait_for -X POST "http://127.0.0.1:$proxy2_port/v1/chat/completions"

post() { curl -s -X POST -H 'content-type: application/json' --data "$request" "$1"; }
for port in "$gateway_port" "$proxy_port" "$proxy2_port"; do
  [ "$(post "http://127.0.0.1:$port/v1/chat/completions")" = "$completion" ] || { echo "unexpected answer on $port" >&2; exit 1; }
done

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = '$request'
wrk.headers["Content-Type"] = "application/json"
EOF

to_us() {  # wrk latency (850.00us, 1.20ms, 2.00s) in microseconds
  awk '{ v = $1; if (v ~ /us$/) { sub(/us$/, "", v); print v } else if (v ~ /ms$/) { sub(/ms$/, "", v); print v * 1000 }
         else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000000 } }' <<<"$1"
}

wrk_run() {  # <threads> <connections> <url> -> "rps p50_us p99_us"
  local out
  out=$(wrk -t"$1" -c"$2" -d"${duration}s" --latency -s "$work/post.lua" "$3")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "$3: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(to_us "$(awk '$1 == "50%" {print $2}' <<<"$out")") $(to_us "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

url() { echo "http://127.0.0.1:$1/v1/chat/completions"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

echo "== machine: $cores cores; gateway: $cores worker threads; nginx proxies: $cores and 2 workers"

# --- 1. the local-forward road at 64 connections ----------------------------------------------------
echo "== 1. local-forward road, 64 connections, ${duration} s each (POST naming the local model; nginx back end with a fixed completion)"
read -r g_rps g_p50 g_p99 < <(wrk_run 4 64 "$(url "$gateway_port")")
read -r n_rps n_p50 n_p99 < <(wrk_run 4 64 "$(url "$proxy_port")")
read -r n2_rps n2_p50 n2_p99 < <(wrk_run 4 64 "$(url "$proxy2_port")")
printf '%-22s requests/s %10s   p99 %8.0f us\n' "gateway" "$g_rps" "$g_p99" "nginx ($cores workers)" "$n_rps" "$n_p99" \
  "nginx (2 workers)" "$n2_rps" "$n2_p99"
echo "gateway / nginx ($cores workers): $(ratio "$g_rps" "$n_rps") x requests/s (goal >= 0.8), p99 $(ratio "$g_p99" "$n_p99") x (goal <= 2)"
echo "gateway / nginx (2 workers): $(ratio "$g_rps" "$n2_rps") x requests/s (goal >= 1.0), p99 $(ratio "$g_p99" "$n2_p99") x"

# --- 2. light load ------------------------------------------------------------------------------
echo "== 2. light load: p50 added over the back end alone"
for shape in "2 2 two connections" "1 1 one sequential client"; do
  read -r t c label <<<"$shape"
  read -r _ b_p50 _ < <(wrk_run "$t" "$c" "$(url "$backend_port")")
  read -r _ g_p50 _ < <(wrk_run "$t" "$c" "$(url "$gateway_port")")
  read -r _ n_p50 _ < <(wrk_run "$t" "$c" "$(url "$proxy_port")")
  g_add=$(awk -v g="$g_p50" -v b="$b_p50" 'BEGIN { printf "%.0f", g - b }')
  n_add=$(awk -v n="$n_p50" -v b="$b_p50" 'BEGIN { printf "%.0f", n - b }')
  printf '%-22s back end p50 %6.0f us; added: gateway %5s us, nginx %5s us: %s x (goal <= 1.5; gateway goal < 50 us)\n' \
    "$label" "$b_p50" "$g_add" "$n_add" "$(ratio "$g_add" "$n_add")"
done

# --- 3. the stream relay ----------------------------------------------------------------------
cpu_ticks() {  # <pid>...: utime + stime of the processes (all their threads), in clock ticks
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$total"
}
nginx_workers() { pgrep -P "$1" | tr '\n' ' '; }
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }' <<<"$2"; }
hz=$(getconf CLK_TCK)

echo "== 3. stream relay: one event every 10 ms, $stream_events events per stream"
for streams in 200 1000; do
  direct=$("$tool_bin" measure "$stream_port" "$streams" "$stream_request" || true)

  stream_workers=$(nginx_workers "$stream_proxy_pid")
  before=$(cpu_ticks $stream_workers)
  proxied=$("$tool_bin" measure "$stream_proxy_port" "$streams" "$stream_request" || true)
  n_cpu=$(( $(cpu_ticks $stream_workers) - before ))

  rss_peak=0
  before=$(cpu_ticks "$stream_gateway_pid")
  "$tool_bin" measure "$stream_gateway_port" "$streams" "$stream_request" >"$work/relayed.out" &
  measure_pid=$!
  while kill -0 "$measure_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$stream_gateway_pid/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$rss_peak" ] && rss_peak=$rss
    sleep 0.05
  done
  wait "$measure_pid" || echo "not every relayed stream ended regularly" >&2
  g_cpu=$(( $(cpu_ticks "$stream_gateway_pid") - before ))
  relayed=$(cat "$work/relayed.out")

  events=$((streams * stream_events))
  d50=$(field median_us "$direct"); g50=$(field median_us "$relayed"); n50=$(field median_us "$proxied")
  g_add=$(awk -v g="$g50" -v d="$d50" 'BEGIN { printf "%.0f", g - d }')
  n_add=$(awk -v n="$n50" -v d="$d50" 'BEGIN { printf "%.0f", n - d }')
  echo "-- $streams streams"
  echo "   direct   $direct"
  echo "   nginx    $proxied"
  echo "   gateway  $relayed"
  goal=$([ "$streams" = 200 ] && echo "<= 1.2" || echo "<= 2")
  echo "   p50 added per event: gateway $g_add us, nginx $n_add us: $(ratio "$g_add" "$n_add") x (goal $goal)"
  d99=$(field p99_us "$direct"); g99=$(field p99_us "$relayed"); n99=$(field p99_us "$proxied")
  g_add99=$(awk -v g="$g99" -v d="$d99" 'BEGIN { printf "%.0f", g - d }')
  n_add99=$(awk -v n="$n99" -v d="$d99" 'BEGIN { printf "%.0f", n - d }')
  echo "   p99 added per event: gateway $g_add99 us, nginx $n_add99 us: $(ratio "$g_add99" "$n_add99") x$([ "$streams" = 200 ] && echo " (goal <= 2)" || true)"
  g_per=$(awk -v t="$g_cpu" -v h="$hz" -v e="$events" 'BEGIN { printf "%.1f", t / h * 1e6 / e }')
  n_per=$(awk -v t="$n_cpu" -v h="$hz" -v e="$events" 'BEGIN { printf "%.1f", t / h * 1e6 / e }')
  echo "   relay CPU per event: gateway $g_per us, nginx $n_per us: $(ratio "$g_per" "$n_per") x$([ "$streams" = 1000 ] && echo " (goal <= 1.3)" || true)"
  awk -v p="$rss_peak" -v s="$streams" 'BEGIN { printf "   gateway peak RSS during the run: %.1f MB%s\n", p / 1024, (s == 1000 ? " (goal < 100 MB)" : "") }'
done
