"""The PractiTest REST API: Basic authentication, the run upload, a few queries."""

import base64
import binascii
import contextlib
import hmac
import http
import http.server
import json
import os
import re
import select
import shutil
import socket
import socketserver
import tempfile
import threading
import urllib.parse
from pathlib import Path

from . import out
from .faults import ListenerOutage, Refusals, retry_after_headers
from .tlsserver import TlsHandshakeMixin, TlsServerMixin

API_BASE = "/api/v2"
MAX_OUTPUT_CODE_POINTS = 255
MAX_BODY_BYTES = 512 * 1024 * 1024

_ATTRIBUTES = ("instance-id", "exit-code", "run-duration", "automated-execution-output")
_HMS = re.compile(r"[0-9]{2,}:[0-5][0-9]:[0-5][0-9]\Z")


class BodyError(Exception):
    """The upload's body is not what the service expects; the text says why."""


class RunUpload:
    def __init__(self, instance_id, exit_code, duration, output, attachments):
        self.instance_id = instance_id
        self.exit_code = exit_code
        self.duration = duration
        self.output = output
        self.attachments = attachments  # [(filename, bytes)] in body order


def _unique_keys(pairs):
    keys = [k for k, _ in pairs]
    dupes = sorted({k for k in keys if keys.count(k) > 1})
    if dupes:
        raise BodyError(f"duplicate member {dupes[0]!r}")
    return dict(pairs)


def _reject_constant(name):
    raise BodyError(f"{name} is not JSON")


def _members(value, where, expected):
    if not isinstance(value, dict):
        raise BodyError(f"{where} must be an object")
    missing = [k for k in expected if k not in value]
    if missing:
        raise BodyError(f"{where} lacks {missing[0]!r}")
    extra = sorted(set(value) - set(expected))
    if extra:
        raise BodyError(f"{where} has an unknown member {extra[0]!r}")


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _check_filename(name, index):
    where = f"data.files.data[{index}].filename"
    if not isinstance(name, str) or not name:
        raise BodyError(f"{where} must be a non-empty string")
    if "/" in name or "\\" in name or "\0" in name or name in (".", ".."):
        raise BodyError(f"{where} {name!r} is not a plain file name")
    if name.startswith("."):
        raise BodyError(f"{where} {name!r} is a dot file, which is never attached")


def validate_run_body(raw):
    """Checks a run upload body; returns a RunUpload or raises BodyError."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise BodyError(f"body is not UTF-8: {e}")
    try:
        doc = json.loads(text, object_pairs_hook=_unique_keys, parse_constant=_reject_constant)
    except json.JSONDecodeError as e:
        raise BodyError(f"body is not JSON: {e}")
    _members(doc, "body", ("data",))
    data = doc["data"]
    _members(data, "data", ("type", "attributes", "files"))
    if data["type"] != "instances":
        raise BodyError(f'data.type must be "instances", not {json.dumps(data["type"])}')
    attrs = data["attributes"]
    _members(attrs, "data.attributes", _ATTRIBUTES)

    instance_id = attrs["instance-id"]
    if not _is_int(instance_id):
        raise BodyError(f"instance-id must be an integer, not {json.dumps(instance_id)}")
    exit_code = attrs["exit-code"]
    if not _is_int(exit_code) or exit_code not in (0, 1):
        raise BodyError(f"exit-code must be 0 or 1, not {json.dumps(exit_code)}")
    duration = attrs["run-duration"]
    if not isinstance(duration, str) or not _HMS.match(duration):
        raise BodyError(f"run-duration must be text HH:MM:SS, not {json.dumps(duration)}")
    output = attrs["automated-execution-output"]
    if not isinstance(output, str):
        raise BodyError("automated-execution-output must be a string")
    if len(output) > MAX_OUTPUT_CODE_POINTS:
        raise BodyError(f"automated-execution-output has {len(output)} characters, "
                        f"more than {MAX_OUTPUT_CODE_POINTS}")

    files = data["files"]
    _members(files, "data.files", ("data",))
    items = files["data"]
    if not isinstance(items, list):
        raise BodyError("data.files.data must be an array")
    attachments = []
    seen = set()
    for i, item in enumerate(items):
        _members(item, f"data.files.data[{i}]", ("filename", "content_encoded"))
        name = item["filename"]
        _check_filename(name, i)
        if name in seen:
            raise BodyError(f"data.files.data[{i}].filename {name!r} is attached twice")
        seen.add(name)
        encoded = item["content_encoded"]
        if not isinstance(encoded, str):
            raise BodyError(f"data.files.data[{i}].content_encoded must be a string")
        try:
            content = binascii.a2b_base64(encoded.encode("ascii"), strict_mode=True)
        except (UnicodeEncodeError, binascii.Error) as e:
            raise BodyError(f"data.files.data[{i}].content_encoded is not base64 "
                            f"(standard alphabet, padded, no line breaks): {e}")
        attachments.append((name, content))
    return RunUpload(instance_id, exit_code, duration, output, attachments)


class RunStore:
    """Stored runs: runs/NNNN-instance-ID/ with run.json (the body as received)
    and attachments/ (the decoded files)."""

    def __init__(self, runs_dir):
        self.runs_dir = Path(runs_dir)
        self._lock = threading.Lock()
        self._last = 0
        for entry in self.runs_dir.glob("[0-9][0-9][0-9][0-9]*-instance-*"):
            head = entry.name.split("-", 1)[0]
            if head.isdigit():
                self._last = max(self._last, int(head))

    def store(self, raw, upload):
        with self._lock:
            self._last += 1
            number = self._last
            target = self.runs_dir / f"{number:04d}-instance-{upload.instance_id}"
            tmp = Path(tempfile.mkdtemp(dir=self.runs_dir, prefix=".tmp-"))
            try:
                (tmp / "run.json").write_bytes(raw)
                files = tmp / "attachments"
                files.mkdir()
                for name, content in upload.attachments:
                    (files / name).write_bytes(content)
                os.rename(tmp, target)
            except BaseException:
                shutil.rmtree(tmp, ignore_errors=True)
                raise
        return number, target


class ApiConfig:
    def __init__(self, project_id, email, token):
        self.project_id = str(project_id)
        self.email = email
        self.token = token


class _Handler(TlsHandshakeMixin, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PractiTestSandbox/1"
    timeout = 120

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        pass

    # -- plumbing

    def _send_json(self, status, doc, extra_headers=()):
        body = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra_headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _fail(self, status, title, detail):
        self._send_json(status, {"errors": [{"status": status, "title": title, "detail": detail}]},
                        [("WWW-Authenticate", 'Basic realm="PractiTest sandbox"')] if status == 401 else ())

    def _read_body(self):
        """The request body, or None after an error answer was sent."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.close_connection = True
            self._fail(411, "Length Required", "a request body needs Content-Length")
            return None
        if int(length) > MAX_BODY_BYTES:
            self.close_connection = True
            self._fail(413, "Payload Too Large", f"bodies are limited to {MAX_BODY_BYTES} bytes")
            return None
        return self.rfile.read(int(length))

    def _read_chunked(self):
        parts, total = [], 0
        while True:
            size = int(self.rfile.readline(1024).split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                break
            total += size
            if total > MAX_BODY_BYTES:
                self.close_connection = True
                self._fail(413, "Payload Too Large", f"bodies are limited to {MAX_BODY_BYTES} bytes")
                return None
            parts.append(self.rfile.read(size))
            self.rfile.readline(8)
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        return b"".join(parts)

    def _authenticated(self):
        cfg = self.server.config
        header = self.headers.get("Authorization", "")
        scheme, _, encoded = header.partition(" ")
        if scheme.lower() == "basic":
            try:
                user, sep, password = base64.b64decode(encoded.strip(), validate=True) \
                    .decode("utf-8").partition(":")
            except (binascii.Error, UnicodeDecodeError):
                sep = ""
            if sep and hmac.compare_digest(user.encode(), cfg.email.encode()) \
                    and hmac.compare_digest(password.encode(), cfg.token.encode()):
                return True
        out.event(f"api: {self.command} {self._path()} rejected: bad or missing Basic authentication")
        self._fail(401, "Unauthorized", "e-mail address or API token not accepted")
        return False

    def _path(self):
        return urllib.parse.urlsplit(self.path).path

    def _project(self, project_id):
        if project_id != self.server.config.project_id:
            self._fail(404, "Not Found", f"no project {project_id}")
            return False
        return True

    # -- requests

    def do_GET(self):  # noqa: N802 - http.server's naming
        path = self._path()
        if not path.startswith(API_BASE + "/"):
            return self._fail(404, "Not Found", f"the API lies under {API_BASE}")
        if not self._authenticated():
            return None
        cfg = self.server.config
        rest = path[len(API_BASE):]
        if rest == "/projects.json":
            return self._send_json(200, {"data": [{"id": cfg.project_id, "type": "projects",
                                                   "attributes": {"name": "Orvane sandbox"}}]})
        if rest == "/users.json":
            return self._send_json(200, {"data": [{"id": "1", "type": "users",
                                                   "attributes": {"email": cfg.email}}]})
        m = re.fullmatch(r"/projects/([^/]+)/(tests|custom_fields)\.json", rest)
        if m:
            if not self._project(m.group(1)):
                return None
            if m.group(2) == "tests":
                return self._send_json(200, {"data": []})
            return self._send_json(200, {"data": [
                {"id": 7, "type": "custom_fields", "attributes": {"name": "SUT-name"}},
                {"id": 9, "type": "custom_fields", "attributes": {"name": "script_name"}}]})
        m = re.fullmatch(r"/projects/([^/]+)/tests/([^/]+)\.json", rest)
        if m:
            if not self._project(m.group(1)):
                return None
            return self._send_json(200, {"data": {"id": m.group(2), "type": "tests",
                                                  "attributes": {"custom-fields": {}}}})
        return self._fail(404, "Not Found", f"no resource {path}")

    def do_POST(self):  # noqa: N802 - http.server's naming
        with self.server.uploads.counting() as counted:
            return self._post(counted)

    def _post(self, counted):
        path = self._path()
        m = re.fullmatch(re.escape(API_BASE) + r"/projects/([^/]+)/runs\.json", path)
        if not m:
            self.close_connection = True
            return self._fail(404, "Not Found", f"no resource {path} (runs are uploaded to "
                                                f"{API_BASE}/projects/ID/runs.json)")
        keep_open = not self.close_connection
        # A refusal sent before the body is read must end the connection.
        self.close_connection = True
        if not self._authenticated() or not self._project(m.group(1)):
            return None
        raw = self._read_body()
        if raw is None:
            return None
        self.close_connection = not keep_open
        media_type = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        try:
            if media_type != "application/json":
                raise BodyError(f'Content-type must be "application/json", not {media_type!r}')
            upload = validate_run_body(raw)
            counted.instance_id = upload.instance_id
        except BodyError as e:
            out.error(f"api: run upload rejected: {e}")
            return self._fail(400, "Bad Request", str(e))
        refused, answer = self.server.refusals.take()
        if refused:
            status, retry_after = answer
            out.event(f"api: run upload of instance {upload.instance_id} answered {status} as asked"
                      + (f" (Retry-After: {retry_after})" if retry_after is not None else ""))
            return self._send_json(status, {"errors": [{"status": status, "title": _phrase(status),
                                                        "detail": _REFUSAL_DETAILS.get(
                                                            status, "refused as the sandbox was asked")}]},
                                   retry_after_headers(retry_after))
        stalled, seconds = self.server.stalls.take()
        gone = stalled and self._stall(upload.instance_id, seconds)
        number, folder = self.server.store.store(raw, upload)
        # A run that was stored counts, even when its answer cannot be delivered.
        delivered = False
        try:
            if gone:
                self.close_connection = True
                return None
            self._send_json(200, {"data": {"id": str(number), "type": "instances", "attributes": {
                "instance-id": upload.instance_id,
                "exit-code": upload.exit_code,
                "run-duration": upload.duration,
                "automated-execution-output": upload.output,
                "attachments": len(upload.attachments)}}})
            delivered = True
        finally:
            if not delivered:
                self.server.uploads.answer_lost(upload.instance_id)
            out.result(f"RUN {number} instance={upload.instance_id} exit-code={upload.exit_code} "
                       f"duration={json.dumps(upload.duration)} attachments={len(upload.attachments)} "
                       f"folder={folder}")
            if self.server.on_stored is not None:
                self.server.on_stored(upload.instance_id)
        return None

    def _stall(self, instance_id, seconds):
        """Holds the answer to an upload whose body was taken, as a stuck service does."""
        out.event(f"api: run upload of instance {instance_id} taken; no answer for {seconds:g} s as asked")
        self.server.stopping.wait(seconds)
        # Whatever the client did meanwhile, the service stores what it took.
        gone = bool(select.select([self.request], [], [], 0)[0])
        out.event(f"api: the stall of instance {instance_id} is over; storing the run"
                  + (" (its client has given up, so the answer is lost)" if gone else ""))
        return gone


_REFUSAL_DETAILS = {429: "API rate limit exceeded"}


def _phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Error"


class UploadLedger:
    """Run uploads being handled now (with the instance of each whose body was
    read), and the instances whose run was stored but whose answer did not
    reach the client (a run the client may send again). Safe to use from any
    thread."""

    class _Upload:
        instance_id = None

    def __init__(self):
        self._lock = threading.Lock()
        self._in_progress = []
        self._answers_lost = []

    @contextlib.contextmanager
    def counting(self):
        """Counts the upload handled in the block; set .instance_id on what it gives."""
        upload = self._Upload()
        with self._lock:
            self._in_progress.append(upload)
        try:
            yield upload
        finally:
            with self._lock:
                self._in_progress.remove(upload)

    def answer_lost(self, instance_id):
        with self._lock:
            self._answers_lost.append(instance_id)

    def snapshot(self):
        """(uploads in progress, the instances of those whose body was read,
        instances whose answer was lost, in order)."""
        with self._lock:
            return (len(self._in_progress),
                    [u.instance_id for u in self._in_progress if u.instance_id is not None],
                    list(self._answers_lost))


class _Server(TlsServerMixin, socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    label = "api"

    def server_bind(self):
        super().server_bind()
        self._connections_lock = threading.Lock()
        self._connections = set()
        self.outage = ListenerOutage(self, self.label, on_down=self._cut_connections)
        # Set when the sandbox stops; ends stalls early.
        self.stopping = threading.Event()
        # Answers (status, Retry-After) that the next run uploads get instead of being stored.
        self.refusals = Refusals()
        # Seconds that the answer to each of the next run uploads is held back.
        self.stalls = Refusals()
        self.uploads = UploadLedger()

    def process_request(self, request, client_address):
        with self._connections_lock:
            self._connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def _cut_connections(self):
        """Ends every open connection without a TLS close, as a service that went down does."""
        with self._connections_lock:
            connections = list(self._connections)
        for sock in connections:
            try:
                # Through a second descriptor: SSLSocket.shutdown would also drop its TLS state.
                with socket.socket(fileno=os.dup(sock.fileno())) as same:
                    same.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def server_close(self):
        self.stopping.set()
        self.outage.close()
        super().server_close()


def make_server(port, ssl_context, config, store, on_stored=None):
    server = _Server(("127.0.0.1", port), _Handler)
    server.ssl_context = ssl_context
    server.config = config
    server.store = store
    server.on_stored = on_stored
    return server
