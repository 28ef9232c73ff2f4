"""The Kestrun XML-RPC server: sessions, SUT connection and script runs."""

import datetime
import re
import socketserver
import struct
import threading
import time
import xmlrpc.client
import zlib
from pathlib import Path
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

from . import out
from .tlsserver import TlsHandshakeMixin, TlsServerMixin

# Words in a name that choose what a run does; matched without regard to case.
# Checked in this order, the first match wins.
SCRIPT_BEHAVIOURS = (
    ("fault", "the run is answered with an XML-RPC fault"),
    ("fail", 'Status "Failure"'),
    ("error", 'Status "Error" (neither success nor failure)'),
)
LONG_OUTPUT_WORD = "long"
UNICODE_WORD = "unicode"
# Beyond the Basic Multilingual Plane: 4 bytes in UTF-8.
ROCKET = "\U0001F680"
UNICODE_FILE = f"{ROCKET} launch.txt"
BAD_SUITE_WORD = "nosuite"
BAD_SUT_WORD = "nosut"
# With a slow run time set, a script whose name holds this word takes that long.
SLOW_WORD = "slow"

_COMMAND = re.compile(r'(\w+) "(.*)"\Z', re.DOTALL)


def png_image(width, height, rgb):
    """A small valid PNG: a horizontal gradient of `rgb`."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b""
    for _ in range(height):
        rows += b"\x00"
        for x in range(width):
            shade = 128 + (127 * x) // max(1, width - 1)
            rows += bytes(c * shade // 255 for c in rgb)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def format_hms(seconds):
    whole = int(round(seconds))
    return f"{whole // 3600:02d}:{whole // 60 % 60:02d}:{whole % 60:02d}"


class KestrunService:
    """The three XML-RPC methods. One session at a time; a new startsession
    replaces an open one (an agent that was killed mid-run leaves one behind)."""

    def __init__(self, results_dir, run_seconds=1.5, duration_type="double", slow_run_seconds=None):
        self.results_dir = Path(results_dir)
        self.run_seconds = run_seconds
        self.slow_run_seconds = slow_run_seconds
        self.duration_type = duration_type
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._suite = None
        self._sut = None
        self._runs = 0
        self._at_next_run = []
        self.session_ended = threading.Event()
        self.session_ended.set()

    @property
    def session_open(self):
        with self._lock:
            return self._suite is not None

    def at_next_run(self, action):
        """Calls `action` (on a server thread) when the next script run starts."""
        with self._lock:
            self._at_next_run.append(action)

    def startsession(self, suite):
        suite = str(suite)
        if not suite or BAD_SUITE_WORD in suite.lower():
            out.event(f"kestrun: cannot open suite {suite!r}")
            raise xmlrpc.client.Fault(1, f"Cannot open suite {suite}")
        with self._lock:
            if self._suite is not None:
                out.event(f"kestrun: replacing the open session with suite {self._suite!r}")
            self._suite, self._sut = suite, None
            self.session_ended.clear()
        out.event(f"kestrun: session started with suite {suite!r}")
        return "Session started"

    def endsession(self, _arg=""):
        with self._lock:
            had = self._suite is not None
            self._suite, self._sut = None, None
            self.session_ended.set()
        out.event("kestrun: session ended" if had else "kestrun: endsession without a session")
        return "Session ended"

    def execute(self, command):
        m = _COMMAND.match(str(command))
        if not m:
            raise xmlrpc.client.Fault(2, f"Cannot parse command: {command}")
        verb, argument = m.group(1), m.group(2)
        if verb == "Connect":
            return self._connect(argument)
        if verb == "runWithNewResults":
            return self._run(argument)
        raise xmlrpc.client.Fault(2, f"Unknown command: {verb}")

    def _connect(self, sut):
        with self._lock:
            if self._suite is None:
                raise xmlrpc.client.Fault(3, "No session: call startsession first")
            if not sut or BAD_SUT_WORD in sut.lower():
                out.event(f"kestrun: cannot connect to SUT {sut!r}")
                raise xmlrpc.client.Fault(4, f"Cannot connect to SUT {sut}")
            self._sut = sut
        out.event(f"kestrun: connected to SUT {sut!r}")
        return "Connected"

    def _run(self, script):
        with self._lock:
            if self._suite is None:
                raise xmlrpc.client.Fault(3, "No session: call startsession first")
            if self._sut is None:
                raise xmlrpc.client.Fault(5, "No SUT connected")
            suite, sut = self._suite, self._sut
            self._runs += 1
            number = self._runs
            actions, self._at_next_run = self._at_next_run, []
        for action in actions:
            action()
        started = time.monotonic()
        run_date = datetime.datetime.now()
        out.event(f"kestrun: running {script!r}")
        if self.stopping.wait(self.run_time(script)):
            raise xmlrpc.client.Fault(6, "Kestrun server is shutting down")
        behaviour = self.behaviour(script)
        if behaviour == "fault":
            out.event(f"kestrun: run of {script!r} answered with a fault")
            raise xmlrpc.client.Fault(7, f"Script {script} could not be run")
        status = {"fail": "Failure", "error": "Error"}.get(behaviour, "Success")
        elapsed = time.monotonic() - started
        output = self._output(script, sut, status)
        log_file = self._write_results(number, script, suite, sut, status, output, run_date)
        out.event(f"kestrun: run of {script!r} ended: {status}, results in {log_file.parent}")
        return {
            "Result": {
                "Status": status,
                "LogFile": str(log_file),
                "Duration": self._duration(elapsed),
                "RunDate": xmlrpc.client.DateTime(run_date),
            },
            "Output": output,
        }

    def run_time(self, script):
        if self.slow_run_seconds is not None and SLOW_WORD in script.lower():
            return self.slow_run_seconds
        return self.run_seconds

    @staticmethod
    def behaviour(script):
        lowered = script.lower()
        for word, _ in SCRIPT_BEHAVIOURS:
            if word in lowered:
                return word
        return "pass"

    def _duration(self, elapsed):
        if self.duration_type == "int":
            return int(round(elapsed))
        if self.duration_type == "text":
            return format_hms(elapsed)
        return round(elapsed, 3)

    @staticmethod
    def _output(script, sut, status):
        text = f"Script {script} on SUT {sut}: 3 steps, {status}."
        if LONG_OUTPUT_WORD in script.lower():
            # Non-ASCII text longer than 255 code points, to exercise truncation.
            text += " Détails: " + "étape réussie ✓; " * 24
        if UNICODE_WORD in script.lower():
            # The 255th code point, where the upload cuts, takes 4 bytes.
            text = (text + " ")[:254].ljust(254, ".") + ROCKET + " liftoff \U0001F600"
        return text

    def _write_results(self, number, script, suite, sut, status, output, run_date):
        base = re.sub(r"[^A-Za-z0-9._-]+", "_", script.replace("\\", "/").rsplit("/", 1)[-1])
        folder = self.results_dir / f"{run_date:%Y%m%d-%H%M%S}-{number:04d}-{base.strip('.') or 'script'}"
        suffix = 1
        while folder.exists():
            suffix += 1
            folder = folder.with_name(f"{folder.name}-{suffix}")
        folder.mkdir(parents=True)
        log_file = folder / "log.txt"
        log_file.write_text(
            f"{run_date:%Y-%m-%d %H:%M:%S} suite {suite}\n"
            f"{run_date:%Y-%m-%d %H:%M:%S} connected to SUT {sut}\n"
            f"{run_date:%Y-%m-%d %H:%M:%S} running {script}\n"
            f"{output}\n"
            f"result: {status}\n", encoding="utf-8")
        colour = (40, 200, 60) if status == "Success" else (220, 40, 40)
        (folder / "screenshot.png").write_bytes(png_image(32, 24, colour))
        (folder / ".run-info").write_text(f"run {number}\n", encoding="ascii")
        (folder / "steps").mkdir()
        (folder / "steps" / "step-1.txt").write_text("step 1 done\n", encoding="ascii")
        if UNICODE_WORD in script.lower():
            (folder / UNICODE_FILE).write_text(f"{ROCKET}\n", encoding="utf-8")
        return log_file


class _Handler(TlsHandshakeMixin, SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2", "/")
    timeout = 60

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        pass


class _Server(TlsServerMixin, socketserver.ThreadingMixIn, SimpleXMLRPCServer):
    daemon_threads = True
    label = "kestrun"


def make_server(service, port, ssl_context=None):
    server = _Server(("127.0.0.1", port), requestHandler=_Handler, logRequests=False,
                     allow_none=False, encoding="utf-8")
    server.ssl_context = ssl_context
    server.register_function(service.startsession, "startsession")
    server.register_function(service.execute, "execute")
    server.register_function(service.endsession, "endsession")
    return server
