"""orvane-agent.exe under Wine, end to end: the local sandbox (Python, on
Linux) plays the PractiTest feed over TLS, the REST API and the Kestrun
server; the Windows runner connects, runs notifications through Kestrun,
uploads the runs with their attachments, and ends within 2 s of Ctrl+C."""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "app"))
os.environ.setdefault("ORVANE_AGENT", os.environ["ORVANE_AGENT_EXE"])
from test_agent_program import LOG_LINE, Child, Sandbox  # noqa: E402

WINE = os.environ["ORVANE_WINE"]
AGENT_EXE = os.environ["ORVANE_AGENT_EXE"]
# Wine starts slowly the first time in a prefix.
START_TIMEOUT = 120
STOP_BOUND = 2.0


class WineAgent(Child):
    def __init__(self, *args_list, ca=None, exe=AGENT_EXE, args=()):
        env = dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        env.pop("ORVANE_STATE_DIR", None)
        if ca is not None:
            env["SSL_CERT_FILE"] = str(ca)
        super().__init__([WINE, exe, *args_list, *args], env=env, cwd="/tmp")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class AgentUnderWineTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvane-wine-e2e-")
        self.addCleanup(tmp.cleanup)
        self.sandbox = Sandbox(tmp.name, "--run-seconds", "0.3")
        self.addCleanup(self.sandbox.close)

    def test_runs_arrive_with_their_attachments_and_ctrl_c_ends_within_2_s(self):
        agent = WineAgent("--layout", str(self.sandbox.layout),
                          "--set-file", f"accessToken={self.sandbox.token_file}",
                          ca=self.sandbox.ca)
        self.addCleanup(agent.close)
        agent.out.wait_for("Websocket opened to server ", timeout=START_TIMEOUT)

        passed = self.sandbox.trigger("--script", "smoke")
        self.assertIn(" exit-code=0 ", self.sandbox.wait_for_run(passed))

        # A name beyond the basic plane in the results folder and the output.
        rocket = "\U0001F680"
        instance = self.sandbox.trigger("--script", f"unicode {rocket} launch")
        line = self.sandbox.wait_for_run(instance)
        folder = Path(re.search(r" folder=(.+)\Z", line).group(1))
        run = json.loads((folder / "run.json").read_text(encoding="utf-8"))
        attributes = run["data"]["attributes"]
        self.assertEqual(attributes["automated-execution-output"][-1], rocket)
        names = [f["filename"] for f in run["data"]["files"]["data"]]
        self.assertIn(f"{rocket} launch.txt", names)
        self.assertEqual((folder / "attachments" / f"{rocket} launch.txt").read_text(encoding="utf-8"),
                         f"{rocket}\n")
        last = agent.out.wait_for(f'Executing script "unicode {rocket} launch"')
        agent.out.wait_for("Ending session with Kestrun server", start=last)

        # Wine turns SIGINT into the console's Ctrl+C event.
        asked = time.monotonic()
        agent.proc.send_signal(signal.SIGINT)
        # The process's end, not the end of its output: Wine's own service
        # processes may hold the pipes a little longer.
        agent.proc.wait(30)
        took = time.monotonic() - asked
        status = agent.wait(30)
        self.assertEqual(status, 0, agent.err.text)
        self.assertLess(took, STOP_BOUND, f"the agent took {took:.2f} s to end")
        log = agent.out.lines
        self.assertTrue(log[-1].endswith("| INFO    | Closing of websocket connection requested"), log[-3:])
        self.assertEqual(sum("Results have been uploaded for test" in l for l in log), 2)
        for l in log:
            self.assertRegex(l, LOG_LINE)
        self.assertNotIn(self.sandbox.token, agent.out.text + agent.err.text)
        # No state folder given: the outbox is kept in the user's local
        # application data (the prefix's C:\users\NAME\AppData\Local).
        prefix = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
        self.assertTrue(list(prefix.glob("*/AppData/Local/orvane-agent/outbox")),
                        sorted(str(p) for p in prefix.glob("*/AppData/Local/*")))

    def test_the_layout_beside_the_program_is_used(self):
        # The resource directory is the program's own folder (GetModuleFileNameW),
        # whatever the working directory.
        app = Path(self.sandbox.layout).parent / "app"
        app.mkdir()
        shutil.copy(AGENT_EXE, app / "orvane-agent.exe")
        shutil.copy(self.sandbox.layout, app / "ui-layout.yaml")
        shutil.copytree(Path(AGENT_EXE).parent / "img", app / "img")
        agent = WineAgent(exe=str(app / "orvane-agent.exe"), ca=self.sandbox.ca,
                          args=["--set-file", f"accessToken={self.sandbox.token_file}"])
        self.addCleanup(agent.close)
        agent.out.wait_for("Websocket opened to server ", timeout=START_TIMEOUT)
        agent.proc.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(30), 0)

    def test_a_server_certificate_outside_the_trust_is_refused(self):
        # Without SSL_CERT_FILE the trust is Windows' ROOT store, which does not
        # hold the sandbox's own CA.
        agent = WineAgent("--layout", str(self.sandbox.layout),
                          "--set-file", f"accessToken={self.sandbox.token_file}")
        self.addCleanup(agent.close)
        agent.out.wait_for(r"\| ERROR   \| .*(certificate|verify)", timeout=START_TIMEOUT)
        self.assertNotIn("Websocket opened to server", agent.out.text)


if __name__ == "__main__":
    unittest.main()
