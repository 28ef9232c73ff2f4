"""Soak bench: the headless runner against the sandbox for N notifications, with faults.

Usage: /usr/bin/python3 bench/soak/soak.py [--quick] [BUILD_DIR [N]]
       (N: 2000 by default, about seven minutes; --quick: 200)

The notifications come one after another: each is published when the run of
the one before has been stored (or given up as lost), with an instance ID of
its own, so every stored run names the notification it belongs to. The
sandbox's feed pings every PING_INTERVAL seconds and drops a client whose pong
is PING_TIMEOUT late. The runner keeps its outbox in a state folder of its own
(--state-dir) across restarts, with short upload backoffs and stall limit
(ORVANE_UPLOAD_BACKOFF_MS, ORVANE_UPLOAD_STALL_MS). Injected on the way:
  - the feed connection cut (no close frame) every 300 notifications, in turn
    while a script runs and between two notifications, and the next feed
    handshakes answered 503 (with or without Retry-After);
  - a run upload answered 429 with Retry-After (seconds, or an HTTP date),
    every 97;
  - API outages: connections refused for a few seconds (api-down), runs of
    5xx answers (502 three times, a single 500, 503 with Retry-After), and
    stalls (the body taken, no answer for longer than the runner's stall
    limit, or for less);
  - Kestrun faults: the script run answered with an XML-RPC fault (every 37),
    the suite refused (every 53), the SUT refused (every 61); a failing script
    (every 23);
  - two scripts that run longer than the feed's ping timeout, each with the
    next QUEUED notifications published while it runs (they wait their turn;
    the runner is killed while they wait, in the group before 55%);
  - every 50, a notification for another machine and one of another test type
    published just before the next one;
  - between 10% and 55% of the notifications, SIGKILL of the runner, which is
    started again 2 s later as systemd would: at a random moment after a
    notification is published, during a script, during an upload (its body
    taken by a stalled API), between two notifications, while runs wait
    out an API outage, and while notifications wait behind a long script.

How runs are counted. A notification for this machine must give exactly one
stored run, whatever its script does: a passing script uploads exit code 0; a
failing one exit code 1; an XML-RPC fault on the run, on opening the suite or
on connecting the SUT is reported as a "NOT RUN" run with exit code 1 (the
agent's rule for a failed Kestrun step), as is a script that a kill cut short.
Whether the runner read a notification is told by its protocol trace (standard
error): one published just before a kill may still lie unread in the
connection, as it would with the real service. So:
  lost        a notification the runner read (or that no kill could have
              kept from it) without any stored run,
  unread      one published just before a kill that the runner never read
              (not counted as lost; its instance is named),
  duplicated  one with more than one run; allowed only for runs in the
              at-least-once window: a kill while its upload was in flight or
              after the service stored it and before its entry left the
              outbox, or an answer lost after the whole body was sent (a
              stall longer than the runner's limit),
  stray       a run for a notification that was not for this machine,
  wrong exit  a run whose exit code is not the one its script calls for (or,
              for a notification a kill interrupted, 1).
The runner's resident memory and open files are read from /proc after a
warm-up of its last process (at 65%, once no kill follows) and at the end,
each time once the run is stored, the outbox empty, the Kestrun session ended
and the feed connected.

Goal: nothing lost, stray or wrong; duplicates only as allowed and at most one
per allowed run; RSS growth at most 5%; open files and threads no more at the
end than after the warm-up. The exit status is 1 when the goal is missed (or
the runner ended by itself), 2 for a usage error.
"""

import email.utils
import json
import os
import random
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
# The runner's test settings: the first retry wait (the longest is four times
# it) and how long an upload may move no byte before it counts as stalled.
UPLOAD_BACKOFF_MS = 300
UPLOAD_STALL_MS = 2000
# A stall the runner gives up on (its answer is lost), and one it waits out.
LONG_STALL_SECONDS = 3.0
SHORT_STALL_SECONDS = 1.0
API_DOWN_SECONDS = (3.0, 8.0)
# systemd's Restart= wait in this bench.
RESTART_SECONDS = 2.0
# How long one notification may take before its run counts as lost: the
# longest script, a few 429 waits, an outage, feed reconnects and a restart,
# on a busy machine.
RUN_TIMEOUT = LONG_RUN_SECONDS + 90
CONNECT_TIMEOUT = 90
MAX_RSS_GROWTH = 5.0
DEFAULT_N = 2000
QUICK_N = 200
KILL_KINDS = ("at random", "during a script", "during an upload", "between notifications",
              "during an outage")
# Planned apart from KILL_KINDS: in the groups of the long scripts.
QUEUED_KILL = "while notifications wait"


def spread(first, stop, count):
    """`count` indexes spread evenly over [first, stop)."""
    if stop <= first or count <= 0:
        return []
    step = (stop - first) / count
    return sorted({first + int(step * k + step / 2) for k in range(count)})


class Plan:
    """What the notification number `i` (0-based) of `n` does."""

    def __init__(self, n):
        self.n = n
        self.long_runs = {max(1, n // 20), n * 3 // 5}
        self.kill_phase = (max(1, n // 10), n * 55 // 100)
        self.warm_up = n * 65 // 100
        kills = spread(*self.kill_phase, max(5, n // 80))
        self.kills = {i: KILL_KINDS[k % len(KILL_KINDS)] for k, i in enumerate(kills)}
        # A kill while notifications wait behind a long script, in each such
        # group before the kill phase ends (none after it: the runner measured
        # at the end goes through a feed drop before its warm-up).
        for i in self.long_runs:
            if i + QUEUED < self.kill_phase[1]:
                self.kills[i + QUEUED] = QUEUED_KILL
        queued = {i + k for i in self.long_runs for k in range(QUEUED + 1)}
        outages = [i for i in spread(5, n - 5, max(6, n // 60)) if i not in self.kills and i not in queued]
        kinds = ("down", "5xx", "stall")
        self.outages = {i: kinds[k % len(kinds)] for k, i in enumerate(outages)}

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
        if i in self.long_runs or self.kills.get(i) == "during a script":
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

    def drop(self, i):
        # Also soon after the last kill, so that the runner measured at the end
        # has been through a reconnect before its warm-up.
        return i % 300 == 150 or i == self.kill_phase[1] + 2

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


def instance_of_entry(name):
    """The instance of an outbox entry's file name "<stamp>-<instance>.run", or None."""
    if name.startswith(".") or not name.endswith(".run"):
        return None
    tail = name[:-len(".run")].rsplit("-", 1)[-1]
    return int(tail) if tail.lstrip("-").isdigit() else None


class Bench:
    def __init__(self, build, n):
        self.build = build
        self.n = n
        self.work = build / "bench-soak"
        self.state = self.work / "sandbox-state"
        self.agent_state = self.work / "agent-state"
        self.sandbox = None
        self.agent = None
        self.agent_env = None
        self.agent_args = None
        self.samples = {}
        self.unpublished = []
        self.random = random.Random(n)
        self.faults = {"drops": 0, "feed_503": 0, "api_429": 0, "long": 0, "others": 0,
                       "api_down": 0, "api_5xx": 0, "stall_lost": 0, "stall_slow": 0}
        # Kills: their kind, and whether each fell in the at-least-once window.
        self.kills = []
        self.restarts = 0
        # Instances a kill may have made run twice, and those it may have cut short.
        self.may_repeat = set()
        self.interrupted = set()
        # Published and not yet stored: what a kill now would touch.
        self.outstanding = set()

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
        self.agent_env = dict(os.environ, SSL_CERT_FILE=str(self.state / "tls" / "ca.pem"),
                              ORVANE_UPLOAD_BACKOFF_MS=str(UPLOAD_BACKOFF_MS),
                              ORVANE_UPLOAD_STALL_MS=str(UPLOAD_STALL_MS))
        self.agent_env.pop("STATE_DIRECTORY", None)
        self.agent_args = [str(app_copy / "orvane-agent"),
                           "--set-file", f"accessToken={self.state / 'token'}",
                           "--log-file", str(self.work / "agent.log"),
                           "--state-dir", str(self.agent_state)]
        # Standard error carries the protocol trace, which tells what the runner read.
        self.agent_err = open(self.work / "agent.err", "ab")
        self.start_agent()

    def start_agent(self):
        self.agent = subprocess.Popen(self.agent_args, stdout=subprocess.DEVNULL,
                                      stderr=self.agent_err, env=self.agent_env)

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

    def status(self):
        return self.control({"command": "status"})

    def agent_alive(self):
        return self.agent.poll() is None

    def outbox_entries(self):
        """{instance: whether its whole body went out without an answer} of the outbox's entries."""
        folder = self.agent_state / "outbox"
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return {}
        entries = {}
        for name in names:
            instance = instance_of_entry(name)
            if instance is not None:
                entries[instance] = (name + ".sent") in names
        return entries

    def in_flight_records(self, instance_id):
        """The in-flight records of the instance: one from its arrival until its run is in the outbox."""
        folder = self.agent_state / "outbox" / "inflight"
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return []
        records = []
        for name in names:
            if name.startswith(f"{instance_id}-") and name.endswith(".json"):
                try:
                    records.append(json.loads((folder / name).read_text()))
                except (OSError, ValueError):
                    continue  # it went meanwhile
        return records

    def arrival_recorded(self, instance_id):
        return bool(self.in_flight_records(instance_id))

    def script_started(self, instance_id):
        # A queued notification's record has no start time until its script starts.
        return any("started_us" in record for record in self.in_flight_records(instance_id))

    def runs_of(self, instance_id):
        return self.control({"command": "wait-run", "instance_id": instance_id, "timeout": 0})["runs"]

    # -- kills

    def kill(self, kind):
        """SIGKILL, then a restart RESTART_SECONDS later; notes what the kill may have caused."""
        touched = set(self.outstanding)
        uploading = set(self.status().get("uploading", []))
        self.agent.send_signal(signal.SIGKILL)
        killed_at = time.monotonic()
        self.agent.wait()
        entries = self.outbox_entries()
        # In the at-least-once window: an entry whose body was taken or whose
        # whole body went out, or whose run the service already stored.
        window = {i for i, sent in entries.items() if sent or i in uploading}
        window |= {i for i in entries if i not in window and self.runs_of(i) > 0}
        self.may_repeat |= window
        self.interrupted |= touched
        self.kills.append((kind, bool(window)))
        # Not before the sandbox has seen the connection go: a notification
        # published to it would be lost on the way.
        wait_for(lambda: self.status().get("clients") == 0, 30, step=0.02)
        time.sleep(max(0.0, killed_at + RESTART_SECONDS - time.monotonic()))
        self.start_agent()
        self.restarts += 1

    def kill_when(self, condition, kind, delay, timeout=30):
        """Kills once `condition(status)` holds (and `delay` more seconds), or after `timeout`."""
        wait_for(lambda: condition(self.status()), timeout, step=0.01)
        time.sleep(delay)
        self.kill(kind)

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
        wait_for(lambda: self.status().get("clients") == 0, 30, step=0.01)

    def inject(self, plan, i, drops_so_far):
        if Plan.rate_limit(i):
            # Every other one as an HTTP date, two seconds ahead.
            retry = "1" if (i // 97) % 2 == 0 else email.utils.formatdate(time.time() + 2, usegmt=True)
            self.control({"command": "fault", "fault": "api-429", "count": 1, "retry_after": retry})
            self.faults["api_429"] += 1
        if plan.drop(i):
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
        outage = plan.outages.get(i)
        if plan.kills.get(i) == "during an outage":
            outage = "down"
        if outage == "down":
            seconds = API_DOWN_SECONDS[self.faults["api_down"] % len(API_DOWN_SECONDS)]
            self.control({"command": "fault", "fault": "api-down", "seconds": seconds})
            self.faults["api_down"] += 1
        elif outage == "5xx":
            kind = self.faults["api_5xx"] % 3
            status, count, retry = ((502, 3, None), (500, 1, None), (503, 1, "1"))[kind]
            self.control({"command": "fault", "fault": "api-status", "status": status,
                          "count": count, "retry_after": retry})
            self.faults["api_5xx"] += 1
        elif outage == "stall":
            lost = (self.faults["stall_lost"] + self.faults["stall_slow"]) % 2 == 0
            seconds = LONG_STALL_SECONDS if lost else SHORT_STALL_SECONDS
            self.control({"command": "fault", "fault": "api-stall", "seconds": seconds})
            self.faults["stall_lost" if lost else "stall_slow"] += 1
        if plan.kills.get(i) == "during an upload":
            # The body is taken and held, so the kill finds the upload in flight.
            self.control({"command": "fault", "fault": "api-stall", "seconds": LONG_STALL_SECONDS})

    def kill_after_publishing(self, kind, instance_id):
        if kind == "at random":
            time.sleep(self.random.uniform(0.0, 0.3))
            self.kill(kind)
        elif kind == "during a script":
            # Its in-flight record is written when its script starts.
            self.kill_when(lambda s: self.script_started(instance_id), kind, self.random.uniform(0.0, 1.0))
        elif kind == "during an upload":
            self.kill_when(lambda s: instance_id in s.get("uploading", []), kind,
                           self.random.uniform(0.0, 0.5))
        elif kind == QUEUED_KILL:
            # The runner has queued this one behind the long script that runs.
            self.kill_when(lambda s: self.arrival_recorded(instance_id), kind, self.random.uniform(0.0, 1.0))
        elif kind == "during an outage":
            # The run waits in the outbox, retried while connections are refused.
            self.kill_when(lambda s: instance_id in self.outbox_entries(), kind,
                           self.random.uniform(0.0, 1.0))

    def run_group(self, plan, group):
        """Publishes the notifications of `group` one right after the other and
        waits for their runs; returns {instance ID: expected exit code}."""
        expected, published = {}, []
        for i in group:
            notice = plan.notification(i)
            expected[notice["instance_id"]] = notice.pop("exit_code")
            self.inject(plan, i, self.faults["drops"])
            if i in plan.long_runs:
                self.faults["long"] += 1
            if self.publish(notice):
                published.append(notice["instance_id"])
                self.outstanding.add(notice["instance_id"])
                kind = plan.kills.get(i)
                if kind is not None and kind != "between notifications":
                    self.kill_after_publishing(kind, notice["instance_id"])
            else:
                self.unpublished.append(notice["instance_id"])
        for instance_id in published:
            if not self.wait_run(instance_id):
                print(f"soak: no run for instance {instance_id} "
                      + (f"within {RUN_TIMEOUT} s" if self.agent_alive() else "(the runner has ended)"),
                      file=sys.stderr)
            self.outstanding.discard(instance_id)
        for i in group:
            if plan.kills.get(i) == "between notifications":
                time.sleep(self.random.uniform(0.0, 0.3))
                self.kill("between notifications")
        return expected

    def wait_run(self, instance_id):
        """Whether a run of the instance is stored within RUN_TIMEOUT, while the runner lives."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while self.agent_alive():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            if instance_id in self.interrupted and remaining < RUN_TIMEOUT - 30 \
                    and instance_id not in self.read_by_runner():
                return False  # it lay unread in the connection of a killed runner
            reply = self.control({"command": "wait-run", "instance_id": instance_id,
                                  "timeout": min(2.0, remaining)}, timeout=20)
            if reply.get("runs"):
                return True
        return False

    def read_by_runner(self):
        """The instances of the notifications that the runner's protocol trace shows it read."""
        seen = set()
        with open(self.work / "agent.err", "rb") as trace:
            for raw in trace:
                line = raw.decode("utf-8", "replace")
                marker = line.find("< text ")
                if marker < 0:
                    continue
                body = line[marker + len("< text "):].split(" ", 1)
                if len(body) < 2:
                    continue
                try:
                    seen.add(json.loads(body[1])["entity_object"]["id"])
                except (ValueError, KeyError, TypeError):
                    continue
        return seen

    # -- figures

    def settle(self):
        """Waits until the runner has sent every run, ended its Kestrun session and is on the feed."""
        def quiet():
            status = self.status()
            return status.get("clients") == 1 and not status.get("session_open") \
                and not status.get("uploads_in_progress") and not self.outbox_entries()
        wait_for(quiet, CONNECT_TIMEOUT, step=0.1)
        time.sleep(0.5)

    def sample(self, name):
        self.settle()
        pid = self.agent.pid
        status = Path(f"/proc/{pid}/status").read_text()
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        self.samples[name] = {
            "pid": pid,
            "rss_kb": int(fields["VmRSS"].split()[0]),
            "files": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": int(fields["Threads"].strip()),
            "thread_names": sorted(Path(f"/proc/{pid}/task/{t}/comm").read_text().strip()
                                   for t in os.listdir(f"/proc/{pid}/task")),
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
        started = time.monotonic()
        if not wait_for(lambda: self.status().get("clients") == 1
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
                if done + 1 == plan.warm_up:
                    self.sample("warm-up")
                if (done + 1) % max(1, self.n // 10) == 0:
                    print(f"soak: {done + 1}/{self.n} notifications, {len(self.kills)} kills, "
                          f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
            i = group.stop
        if not ended_early and self.agent_alive():
            self.sample("end")
        else:
            ended_early = True
        elapsed = time.monotonic() - started
        time.sleep(1)
        return self.report(plan, expected, elapsed, ended_early)

    def report(self, plan, expected, elapsed, ended_early):
        runs = self.stored_runs()
        read = self.read_by_runner()
        status = self.status()
        answers_lost = set(status.get("answers_lost", []))
        allowed = self.may_repeat | answers_lost
        missing = sorted(i for i in expected if not runs.get(i))
        unread = [i for i in missing if i in self.interrupted and i not in read]
        lost = [i for i in missing if i not in unread]
        lost += [FIRST_INSTANCE + i for i in range(len(expected), self.n)]
        duplicated = sorted(i for i, codes in runs.items() if i in expected and len(codes) > 1)
        extra = sum(len(runs[i]) - 1 for i in duplicated)
        unexplained = [i for i in duplicated if i not in allowed or len(runs[i]) > 2]
        stray = sorted(i for i in runs if i not in expected)
        wrong = sorted(i for i, codes in runs.items()
                       if i in expected and any(c != expected[i] and not (i in self.interrupted and c == 1)
                                                for c in codes))
        uploaded = sum(len(codes) for codes in runs.values())
        window_kills = sum(1 for _, in_window in self.kills if in_window)
        by_kind = {}
        for kind, _ in self.kills:
            by_kind[kind] = by_kind.get(kind, 0) + 1
        print(f"notifications          {self.n} for this machine, {self.faults['others']} for others")
        print(f"feed faults            {self.faults['drops']} drops, {self.faults['feed_503']} "
              f"handshakes answered 503, {self.faults['long']} scripts longer than the ping timeout")
        print(f"API faults             {self.faults['api_429']} uploads answered 429, "
              f"{self.faults['api_down']} outages refusing connections, {self.faults['api_5xx']} runs of "
              f"5xx answers, {self.faults['stall_lost']} stalls beyond the runner's limit, "
              f"{self.faults['stall_slow']} within it")
        kestrun = {}
        for i in range(len(expected)):
            what = Plan.kestrun_fault(i)
            if what:
                kestrun[what] = kestrun.get(what, 0) + 1
        print("Kestrun                " + ", ".join(f"{count} {what}" for what, count in sorted(kestrun.items())))
        print(f"kills                  {len(self.kills)} SIGKILLs, each restarted {RESTART_SECONDS:g} s later: "
              + ", ".join(f"{count} {kind}" for kind, count in by_kind.items()))
        print(f"time                   {elapsed:.0f} s")
        print(f"runs uploaded          {uploaded}")
        print(f"ended as a run         {len(expected) - len(missing)} of {len(expected)} notifications")
        print(f"lost runs              {len(lost)}" + (f"  {lost[:20]}" if lost else ""))
        print(f"unread at a kill       {len(unread)}" + (f"  {unread[:20]}" if unread else ""))
        print(f"duplicated runs        {extra} of {len(duplicated)} instances" + (f"  {duplicated[:20]}" if duplicated else ""))
        print(f"at-least-once window   {window_kills} kills with an upload in flight or stored but not "
              f"yet deleted, {len(answers_lost)} answers lost after the whole body went out: "
              f"at most {len(allowed)} duplicates allowed")
        if unexplained:
            print(f"duplicates outside it  {len(unexplained)}  {unexplained[:20]}")
        print(f"stray runs             {len(stray)}" + (f"  {stray[:20]}" if stray else ""))
        print(f"wrong exit codes       {len(wrong)}" + (f"  {wrong[:20]}" if wrong else ""))
        if self.unpublished:
            print(f"not published (no feed client): {len(self.unpublished)}")
        ok = not (lost or unexplained or extra > len(allowed) or stray or wrong or ended_early)
        if ended_early:
            print(f"the runner ended by itself with status {self.agent.poll()}")
        warm, end = self.samples.get("warm-up"), self.samples.get("end")
        if warm and end and warm["pid"] == end["pid"]:
            growth = 100.0 * (end["rss_kb"] - warm["rss_kb"]) / warm["rss_kb"]
            print(f"RSS                    {warm['rss_kb']} kB after warm-up, {end['rss_kb']} kB "
                  f"at the end: {growth:+.1f}% (goal <= {MAX_RSS_GROWTH:g}%)")
            print(f"open files             {warm['files']} -> {end['files']}")
            print(f"threads                {warm['threads']} -> {end['threads']}"
                  + ("" if warm["thread_names"] == end["thread_names"]
                     else f"  ({', '.join(warm['thread_names'])} -> {', '.join(end['thread_names'])})"))
            ok = ok and growth <= MAX_RSS_GROWTH and end["files"] <= warm["files"] \
                and end["threads"] <= warm["threads"]
        else:
            print("RSS                    not measured: no runner lived from the warm-up to the end")
            ok = False
        print("goal met" if ok else "GOAL MISSED", f"(logs in {self.work})")
        return 0 if ok else 1


USAGE = "usage: soak.py [--quick] [BUILD_DIR [N]]"


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.split("\n\n", 2)[1], file=sys.stderr)
        return 2
    quick = "--quick" in argv
    args = [a for a in argv if a != "--quick"]
    if len(args) > 2 or any(a.startswith("-") for a in args):
        print(USAGE, file=sys.stderr)
        return 2
    build = Path(args[0] if args else REPO / "build").resolve()
    try:
        n = int(args[1]) if len(args) > 1 else (QUICK_N if quick else DEFAULT_N)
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
