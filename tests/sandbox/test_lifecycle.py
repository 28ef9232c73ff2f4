"""Start, stop and restart of the sandbox; a whole run as the agent makes it."""

import os
import signal
import ssl
import stat
import subprocess
import tempfile
import threading
import unittest
import xmlrpc.client
from pathlib import Path

from sandbox_process import FeedClient, SandboxProcess, hms, results_files, run_body, PYTHON, SANDBOX

try:
    import yaml
except ImportError:
    yaml = None


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvane-sandbox-test-")
        self.addCleanup(tmp.cleanup)
        self.state = Path(tmp.name) / "state"

    def start(self, *args):
        sandbox = SandboxProcess(*args, state=self.state)
        self.addCleanup(sandbox.close)
        return sandbox

    def test_once_stores_one_run_of_a_whole_round_trip_then_closes_the_feed_and_exits(self):
        sandbox = self.start("--once", "--run-seconds", "0.2", "--machine", "m1")
        feed = FeedClient(sandbox.feed_url(), sandbox.ssl_context())
        self.addCleanup(feed.close)
        sandbox.trigger("--suite", "S", "--sut", "X", "--script", "will fail")
        note = feed.next()
        automation = note["automation"]
        kestrun = sandbox.kestrun()
        kestrun.startsession(automation["suite_path"])
        kestrun.execute(f'Connect "{automation["SUT-name"]}"')
        answer = kestrun.execute(f'runWithNewResults "{automation["script_name"]}"')
        self.assertEqual(answer["Result"]["Status"], "Failure")
        files = results_files(Path(answer["Result"]["LogFile"]).parent)
        status, _ = sandbox.upload(run_body(note["entity_object"]["id"], 1,
                                            hms(answer["Result"]["Duration"]), answer["Output"], files))
        self.assertEqual(status, 200)
        kestrun.endsession("")

        self.assertEqual(sandbox.proc.wait(30), 0)
        self.assertTrue(sandbox.next_line().startswith(f"RUN 1 instance={note['entity_object']['id']} "))
        self.assertIsNone(feed.next())
        self.assertEqual(feed.close_code, 1000)
        self.assertFalse((self.state / "control.sock").exists())
        self.assertFalse((self.state / "sandbox.json").exists())

    def test_restart_keeps_certificates_and_token_and_a_second_sandbox_is_refused(self):
        first = self.start()
        ca, token = Path(first.env["SSL_CERT_FILE"]).read_bytes(), first.token
        self.assertEqual(stat.S_IMODE(os.stat(first.env["accessToken_file"]).st_mode), 0o600)

        second = subprocess.run([PYTHON, SANDBOX, "--state", str(self.state)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn("another sandbox is running", second.stderr)
        self.assertEqual(first.stop(signal.SIGTERM), 0)

        again = self.start()
        self.assertEqual(Path(again.env["SSL_CERT_FILE"]).read_bytes(), ca)
        self.assertEqual(again.token, token)
        self.assertEqual(again.stop(signal.SIGINT), 0)

    def test_stop_during_a_script_run_ends_the_run_and_the_sandbox(self):
        sandbox = self.start("--run-seconds", "600")
        kestrun = sandbox.kestrun()
        kestrun.startsession("S")
        kestrun.execute('Connect "X"')
        outcome = {}

        def run():
            try:
                outcome["answer"] = sandbox.kestrun().execute('runWithNewResults "slow"')
            except (xmlrpc.client.Fault, OSError) as e:
                outcome["error"] = e

        runner = threading.Thread(target=run)
        runner.start()
        self.assertEqual(sandbox.stop(signal.SIGTERM, timeout=60), 0)
        runner.join(60)
        self.assertIn("error", outcome)

    def test_kestrun_over_tls_with_text_durations(self):
        sandbox = self.start("--kestrun-tls", "--duration-type", "text", "--run-seconds", "0.1")
        self.assertEqual(sandbox.env["ssl"], "true")
        kestrun = sandbox.kestrun("https", sandbox.ssl_context())
        kestrun.startsession("S")
        kestrun.execute('Connect "X"')
        duration = kestrun.execute('runWithNewResults "t"')["Result"]["Duration"]
        kestrun.endsession("")
        self.assertRegex(duration, r"\A\d\d:\d\d:\d\d\Z")
        with self.assertRaises((ssl.SSLError, ConnectionError, xmlrpc.client.ProtocolError)):
            sandbox.kestrun("http").startsession("S")

    @unittest.skipIf(yaml is None, "needs python3-yaml to read the layout back")
    def test_written_layout_carries_the_values_the_sandbox_printed(self):
        template = self.state.parent / "template.yaml"
        template.write_text(
            "title: T\nfn-path: main.main\nlayout:\n"
            "  - type: input-field\n    label: Host\n    parameter-name: wss_host\n"
            "    default: prod.example.com\n"
            "  - type: input-field\n    label: Token\n    parameter-name: accessToken\n"
            "  - type: check-box\n    label: SSL\n    parameter-name: ssl\n"
            "  - type: log\n  - type: start-quit-buttons\n")
        target = self.state.parent / "layout.yaml"
        sandbox = self.start("--write-layout", str(target), "--layout-template", str(template))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        rows = {row.get("parameter-name"): row for row in yaml.safe_load(target.read_text())["layout"]}
        self.assertEqual(rows["wss_host"]["default"], sandbox.env["wss_host"])
        self.assertEqual(rows["accessToken"]["default"], sandbox.token)
        self.assertNotIn("default", rows["ssl"])


if __name__ == "__main__":
    unittest.main()
