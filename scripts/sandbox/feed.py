"""The PractiTest update feed: a WebSocket server over TLS, and its notifications."""

import asyncio
import http
import urllib.parse
import zlib

import websockets

from . import out
from .faults import Refusals, retry_after_headers

FEED_PATH_PREFIX = "/ws/1/updates/"
ENTITY_URL_HOST = "prod.practitest.com"


def test_started_notification(instance_id, test_id, project_id, machine, suite, sut, script,
                              test_type="orvane"):
    return {
        "kind": "test_started_notification",
        "entity_url": f"https://{ENTITY_URL_HOST}/p/{project_id}/sets/1/instances/{instance_id}",
        "entity_object": {
            "id": instance_id,
            "type": "instances",
            "attributes": {"test-id": test_id, "set-id": 1, "name": script},
        },
        "automation": {
            "type": test_type,
            "machine-name": machine,
            "SUT-name": sut,
            "suite_path": suite,
            "script_name": script,
        },
    }


def stable_test_id(suite, script):
    """The same test ID for the same suite and script, across runs."""
    return 100 + zlib.crc32(f"{suite}\0{script}".encode("utf-8")) % 90000


def _token_matches(query, token):
    # Decoded as servers decode a query: percent-escapes, and "+" for a blank.
    return urllib.parse.parse_qs(query, keep_blank_values=True).get("token") == [token]


class Feed:
    """Accepts feed clients for one project and token and broadcasts to them."""

    def __init__(self, project_id, token, ping_interval=20, ping_timeout=20):
        self.project_id = str(project_id)
        self.token = token
        # Keepalive pings as the websockets library sends them by default, and as
        # proxies in front of a real service do: a client that stops answering
        # is disconnected.
        self.ping_interval = ping_interval
        self.ping_timeout = ping_timeout
        self.clients = set()
        # Handshakes to answer 503 (Service Unavailable), as in a maintenance window.
        self.unavailable = Refusals()
        self.server = None
        self.port = None
        self._joined = None

    async def start(self, port, ssl_context):
        self._joined = asyncio.Condition()
        self.server = await websockets.serve(
            self._serve_client, "127.0.0.1", port, ssl=ssl_context,
            process_request=self._check_request,
            ping_interval=self.ping_interval, ping_timeout=self.ping_timeout, close_timeout=3)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _check_request(self, path, _headers):
        target = urllib.parse.urlsplit(path)
        if not target.path.startswith(FEED_PATH_PREFIX) \
                or target.path[len(FEED_PATH_PREFIX):] != self.project_id:
            out.event("feed: handshake refused with 404: unknown project or path")
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"Not Found\n"
        if not _token_matches(target.query, self.token):
            out.event("feed: handshake refused with 403: wrong or missing token")
            return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"Forbidden\n"
        refused, retry_after = self.unavailable.take()
        if refused:
            out.event("feed: handshake refused with 503 as asked"
                      + (f" (Retry-After: {retry_after})" if retry_after is not None else ""))
            return (http.HTTPStatus.SERVICE_UNAVAILABLE,
                    [("Content-Type", "text/plain")] + retry_after_headers(retry_after),
                    b"Service Unavailable\n")
        return None

    async def _serve_client(self, ws):
        self.clients.add(ws)
        out.event(f"feed: client connected ({len(self.clients)} connected)")
        async with self._joined:
            self._joined.notify_all()
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.discard(ws)
            out.event(f"feed: client disconnected ({len(self.clients)} connected)")

    async def wait_for_client(self, timeout):
        """True once a client is connected; False when `timeout` seconds pass first."""
        async with self._joined:
            try:
                await asyncio.wait_for(self._joined.wait_for(lambda: self.clients), timeout)
            except asyncio.TimeoutError:
                return False
        return True

    def publish(self, text):
        """Sends one text frame to every open client; returns how many got it."""
        receivers = [ws for ws in self.clients if ws.open]
        websockets.broadcast(receivers, text)
        return len(receivers)

    def drop(self):
        """Cuts every client's connection without a close frame, as a failing
        network or a killed proxy does; returns how many were cut."""
        dropped = [ws for ws in self.clients if ws.open]
        for ws in dropped:
            ws.transport.abort()
        out.event(f"feed: dropped {len(dropped)} client connection(s) as asked")
        return len(dropped)

    async def stop(self):
        if self.server is None:
            return
        clients = list(self.clients)
        if clients:
            await asyncio.wait([asyncio.create_task(ws.close(1000, "sandbox stopped"))
                                for ws in clients], timeout=5)
        self.server.close()
        await self.server.wait_closed()
