"""Output shared by the sandbox's threads: results on stdout, events on stderr."""

import sys
import threading

_lock = threading.Lock()
quiet = False


def result(line):
    """One line on standard output, flushed at once (scripts read it live)."""
    with _lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def event(line):
    """One line about what the sandbox is doing, on standard error."""
    if quiet:
        return
    with _lock:
        sys.stderr.write("orvane-sandbox: " + line + "\n")
        sys.stderr.flush()


def error(line):
    """A problem, on standard error even when quiet."""
    with _lock:
        sys.stderr.write("orvane-sandbox: " + line + "\n")
        sys.stderr.flush()
