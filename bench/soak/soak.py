"""Soak bench: the headless runner against the sandbox for N notifications, with faults.

Usage: /usr/bin/python3 bench/soak/soak.py BUILD_DIR [N]   (N: 2000 by default)

The notifications come one after another: each is published when the run of
the one before has been stored (or given up as lost), with an instance ID of
its own, so every stored run names the notification it belongs to. The
sandbox's feed pings every PING_INTERVAL seconds and drops a client whose pong
is PING_TIMEOUT late. Injected on the way:
  - the feed connection cut (no close frame) every 300 notifications, in turn
    while a script runs and between two notifications, and the next feed
    handshakes answered 503 (with or without Retry-After);
  - a run upload answered 429 with Retry-After (seconds, or an HTTP date),
    every 97;
  - Kestrun faults: the script run answered with an XML-RPC fault (every 37),
    the suite refused (every 53), the SUT refused (every 61); a failing script
    (every 23);
  - two scripts that run longer than the feed's ping timeout, each with the
    next QUEUED notifications published while it runs (they wait their turn);
  - every 50, a notification for another machine and one of another test type
    published just before the next one.

How runs are counted. A notification for this machine must give exactly one
stored run, whatever its script does: a passing script uploads exit code 0; a
failing one exit code 1; an XML-RPC fault on the run, on opening the suite or
on connecting the SUT is reported as a "NOT RUN" run with exit code 1 (the
agent's rule for a failed Kestrun step). So:
  lost        a notification for this machine without any stored run,
  duplicated  one with more than one,
  stray       a run for a notification that was not for this machine,
  wrong exit  a run whose exit code is not the one its script calls for.
The runner's resident memory, open files and threads are read from /proc after
the warm-up (10% of the notifications) and at the end, each time once the
run is stored, the Kestrun session ended and the feed connected.

Goal: nothing lost, duplicated, stray or wrong; RSS growth at most 5%; open
files and threads no more at the end than after the warm-up. The exit status
is 1 when the goal is missed (or the runner ended), 2 for a usage error.
"""

import email.utils
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

from sandbox import app as sandbox_app  # noqa: E402 - after the path is set

PYTHON = "/usr/bin/python3"
MACHINE = "soak-machine"
RUN_SECONDS = 0.05
PING_INTERVAL = 5
PING_TIMEOUT = 5
LONG_RUN_SECONDS = 3 * PING_TIMEOUT
QUEUED = 5
FIRST_INSTANCE = 10001
OTHER_INSTANCES = 900001
# How long one notification may take before its run counts as lost: the
# longest script, a few 429 waits and feed reconnects, on a busy machine.
RUN_TIMEOUT = LONG_RUN_SECONDS + 90
CONNECT_TIMEOUT = 90
MAX_RSS_GROWTH = 5.0


class Plan:
    """What the notification number `i` (0-based) of `n` does."""

    def __init__(self, n):
        self.n = n
        self.long_runs = {max(1, n // 20), n * 3 // 5}

    @staticmethod
    def kestrun_fault(i):
        """What goes wrong on the Kestrun side for notification `i`, if anything."""
        for every, at, what in ((23, 11, "failing script"), (37, 19, "fault on the run"),
                                (53, 29, "fault on the suite"), (61, 41, "fault on the SUT")):
            if i % every == at:
                return what
        return None

    def notification(self, i):
        script, suite, sut = f"soak-{i}", "soak-suite", "soak-sut"
        if i in self.long_runs:
            script += "-slow"
        fault = self.kestrun_fault(i)
        if fault == "failing script":
            script += "-fail"
        elif fault == "fault on the run":
            script += "-fault"
        elif fault == "fault on the suite":
            suite = "nosuite-soak"
        elif fault == "fault on the SUT":
            sut = "nosut-soak"
        return {"instance_id": FIRST_INSTANCE + i, "script": script, "suite": suite, "sut": sut,
                "exit_code": 0 if fault is None else 1}

    @staticmethod
    def drop(i):
        return i % 300 == 150

    @staticmethod
    def rate_limit(i):
        return i % 97 == 50

    @staticmethod
    def others(i):
        return i % 50 == 25


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Bench:
    def __init__(self, build, n):
        self.build = build
        self.n = n
        self.work = build / "bench-soak"
        self.state = self.work / "sandbox-state"
        self.sandbox = None
        self.agent = None
        self.samples = {}
        self.unpublished = []
        self.faults = {"drops": 0, "feed_503": 0, "api_429": 0, "long": 0, "others": 0}

    # -- processes

    def start(self):
        shutil.rmtree(self.work, ignore_errors=True)
        app_copy = self.work / "app"
        (app_copy / "img").mkdir(parents=True)
        (app_copy / "jobs").mkdir()
        for name in ("orvane-agent", "liborvane-common.so", "jobs/orvane-job-agent.so", "img/icon.png",
                     "img/logo.png"):
            source = self.build / "app" / name
            try:
                os.link(source, app_copy / name)
            except OSError:
                shutil.copy2(source, app_copy / name)
        self.sandbox_out = open(self.work / "sandbox.out", "w")
        self.sandbox_err = open(self.work / "sandbox.err", "w")
        self.sandbox = subprocess.Popen(
            [PYTHON, str(REPO / "scripts" / "orvane-sandbox"), "--state", str(self.state),
             "--print-env", "--machine", MACHINE, "--run-seconds", str(RUN_SECONDS),
             "--slow-run-seconds", str(LONG_RUN_SECONDS), "--ping-interval", str(PING_INTERVAL),
             "--ping-timeout", str(PING_TIMEOUT), "--duration-type", "double",
             "--write-layout", str(app_copy / "ui-layout.yaml"),
             "--layout-template", str(self.build / "app" / "ui-layout.yaml")],
            stdout=self.sandbox_out, stderr=self.sandbox_err)
        ready = wait_for(lambda: "READY\n" in (self.work / "sandbox.out").read_text()
                         or self.sandbox.poll() is not None, 60)
        if not ready or self.sandbox.poll() is not None:
            raise SystemExit("soak: the sandbox did not start:\n"
                             + (self.work / "sandbox.err").read_text())
        env = dict(os.environ, SSL_CERT_FILE=str(self.state / "tls" / "ca.pem"))
        self.agent_err = open(self.work / "agent.err", "w")
        self.agent = subprocess.Popen(
            [str(app_copy / "orvane-agent"), "--set-file", f"accessToken={self.state / 'token'}",
             "--log-file", str(self.work / "agent.log")],
            stdout=subprocess.DEVNULL, stderr=self.agent_err, env=env)

    def stop(self):
        for proc in (self.agent, self.sandbox):
            if proc is None or proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def control(self, request, timeout=30):
        return sandbox_app.control_request(self.state, request, timeout=timeout)

    def agent_alive(self):
        return self.agent.poll() is None

    # -- one notification

    def publish(self, notice):
        request = {"command": "trigger", "wait": CONNECT_TIMEOUT, "machine": MACHINE,
                   "type": "orvane"}
        request.update(notice)
        reply = self.control(request, timeout=CONNECT_TIMEOUT + 15)
        return reply.get("ok", False)

    def drop_now(self):
        self.control({"command": "fault", "fault": "drop-feed"})
        # Not before the cut connection is gone: a notification sent to it would be lost on the way.
        wait_for(lambda: self.control({"command": "status"}).get("clients") == 0, 30, step=0.01)

    def inject(self, i, drops_so_far):
        if Plan.rate_limit(i):
            # Every other one as an HTTP date, two seconds ahead.
            retry = "1" if (i // 97) % 2 == 0 else email.utils.formatdate(time.time() + 2, usegmt=True)
            self.control({"command": "fault", "fault": "api-429", "count": 1, "retry_after": retry})
            self.faults["api_429"] += 1
        if Plan.drop(i):
            count = 1 + drops_so_far % 2
            retry = "1" if drops_so_far % 2 == 0 else None
            self.control({"command": "fault", "fault": "feed-503", "count": count,
                          "retry_after": retry})
            if drops_so_far % 2 == 0:
                self.control({"command": "fault", "fault": "drop-feed", "at_next_run": True})
            else:
                self.drop_now()
            self.faults["drops"] += 1
            self.faults["feed_503"] += count
        if Plan.others(i):
            for instance, machine, test_type in ((OTHER_INSTANCES + 2 * i, "another-machine", "orvane"),
                                                 (OTHER_INSTANCES + 2 * i + 1, MACHINE, "selenium")):
                self.control({"command": "trigger", "instance_id": instance, "machine": machine,
                              "type": test_type, "script": f"other-{i}"})
                self.faults["others"] += 1

    def run_group(self, plan, group):
        """Publishes the notifications of `group` one right after the other and
        waits for their runs; returns {instance ID: expected exit code}."""
        expected, published = {}, []
        for i in group:
            notice = plan.notification(i)
            expected[notice["instance_id"]] = notice.pop("exit_code")
            self.inject(i, self.faults["drops"])
            if i in plan.long_runs:
                self.faults["long"] += 1
            if self.publish(notice):
                published.append(notice["instance_id"])
            else:
                self.unpublished.append(notice["instance_id"])
        for instance_id in published:
            if not self.wait_run(instance_id):
                print(f"soak: no run for instance {instance_id} "
                      + (f"within {RUN_TIMEOUT} s" if self.agent_alive() else "(the runner has ended)"),
                      file=sys.stderr)
        return expected

    def wait_run(self, instance_id):
        """Whether a run of the instance is stored within RUN_TIMEOUT, while the runner lives."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while self.agent_alive():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            reply = self.control({"command": "wait-run", "instance_id": instance_id,
                                  "timeout": min(2.0, remaining)}, timeout=20)
            if reply.get("runs"):
                return True
        return False

    # -- figures

    def settle(self):
        """Waits until the agent has ended its Kestrun session and is on the feed."""
        def quiet():
            status = self.control({"command": "status"})
            return status.get("clients") == 1 and not status.get("session_open")
        wait_for(quiet, CONNECT_TIMEOUT, step=0.1)
        time.sleep(0.5)

    def sample(self, name):
        self.settle()
        pid = self.agent.pid
        status = Path(f"/proc/{pid}/status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        self.samples[name] = {
            "rss_kb": int(fields["VmRSS"].split()[0]),
            "files": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(fields["Threads"].strip()),
        }

    def stored_runs(self):
        """{instance ID: [exit codes of its stored runs]} from the sandbox's run folders."""
        runs = {}
        for folder in (self.state / "runs").iterdir():
            if folder.name.startswith("."):
                continue
            body = json.loads((folder / "run.json").read_text(encoding="utf-8"))
            attributes = body["data"]["attributes"]
            runs.setdefault(attributes["instance-id"], []).append(attributes["exit-code"])
        return runs

    def run(self):
        plan = Plan(self.n)
        expected = {}
        warm_up = max(1, self.n // 10)
        started = time.monotonic()
        if not wait_for(lambda: self.control({"command": "status"}).get("clients") == 1
                        or not self.agent_alive(), CONNECT_TIMEOUT, step=0.1):
            raise SystemExit("soak: the runner did not connect to the feed; see "
                             f"{self.work / 'agent.log'}")
        ended_early = False
        i = 0
        while i < self.n:
            if not self.agent_alive():
                ended_early = True
                break
            size = 1 + QUEUED if i in plan.long_runs else 1
            group = range(i, min(self.n, i + size))
            expected.update(self.run_group(plan, group))
            for done in group:
                if done + 1 == warm_up:
                    self.sample("warm-up")
                if (done + 1) % max(1, self.n // 10) == 0:
                    print(f"soak: {done + 1}/{self.n} notifications, "
                          f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
            i = group.stop
        if not ended_early and self.agent_alive():
            self.sample("end")
        else:
            ended_early = True
        elapsed = time.monotonic() - started
        time.sleep(1)
        return self.report(expected, elapsed, ended_early)

    def report(self, expected, elapsed, ended_early):
        runs = self.stored_runs()
        lost = sorted(i for i in expected if not runs.get(i))
        lost += [FIRST_INSTANCE + i for i in range(len(expected), self.n)]
        duplicated = sorted(i for i, codes in runs.items() if i in expected and len(codes) > 1)
        stray = sorted(i for i in runs if i not in expected)
        wrong = sorted(i for i, codes in runs.items()
                       if i in expected and any(c != expected[i] for c in codes))
        uploaded = sum(len(codes) for codes in runs.values())
        print(f"notifications          {self.n} for this machine, {self.faults['others']} for others")
        print(f"faults                 {self.faults['drops']} feed drops, {self.faults['feed_503']} "
              f"handshakes answered 503, {self.faults['api_429']} uploads answered 429, "
              f"{self.faults['long']} scripts longer than the ping timeout")
        kestrun = {}
        for i in range(len(expected)):
            what = Plan.kestrun_fault(i)
            if what:
                kestrun[what] = kestrun.get(what, 0) + 1
        print("Kestrun                " + ", ".join(f"{count} {what}" for what, count in sorted(kestrun.items())))
        print(f"time                   {elapsed:.0f} s")
        print(f"runs uploaded          {uploaded}")
        print(f"lost runs              {len(lost)}" + (f"  {lost[:20]}" if lost else ""))
        print(f"duplicated runs        {len(duplicated)}" + (f"  {duplicated[:20]}" if duplicated else ""))
        print(f"stray runs             {len(stray)}" + (f"  {stray[:20]}" if stray else ""))
        print(f"wrong exit codes       {len(wrong)}" + (f"  {wrong[:20]}" if wrong else ""))
        if self.unpublished:
            print(f"not published (no feed client): {len(self.unpublished)}")
        ok = not (lost or duplicated or stray or wrong or ended_early)
        if ended_early:
            print(f"the runner ended early with status {self.agent.poll()}")
        warm, end = self.samples.get("warm-up"), self.samples.get("end")
        if warm and end:
            growth = 100.0 * (end["rss_kb"] - warm["rss_kb"]) / warm["rss_kb"]
            print(f"RSS                    {warm['rss_kb']} kB after warm-up, {end['rss_kb']} kB "
                  f"at the end: {growth:+.1f}% (goal <= {MAX_RSS_GROWTH:g}%)")
            print(f"open files             {warm['files']} -> {end['files']}")
            print(f"threads                {warm['threads']} -> {end['threads']}")
            ok = ok and growth <= MAX_RSS_GROWTH and end["files"] <= warm["files"] \
                and end["threads"] <= warm["threads"]
        else:
            ok = False
        print("goal met" if ok else "GOAL MISSED", f"(logs in {self.work})")
        return 0 if ok else 1


def main(argv):
    if len(argv) > 2 or (argv and argv[0] in ("-h", "--help")):
        print(__doc__.split("\n\n", 2)[1], file=sys.stderr)
        return 2
    build = Path(argv[0] if argv else REPO / "build").resolve()
    try:
        n = int(argv[1]) if len(argv) > 1 else 2000
    except ValueError:
        n = 0
    if n < 1:
        print("soak: N must be a positive whole number", file=sys.stderr)
        return 2
    if not (build / "app" / "orvane-agent").is_file():
        print(f"soak: {build}/app/orvane-agent is missing; build first", file=sys.stderr)
        return 2
    bench = Bench(build, n)
    try:
        bench.start()
        return bench.run()
    finally:
        bench.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
