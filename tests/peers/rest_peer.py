"""A scriptable REST peer for tests, on Python's http.server.

Run with Debian's interpreter:  /usr/bin/python3 -u rest_peer.py [options]

The first line on standard output is "READY <port>". After that, one JSON
object per line for every request received, before it is answered:

    {"method": "POST", "path": "/projects/7/runs.json",
     "headers": {"Content-Type": "application/json", ...},   # Authorization left out
     "auth": {"scheme": "Basic", "user": "me@x.org", "password_ok": true} or null,
     "body_size": 123, "body": <parsed JSON, the raw text, or null when empty>}

"password_ok" is null unless --password is given. The password itself is
never printed.

Options (all optional):
  --host ADDR           address to bind (default 127.0.0.1)
  --port N              port to bind (default 0: any free port)
  --cert FILE --key FILE  speak HTTPS with this certificate chain and key
  --user U --password P   require Basic auth with these; answer 401 otherwise
  --status N            status of every answer (default 200)
  --body TEXT           body of every answer (default {"data": []})
  --non-json            answer 200 with a body that is not JSON
  --sequence LIST       statuses for the first requests, comma-separated
                        (e.g. 429,503,200); later requests get --status
  --retry-after VALUE   send "Retry-After: VALUE" with every 429 and 503 answer
  --stall SECONDS       read the request, then wait this long before answering
  --stall-count N       stall only the first N requests (default: all)
  --drop                read the request, then close without any answer
  --truncate            send headers promising more body than is sent, then close
  --trickle SECONDS     send the body one byte every 0.2 s for this long
  --redirect-to URL     answer 307 with Location URL + the request's path
  --redirect-loop       answer 307 with Location the request's own path
  --quiet-body          print body_size only, never the body
"""

import argparse
import base64
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from peer_io import emit, serve


def parse_args():
    p = argparse.ArgumentParser(description="scriptable REST peer")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--body", default='{"data": []}')
    p.add_argument("--non-json", action="store_true")
    p.add_argument("--sequence", default="")
    p.add_argument("--retry-after")
    p.add_argument("--stall", type=float, default=0.0)
    p.add_argument("--stall-count", type=int, default=-1)
    p.add_argument("--drop", action="store_true")
    p.add_argument("--truncate", action="store_true")
    p.add_argument("--trickle", type=float, default=0.0)
    p.add_argument("--redirect-to")
    p.add_argument("--redirect-loop", action="store_true")
    p.add_argument("--quiet-body", action="store_true")
    return p.parse_args()


ARGS = parse_args()
SEQUENCE = [int(s) for s in ARGS.sequence.split(",") if s.strip()]
LOCK = threading.Lock()


STALLS_LEFT = [ARGS.stall_count]


def should_stall():
    with LOCK:
        if STALLS_LEFT[0] < 0:
            return True
        if STALLS_LEFT[0] > 0:
            STALLS_LEFT[0] -= 1
            return True
    return False


def next_status():
    with LOCK:
        if SEQUENCE:
            return SEQUENCE.pop(0)
    return ARGS.status


def decode_auth(value):
    if value is None:
        return None
    scheme, _, data = value.partition(" ")
    result = {"scheme": scheme, "user": None, "password_ok": None}
    if scheme.lower() == "basic":
        try:
            user, _, password = base64.b64decode(data).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return result
        result["user"] = user
        if ARGS.password is not None:
            result["password_ok"] = password == ARGS.password
    return result


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        chunks = []
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            length -= len(chunk)
        return b"".join(chunks)

    def answer(self, status, body, extra=None):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def handle_any(self):
        raw = self.read_body()
        auth = decode_auth(self.headers.get("Authorization"))
        event = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items() if k.lower() != "authorization"},
            "auth": auth,
            "body_size": len(raw),
        }
        if not ARGS.quiet_body:
            text = raw.decode("utf-8", errors="replace")
            try:
                event["body"] = json.loads(text) if text else None
            except ValueError:
                event["body"] = text
        emit(event)

        if ARGS.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if ARGS.stall > 0 and should_stall():
            time.sleep(ARGS.stall)
        if ARGS.user is not None and not (
            auth and auth["user"] == ARGS.user and auth["password_ok"] is not False
        ):
            self.answer(401, "Unauthorized", {"WWW-Authenticate": 'Basic realm="peer"'})
            return
        if ARGS.redirect_to or ARGS.redirect_loop:
            target = (ARGS.redirect_to or "") + self.path
            self.answer(307, "", {"Location": target})
            return
        if ARGS.truncate:
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"partial": ')
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if ARGS.trickle > 0:
            payload = b" " * int(ARGS.trickle / 0.2) + b"{}"
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.flush()
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                if i < len(payload) - 2:
                    time.sleep(0.2)
            return

        status = next_status()
        extra = {}
        if ARGS.retry_after is not None and status in (429, 503):
            extra["Retry-After"] = ARGS.retry_after
        body = "this is not JSON" if ARGS.non_json else ARGS.body
        self.answer(status, body, extra)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    context = None

    def finish_request(self, request, client_address):
        if self.context is not None:
            # The handshake runs in the request's thread, so a client that
            # fails it cannot block the accept loop.
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("rest_peer: TLS handshake failed: %s\n" % e)
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        sys.stderr.write("rest_peer: connection error: %s\n" % (sys.exc_info()[1],))


def main():
    server = Server((ARGS.host, ARGS.port), Handler)
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.context = ctx
    serve(server)


if __name__ == "__main__":
    main()
