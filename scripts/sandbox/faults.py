"""Faults that a test or the soak bench asks the sandbox to inject."""

import collections
import os
import socket
import threading
import time

from . import out


class Refusals:
    """Answers to give instead of the normal one, each once, in order: a fault
    that a test or the soak bench injects. Each is an item that the caller
    chose (a Retry-After value, or a (status, Retry-After) pair). Safe to use
    from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pending = collections.deque()

    def add(self, count, item=None):
        with self._lock:
            self._pending.extend([item] * count)

    def take(self):
        """(True, the item) for the next refusal; (False, None) when none is due."""
        with self._lock:
            if not self._pending:
                return False, None
            return True, self._pending.popleft()

    def __len__(self):
        with self._lock:
            return len(self._pending)


def retry_after_headers(retry_after):
    return [] if retry_after is None else [("Retry-After", retry_after)]


class ListenerOutage:
    """Takes a server's listening socket away for a while, so that connecting
    clients are refused (RST), as by a host whose service is down, and then
    listens again on the same port.

    The socket's file descriptor number stays the server's: during the outage
    it holds the read end of an idle pipe, which its accept loop waits on
    without ever waking; afterwards a fresh listening socket. Safe to use from
    any thread."""

    RETRY_BIND_SECONDS = 0.1

    def __init__(self, server, label, on_down=None):
        self._server = server
        self._label = label
        self._on_down = on_down
        self._lock = threading.Lock()
        self._until = None
        self._pipe = None
        self._timer = None
        self._closed = False

    def down(self, seconds):
        """Refuses connections for `seconds` from now (extending an outage
        that lasts less long); returns the seconds until it ends."""
        with self._lock:
            if self._closed:
                return 0.0
            until = time.monotonic() + seconds
            if self._until is not None:
                self._until = max(self._until, until)
            else:
                self._until = until
                listening = self._server.socket.fileno()
                old = socket.socket(fileno=os.dup(listening))
                self._pipe = os.pipe()
                os.dup2(self._pipe[0], listening, inheritable=False)
                # Stops listening at once, although the accept loop's poll may still
                # hold the socket for a moment: the port now refuses connections.
                try:
                    old.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                old.close()
                out.event(f"{self._label}: connections refused for {seconds:g} s as asked")
                if self._on_down is not None:
                    self._on_down()
            self._schedule(self._until - time.monotonic())
            return self._until - time.monotonic()

    @property
    def is_down(self):
        with self._lock:
            return self._until is not None

    def close(self):
        """Ends the outage machinery without listening again (the server is going)."""
        with self._lock:
            self._closed = True
            if self._timer is not None:
                self._timer.cancel()
            self._close_pipe()

    def _schedule(self, delay):
        if self._timer is not None:
            self._timer.cancel()
        self._timer = threading.Timer(max(0.0, delay), self._restore)
        self._timer.daemon = True
        self._timer.start()

    def _restore(self):
        with self._lock:
            if self._closed or self._until is None:
                return
            left = self._until - time.monotonic()
            if left > 0:
                self._schedule(left)
                return
            fresh = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                fresh.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                fresh.bind(self._server.server_address)
                fresh.listen(self._server.request_queue_size)
            except OSError as e:
                # The old socket may linger a moment while the accept loop lets go of it.
                fresh.close()
                out.event(f"{self._label}: cannot listen again yet ({e}); retrying")
                self._schedule(self.RETRY_BIND_SECONDS)
                return
            os.dup2(fresh.fileno(), self._server.socket.fileno(), inheritable=False)
            fresh.close()
            self._close_pipe()
            self._until = None
            self._timer = None
            out.event(f"{self._label}: accepting connections again")

    def _close_pipe(self):
        if self._pipe is not None:
            # The read end now lives on as the server's descriptor (or a fresh socket replaced it).
            os.close(self._pipe[1])
            os.close(self._pipe[0])
            self._pipe = None
