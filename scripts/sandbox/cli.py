"""Command line of orvane-sandbox: serve (the default) and trigger."""

import argparse
import os
import signal
import sys

from . import app, kestrun, out
from .state import StateError, default_state_dir

EXIT_USAGE = 2


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return value


def _port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port: {text!r}")
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"not a port: {text!r}")
    return value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text!r}")
    return value


def _fault_seconds(text):
    value = _seconds(text)
    if not 0 < value <= app.MAX_FAULT_SECONDS:
        raise argparse.ArgumentTypeError(f"not between 0 and {app.MAX_FAULT_SECONDS} seconds: {text!r}")
    return value


def _error_status(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a status: {text!r}")
    if not 400 <= value <= 599:
        raise argparse.ArgumentTypeError(f"not an error status (400 to 599): {text!r}")
    return value


_BEHAVIOURS = "\n".join(f'  "{w}": {what}' for w, what in kestrun.SCRIPT_BEHAVIOURS)

SERVE_EPILOG = f"""\
Script names choose what a run does (case does not matter, first match wins):
{_BEHAVIOURS}
  otherwise: Status "Success"
A script name containing "{kestrun.LONG_OUTPUT_WORD}" gives an output of more than 255 characters;
one containing "{kestrun.UNICODE_WORD}" an output whose 255th character lies beyond the Basic
Multilingual Plane, and a results file "{kestrun.UNICODE_FILE}".
A suite path containing "{kestrun.BAD_SUITE_WORD}" cannot be opened; a SUT name containing
"{kestrun.BAD_SUT_WORD}" cannot be connected to. With --slow-run-seconds, a script name containing
"{kestrun.SLOW_WORD}" runs that long.

Faults (a dropped feed, refused handshakes, rate-limited or refused uploads, an API
that is down or takes an upload and does not answer) are injected into the running
sandbox with 'orvane-sandbox fault'.

The API lies under https://127.0.0.1:PORT/api/v2 (the api_url printed at start).
Each stored run prints one line on standard output:
  RUN <n> instance=<id> exit-code=<0|1> duration=<JSON> attachments=<count> folder=<path>
Other events go to standard error. SIGINT and SIGTERM stop the sandbox cleanly.
"""


def serve_parser():
    p = argparse.ArgumentParser(
        prog="orvane-sandbox",
        description="Plays, on 127.0.0.1, everything the Orvane test-run agent talks to: the "
                    "PractiTest update feed (wss) and REST API (https), and the Kestrun "
                    "XML-RPC server. Use 'orvane-sandbox trigger --help' to publish notifications.",
        epilog=SERVE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--state", metavar="DIR", help=f"state folder (default {default_state_dir()})")
    p.add_argument("--project", default="4242", help="project ID (default %(default)s)")
    p.add_argument("--email", default="tester@example.com", help="user e-mail (default %(default)s)")
    p.add_argument("--machine", default="sandbox-machine",
                   help="the agent's machine name, and the default one of notifications")
    p.add_argument("--token-file", metavar="FILE",
                   help="read the API token from FILE (default: one made in the state folder)")
    p.add_argument("--feed-port", type=_port, default=0, metavar="PORT")
    p.add_argument("--api-port", type=_port, default=0, metavar="PORT")
    p.add_argument("--kestrun-port", type=_port, default=0, metavar="PORT")
    p.add_argument("--kestrun-tls", action="store_true",
                   help="serve Kestrun over HTTPS with the sandbox's certificate")
    p.add_argument("--run-seconds", type=_seconds, default=1.5, metavar="SECONDS",
                   help="how long a script run takes (default %(default)s)")
    p.add_argument("--slow-run-seconds", type=_seconds, metavar="SECONDS",
                   help=f'how long a script whose name contains "{kestrun.SLOW_WORD}" takes '
                        "(default: as long as the others)")
    p.add_argument("--ping-interval", type=_seconds, default=20, metavar="SECONDS",
                   help="the feed pings each client this often (default %(default)s; 0: never)")
    p.add_argument("--ping-timeout", type=_seconds, default=20, metavar="SECONDS",
                   help="and drops a client whose pong is this late (default %(default)s)")
    p.add_argument("--duration-type", choices=("double", "int", "text"), default="double",
                   help="XML-RPC type of a run's Duration: seconds as double or int, "
                        "or text HH:MM:SS (default %(default)s)")
    stop = p.add_mutually_exclusive_group()
    stop.add_argument("--exit-after-runs", type=_positive, metavar="N",
                      help="stop after N stored runs")
    stop.add_argument("--once", action="store_const", const=1, dest="exit_after_runs",
                      help="stop after the first stored run")
    p.add_argument("--trigger-every", type=_seconds, metavar="SECONDS",
                   help="publish a notification every SECONDS with the defaults below")
    p.add_argument("--suite", default="demo-suite", help="default suite of notifications")
    p.add_argument("--sut", default="demo-sut", help="default SUT of notifications")
    p.add_argument("--script", default="demo-script", help="default script of notifications")
    p.add_argument("--print-env", action="store_true",
                   help="print NAME=VALUE lines for scripts instead of the description")
    p.add_argument("--show-token", action="store_true",
                   help="show the API token itself, not only the file that holds it")
    p.add_argument("--write-layout", metavar="FILE",
                   help="write a dialog layout prefilled with the sandbox's values")
    p.add_argument("--layout-template", metavar="FILE",
                   help=f"layout to prefill (default {app.DEFAULT_LAYOUT_TEMPLATE}, "
                        "or a built-in one when that does not exist)")
    p.add_argument("--quiet", action="store_true", help="no event lines on standard error")
    return p


def trigger_parser():
    p = argparse.ArgumentParser(
        prog="orvane-sandbox trigger",
        description="Publishes a test-started notification on the feed of the running sandbox.")
    p.add_argument("--state", metavar="DIR", help=f"state folder (default {default_state_dir()})")
    p.add_argument("--machine", help="machine-name (default: the sandbox's machine)")
    p.add_argument("--suite", help="suite_path (default: the sandbox's --suite)")
    p.add_argument("--sut", help="SUT-name (default: the sandbox's --sut)")
    p.add_argument("--script", help="script_name (default: the sandbox's --script)")
    p.add_argument("--type", dest="test_type", help='automation type (default "orvane")')
    p.add_argument("--instance-id", type=int, help="instance ID (default: a fresh one)")
    p.add_argument("--test-id", type=int, help="test ID (default: one fixed by suite and script)")
    p.add_argument("--raw", metavar="TEXT", help="publish TEXT as it is instead")
    p.add_argument("--wait", type=_seconds, default=0, metavar="SECONDS",
                   help="wait up to SECONDS for a feed client before publishing")
    p.add_argument("--every", type=_seconds, metavar="SECONDS",
                   help="then keep publishing it every SECONDS while the sandbox runs "
                        "(replaces an earlier --every)")
    p.add_argument("--stop-every", action="store_true", help="stop publishing every few seconds")
    p.add_argument("--status", action="store_true",
                   help="print the number of feed clients and stored runs")
    return p


def fault_parser():
    p = argparse.ArgumentParser(
        prog="orvane-sandbox fault",
        description="Injects a fault into the running sandbox.")
    p.add_argument("--state", metavar="DIR", help=f"state folder (default {default_state_dir()})")
    kinds = p.add_subparsers(dest="fault", required=True, metavar="FAULT")
    drop = kinds.add_parser("drop-feed", help="cut every feed connection without a close frame")
    drop.add_argument("--at-next-run", action="store_true",
                      help="when the next script run starts, not now")
    for name, what in (("feed-503", "answer the next feed handshakes 503 (Service Unavailable)"),
                       ("api-429", "answer the next run uploads 429 (Too Many Requests)"),
                       ("api-status", "answer the next run uploads with an error status, "
                                      "after taking their bodies, and store nothing")):
        refuse = kinds.add_parser(name, help=what, description=what)
        if name == "api-status":
            refuse.add_argument("--status", type=_error_status, required=True, metavar="CODE",
                                help="the status, 400 to 599 (for example 502)")
        refuse.add_argument("--count", type=_positive, default=1, metavar="N",
                            help="how many (default %(default)s)")
        refuse.add_argument("--retry-after", metavar="VALUE",
                            help="the Retry-After header: seconds or an HTTP date (default: none)")
    what = ("refuse connections to the REST API for a while (its port is closed and open "
            "connections end), then accept them again")
    down = kinds.add_parser("api-down", help=what, description=what)
    down.add_argument("--seconds", type=_fault_seconds, required=True, metavar="N",
                      help="how long (an outage already going on is extended to at least N s from now)")
    what = ("take the whole body of the next run uploads and send no answer for a while; "
            "then store the run and answer, whether or not the client still waits")
    stall = kinds.add_parser("api-stall", help=what, description=what)
    stall.add_argument("--seconds", type=_fault_seconds, required=True, metavar="N",
                       help="how long the answer is held back")
    stall.add_argument("--count", type=_positive, default=1, metavar="N",
                       help="how many uploads (default %(default)s)")
    return p


def _ask(state, request, timeout):
    """The running sandbox's reply to `request`, or None after saying why there is none."""
    try:
        reply = app.control_request(state, request, timeout=timeout)
    except (app.SandboxError, OSError) as e:
        out.error(str(e))
        return None
    if not reply.get("ok"):
        out.error(reply.get("error", "the sandbox refused the request"))
        return None
    return reply


def fault(argv):
    args = fault_parser().parse_args(argv)
    request = {"command": "fault", "fault": args.fault}
    if args.fault == "drop-feed":
        request["at_next_run"] = args.at_next_run
    elif args.fault == "api-down":
        request["seconds"] = args.seconds
    elif args.fault == "api-stall":
        request.update({"seconds": args.seconds, "count": args.count})
    else:
        request.update({"count": args.count, "retry_after": args.retry_after})
        if args.fault == "api-status":
            request["status"] = args.status
    reply = _ask(args.state or default_state_dir(), request, timeout=15)
    if reply is None:
        return 1
    if args.fault == "drop-feed":
        out.result("the feed will be dropped when the next run starts" if args.at_next_run
                   else f"dropped {reply['dropped']} feed connection(s)")
    elif args.fault == "api-down":
        out.result(f"the REST API refuses connections for {reply['down_for']:.1f} s")
    elif args.fault == "api-stall":
        out.result(f"{reply['pending']} stalled answer(s) pending")
    elif args.fault == "api-status":
        out.result(f"{reply['pending']} refused upload answer(s) pending")
    else:
        out.result(f"{reply['pending']} {args.fault[-3:]} answer(s) pending")
    return 0


def trigger(argv):
    args = trigger_parser().parse_args(argv)
    state = args.state or default_state_dir()
    if args.status:
        request = {"command": "status"}
    elif args.stop_every:
        request = {"command": "stop-every"}
    else:
        request = {"command": "trigger", "wait": args.wait, "every": args.every or None}
        if args.raw is not None:
            request["raw"] = args.raw
        else:
            request.update({"machine": args.machine, "suite": args.suite, "sut": args.sut,
                            "script": args.script, "type": args.test_type,
                            "instance_id": args.instance_id, "test_id": args.test_id})
    reply = _ask(state, request, timeout=args.wait + 15)
    if reply is None:
        return 1
    if args.status:
        out.result(f"clients={reply['clients']} runs={reply['runs']} periodic={str(reply['periodic']).lower()}")
    elif "published" in reply:
        p = reply["published"]
        what = "the text" if p["instance"] is None else f"instance {p['instance']} (test {p['test']})"
        out.result(f"published {what} to {p['clients']} feed client(s)"
                   + (f"; again every {reply['every']:g} s" if reply.get("every") else ""))
        if p["clients"] == 0:
            out.error("no feed client is connected, so nobody received it (see --wait)")
    return 0


def serve(argv):
    args = serve_parser().parse_args(argv)
    out.quiet = args.quiet
    settings = app.Settings(
        state_dir=args.state or default_state_dir(), project_id=args.project, email=args.email,
        machine=args.machine,
        token_file=os.path.abspath(args.token_file) if args.token_file else None,
        feed_port=args.feed_port,
        api_port=args.api_port, kestrun_port=args.kestrun_port, kestrun_tls=args.kestrun_tls,
        run_seconds=args.run_seconds, duration_type=args.duration_type,
        slow_run_seconds=args.slow_run_seconds,
        ping_interval=args.ping_interval or None, ping_timeout=args.ping_timeout or None,
        exit_after_runs=args.exit_after_runs,
        trigger_every=args.trigger_every if args.trigger_every else None,
        suite=args.suite, sut=args.sut, script=args.script, print_env=args.print_env,
        show_token=args.show_token,
        write_layout=os.path.abspath(args.write_layout) if args.write_layout else None,
        layout_template=args.layout_template)
    if args.layout_template and not args.write_layout:
        out.error("--layout-template needs --write-layout")
        return EXIT_USAGE
    if args.layout_template and not os.path.isfile(args.layout_template):
        out.error(f"no layout file {args.layout_template}")
        return EXIT_USAGE
    if args.trigger_every is not None and args.trigger_every < 0.1:
        out.error("--trigger-every must be at least 0.1 seconds")
        return EXIT_USAGE
    # Until the event loop takes over SIGTERM, it unwinds like Ctrl-C, so
    # half-made files are cleaned up.
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        return app.Sandbox(settings).run()
    except (app.SandboxError, StateError, app.layout.LayoutError) as e:
        out.error(str(e))
        return 1
    except OSError as e:
        out.error(f"{e.strerror or e}: {e.filename or ''}".rstrip(": "))
        return 1


def _interrupt(_signum, _frame):
    raise KeyboardInterrupt


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        if argv and argv[0] == "trigger":
            return trigger(argv[1:])
        if argv and argv[0] == "fault":
            return fault(argv[1:])
        return serve(argv)
    except KeyboardInterrupt:
        return 130
