"""The headless runner around its job, with test jobs in place of the agent:
what it tells a service manager through the notify socket the test binds, as
systemd does, and what it writes to its --log-file."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

RUNNER = os.environ["RUNNER_TEST_APP"]

LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (INFO   |ERROR  ) \| .+")

LAYOUT = """title: runner test
fn-path: testjobs.{job}
layout:
  - {{type: input-field, label: Host, parameter-name: host, default: feed.example}}
  - {{type: input-field, label: Token, parameter-name: accessToken, hidden: true}}
  - {{type: input-field, label: Note, parameter-name: note}}
  - {{type: log}}
  - {{type: start-quit-buttons}}
"""


def secret_forms(secret):
    """The forms of a secret in a line, as Python's own encoders write them."""
    forms = {secret}
    for safe in ("", "/"):
        forms.add(urllib.parse.quote(secret, safe=safe))
        forms.add(urllib.parse.quote_plus(secret, safe=safe))
        forms.add(urllib.parse.quote(secret, safe=safe).lower())
    forms.add(json.dumps(secret)[1:-1])
    forms.add(json.dumps(secret, ensure_ascii=False)[1:-1])
    forms.add(json.dumps(secret)[1:-1].replace("/", "\\/"))
    data = secret.encode()
    forms.add(base64.b64encode(data).decode())
    # In Basic authentication, after "me@example.org:" (15 bytes, 20 characters):
    # the characters that the secret's bytes alone decide.
    forms.add(base64.b64encode(b"me@example.org:" + data)[20:20 + len(data) * 8 // 6].decode())
    return forms


class NotifySocket:
    """The service manager's end of the notify protocol: a datagram socket."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []

    def wait_for(self, message, timeout=30):
        deadline = time.monotonic() + timeout
        while message not in self.messages:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {message!r} among {self.messages!r}")
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.messages.append(self.sock.recv(4096).decode())
        except BlockingIOError:
            pass
        return self.messages

    def close(self):
        self.sock.close()


class RunnerProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="runner-program-"))
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", str(self.tmp)], check=False))
        self.notify = NotifySocket(str(self.tmp / "notify.sock"))
        self.addCleanup(self.notify.close)

    def start(self, job, *args, notify=True):
        layout = self.tmp / "ui-layout.yaml"
        layout.write_text(LAYOUT.format(job=job))
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env["NOTIFY_SOCKET"] = self.notify.path
        proc = subprocess.Popen([RUNNER, "--layout", str(layout), *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_for_line(self, proc, text, timeout=30):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            seen.append(line)
            if text in line:
                return seen
        raise AssertionError(f"no line with {text!r} in {seen!r}; stderr: {proc.stderr.read()}")

    def test_status_readiness_and_heartbeat_reach_the_service_manager_and_stopping_comes_first(self):
        proc = self.start("reports")
        self.wait_for_line(proc, "| ready")
        self.notify.wait_for("WATCHDOG=1")
        self.assertEqual(self.notify.drain(),
                         ["STATUS=Feed connected since 14:02", "READY=1", "WATCHDOG=1"])

        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        # STOPPING=1 at the signal, before the job winds down, and only once.
        self.assertEqual(self.notify.drain()[3:], ["STOPPING=1", "STATUS=Stopped"])

    def test_a_job_that_ends_by_itself_is_stopping_at_its_end(self):
        proc = self.start("ends")
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.notify.drain(), ["STATUS=Done", "READY=1", "STOPPING=1"])

    def test_without_a_notify_socket_the_job_runs_as_before(self):
        proc = self.start("ends", notify=False)
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.notify.drain(), [])

    def test_no_form_of_a_hidden_or_file_value_reaches_standard_output_error_or_the_log_file(self):
        token, note = 's3cr/t+k=n&x "q"\\\u00e9-7c41', "fr\u00f6m a/file+55d2"
        (self.tmp / "note").write_text(note + "\n", encoding="utf-8")
        log_file = self.tmp / "agent.log"
        proc = self.start("leaks", "--set-file", "note=" + str(self.tmp / "note"), "--log-file", str(log_file),
                          "--set", "accessToken=" + token)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)

        kept = log_file.read_text(encoding="utf-8")
        self.assertEqual(kept, out)
        levels = {line.split(" | ")[1].strip() for line in kept.splitlines()}
        self.assertEqual(levels, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
        self.assertIn("| CRITICAL | form [***] in GET /ws?token=*** and {\"token\": \"***\"}\n", kept)
        for name, text in (("standard output", out), ("standard error", err), ("log file", kept)):
            for secret in (token, note):
                leaked = [form for form in secret_forms(secret) if form in text]
                self.assertEqual(leaked, [], f"{name}: {text}")

    def test_the_log_file_has_the_lines_of_standard_output_with_the_secrets_masked(self):
        token, note = "tok-81c4e7", "from-a-file-55d2"
        (self.tmp / "note").write_text(note + "\n")
        log_file = self.tmp / "logs" / "agent.log"
        proc = self.start("reports", "--set", "accessToken=" + token, "--set-file",
                          "note=" + str(self.tmp / "note"), "--log-file", str(log_file))
        first = self.wait_for_line(proc, "| ready")
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)

        lines = log_file.read_text().splitlines()
        self.assertEqual(len(lines), 3, lines)
        for line in lines:
            self.assertRegex(line, LOG_LINE)
            self.assertNotIn(token, line)
            self.assertNotIn(note, line)
        self.assertTrue(lines[0].endswith("| connecting to feed.example with token *** and note ***"),
                        lines[0])
        self.assertTrue(lines[2].endswith("| ERROR   | stopped by request"), lines[2])
        # The same lines as standard output, masked there too.
        self.assertEqual("".join(first + [rest]).splitlines(), lines)

    @unittest.skipUnless(os.access("/dev/full", os.W_OK), "no writable /dev/full")
    def test_a_log_file_whose_writes_fail_gives_one_warning_and_a_status_note(self):
        proc = self.start("reports", "--log-file", "/dev/full")
        first = self.wait_for_line(proc, "| ready")
        self.notify.wait_for("WATCHDOG=1")
        proc.send_signal(signal.SIGTERM)
        rest, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        out = "".join(first) + rest

        self.assertEqual(err, "")
        warnings = [line for line in out.splitlines() if "| WARNING |" in line]
        self.assertEqual(len(warnings), 1, out)
        self.assertTrue(warnings[0].endswith("| Cannot write the log file /dev/full: No space left on "
                                             "device. It misses the lines from now until it can be written again."),
                        warnings[0])
        self.assertIn("| ERROR   | stopped by request", out)
        statuses = [m for m in self.notify.drain() if m.startswith("STATUS=")]
        self.assertIn("STATUS=Feed connected since 14:02; Log file not written: No space left on device",
                      statuses)
        self.assertEqual(statuses[-1], "STATUS=Stopped; Log file not written: No space left on device")

    def test_a_log_file_that_cannot_be_opened_is_a_usage_error(self):
        blocker = self.tmp / "a-file"
        blocker.write_text("")
        proc = self.start("ends", "--log-file", str(blocker / "agent.log"))
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 2)
        self.assertRegex(err, "^orvane-agent: Cannot (open the log file|make the log folder) " +
                         re.escape(str(blocker)))
        self.assertEqual(out, "")
        self.assertEqual(self.notify.drain(), [])


if __name__ == "__main__":
    unittest.main()
