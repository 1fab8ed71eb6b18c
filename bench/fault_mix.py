#!/usr/bin/env python3
"""A short fault mix against a running gateway binary, on 127.0.0.1 only.

Clients leave at every stage (before the head, after sending the request, after the answer's
head, in the middle of a stream) while the local back end answers, streams, resets, closes
without an answer or stalls, and the remote endpoint refuses (nothing listens on port 80 of
127.0.0.1). Meant for a sanitizer build: afterwards the gateway must still answer /health, and
its standard error holds whatever the sanitizer found.

    bench/fault_mix.py <gateway-binary> [seconds] [clients]
"""
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

MODEL = "fault-local"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return body


COMPLETION = json.dumps({"id": "c", "object": "chat.completion", "created": 1, "model": MODEL,
                         "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"},
                                      "finish_reason": "stop"}],
                         "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()


def backend_connection(conn, stop):
    rng = random.Random()
    try:
        while not stop.is_set():
            body = read_request(conn)
            if body is None:
                return
            streaming = b'"stream":true' in body
            fate = rng.random()
            if fate < 0.1:
                reset(conn)  # reset right after the request
                return
            if fate < 0.2:
                conn.close()  # closed without an answer
                return
            if fate < 0.25:
                time.sleep(2)  # stalls, then answers
            if not streaming:
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s"
                             % (len(COMPLETION), COMPLETION))
                continue
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
            cut = rng.random() < 0.2
            for i in range(20):
                if cut and i == 10:
                    reset(conn)  # reset in the middle of the body
                    return
                event = b'data: {"i":%d,"usage":{"prompt_tokens":1,"completion_tokens":1}}\n\n' % i
                conn.sendall(b"%x\r\n%s\r\n" % (len(event), event))
                time.sleep(0.005)
            conn.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def backend(listener, stop):
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        threading.Thread(target=backend_connection, args=(conn, stop), daemon=True).start()


def request_bytes(model, stream):
    body = json.dumps({"model": model, "messages": [{"role": "user", "content": "hello"}], "stream": stream},
                      separators=(",", ":")).encode()
    return (b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            b"content-length: %d\r\n\r\n%s" % (len(body), body))


def client(port, until, counts, lock):
    rng = random.Random()
    while time.time() < until:
        stage = rng.choice(["connect", "half-head", "after-send", "after-head", "mid-stream", "whole",
                            "stream", "remote"])
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if stage == "connect":
                reset(s)
            elif stage == "half-head":
                s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127")
                s.close()
            elif stage == "after-send":
                s.sendall(request_bytes(MODEL, True))
                reset(s)  # the back-end call is cancelled while it connects
            else:
                stream = stage in ("after-head", "mid-stream", "stream", "remote")
                s.sendall(request_bytes("remote-model" if stage == "remote" else MODEL, stream))
                got = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                    if stage == "after-head" and b"\r\n\r\n" in got:
                        break
                    if stage == "mid-stream" and got.count(b"data:") >= 3:
                        break
                    if stage in ("whole", "remote") and b"\r\n\r\n" in got:
                        head, _, rest = got.partition(b"\r\n\r\n")
                        if b"content-length:" in head.lower():
                            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                            if len(rest) >= length:
                                break
                    if stage == "stream" and got.endswith(b"0\r\n\r\n"):
                        break
                reset(s) if stage in ("after-head", "mid-stream") else s.close()
            with lock:
                counts[stage] = counts.get(stage, 0) + 1
        except OSError:
            with lock:
                counts["client-error"] = counts.get("client-error", 0) + 1


def main():
    gateway = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    stop = threading.Event()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    backend_port = listener.getsockname()[1]
    threading.Thread(target=backend, args=(listener, stop), daemon=True).start()

    port = free_port()
    work = tempfile.mkdtemp(prefix="quorvell-fault-mix.")
    with open(os.path.join(work, "quorvell.yaml"), "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream-url: "http://127.0.0.1/v1"
  upstream-timeout-secs: 10
llm:
  endpoint: "http://127.0.0.1:{backend_port}/v1/chat/completions"
  model: "{MODEL}"
logging:
  level: error
""")
    stderr = open(os.path.join(work, "stderr.log"), "w")
    proc = subprocess.Popen([gateway, "--config", "quorvell.yaml"], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=stderr, env=dict(os.environ, HOME=work))
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    counts, lock = {}, threading.Lock()
    until = time.time() + seconds
    threads = [threading.Thread(target=client, args=(port, until, counts, lock)) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    healthy = False
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        healthy = answer.startswith(b"HTTP/1.1 200") and b'"healthy"' in answer
    except OSError:
        pass
    alive = proc.poll() is None
    proc.terminate()
    proc.wait(timeout=30)
    stop.set()
    stderr.close()
    report = open(os.path.join(work, "stderr.log")).read()
    warnings = report.count("WARNING: ThreadSanitizer") + report.count("ERROR: AddressSanitizer") + \
        report.count("runtime error:")
    print("clients by stage:", json.dumps(dict(sorted(counts.items()))))
    print(f"gateway alive: {alive}, /health answered: {healthy}, sanitizer reports: {warnings}")
    print(f"gateway standard error: {os.path.join(work, 'stderr.log')}")
    return 0 if alive and healthy and warnings == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
