"""Faults that a test or the soak bench asks the sandbox to inject."""

import collections
import threading


class Refusals:
    """Answers to give instead of the normal one, each once, in order: a fault
    that a test or the soak bench injects. Safe to use from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._pending = collections.deque()

    def add(self, count, retry_after=None):
        with self._lock:
            self._pending.extend([retry_after] * count)

    def take(self):
        """(True, its Retry-After or None) for the next refusal; (False, None) when none is due."""
        with self._lock:
            if not self._pending:
                return False, None
            return True, self._pending.popleft()

    def __len__(self):
        with self._lock:
            return len(self._pending)


def retry_after_headers(retry_after):
    return [] if retry_after is None else [("Retry-After", retry_after)]
