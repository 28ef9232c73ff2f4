"""The sandbox's REST API: authentication, the run upload check, stored runs."""

import base64
import copy
import json
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from sandbox_process import SANDBOX, SandboxProcess, hms, results_files, run_body

RUN_LINE = re.compile(r"RUN (\d+) instance=(-?\d+) exit-code=([01]) duration=(\S+) "
                      r"attachments=(\d+) folder=(.+)\Z")


class RestApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = SandboxProcess("--run-seconds", "0.2", "--email", "qa@example.org")

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.close()

    def stored_runs(self):
        return sorted(p.name for p in (self.sandbox.state / "runs").iterdir()
                      if not p.name.startswith("."))

    def run_line(self):
        line = self.sandbox.next_line()
        match = RUN_LINE.match(line or "")
        self.assertIsNotNone(match, f"not a run line: {line!r}")
        return match

    def assert_refused(self, status, body=None, **kw):
        before = self.stored_runs()
        got, answer = self.sandbox.upload(body if body is not None else run_body(1, 0, "00:00:01", "", {}), **kw)
        self.assertEqual(got, status, answer)
        self.assertEqual(self.stored_runs(), before)
        return answer

    def test_run_of_a_kestrun_results_folder_is_stored_and_reported(self):
        kestrun = self.sandbox.kestrun()
        kestrun.startsession("Suite")
        kestrun.execute('Connect "SUT"')
        answer = kestrun.execute('runWithNewResults "checkout"')
        kestrun.endsession("")
        files = results_files(Path(answer["Result"]["LogFile"]).parent)
        self.assertEqual(sorted(files), ["log.txt", "screenshot.png"])
        body = run_body(1234, 0, hms(answer["Result"]["Duration"]), answer["Output"], files)
        raw = json.dumps(body).encode()

        status, reply = self.sandbox.upload(raw)

        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["data"]["attributes"]["instance-id"], 1234)
        _, instance, exit_code, duration, count, folder = self.run_line().groups()
        self.assertEqual((instance, exit_code, count), ("1234", "0", "2"))
        self.assertEqual(json.loads(duration), hms(answer["Result"]["Duration"]))
        folder = Path(folder)
        self.assertEqual((folder / "run.json").read_bytes(), raw)
        self.assertEqual(results_files(folder / "attachments"), files)

    def test_not_run_outcome_without_attachments_is_accepted(self):
        empty_file = {"empty.log": b""}
        for name, body in [("no files", run_body(7, 1, "00:00:00", "suite_path is not present", {})),
                           ("empty file", run_body(8, 1, "00:00:00", "x", empty_file))]:
            with self.subTest(name):
                status, reply = self.sandbox.upload(body)
                self.assertEqual(status, 200, reply)
                self.run_line()

    def test_output_limit_counts_code_points_not_bytes(self):
        status, reply = self.sandbox.upload(run_body(9, 0, "00:00:01", "é" * 255, {}))
        self.assertEqual(status, 200, reply)
        self.run_line()
        answer = self.assert_refused(400, run_body(9, 0, "00:00:01", "a" * 256, {}))
        self.assertIn("automated-execution-output", json.dumps(answer))

    def test_credentials_are_checked(self):
        email, token = self.sandbox.env["email"], self.sandbox.token
        cases = [("no authentication", ()), ("wrong token", (email, token + "x")),
                 ("wrong e-mail", ("someone@example.org", token)),
                 ("swapped", (token, email)), ("empty", ("", ""))]
        for name, auth in cases:
            with self.subTest(name):
                self.assert_refused(401, auth=auth)
        status, _ = self.sandbox.api_request("GET", "/projects.json", auth=("x", "y"))
        self.assertEqual(status, 401)
        status, answer = self.sandbox.api_request("GET", "/projects.json")
        self.assertEqual((status, answer["data"][0]["id"]), (200, self.sandbox.env["projectId"]))

    def test_other_project_or_path_is_not_found(self):
        self.assert_refused(404, project="4243")
        status, _ = self.sandbox.api_request("POST", "/projects/4242/run.json", b"{}")
        self.assertEqual(status, 404)

    def test_body_that_the_service_would_not_take_is_refused(self):
        good = run_body(5, 0, "00:00:02", "ok", {"log.txt": b"hello"})

        def changed(change):
            body = copy.deepcopy(good)
            change(body["data"])
            return body

        def attrs(key, value):
            return changed(lambda d: d["attributes"].__setitem__(key, value))

        def attachment(key, value):
            return changed(lambda d: d["files"]["data"][0].__setitem__(key, value))

        cases = [
            ("type", changed(lambda d: d.__setitem__("type", "runs"))),
            ("instance-id as text", attrs("instance-id", "5")),
            ("instance-id as fraction", attrs("instance-id", 5.5)),
            ("exit-code 2", attrs("exit-code", 2)),
            ("exit-code true", attrs("exit-code", True)),
            ("duration as a number of seconds", attrs("run-duration", 1.5)),
            ("duration as a whole number", attrs("run-duration", 2)),
            ("duration text not HH:MM:SS", attrs("run-duration", "2 s")),
            ("duration minutes beyond 59", attrs("run-duration", "00:60:00")),
            ("duration with other digits", attrs("run-duration", "\u0660\u0660:00:00")),
            ("misspelt member", changed(lambda d: d["attributes"].__setitem__(
                "instance_id", d["attributes"].pop("instance-id")))),
            ("missing files", changed(lambda d: d.pop("files"))),
            ("files not a list", changed(lambda d: d["files"].__setitem__("data", {}))),
            ("base64 with a line break", attachment("content_encoded",
                                                    base64.encodebytes(b"x" * 80).decode())),
            ("base64 without padding", attachment("content_encoded", "aGVsbG8")),
            ("file name with a directory", attachment("filename", "sub/log.txt")),
            ("dot file attached", attachment("filename", ".run-info")),
            ("same file twice", changed(lambda d: d["files"]["data"].append(d["files"]["data"][0]))),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.assert_refused(400, body)
        with self.subTest("not JSON"):
            self.assert_refused(400, b'{"data": ')
        with self.subTest("duplicate member"):
            raw = json.dumps(good).encode().replace(b'"exit-code": 0', b'"exit-code": 0, "exit-code": 1')
            self.assert_refused(400, raw)
        with self.subTest("content type"):
            self.assert_refused(400, content_type="text/plain")

    def test_rate_limited_uploads_are_answered_429_and_not_stored(self):
        result = subprocess.run(
            ["/usr/bin/python3", SANDBOX, "fault", "--state", str(self.sandbox.state),
             "api-429", "--count", "2", "--retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        for _ in range(2):
            answer = self.assert_refused(429)
            self.assertEqual(self.sandbox.last_headers["Retry-After"], "Wed, 21 Oct 2015 07:28:00 GMT")
            self.assertEqual(answer["errors"][0]["status"], 429)
        status, reply = self.sandbox.upload(run_body(2, 0, "00:00:01", "", {}))
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.run_line().group(2), "2")

    def test_large_upload_from_curl_is_stored(self):
        # curl sends "Expect: 100-continue" for bodies like this one, as the agent's transport does.
        content = bytes(range(256)) * 8192
        with tempfile.NamedTemporaryFile(suffix=".json") as body:
            body.write(json.dumps(run_body(31, 1, "00:00:02", "big", {"dump.bin": content})).encode())
            body.flush()
            env = self.sandbox.env
            result = subprocess.run(
                ["curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}",
                 "--cacert", env["SSL_CERT_FILE"], "-u", f"{env['email']}:{self.sandbox.token}",
                 "-H", "Content-type: application/json", "--data-binary", "@" + body.name,
                 env["api_url"] + f"/projects/{env['projectId']}/runs.json"],
                capture_output=True, text=True, timeout=90)
        self.assertEqual(result.stdout.rsplit("\n", 1)[-1], "200", result.stderr)
        folder = Path(self.run_line().group(6))
        self.assertEqual((folder / "attachments" / "dump.bin").read_bytes(), content)


if __name__ == "__main__":
    unittest.main()
