"""What the HTTP test peers share: the lines they print for the test's
PeerProcess (tests/support/peer_process.h) and how they serve."""

import json
import sys
import threading

_LOCK = threading.Lock()


def emit_line(text):
    """Writes `text` as one whole line, whichever thread calls."""
    with _LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def emit(record):
    """Prints `record` as one JSON line."""
    emit_line(json.dumps(record))


def serve(server):
    """Announces "READY <port>", then serves until interrupted."""
    emit_line("READY %d" % server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
