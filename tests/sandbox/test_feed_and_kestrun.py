"""The sandbox's update feed, trigger command and Kestrun server."""

import ssl
import struct
import subprocess
import time
import unittest
import xmlrpc.client
import zlib
from pathlib import Path

import websockets

from sandbox_process import PYTHON, SANDBOX, FeedClient, SandboxProcess, run_trigger

RUN_SECONDS = 0.4
SLOW_RUN_SECONDS = 1.5


def png_is_valid(data):
    """Signature, chunk CRCs, and IDAT that inflates to the IHDR's size (8-bit RGB)."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    pos, chunks = 8, {}
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return False
        chunks[kind] = chunks.get(kind, b"") + body
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    return depth == 8 and colour == 2 and b"IEND" in chunks \
        and len(zlib.decompress(chunks[b"IDAT"])) == height * (1 + 3 * width)


class FeedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = SandboxProcess("--machine", "lab-7", "--suite", "SuiteA")

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()

    def connect(self, **kw):
        client = FeedClient(self.sandbox.feed_url(**kw), self.sandbox.ssl_context())
        self.addCleanup(client.close)
        return client

    def test_handshake_refuses_wrong_project_or_token(self):
        cases = [
            ("wrong token", {"token": "0" * 32}, 403),
            ("empty token", {"token": ""}, 403),
            ("other project", {"project": "4243"}, 404),
            ("project prefix", {"project": "424"}, 404),
            ("project with suffix", {"project": "42421"}, 404),
        ]
        for name, kw, status in cases:
            with self.subTest(name):
                with self.assertRaises(websockets.InvalidStatusCode) as caught:
                    self.connect(**kw)
                self.assertEqual(caught.exception.status_code, status)

    def test_certificate_verifies_for_localhost_and_loopback_address_only_with_its_ca(self):
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host):
                self.connect(host=host)
        with self.assertRaises(ssl.SSLCertVerificationError):
            FeedClient(self.sandbox.feed_url(), ssl.create_default_context())

    def test_trigger_publishes_a_test_started_notification(self):
        client = self.connect()
        result = self.sandbox.trigger("--sut", "My SUT", "--script", "scripts/login")
        self.assertEqual(result.returncode, 0, result.stderr)
        message = client.next()
        instance_id = message["entity_object"]["id"]
        self.assertIn(f"published instance {instance_id} ", result.stdout)
        self.assertEqual(message["kind"], "test_started_notification")
        self.assertTrue(message["entity_url"].startswith("https://prod.practitest.com/"))
        self.assertIs(type(instance_id), int)
        self.assertIs(type(message["entity_object"]["attributes"]["test-id"]), int)
        # Defaults for machine and suite come from the sandbox's own options.
        self.assertEqual(message["automation"], {
            "type": "orvane", "machine-name": "lab-7", "SUT-name": "My SUT",
            "suite_path": "SuiteA", "script_name": "scripts/login"})

        self.sandbox.trigger("--machine", "other", "--type", "selenium", "--test-id", "77")
        second = client.next()
        self.assertGreater(second["entity_object"]["id"], instance_id)
        self.assertEqual(second["entity_object"]["attributes"]["test-id"], 77)
        self.assertEqual(second["automation"]["machine-name"], "other")
        self.assertEqual(second["automation"]["type"], "selenium")

    def test_trigger_reaches_every_connected_client(self):
        first, second = self.connect(), self.connect()
        result = self.sandbox.trigger("--instance-id", "555")
        self.assertIn("to 2 feed client(s)", result.stdout)
        for client in (first, second):
            self.assertEqual(client.next()["entity_object"]["id"], 555)

    def test_raw_text_is_published_unchanged(self):
        client = self.connect()
        self.sandbox.trigger("--raw", '{"kind": "other"} trailing')
        self.assertEqual(client.messages.get(timeout=30), '{"kind": "other"} trailing')

    def test_every_keeps_publishing_fresh_instances_until_stopped(self):
        client = self.connect()
        result = self.sandbox.trigger("--script", "tick", "--every", "0.2")
        self.assertEqual(result.returncode, 0, result.stderr)
        ids = [client.next()["entity_object"]["id"] for _ in range(4)]
        self.assertEqual(len(set(ids)), 4)
        self.assertEqual(self.sandbox.trigger("--stop-every").returncode, 0)
        self.sandbox.trigger("--raw", "marker")
        while client.messages.get(timeout=30) != "marker":
            pass
        time.sleep(1.0)
        self.assertTrue(client.messages.empty(), "a notification came after --stop-every")

    def test_trigger_without_a_running_sandbox_fails(self):
        outcome = run_trigger(self.sandbox.state / "no-such-folder", "--script", "x")
        self.assertEqual(outcome.returncode, 1)
        self.assertIn("no sandbox is running", outcome.stderr)


class FeedFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = SandboxProcess("--run-seconds", "0.2")

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()

    def connect(self):
        client = FeedClient(self.sandbox.feed_url(), self.sandbox.ssl_context())
        self.addCleanup(client.close)
        return client

    def fault(self, *args):
        result = subprocess.run([PYTHON, SANDBOX, "fault", "--state", str(self.sandbox.state), *args],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def run_script(self):
        kestrun = self.sandbox.kestrun()
        kestrun.startsession("Suite")
        kestrun.execute('Connect "SUT"')
        kestrun.execute('runWithNewResults "s"')
        kestrun.endsession("")

    def test_feed_503_refuses_that_many_handshakes_with_the_retry_after_given(self):
        self.fault("feed-503", "--count", "2", "--retry-after", "7")
        for _ in range(2):
            with self.assertRaises(websockets.InvalidStatusCode) as caught:
                self.connect()
            self.assertEqual(caught.exception.status_code, 503)
            self.assertEqual(caught.exception.headers.get("Retry-After"), "7")
        self.connect()

    def test_drop_cuts_connections_without_a_close_frame_now_or_when_a_run_starts(self):
        first = self.connect()
        self.assertIn("dropped 1 feed connection", self.fault("drop-feed"))
        self.assertIsNone(first.next())
        self.assertEqual(first.close_code, 1006)

        second = self.connect()
        self.fault("drop-feed", "--at-next-run")
        time.sleep(0.5)
        self.assertTrue(second.messages.empty(), "dropped before any run started")
        self.run_script()
        self.assertIsNone(second.next())
        self.assertEqual(second.close_code, 1006)

    def test_bad_fault_requests_are_refused(self):
        cases = [("no such fault", ["flood"], 2), ("count below one", ["api-429", "--count", "0"], 2)]
        for name, args, status in cases:
            with self.subTest(name):
                result = subprocess.run(
                    [PYTHON, SANDBOX, "fault", "--state", str(self.sandbox.state), *args],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
        result = subprocess.run([PYTHON, SANDBOX, "fault", "--state",
                                 str(self.sandbox.state / "none"), "drop-feed"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no sandbox is running", result.stderr)


class KestrunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = SandboxProcess("--run-seconds", str(RUN_SECONDS),
                                     "--slow-run-seconds", str(SLOW_RUN_SECONDS))

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()

    def run_script(self, script, suite="Suite", sut="SUT one"):
        kestrun = self.sandbox.kestrun()
        kestrun.startsession(suite)
        try:
            kestrun.execute(f'Connect "{sut}"')
            started = time.monotonic()
            answer = kestrun.execute(f'runWithNewResults "{script}"')
            return answer, time.monotonic() - started
        finally:
            kestrun.endsession("")

    def test_status_follows_the_script_name_and_each_run_gets_a_fresh_results_folder(self):
        cases = [("Login test", "Success"), ("login_FAILS", "Failure"),
                 ("expect-fail", "Failure"), ("an error case", "Error")]
        folders = set()
        for script, status in cases:
            with self.subTest(script):
                answer, took = self.run_script(script)
                result = answer["Result"]
                self.assertEqual(result["Status"], status)
                self.assertIsInstance(answer["Output"], str)
                self.assertIsInstance(result["RunDate"], xmlrpc.client.DateTime)
                self.assertIsInstance(result["Duration"], float)
                self.assertGreaterEqual(took, RUN_SECONDS)
                log_file = Path(result["LogFile"])
                self.assertTrue(log_file.is_absolute() and log_file.is_file())
                folder = log_file.parent
                folders.add(folder)
                self.assertTrue(png_is_valid((folder / "screenshot.png").read_bytes()))
                dot_files = [p for p in folder.iterdir() if p.name.startswith(".")]
                sub_folders = [p for p in folder.iterdir() if p.is_dir()]
                self.assertEqual(len(dot_files), 1)
                self.assertEqual(len(sub_folders), 1)
                self.assertTrue(any(sub_folders[0].iterdir()))
        self.assertEqual(len(folders), len(cases))

    def test_a_slow_script_takes_the_slow_run_time(self):
        _, took = self.run_script("Slow-login")
        self.assertGreaterEqual(took, SLOW_RUN_SECONDS)

    def test_long_output_is_over_255_code_points(self):
        answer, _ = self.run_script("long-script")
        self.assertGreater(len(answer["Output"]), 255)
        self.assertEqual(answer["Result"]["Status"], "Success")

    def test_unicode_output_and_file_name_beyond_the_basic_plane(self):
        answer, _ = self.run_script("unicode \U0001F680 script")
        output = answer["Output"]
        self.assertEqual(output[254], "\U0001F680")
        self.assertIn("unicode \U0001F680 script", output)
        folder = Path(answer["Result"]["LogFile"]).parent
        self.assertTrue((folder / "\U0001F680 launch.txt").is_file())

    def test_faults(self):
        def in_session(*commands, suite="Suite"):
            kestrun = self.sandbox.kestrun()
            kestrun.startsession(suite)
            try:
                for command in commands:
                    kestrun.execute(command)
            finally:
                kestrun.endsession("")

        cases = [
            ("run before any session", lambda: self.sandbox.kestrun().execute('runWithNewResults "a"')),
            ("connect before any session", lambda: self.sandbox.kestrun().execute('Connect "a"')),
            ("suite that cannot be opened", lambda: self.sandbox.kestrun().startsession("x/NoSuite")),
            ("empty suite", lambda: self.sandbox.kestrun().startsession("")),
            ("SUT that cannot be connected", lambda: in_session('Connect "nosut-2"')),
            ("run without SUT", lambda: in_session('runWithNewResults "a"')),
            ("script answered with a fault", lambda: in_session('Connect "s"', 'runWithNewResults "FaultyOne"')),
            ("unknown command", lambda: in_session('Disconnect "s"')),
            ("argument without quotes", lambda: in_session("Connect s")),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(xmlrpc.client.Fault):
                    call()

    def test_sut_name_is_taken_between_the_quotes_unchanged(self):
        answer, _ = self.run_script("quotes", sut='SUT "with" quotes and  blanks')
        self.assertIn('SUT "with" quotes and  blanks', answer["Output"])

    def test_endsession_without_a_session_is_answered(self):
        self.assertTrue(self.sandbox.kestrun().endsession(""))

    def test_a_new_session_replaces_one_left_open(self):
        kestrun = self.sandbox.kestrun()
        kestrun.startsession("Abandoned")
        kestrun.execute('Connect "old"')
        answer, _ = self.run_script("after abandoned session", suite="Fresh", sut="new")
        self.assertEqual(answer["Result"]["Status"], "Success")
        log = Path(answer["Result"]["LogFile"]).read_text()
        self.assertIn("suite Fresh", log)
        self.assertIn("SUT new", log)


if __name__ == "__main__":
    unittest.main()
