# What the relay's load scripts share (sourced, not run): the request bodies, nginx with a
# configuration of its own, nginx's reference proxy, the gateway in front of a local back end,
# and waiting for an answer. Everything listens on 127.0.0.1. The caller sets $work (a scratch
# folder), the array $pids (what to stop at the end), $nginx_bin and $gateway_bin.

model="bench-local"
completion='{"id":"cmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-local","choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the back end."},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":6,"total_tokens":15}}'
request="{\"model\":\"$model\",\"messages\":[{\"role\":\"user\",\"content\":\"say hello\"}]}"
stream_request="{\"model\":\"$model\",\"messages\":[{\"role\":\"user\",\"content\":\"say hello\"}],\"stream\":true}"

free_ports() {  # <count>: that many free ports of 127.0.0.1 on one line
  python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
EOF
}

nginx_conf() {  # <name> <workers> <http block body>; sets <name>_pid
  local dir="$work/$1"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes $2;
worker_rlimit_nofile 65536;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  $3
}
EOF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" 2>"$dir/logs/stderr.log" &
  pids+=($!)
  eval "$1_pid=$!"
}

backend_block() {  # <listen port>: the back end answering every request with the fixed completion
  echo "server {
    listen 127.0.0.1:$1;
    location / { default_type application/json; return 200 '$completion'; }
  }"
}

proxy_block() {  # <listen port> <upstream port> [extra location directives]
  echo "upstream backend { server 127.0.0.1:$2; keepalive 256; }
  server {
    listen 127.0.0.1:$1;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection \"\"; ${3:-} }
  }"
}

start_gateway() {  # <name> <port> <local endpoint>; sets <name>_pid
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

wait_for() {  # <curl arguments>: until the URL answers
  for _ in $(seq 1 100); do
    if curl -sf -o /dev/null "$@"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $*" >&2
  return 1
}

stop_all() {  # the trap at exit: every process started, then the scratch folder
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
