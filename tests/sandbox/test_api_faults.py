"""Outages of the sandbox's REST API: refused connections, error answers, stalls."""

import base64
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import time
import unittest
import urllib.error
import urllib.parse

from sandbox_process import PYTHON, SANDBOX, SandboxProcess, run_body

RUN_LINE = re.compile(r"RUN (\d+) instance=(-?\d+) ")


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ApiFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = SandboxProcess("--run-seconds", "0.2")
        url = urllib.parse.urlsplit(cls.sandbox.env["api_url"])
        cls.port = url.port

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()

    def fault(self, *args, status=0):
        result = subprocess.run([PYTHON, SANDBOX, "fault", "--state", str(self.sandbox.state), *args],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def control(self, request):
        """The sandbox's reply to a control request sent as it is."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(30)
            sock.connect(str(self.sandbox.state / "control.sock"))
            sock.sendall(json.dumps(request).encode() + b"\n")
            return json.loads(sock.makefile().readline())

    def stored(self, instance_id):
        """Waits for the next RUN line and checks that it is the instance's."""
        line = self.sandbox.next_line(30)
        match = RUN_LINE.match(line or "")
        self.assertIsNotNone(match, f"not a run line: {line!r}")
        self.assertEqual(int(match.group(2)), instance_id)

    def assert_no_run_line(self):
        self.assertIsNone(self.sandbox.next_line(0.3))

    def refused(self):
        """Whether a TCP connection to the API port is refused."""
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
        except ConnectionRefusedError:
            return True
        return False

    def wait_accepting(self, timeout=15):
        deadline = time.monotonic() + timeout
        while self.refused():
            self.assertLess(time.monotonic(), deadline, "the API never listened again")
            time.sleep(0.05)

    def test_error_status_answers_the_next_uploads_after_their_body_and_stores_nothing(self):
        cases = [("502 twice", ["--status", "502", "--count", "2"], [502, 502], None),
                 ("503 with Retry-After", ["--status", "503", "--retry-after", "4"], [503], "4"),
                 ("single 500", ["--status", "500"], [500], None),
                 ("400", ["--status", "400"], [400], None)]
        for n, (name, args, statuses, retry_after) in enumerate(cases):
            with self.subTest(name):
                self.assertIn(f"{len(statuses)} refused upload answer(s) pending",
                              self.fault("api-status", *args).stdout)
                for status in statuses:
                    got, answer = self.sandbox.upload(run_body(600 + n, 0, "00:00:01", "", {}))
                    self.assertEqual(got, status, answer)
                    self.assertEqual(answer["errors"][0]["status"], status)
                    self.assertEqual(self.sandbox.last_headers.get("Retry-After"), retry_after)
                self.assert_no_run_line()
                got, answer = self.sandbox.upload(run_body(600 + n, 0, "00:00:01", "", {}))
                self.assertEqual(got, 200, answer)
                self.stored(600 + n)

    def test_refusals_of_429_and_other_statuses_come_in_the_order_asked(self):
        self.fault("api-status", "--status", "502")
        self.fault("api-429", "--retry-after", "1")
        self.fault("api-status", "--status", "504")
        got = [self.sandbox.upload(run_body(610, 0, "00:00:01", "", {}))[0] for _ in range(4)]
        self.assertEqual(got, [502, 429, 504, 200])
        self.stored(610)

    def test_api_down_refuses_connections_ends_open_ones_and_then_listens_again(self):
        kept = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10,
                                           context=self.sandbox.ssl_context())
        self.addCleanup(kept.close)
        kept.request("GET", "/api/v2/projects.json")
        kept.getresponse().read()  # a kept-alive connection, as curl keeps one
        busy_before = cpu_seconds(self.sandbox.proc.pid)

        self.assertIn("refuses connections for", self.fault("api-down", "--seconds", "2").stdout)
        self.assertTrue(self.refused())
        with self.assertRaises((ConnectionError, ssl.SSLError, http.client.HTTPException)):
            kept.request("GET", "/api/v2/projects.json")
            kept.getresponse().read()
        with self.assertRaises(urllib.error.URLError) as caught:
            self.sandbox.upload(run_body(620, 0, "00:00:01", "", {}))
        self.assertIsInstance(caught.exception.reason, ConnectionRefusedError)
        self.assertTrue(self.control({"command": "status"})["api_down"])
        time.sleep(1)
        self.assertTrue(self.refused())
        # Waiting for the port to open again must not keep the sandbox busy.
        self.assertLess(cpu_seconds(self.sandbox.proc.pid) - busy_before, 1.0)

        self.wait_accepting()
        self.assertFalse(self.control({"command": "status"})["api_down"])
        got, answer = self.sandbox.upload(run_body(620, 0, "00:00:01", "", {}))
        self.assertEqual(got, 200, answer)
        self.stored(620)

    def test_a_second_api_down_extends_the_outage(self):
        self.fault("api-down", "--seconds", "0.5")
        self.fault("api-down", "--seconds", "2")
        started = time.monotonic()
        time.sleep(1)
        self.assertTrue(self.refused())
        self.wait_accepting()
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        got, _ = self.sandbox.upload(run_body(621, 0, "00:00:01", "", {}))
        self.assertEqual(got, 200)
        self.stored(621)

    def test_a_stalled_upload_is_stored_after_the_stall_even_when_the_client_gave_up(self):
        self.assertIn("1 stalled answer(s) pending", self.fault("api-stall", "--seconds", "1.5").stdout)
        started = time.monotonic()
        with self.assertRaises((TimeoutError, socket.timeout)):
            self.upload_with_timeout(run_body(630, 0, "00:00:01", "", {}), 0.5)
        self.assert_no_run_line()
        status = self.control({"command": "status"})
        self.assertEqual((status["uploads_in_progress"], status["uploading"]), (1, [630]))
        self.stored(630)
        self.assertGreaterEqual(time.monotonic() - started, 1.4)
        # The client may send it again: the sandbox names it.
        self.assertEqual(self.control({"command": "status"})["answers_lost"], [630])

        # A client that waits gets its answer late; only the next upload stalled.
        self.fault("api-stall", "--seconds", "1")
        started = time.monotonic()
        status, _ = self.sandbox.upload(run_body(631, 0, "00:00:01", "", {}))
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.stored(631)
        # The sandbox counts the upload done just after its answer went out.
        deadline = time.monotonic() + 5
        status = self.control({"command": "status"})
        while status["uploads_in_progress"] and time.monotonic() < deadline:
            time.sleep(0.05)
            status = self.control({"command": "status"})
        self.assertEqual((status["uploads_in_progress"], status["answers_lost"]), (0, [630]))
        status, _ = self.sandbox.upload(run_body(632, 0, "00:00:01", "", {}))
        self.assertEqual(status, 200)
        self.stored(632)

    def upload_with_timeout(self, body, timeout):
        env = self.sandbox.env
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                                 context=self.sandbox.ssl_context())
        try:
            auth = base64.b64encode(f"{env['email']}:{self.sandbox.token}".encode()).decode()
            connection.request("POST", f"/api/v2/projects/{env['projectId']}/runs.json",
                               json.dumps(body).encode(),
                               {"Content-Type": "application/json", "Authorization": "Basic " + auth})
            return connection.getresponse().status
        finally:
            connection.close()

    def test_bad_fault_requests_are_refused(self):
        cases = [("status not an error", ["api-status", "--status", "200"]),
                 ("status missing", ["api-status"]),
                 ("status not a number", ["api-status", "--status", "5xx"]),
                 ("no seconds", ["api-down"]),
                 ("zero seconds", ["api-down", "--seconds", "0"]),
                 ("negative stall", ["api-stall", "--seconds", "-1"]),
                 ("endless stall", ["api-stall", "--seconds", "inf"])]
        for name, args in cases:
            with self.subTest(name):
                self.fault(*args, status=2)
        requests = [{"command": "fault", "fault": "api-down", "seconds": "5"},
                    {"command": "fault", "fault": "api-down", "seconds": 0},
                    {"command": "fault", "fault": "api-stall", "seconds": 1, "count": 0},
                    {"command": "fault", "fault": "api-status", "status": 302},
                    {"command": "fault", "fault": "api-status", "status": True}]
        for request in requests:
            with self.subTest(request=request):
                reply = self.control(request)
                self.assertFalse(reply["ok"])
                self.assertIn("bad request", reply["error"])
        self.assertFalse(self.control({"command": "status"})["api_down"])
        got, _ = self.sandbox.upload(run_body(640, 0, "00:00:01", "", {}))
        self.assertEqual(got, 200)
        self.stored(640)


if __name__ == "__main__":
    unittest.main()
