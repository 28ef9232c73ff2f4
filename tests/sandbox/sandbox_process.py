"""Starts orvane-sandbox as a child process and talks to it like the agent does."""

import asyncio
import base64
import json
import os
import queue
import shlex
import signal
import ssl
import subprocess
import tempfile
import threading
import urllib.request
import xmlrpc.client
from pathlib import Path

import websockets

REPO = Path(__file__).resolve().parents[2]
SANDBOX = os.environ.get("ORVANE_SANDBOX", str(REPO / "scripts" / "orvane-sandbox"))
PYTHON = "/usr/bin/python3"
STARTUP_TIMEOUT = 60


def run_trigger(state, *args, timeout=60):
    """Runs `orvane-sandbox trigger` for the sandbox of `state`."""
    return subprocess.run([PYTHON, SANDBOX, "trigger", "--state", str(state), *args],
                          capture_output=True, text=True, timeout=timeout)


def _queue_lines(stream, lines):
    for line in stream:
        lines.put(line.rstrip("\n"))
    lines.put(None)


def _collect(stream, chunks):
    for line in stream:
        chunks.append(line)


class SandboxProcess:
    """A running sandbox with its own state folder (or `state`, kept by the caller)."""

    def __init__(self, *args, state=None):
        self._tmp = None
        if state is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="orvane-sandbox-test-")
            state = self._tmp.name
        self.state = Path(state)
        self.proc = subprocess.Popen(
            [PYTHON, SANDBOX, "--state", str(self.state), "--print-env", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = queue.Queue()
        self.stderr_text = []
        self._readers = [
            threading.Thread(target=_queue_lines, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=_collect, args=(self.proc.stderr, self.stderr_text), daemon=True)]
        for reader in self._readers:
            reader.start()
        self.env = {}
        while True:
            line = self.next_line(STARTUP_TIMEOUT)
            if line is None:
                self.close()
                raise RuntimeError("sandbox did not start: " + "".join(self.stderr_text))
            if line == "READY":
                break
            name, _, value = line.partition("=")
            self.env[name] = shlex.split(value)[0] if value else ""
        self.token = Path(self.env["accessToken_file"]).read_text().strip()

    def next_line(self, timeout=30):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    # -- control

    def trigger(self, *args, timeout=60):
        return run_trigger(self.state, *args, timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for reader in self._readers:
            reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self._tmp is not None:
            self._tmp.cleanup()

    # -- what the agent talks to

    def ssl_context(self):
        return ssl.create_default_context(cafile=self.env["SSL_CERT_FILE"])

    def feed_url(self, project=None, token=None, host=None):
        hostport = self.env["wss_host"]
        if host is not None:
            hostport = host + ":" + hostport.rsplit(":", 1)[1]
        project = self.env["projectId"] if project is None else project
        token = self.token if token is None else token
        return f"wss://{hostport}/ws/1/updates/{project}?token={token}"

    def kestrun(self, scheme="http", context=None):
        return xmlrpc.client.ServerProxy(
            f"{scheme}://127.0.0.1:{self.env['kestrunPort']}/RPC2", context=context)

    def api_request(self, method, path, body=None, auth=None, content_type="application/json"):
        """(status, parsed or raw answer body) of a request to api_url + path; the
        answer's headers are left in last_headers."""
        if auth is None:
            auth = (self.env["email"], self.token)
        request = urllib.request.Request(self.env["api_url"] + path, data=body, method=method)
        if content_type:
            request.add_header("Content-type", content_type)
        if auth:
            pair = f"{auth[0]}:{auth[1]}".encode()
            request.add_header("Authorization", "Basic " + base64.b64encode(pair).decode())
        try:
            with urllib.request.urlopen(request, context=self.ssl_context(), timeout=30) as answer:
                status, raw = answer.status, answer.read()
                self.last_headers = answer.headers
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
            self.last_headers = e.headers
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw

    def upload(self, body, **kw):
        project = kw.pop("project", self.env["projectId"])
        raw = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        return self.api_request("POST", f"/projects/{project}/runs.json", raw, **kw)


def hms(seconds):
    """A number of seconds as the agent sends it as run-duration: HH:MM:SS."""
    whole = round(seconds)
    return f"{whole // 3600:02d}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def run_body(instance_id, exit_code, duration, output, files):
    """A run upload body as the agent builds it; `files` maps names to bytes."""
    return {"data": {
        "type": "instances",
        "attributes": {"instance-id": instance_id, "exit-code": exit_code,
                       "run-duration": duration, "automated-execution-output": output},
        "files": {"data": [{"filename": name, "content_encoded": base64.b64encode(content).decode()}
                           for name, content in files.items()]},
    }}


def results_files(folder):
    """The files the agent attaches: plain files directly inside, not dot files."""
    return {p.name: p.read_bytes() for p in sorted(Path(folder).iterdir())
            if p.is_file() and not p.name.startswith(".")}


class FeedClient:
    """A feed connection held open on its own event loop thread."""

    def __init__(self, url, context, timeout=30):
        self.messages = queue.Queue()
        self.close_code = None
        self._loop = asyncio.new_event_loop()
        self._ws = None
        opened = threading.Event()
        self._error = None

        async def run():
            try:
                self._ws = await websockets.connect(url, ssl=context, open_timeout=timeout)
            except Exception as e:  # handed to the test thread below
                self._error = e
                opened.set()
                return
            opened.set()
            try:
                async for message in self._ws:
                    self.messages.put(message)
            except websockets.ConnectionClosed:
                pass
            # Lets the library finish its closing work before the loop goes away.
            await self._ws.close_connection_task
            self.close_code = self._ws.close_code
            self.messages.put(None)

        self._thread = threading.Thread(target=self._loop.run_until_complete, args=(run(),),
                                        daemon=True)
        self._thread.start()
        opened.wait(timeout)
        if self._error is not None:
            self._thread.join(10)
            self._loop.close()
            raise self._error

    def next(self, timeout=30):
        """The next message decoded, or None when the connection ended."""
        text = self.messages.get(timeout=timeout)
        return None if text is None else json.loads(text)

    def close(self):
        if self._ws is not None and self._thread.is_alive():
            asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop).result(10)
        self._thread.join(10)
        self._loop.close()
