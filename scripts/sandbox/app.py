"""The running sandbox: feed, REST API and Kestrun on 127.0.0.1, plus a control socket."""

import asyncio
import contextlib
import json
import math
import os
import shlex
import signal
import socket
import threading
from pathlib import Path

from . import feed, kestrun, layout, out, rest
from .state import StateDir, write_private
from .tlsserver import server_context

DEFAULT_LAYOUT_TEMPLATE = Path(__file__).resolve().parent.parent.parent / "resources" / "ui-layout.yaml"
END_GRACE_SECONDS = 5.0
# The longest outage or stall a fault may ask for: a day.
MAX_FAULT_SECONDS = 86400


class SandboxError(Exception):
    """The sandbox cannot start; the text says why."""


class Settings:
    def __init__(self, **kw):
        self.state_dir = kw.get("state_dir")
        self.project_id = str(kw.get("project_id", "4242"))
        self.email = kw.get("email", "tester@example.com")
        self.machine = kw.get("machine", "sandbox-machine")
        self.token_file = kw.get("token_file")
        self.feed_port = kw.get("feed_port", 0)
        self.api_port = kw.get("api_port", 0)
        self.kestrun_port = kw.get("kestrun_port", 0)
        self.kestrun_tls = kw.get("kestrun_tls", False)
        self.run_seconds = kw.get("run_seconds", 1.5)
        self.slow_run_seconds = kw.get("slow_run_seconds")
        self.ping_interval = kw.get("ping_interval", 20)
        self.ping_timeout = kw.get("ping_timeout", 20)
        self.duration_type = kw.get("duration_type", "double")
        self.exit_after_runs = kw.get("exit_after_runs")
        self.trigger_every = kw.get("trigger_every")
        self.suite = kw.get("suite", "demo-suite")
        self.sut = kw.get("sut", "demo-sut")
        self.script = kw.get("script", "demo-script")
        self.print_env = kw.get("print_env", False)
        self.show_token = kw.get("show_token", False)
        self.write_layout = kw.get("write_layout")
        self.layout_template = kw.get("layout_template")


@contextlib.contextmanager
def inside(directory):
    """Runs a block with `directory` as the working directory (socket paths
    are then short, whatever the folder's depth). Only for single-threaded use."""
    old = os.getcwd()
    os.chdir(directory)
    try:
        yield
    finally:
        os.chdir(old)


def bind_control_socket(path):
    path = Path(path)
    with contextlib.suppress(FileNotFoundError):
        path.unlink()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old_umask = os.umask(0o177)
    try:
        with inside(path.parent):
            sock.bind(path.name)
    finally:
        os.umask(old_umask)
    sock.listen(8)
    sock.setblocking(False)
    return sock


class Sandbox:
    def __init__(self, settings):
        self.settings = settings
        self.state = StateDir(settings.state_dir)
        self.token = None
        self.feed = None
        self.api = None
        self.kestrun = None
        self.kestrun_server = None
        self.stored_runs = 0
        # Stored runs by instance ID.
        self.instance_runs = {}
        self._run_stored = None
        self._loop = None
        self._stop = None
        self._periodic = None
        self._finishing = False

    # -- life

    def run(self):
        s = self.settings
        self.state.create()
        self.state.lock()
        control = None
        threads = []
        try:
            if self.state.ensure_certificates():
                out.event(f"made a CA and a server certificate in {self.state.tls_dir}")
            self.token = self.state.access_token(s.token_file)
            ctx = server_context(self.state.server_cert, self.state.server_key)
            control = bind_control_socket(self.state.control_socket)
            self.kestrun = kestrun.KestrunService(self.state.results_dir, s.run_seconds, s.duration_type,
                                                  s.slow_run_seconds)
            try:
                self.kestrun_server = kestrun.make_server(self.kestrun, s.kestrun_port,
                                                          ctx if s.kestrun_tls else None)
            except OSError as e:
                raise SandboxError(f"cannot listen for Kestrun on port {s.kestrun_port}: {e}")
            try:
                self.api = rest.make_server(s.api_port, ctx,
                                            rest.ApiConfig(s.project_id, s.email, self.token),
                                            rest.RunStore(self.state.runs_dir), self._on_run_stored)
            except OSError as e:
                raise SandboxError(f"cannot listen for the REST API on port {s.api_port}: {e}")
            for server in (self.kestrun_server, self.api):
                t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                                     name=server.label, daemon=True)
                t.start()
                threads.append(t)
            asyncio.run(self._main(ctx, control))
        finally:
            if self.kestrun is not None:
                self.kestrun.stopping.set()
            for server in (self.api, self.kestrun_server):
                if server is not None:
                    if threads:
                        server.shutdown()
                    server.server_close()
            if control is not None:
                control.close()
            for path in (self.state.control_socket, self.state.info_file):
                with contextlib.suppress(FileNotFoundError):
                    path.unlink()
            self.state.unlock()
        out.event("stopped")
        return 0

    async def _main(self, ctx, control):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        self._run_stored = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._loop.add_signal_handler(sig, self._stop.set)
        self.feed = feed.Feed(self.settings.project_id, self.token,
                              self.settings.ping_interval, self.settings.ping_timeout)
        try:
            await self.feed.start(self.settings.feed_port, ctx)
        except OSError as e:
            raise SandboxError(f"cannot listen for the feed on port {self.settings.feed_port}: {e}")
        control_server = await asyncio.start_unix_server(self._serve_control, sock=control)
        try:
            self._announce()
            if self.settings.trigger_every:
                self._start_periodic(self._default_notice(), self.settings.trigger_every)
            await self._stop.wait()
        finally:
            out.event("stopping")
            if self._periodic is not None:
                self._periodic.cancel()
            control_server.close()
            self.kestrun.stopping.set()
            await self.feed.stop()

    def stop_soon(self):
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)

    # -- what the agent needs

    def parameters(self):
        s = self.settings
        return {
            "wss_host": f"127.0.0.1:{self.feed.port}",
            "projectId": s.project_id,
            "accessToken": self.token,
            "api_url": f"https://127.0.0.1:{self.api.server_address[1]}{rest.API_BASE}",
            "email": s.email,
            "machine": s.machine,
            "kestrunIP": "127.0.0.1",
            "kestrunPort": str(self.kestrun_server.server_address[1]),
            "ssl": "true" if s.kestrun_tls else "false",
        }

    def _announce(self):
        s = self.settings
        params = self.parameters()
        shown = dict(params)
        del shown["accessToken"]
        info = {
            "pid": os.getpid(),
            "parameters": shown,
            "accessToken_file": str(s.token_file or self.state.token_file),
            "SSL_CERT_FILE": str(self.state.ca_cert),
            "control_socket": str(self.state.control_socket),
            "runs_folder": str(self.state.runs_dir),
            "results_folder": str(self.state.results_dir),
        }
        write_private(self.state.info_file, json.dumps(info, indent=2) + "\n")
        if s.write_layout:
            self._write_layout(params)
        token_line = params["accessToken"] if s.show_token else None
        if s.print_env:
            for name, value in params.items():
                if name == "accessToken":
                    if token_line is not None:
                        out.result(f"accessToken={shlex.quote(token_line)}")
                    out.result(f"accessToken_file={shlex.quote(info['accessToken_file'])}")
                else:
                    out.result(f"{name}={shlex.quote(value)}")
            out.result(f"SSL_CERT_FILE={shlex.quote(info['SSL_CERT_FILE'])}")
        else:
            out.result(f"orvane-sandbox is running (state folder {self.state.path})")
            out.result("Enter these values in the agent's dialog:")
            for name, value in params.items():
                if name == "accessToken" and token_line is None:
                    value = f"(the text in {info['accessToken_file']})"
                out.result(f"  {name:<12} {value}")
            out.result(f"and start it with SSL_CERT_FILE={info['SSL_CERT_FILE']}")
            if s.write_layout:
                out.result(f"A layout with these values: {s.write_layout}")
            out.result("Publish a test-started notification with:")
            out.result(f"  {shlex.quote(str(Path(__file__).resolve().parent.parent / 'orvane-sandbox'))}"
                       f" trigger --state {shlex.quote(str(self.state.path))}"
                       " --suite SUITE --sut SUT --script SCRIPT [--every SECONDS]")
        out.result("READY")

    def _write_layout(self, params):
        s = self.settings
        values = dict(params)
        values["ssl"] = "true" if s.kestrun_tls else ""
        template = Path(s.layout_template) if s.layout_template else DEFAULT_LAYOUT_TEMPLATE
        if template.is_file():
            text, missing, unfillable = layout.prefill_layout(
                template.read_text(encoding="utf-8"), values)
            for name in missing:
                out.error(f"layout {template} has no input row for {name}")
            for name in unfillable:
                out.error(f"layout {template}: the row of {name} takes no default; set it by hand")
        else:
            text = layout.builtin_layout(values)
        write_private(s.write_layout, text)

    # -- runs

    def _on_run_stored(self, instance_id):
        """Called on a REST thread after a run was stored and answered."""
        self._loop.call_soon_threadsafe(self._count_run, instance_id)

    def _count_run(self, instance_id):
        self.stored_runs += 1
        self.instance_runs[instance_id] = self.instance_runs.get(instance_id, 0) + 1
        self._run_stored.set()
        self._run_stored = asyncio.Event()
        limit = self.settings.exit_after_runs
        if limit and self.stored_runs >= limit and not self._finishing:
            self._finishing = True
            asyncio.get_running_loop().create_task(self._finish())

    async def _finish(self):
        # The agent ends its Kestrun session after the upload; let it do so.
        deadline = self._loop.time() + END_GRACE_SECONDS
        while not self.kestrun.session_ended.is_set() and self._loop.time() < deadline:
            await asyncio.sleep(0.1)
        out.event(f"{self.stored_runs} run(s) stored; stopping as asked")
        self._stop.set()

    # -- notifications

    def _default_notice(self):
        s = self.settings
        return {"machine": s.machine, "suite": s.suite, "sut": s.sut, "script": s.script,
                "type": "orvane"}

    def _publish(self, notice):
        """Publishes the notification that `notice` describes; returns what was sent."""
        if "raw" in notice:
            return {"instance": None, "clients": self.feed.publish(notice["raw"])}
        instance_id = notice.get("instance_id")
        if instance_id is None:
            instance_id = self.state.next_instance_id()
        test_id = notice.get("test_id")
        if test_id is None:
            test_id = feed.stable_test_id(notice["suite"], notice["script"])
        message = feed.test_started_notification(
            instance_id, test_id, self.settings.project_id, notice["machine"], notice["suite"],
            notice["sut"], notice["script"], notice["type"])
        clients = self.feed.publish(json.dumps(message))
        out.event(f"feed: published instance {instance_id} (script {notice['script']!r}, "
                  f"machine {notice['machine']!r}) to {clients} client(s)")
        return {"instance": instance_id, "test": test_id, "clients": clients}

    def _start_periodic(self, notice, every):
        if self._periodic is not None:
            self._periodic.cancel()

        async def publish_forever():
            while True:
                await asyncio.sleep(every)
                self._publish(notice)

        self._periodic = asyncio.get_running_loop().create_task(publish_forever())
        out.event(f"feed: publishing a notification every {every:g} s")

    def _notice_from_request(self, request):
        if "raw" in request:
            if not isinstance(request["raw"], str):
                raise ValueError("raw must be a text")
            return {"raw": request["raw"]}
        notice = self._default_notice()
        for key in ("machine", "suite", "sut", "script", "type"):
            value = request.get(key)
            if value is not None:
                if not isinstance(value, str):
                    raise ValueError(f"{key} must be a text")
                notice[key] = value
        for key in ("instance_id", "test_id"):
            value = request.get(key)
            if value is not None and (not isinstance(value, int) or isinstance(value, bool)):
                raise ValueError(f"{key} must be an integer")
            notice[key] = value
        return notice

    async def _control_request(self, request):
        command = request.get("command")
        if command == "status":
            uploads, uploading, answers_lost = self.api.uploads.snapshot()
            return {"ok": True, "clients": len(self.feed.clients), "runs": self.stored_runs,
                    "periodic": self._periodic is not None and not self._periodic.done(),
                    "session_open": self.kestrun.session_open, "api_down": self.api.outage.is_down,
                    "uploads_in_progress": uploads, "uploading": uploading,
                    "answers_lost": answers_lost}
        if command == "fault":
            return self._inject_fault(request)
        if command == "wait-run":
            return await self._wait_run(request)
        if command == "stop-every":
            if self._periodic is not None:
                self._periodic.cancel()
                self._periodic = None
            return {"ok": True}
        if command != "trigger":
            return {"ok": False, "error": f"unknown command {command!r}"}
        notice = self._notice_from_request(request)
        every = request.get("every")
        wait = request.get("wait") or 0
        for name, value in (("every", every), ("wait", wait)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))
                                      or not math.isfinite(value) or value < 0):
                raise ValueError(f"{name} must be a number of seconds")
        if every is not None and every < 0.1:
            raise ValueError("every must be at least 0.1 seconds")
        if wait and not self.feed.clients and not await self.feed.wait_for_client(wait):
            return {"ok": False, "error": f"no feed client connected within {wait:g} s; nothing published"}
        published = self._publish(notice)
        if every:
            self._start_periodic(notice, every)
        return {"ok": True, "published": published, "every": every}

    def _inject_fault(self, request):
        fault = request.get("fault")
        if fault == "drop-feed":
            if request.get("at_next_run"):
                self.kestrun.at_next_run(lambda: self._loop.call_soon_threadsafe(self.feed.drop))
                return {"ok": True, "dropped": None}
            return {"ok": True, "dropped": self.feed.drop()}
        if fault == "api-down":
            seconds = _fault_seconds(request)
            return {"ok": True, "down_for": self.api.outage.down(seconds)}
        if fault not in ("feed-503", "api-429", "api-status", "api-stall"):
            return {"ok": False, "error": f"unknown fault {fault!r}"}
        count = request.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ValueError("count must be a positive whole number")
        if fault == "api-stall":
            seconds = _fault_seconds(request)
            self.api.stalls.add(count, seconds)
            out.event(f"api: the answers to the next {count} run upload(s) will be held back "
                      f"{seconds:g} s")
            return {"ok": True, "pending": len(self.api.stalls)}
        retry_after = request.get("retry_after")
        if retry_after is not None and (not isinstance(retry_after, str) or not retry_after.isprintable()):
            raise ValueError("retry_after must be a one-line text")
        if fault == "feed-503":
            self.feed.unavailable.add(count, retry_after)
            out.event(f"feed: the next {count} handshake(s) will be refused with 503")
            return {"ok": True, "pending": len(self.feed.unavailable)}
        status = 429 if fault == "api-429" else request.get("status")
        if isinstance(status, bool) or not isinstance(status, int) or not 400 <= status <= 599:
            raise ValueError("status must be an error status from 400 to 599")
        self.api.refusals.add(count, (status, retry_after))
        out.event(f"api: the next {count} run upload(s) will be refused with {status}")
        return {"ok": True, "pending": len(self.api.refusals)}

    async def _wait_run(self, request):
        """Waits until a run of the instance is stored; replies with how many are."""
        instance_id, timeout = request.get("instance_id"), request.get("timeout", 0)
        if isinstance(instance_id, bool) or not isinstance(instance_id, int):
            raise ValueError("instance_id must be an integer")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
                or not math.isfinite(timeout) or timeout < 0:
            raise ValueError("timeout must be a number of seconds")
        deadline = self._loop.time() + timeout
        while not self.instance_runs.get(instance_id):
            remaining = deadline - self._loop.time()
            if remaining <= 0:
                break
            try:
                await asyncio.wait_for(self._run_stored.wait(), remaining)
            except asyncio.TimeoutError:
                break
        return {"ok": True, "runs": self.instance_runs.get(instance_id, 0), "stored": self.stored_runs}

    async def _serve_control(self, reader, writer):
        try:
            try:
                line = await asyncio.wait_for(reader.readline(), 10)
                request = json.loads(line)
                if not isinstance(request, dict):
                    raise ValueError("a request is a JSON object")
                reply = await self._control_request(request)
            except (ValueError, asyncio.TimeoutError) as e:
                reply = {"ok": False, "error": f"bad request: {e}"}
            writer.write(json.dumps(reply).encode("utf-8") + b"\n")
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()


def _fault_seconds(request):
    seconds = request.get("seconds")
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) \
            or not math.isfinite(seconds) or not 0 < seconds <= MAX_FAULT_SECONDS:
        raise ValueError(f"seconds must be a number above 0, at most {MAX_FAULT_SECONDS}")
    return float(seconds)


def control_request(state_dir, request, timeout):
    """Sends one request to the sandbox running on `state_dir`; returns its reply."""
    path = StateDir(state_dir).control_socket
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        try:
            with inside(path.parent):
                sock.connect(path.name)
        except (FileNotFoundError, ConnectionRefusedError):
            raise SandboxError(f"no sandbox is running with the state folder {path.parent}")
        sock.sendall(json.dumps(request).encode("utf-8") + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        sock.close()
    try:
        return json.loads(data)
    except json.JSONDecodeError:
        raise SandboxError("the sandbox gave no answer")
