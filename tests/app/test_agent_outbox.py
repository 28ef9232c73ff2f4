"""The runner orvane-agent keeps every run in its outbox until the service
stores it: API outages, refusals, a held token and kills of the process, played
by the test peers (tests/peers) on 127.0.0.1 with short upload backoffs."""

import datetime
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from test_agent_program import AGENT, LOG_LINE, SHIPPED_LAYOUT, Child

PYTHON = "/usr/bin/python3"
PEERS = Path(__file__).resolve().parent.parent / "peers"
TOKEN = "tok-123"
EMAIL = "me@example.org"


def make_ca(folder):
    """A CA and a certificate for localhost and 127.0.0.1 signed by it."""
    now = datetime.datetime.now(datetime.timezone.utc)

    def cert(subject, issuer, key, signer, extensions):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1)))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical)
        return builder.sign(signer, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "outbox test CA")])
    ca = cert(ca_name, ca_name, ca_key, ca_key, [(x509.BasicConstraints(ca=True, path_length=None), True)])
    key = ec.generate_private_key(ec.SECP256R1())
    import ipaddress
    server = cert(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]), ca_name, key, ca_key, [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                      x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
    ])
    paths = {"ca": folder / "ca.pem", "cert": folder / "server.pem", "key": folder / "server.key"}
    paths["ca"].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths["cert"].write_bytes(server.public_bytes(serialization.Encoding.PEM))
    paths["key"].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    return paths


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Peer(Child):
    """A test peer; `port` is the one of its first line "READY <port>"."""

    def __init__(self, script, *args):
        super().__init__([PYTHON, "-u", str(PEERS / script), *args], errors="replace")
        self.port = int(self.out.lines[self.out.wait_for("^READY ", 20)].split()[1])
        self.seen = 1

    def next_json(self, timeout=20):
        """The next JSON line, or None after `timeout`."""
        try:
            index = self.out.wait_for(r"^\{", timeout, start=self.seen)
        except AssertionError:
            return None
        self.seen = index + 1
        return json.loads(self.out.lines[index])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


class Feed(Peer):
    def __init__(self, ca):
        super().__init__("feed_peer.py", "--cert", str(ca["cert"]), "--key", str(ca["key"]))
        control = int(self.out.lines[self.out.wait_for("^CONTROL ", 20)].split()[1])
        self.control = socket.create_connection(("127.0.0.1", control))
        self.reader = self.control.makefile("r")

    def send(self, message):
        self.control.sendall((json.dumps({"cmd": "send", "text": json.dumps(message)}) + "\n").encode())
        assert self.reader.readline().strip() == "OK"

    def close(self):
        self.reader.close()
        self.control.close()
        super().close()


def notification(instance, script="Scripts/Login"):
    return {"kind": "test_started_notification",
            "entity_url": f"https://prod.practitest.com/p/7/sets/3/instances/{instance}",
            "entity_object": {"id": instance, "attributes": {"test-id": 1000 + instance}},
            "automation": {"type": "orvane", "machine-name": "test-pc", "SUT-name": "SUT 1",
                           "suite_path": "/suites/main", "script_name": script}}


class OutboxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvane-outbox-test-")
        cls.ca = make_ca(Path(cls.tmp.name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="orvane-outbox-case-")
        self.addCleanup(folder.cleanup)
        self.state = Path(folder.name) / "state"
        self.outbox = self.state / "outbox"
        self.feed = self.peer(Feed(self.ca))

    def peer(self, peer):
        self.addCleanup(peer.close)
        return peer

    def kestrun(self, *args):
        return self.peer(Peer("kestrun_peer.py", *args))

    def rest(self, *args):
        return self.peer(Peer("rest_peer.py", *args))

    def agent(self, rest_port, kestrun_port, token=TOKEN):
        env = dict(os.environ, SSL_CERT_FILE=str(self.ca["ca"]), ORVANE_UPLOAD_BACKOFF_MS="200",
                   ORVANE_UPLOAD_STALL_MS="1000")
        settings = {"wss_host": f"localhost:{self.feed.port}", "projectId": "7", "accessToken": token,
                    "api_url": f"http://127.0.0.1:{rest_port}/api/v2", "email": EMAIL, "machine": "test-pc",
                    "kestrunIP": "127.0.0.1", "kestrunPort": str(kestrun_port), "ssl": "false"}
        args = [AGENT, "--layout", SHIPPED_LAYOUT, "--state-dir", str(self.state)]
        for name, value in settings.items():
            args += ["--set", f"{name}={value}"]
        # The protocol trace on standard error may cut a frame's text anywhere.
        agent = Child(args, env=env, errors="replace")
        self.addCleanup(lambda: agent.proc.poll() is None and agent.proc.kill())
        agent.out.wait_for("Websocket opened to server ", 20)
        return agent

    def end(self, agent, sig=signal.SIGTERM):
        asked = time.monotonic()
        agent.proc.send_signal(sig)
        status = agent.wait(30)
        if sig == signal.SIGTERM:
            self.assertEqual(status, 0, agent.out.text)
            self.assertLess(time.monotonic() - asked, 3)
        for line in agent.out.lines:
            self.assertRegex(line, LOG_LINE.pattern.replace("ERROR  |", "ERROR  |WARNING|"))
        self.assertNotIn(TOKEN, agent.out.text + agent.err.text)
        return agent.out.text

    def runs(self, rest, count, timeout=20):
        """The attributes of the next `count` runs the REST peer receives."""
        runs = []
        for _ in range(count):
            request = rest.next_json(timeout)
            self.assertIsNotNone(request, f"{len(runs)} of {count} runs arrived")
            runs.append(request["body"]["data"]["attributes"])
        return runs

    def entries(self):
        return sorted(p.name for p in self.outbox.glob("*.run"))

    # Failures that a retry mends: the run stays in the outbox and arrives
    # once the API answers again.
    def test_outages_keep_the_run_until_the_api_takes_it(self):
        cases = [
            ("refused for a while", None, r"The upload of instance 42 failed \(.+\); retrying in \d+ ms"),
            ("502 for a while", ["--sequence", "502,502,502"],
             r"The upload of instance 42 failed \(HTTP 502\); retrying in \d+ ms"),
            ("a single 500", ["--sequence", "500"],
             r"The upload of instance 42 failed \(HTTP 500\); retrying in \d+ ms"),
            ("a stall", ["--stall", "3", "--stall-count", "1"],
             r"The upload of instance 42 stalled for 1 s; retrying in \d+ ms"),
        ]
        kestrun = self.kestrun()
        for name, rest_args, line in cases:
            with self.subTest(name):
                for old in self.outbox.glob("*"):
                    if old.is_file():
                        old.unlink()
                port = free_port()
                rest = None if rest_args is None else self.rest("--port", str(port), *rest_args)
                agent = self.agent(port, kestrun.port)
                self.feed.send(notification(42))
                agent.out.wait_for(line, 20)
                if rest is None:
                    self.assertEqual(len(self.entries()), 1)
                    rest = self.rest("--port", str(port))
                expected = 2 if name == "a stall" else 1 + rest_args[1].count(",") + 1 if rest_args else 1
                runs = self.runs(rest, expected)
                self.assertEqual({r["instance-id"] for r in runs}, {42})
                self.assertEqual(runs[-1]["exit-code"], 0)
                agent.out.wait_for("Results have been uploaded for test 1042", 20)
                if name == "a stall":
                    agent.out.wait_for("The run of instance 42 may be stored twice: ")
                self.assertEqual(self.entries(), [])
                self.end(agent)
                rest.close()

    def test_a_refused_run_is_moved_aside_with_the_answer(self):
        kestrun = self.kestrun()
        rest = self.rest("--status", "400", "--body", '{"errors": [{"title": "bad run"}]}')
        agent = self.agent(rest.port, kestrun.port)
        self.feed.send(notification(42))
        self.runs(rest, 1)
        index = agent.out.wait_for(r"\| ERROR   \| PractiTest refused the run of instance 42 \(400\): "
                                   r'\{"errors": \[\{"title": "bad run"\}\]\}; it is kept in ')
        kept = Path(agent.out.lines[index].split("; it is kept in ")[1])
        self.assertEqual(kept.parent, self.outbox / "refused")
        self.assertTrue(kept.exists())
        self.assertTrue(Path(str(kept) + ".answer").read_text().startswith("400\n"))
        self.assertEqual(self.entries(), [])
        self.assertIsNone(rest.next_json(1), "a refused run was sent again")
        self.end(agent)

    def test_a_refused_token_holds_the_run_until_a_start_with_the_right_one(self):
        kestrun = self.kestrun()
        rest = self.rest("--user", EMAIL, "--password", TOKEN)
        agent = self.agent(rest.port, kestrun.port, token="wrong-token")
        self.feed.send(notification(42))
        agent.out.wait_for(r"\| ERROR   \| Uploads held: PractiTest refuses the API token \(401\)")
        self.runs(rest, 1)
        self.assertIsNone(rest.next_json(1), "a held run was sent again")
        log = self.end(agent)
        self.assertIn("WARNING | 1 run waits to upload; it is sent at the next Start", log)
        self.assertEqual(len(self.entries()), 1)

        agent = self.agent(rest.port, kestrun.port)
        request = rest.next_json()
        self.assertTrue(request["auth"]["password_ok"])
        self.assertEqual(request["body"]["data"]["attributes"]["instance-id"], 42)
        agent.out.wait_for("Results have been uploaded for test 1042")
        self.end(agent)
        self.assertEqual(self.entries(), [])

    def test_a_kill_during_a_script_is_recorded_as_not_run_at_the_next_start(self):
        rest = self.rest()
        slow = self.kestrun("--delay", "60")
        agent = self.agent(rest.port, slow.port)
        self.feed.send(notification(42))
        agent.out.wait_for('Executing script "Scripts/Login"')
        self.end(agent, signal.SIGKILL)
        self.assertEqual(len(list((self.outbox / "inflight").glob("*.json"))), 1)

        agent = self.agent(rest.port, self.kestrun().port)
        run, = self.runs(rest, 1)
        self.assertEqual(run["instance-id"], 42)
        self.assertEqual(run["exit-code"], 1)
        self.assertRegex(run["automated-execution-output"],
                         r"\AThe agent stopped while this test ran \(started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\); "
                         r"no result was received from Kestrun\.\Z")
        self.end(agent)
        self.assertEqual(list((self.outbox / "inflight").glob("*.json")), [])

    def script_running_with_two_queued(self, rest):
        """An agent whose script for instance 41 runs while 42 and 43 wait behind it."""
        agent = self.agent(rest.port, self.kestrun("--delay", "60").port)
        self.feed.send(notification(41))
        agent.out.wait_for('Executing script "Scripts/Login"')
        for instance in (42, 43):
            self.feed.send(notification(instance))
        agent.out.wait_for(r"Notification queued behind the running test \(2 waiting\)")
        return agent

    def test_a_kill_with_tests_queued_behind_a_script_records_each_as_not_run_at_the_next_start(self):
        rest = self.rest()
        agent = self.script_running_with_two_queued(rest)
        self.end(agent, signal.SIGKILL)
        self.assertEqual(len(list((self.outbox / "inflight").glob("*.json"))), 3)

        agent = self.agent(rest.port, self.kestrun().port)
        runs = [(r["instance-id"], r["exit-code"], r["automated-execution-output"]) for r in self.runs(rest, 3)]
        self.assertEqual([run[:2] for run in runs], [(41, 1), (42, 1), (43, 1)], "in the order of arrival")
        self.assertRegex(runs[0][2], r"\AThe agent stopped while this test ran \(started ")
        self.assertEqual([run[2] for run in runs[1:]], ["The agent stopped before this test ran"] * 2)
        agent.out.wait_for(r"\| WARNING \| Instance 42 was waiting to run when the agent stopped; "
                           r"its run is recorded as NOT RUN")
        self.assertIsNone(rest.next_json(1), "a run was recorded twice")
        self.end(agent)
        self.assertEqual(list((self.outbox / "inflight").glob("*.json")), [])

    def test_sigterm_during_a_script_records_it_and_the_queued_ones_as_not_run(self):
        rest = self.rest()
        agent = self.script_running_with_two_queued(rest)
        self.end(agent)
        runs = sorted(self.runs(rest, 3), key=lambda r: r["instance-id"])
        self.assertEqual([(r["instance-id"], r["exit-code"], r["automated-execution-output"]) for r in runs], [
            (41, 1, "Stopped while the script ran"),
            (42, 1, "The agent stopped before this test ran"),
            (43, 1, "The agent stopped before this test ran"),
        ])
        # Their records went with their runs: a restart records nothing twice.
        self.assertEqual(list((self.outbox / "inflight").glob("*.json")), [])

    def test_a_kill_during_an_upload_sends_the_run_again_at_the_next_start(self):
        rest = self.rest("--stall", "60", "--stall-count", "1")
        kestrun = self.kestrun()
        agent = self.agent(rest.port, kestrun.port)
        self.feed.send(notification(42))
        self.runs(rest, 1)
        self.end(agent, signal.SIGKILL)
        self.assertEqual(len(self.entries()), 1)

        agent = self.agent(rest.port, kestrun.port)
        run, = self.runs(rest, 1)
        self.assertEqual((run["instance-id"], run["exit-code"]), (42, 0))
        agent.out.wait_for(r"\| WARNING \| The run of instance 42 may be stored twice: ")
        agent.out.wait_for("Results have been uploaded for test 1042")
        self.end(agent)
        self.assertEqual(self.entries(), [])

    def test_an_entry_cut_short_on_disk_is_never_sent(self):
        port = free_port()
        kestrun = self.kestrun()
        agent = self.agent(port, kestrun.port)
        self.feed.send(notification(42))
        agent.out.wait_for("The upload of instance 42 failed")
        self.end(agent)
        entry, = self.outbox.glob("*.run")
        size = entry.stat().st_size
        with open(entry, "r+b") as f:
            f.truncate(size - 10)

        rest = self.rest("--port", str(port))
        agent = self.agent(port, kestrun.port)
        agent.out.wait_for(rf"\| WARNING \| Outbox entry {entry} is damaged \(cut short: .+\); it is not sent")
        self.assertIsNone(rest.next_json(1.5), "a damaged entry was sent")
        self.end(agent)
        self.assertEqual(entry.stat().st_size, size - 10)


if __name__ == "__main__":
    unittest.main()
