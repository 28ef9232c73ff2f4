"""A scriptable update-feed peer for tests: a TLS WebSocket server on
python3-websockets (Debian's 10.4), listening on 127.0.0.1.

Run with Debian's interpreter:
    /usr/bin/python3 -u feed_peer.py --cert PEM --key PEM [options]

Standard output: first "READY <port>" (the WebSocket port), then
"CONTROL <port>" (a plain TCP control port on 127.0.0.1), then one line per
event:
    SNI <name>              the TLS client sent this server name
    OPEN <path>             a handshake was accepted (path with its query)
    REFUSED <status> <path> a handshake was refused with that status
    PING <length>           a ping arrived (it is answered unless silent)
    PONG                    a client answered the server's keepalive ping
    RECV <text>             a text message arrived
    SENT <n>                the n-th message was written to a client
    CLOSED <code>           a connection ended (code 1006: without a close frame)

Control port: one JSON object per line; each is answered "OK" once done
("NOCONN" when it needs a connection and none is open). Commands act on the
newest open connection:
    {"cmd": "send", "text": T}    send T; queued for the next connection when
                                  none is open
    {"cmd": "close", "code": N}   close cleanly with code N (default 1000)
    {"cmd": "drop"}               cut the TCP connection without a close frame
    {"cmd": "silent"}             stop reading: no more pongs or frames
    {"cmd": "refuse", "status": N, "retry_after": R}
                                  refuse later handshakes with N (0: accept),
                                  with the header Retry-After: R if R is given

Options:
  --cert FILE --key FILE  certificate chain and key (required)
  --refuse STATUS         refuse every handshake with this HTTP status
  --retry-after VALUE     send Retry-After: VALUE with those refusals
  --project ID --token T  refuse with 404 a handshake whose path is not
                          /ws/1/updates/ID, or whose query's token (decoded
                          as a server decodes a query) is not T
  --ping-interval S --ping-timeout S
                          the server's keepalive pings (websockets' defaults:
                          20 and 20); a client that does not answer within
                          the timeout is disconnected (CLOSED 1011)
"""

import argparse
import asyncio
import http
import json
import logging
import ssl
import sys
import urllib.parse

import websockets
import websockets.legacy.server


def parse_args():
    p = argparse.ArgumentParser(description="scriptable update-feed peer")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--refuse", type=int, default=0)
    p.add_argument("--retry-after")
    p.add_argument("--ping-interval", type=float, default=20)
    p.add_argument("--ping-timeout", type=float, default=20)
    p.add_argument("--project")
    p.add_argument("--token")
    return p.parse_args()


ARGS = parse_args()


def event(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


class State:
    def __init__(self):
        self.connections = []
        self.queue = []
        self.refuse = ARGS.refuse
        self.retry_after = ARGS.retry_after
        self.sent = 0


STATE = State()


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    silent = False

    async def pong(self, data=b""):
        event("PING", len(data))
        if not self.silent:
            await super().pong(data)

    async def ping(self, data=None):
        waiter = await super().ping(data)

        def answered(future):
            if not future.cancelled() and future.exception() is None:
                event("PONG")

        waiter.add_done_callback(answered)
        return waiter


def expected_target(path):
    target = urllib.parse.urlsplit(path)
    tokens = urllib.parse.parse_qs(target.query, keep_blank_values=True).get("token")
    return target.path == "/ws/1/updates/%s" % ARGS.project and tokens == [ARGS.token]


async def process_request(path, headers):
    status = STATE.refuse
    if not status and ARGS.project is not None and not expected_target(path):
        status = 404
    if status:
        event("REFUSED", status, path)
        headers = [("Content-Type", "text/plain")]
        if STATE.refuse and STATE.retry_after is not None:
            headers.append(("Retry-After", STATE.retry_after))
        return http.HTTPStatus(status), headers, b"refused\n"
    return None


async def deliver(ws, text):
    await ws.send(text)
    STATE.sent += 1
    event("SENT", STATE.sent)


async def handler(ws, path):
    STATE.connections.append(ws)
    event("OPEN", path)
    try:
        while STATE.queue and ws.open:
            await deliver(ws, STATE.queue.pop(0))
        async for message in ws:
            event("RECV", message if isinstance(message, str) else message.decode("latin-1"))
    except websockets.ConnectionClosed:
        pass
    finally:
        if ws in STATE.connections:
            STATE.connections.remove(ws)
        event("CLOSED", ws.close_code if ws.close_code is not None else 1006)


async def run_command(command):
    cmd = command.get("cmd")
    if cmd == "refuse":
        STATE.refuse = int(command.get("status", 0))
        STATE.retry_after = command.get("retry_after")
        return "OK"
    if cmd == "send" and not STATE.connections:
        STATE.queue.append(command["text"])
        return "OK"
    if not STATE.connections:
        return "NOCONN"
    ws = STATE.connections[-1]
    if cmd == "send":
        await deliver(ws, command["text"])
    elif cmd == "close":
        await ws.close(int(command.get("code", 1000)))
    elif cmd == "drop":
        STATE.connections.remove(ws)
        ws.transport.abort()
    elif cmd == "silent":
        ws.silent = True
        STATE.connections.remove(ws)
        ws.transport.pause_reading()
    else:
        return "UNKNOWN"
    return "OK"


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        answer = await run_command(json.loads(line))
        writer.write((answer + "\n").encode())
        await writer.drain()
    writer.close()


def on_sni(ssl_object, name, context):
    event("SNI", name)


async def main():
    logging.getLogger("websockets").addHandler(logging.NullHandler())
    logging.getLogger("websockets").propagate = False
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    context.sni_callback = on_sni
    server = await websockets.serve(
        handler, "127.0.0.1", 0, ssl=context, create_protocol=Protocol,
        process_request=process_request, ping_interval=ARGS.ping_interval,
        ping_timeout=ARGS.ping_timeout, max_size=None)
    # A control line may carry a message larger than the client's limit.
    control_server = await asyncio.start_server(control, "127.0.0.1", 0, limit=64 * 1024 * 1024)
    event("READY", server.sockets[0].getsockname()[1])
    event("CONTROL", control_server.sockets[0].getsockname()[1])
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
