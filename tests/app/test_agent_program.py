"""The headless runner orvane-agent end to end: the local sandbox plays the
PractiTest feed and API and the Kestrun server, the runner runs the agent."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

AGENT = os.environ["ORVANE_AGENT"]
SANDBOX = os.environ["ORVANE_SANDBOX"]
SHIPPED_LAYOUT = os.environ["ORVANE_LAYOUT"]
PYTHON = "/usr/bin/python3"
WRONG_TOKEN = "not-the-token"

LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (DEBUG  |INFO   |ERROR  |CRITICAL) \| ")


class Output:
    """The lines of a stream, collected by a thread, waited for by the test."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._ended = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=60, start=0):
        """Index of the first line from `start` on that matches `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError(f"no line matching {pattern!r} in:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def join(self):
        self._thread.join(10)

    @property
    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class Child:
    """A process with its standard output and error collected."""

    def __init__(self, argv, **popen):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, **popen)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)

    def wait(self, timeout=60):
        """The exit status. A process still running after `timeout` is killed
        (and TimeoutExpired raised); either way its streams are read to the end."""
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.out.join()
            self.err.join()
            self.proc.stdout.close()
            self.proc.stderr.close()


class Sandbox(Child):
    """orvane-sandbox on its own state folder, with a layout prefilled for it
    whose token default is wrong (so only --set-file gives the real one)."""

    def __init__(self, folder, *args):
        self.state = Path(folder) / "state"
        self.layout = Path(folder) / "ui-layout.yaml"
        super().__init__(
            [PYTHON, SANDBOX, "--state", str(self.state), "--print-env", "--quiet",
             "--write-layout", str(self.layout), "--layout-template", SHIPPED_LAYOUT, *args])
        try:
            self.out.wait_for("^READY$")
        except AssertionError:
            self.close()
            raise RuntimeError("the sandbox did not start: " + self.err.text)
        self.token_file = self.state / "token"
        self.token = self.token_file.read_text().strip()
        self.ca = self.state / "tls" / "ca.pem"
        self.layout.write_text(self.layout.read_text().replace(self.token, WRONG_TOKEN))

    def trigger(self, *args):
        """Publishes one notification once the agent is connected; its instance ID."""
        done = subprocess.run([PYTHON, SANDBOX, "trigger", "--state", str(self.state),
                               "--wait", "60", *args], capture_output=True, text=True, timeout=90)
        if done.returncode != 0:
            raise AssertionError("trigger failed: " + done.stderr)
        return int(re.search(r"published instance (\d+)", done.stdout).group(1))

    def wait_for_run(self, instance, timeout=60):
        index = self.out.wait_for(rf"^RUN \d+ instance={instance} ", timeout)
        return self.out.lines[index]

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.wait(30)
        except subprocess.TimeoutExpired:
            pass


class Agent(Child):
    """orvane-agent with its standard output and error collected, and a state
    folder of the test's own (the user's outbox is never touched)."""

    state = tempfile.TemporaryDirectory(prefix="orvane-runner-state-")

    def __init__(self, *args, ca=None, cwd=None, program=AGENT):
        env = dict(os.environ, ORVANE_STATE_DIR=self.state.name)
        if ca is not None:
            env["SSL_CERT_FILE"] = str(ca)
        super().__init__([program, *args], env=env, cwd=cwd)

    def stop(self, sig, timeout=30):
        self.proc.send_signal(sig)
        return self.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class AgentRunsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvane-runner-test-")
        cls.sandbox = Sandbox(cls.tmp.name, "--run-seconds", "0.3")

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()
        cls.tmp.cleanup()

    def start_agent(self, *args):
        agent = Agent("--layout", str(self.sandbox.layout), *args, ca=self.sandbox.ca)
        self.addCleanup(agent.close)
        return agent

    def assert_log_format_and_no_token(self, agent):
        for line in agent.out.lines:
            self.assertRegex(line, LOG_LINE)
        self.assertNotIn(self.sandbox.token, agent.out.text)
        self.assertNotIn(self.sandbox.token, agent.err.text)

    def test_passing_and_failing_scripts_are_uploaded_then_sigint_ends_with_0(self):
        agent = self.start_agent("--set-file", f"accessToken={self.sandbox.token_file}")
        agent.out.wait_for("Websocket opened to server ")

        passed = self.sandbox.trigger("--script", "smoke")
        self.assertIn(" exit-code=0 ", self.sandbox.wait_for_run(passed))
        failed = self.sandbox.trigger("--script", "will fail")
        self.assertIn(" exit-code=1 ", self.sandbox.wait_for_run(failed))
        # The upload is answered before the agent ends its Kestrun session.
        last = agent.out.wait_for('Executing script "will fail"')
        agent.out.wait_for("Ending session with Kestrun server", start=last)

        self.assertEqual(agent.stop(signal.SIGINT), 0)
        log = agent.out.lines
        self.assertLess(log.index(next(l for l in log if 'Executing script "smoke"' in l)), last)
        self.assertEqual(sum("Results have been uploaded for test" in l for l in log), 2)
        self.assertTrue(log[-2].endswith("| INFO    | Stopping websocket server..."), log[-2])
        self.assertTrue(log[-1].endswith("| INFO    | Closing of websocket connection requested"))
        self.assert_log_format_and_no_token(agent)

    def test_characters_beyond_the_basic_plane_reach_the_stored_run_whole(self):
        agent = self.start_agent("--set-file", f"accessToken={self.sandbox.token_file}")
        agent.out.wait_for("Websocket opened to server ")
        rocket = "\U0001F680"
        instance = self.sandbox.trigger("--script", f"unicode {rocket} launch")
        line = self.sandbox.wait_for_run(instance)
        agent.out.wait_for(f'Executing script "unicode {rocket} launch"')

        folder = Path(re.search(r" folder=(.+)\Z", line).group(1))
        run = json.loads((folder / "run.json").read_text(encoding="utf-8"))
        attributes = run["data"]["attributes"]
        # The output's 255th character takes 4 bytes; the cut keeps it whole.
        self.assertEqual(len(attributes["automated-execution-output"]), 255)
        self.assertEqual(attributes["automated-execution-output"][-1], rocket)
        self.assertRegex(attributes["run-duration"], r"\A[0-9]{2}:[0-5][0-9]:[0-5][0-9]\Z")
        names = [f["filename"] for f in run["data"]["files"]["data"]]
        self.assertIn(f"{rocket} launch.txt", names)
        self.assertEqual((folder / "attachments" / f"{rocket} launch.txt").read_text(encoding="utf-8"),
                         f"{rocket}\n")
        self.assert_log_format_and_no_token(agent)

    def test_without_set_file_the_layout_default_is_used_and_the_fatal_error_gives_1(self):
        agent = self.start_agent()
        self.assertEqual(agent.wait(), 1)
        agent.out.wait_for(r"\| ERROR   \| 404 error from websocket\. Please check the credentials")
        agent.out.wait_for(r"\| ERROR   \| Project ID = 4242")
        self.assert_log_format_and_no_token(agent)

    def test_bad_values_and_names_end_with_2_before_the_job_starts(self):
        cases = [
            (["--set", "kestrunPort=abc"], "Error parsing inputs: kestrunPort: invalid literal for int: 'abc'"),
            (["--set", "nosuch=1"], "--set nosuch: the layout has no input named nosuch"),
            (["--set", "ssl=maybe"], "ssl is a check box"),
            (["--set-file", "accessToken=/nonexistent/token"], "cannot read /nonexistent/token"),
            (["--layout", "/nonexistent/ui-layout.yaml"],
             "Error with layout: No config YAML file found at /nonexistent/ui-layout.yaml"),
            (["--frobnicate"], "unknown option --frobnicate"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                agent = self.start_agent(*args)
                self.assertEqual(agent.wait(), 2)
                self.assertIn(message, agent.err.text)
                self.assertEqual(agent.out.text, "")


class StopDuringRunTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvane-runner-test-")
        self.addCleanup(tmp.cleanup)
        self.sandbox = Sandbox(tmp.name, "--run-seconds", "600")
        self.addCleanup(self.sandbox.close)

    def test_sigterm_during_a_script_run_ends_the_session_and_exits_0(self):
        agent = Agent("--layout", str(self.sandbox.layout),
                      "--set-file", f"accessToken={self.sandbox.token_file}", ca=self.sandbox.ca)
        self.addCleanup(agent.close)
        agent.out.wait_for("Websocket opened to server ")
        self.sandbox.trigger("--script", "endless")
        agent.out.wait_for('Executing script "endless"')

        asked = time.monotonic()
        self.assertEqual(agent.stop(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - asked, 10)
        agent.out.wait_for(r"\| INFO    \| Ending session with Kestrun server")
        self.assertTrue(agent.out.lines[-1].endswith("Closing of websocket connection requested"))


class DefaultLayoutTest(unittest.TestCase):
    def test_the_layout_beside_the_program_is_used_also_through_a_link(self):
        with tempfile.TemporaryDirectory(prefix="orvane-runner-test-") as tmp:
            root = Path(tmp)
            (root / "app").mkdir()
            (root / "bin").mkdir()
            (root / "cwd").mkdir()
            try:
                os.link(AGENT, root / "app" / "orvane-agent")
            except OSError:
                shutil.copy2(AGENT, root / "app" / "orvane-agent")
            (root / "bin" / "orvane-agent").symlink_to("../app/orvane-agent")
            (root / "app" / "ui-layout.yaml").write_text(
                "title: t\nfn-path: main.main\nlayout:\n"
                "  - {type: input-field, label: Host, parameter-name: wss_host, default: example.org}\n")
            (root / "cwd" / "ui-layout.yaml").write_text("not: [a layout\n")

            agent = Agent(program=str(root / "bin" / "orvane-agent"), cwd=str(root / "cwd"))
            self.assertEqual(agent.wait(), 1)
            self.assertEqual(agent.err.text, "")
            self.assertRegex(agent.out.lines[0], LOG_LINE.pattern + "Unexpected error executing program:$")
            self.assertTrue(agent.out.lines[1].endswith("| ERROR   | 'projectId'"), agent.out.lines)


if __name__ == "__main__":
    unittest.main()
