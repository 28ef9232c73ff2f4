"""A stand-in Kestrun server for tests: Python's xmlrpc.server on 127.0.0.1.

Run:  /usr/bin/python3 -u kestrun_peer.py [options]

It listens on a free port (or --port) at the path /RPC2 only, prints
"READY <port>" and then, for every call it receives, one JSON line before
answering it:

    {"method": "execute", "params": ["Connect \\"SUT 1\\""], "path": "/RPC2",
     "content_type": "text/xml", "call": "connect", "client_port": 41830}

"client_port" is the client's port of the connection the call came on.
"call" names the call for the options below: startsession, connect (execute
with a Connect command), run (execute with a runWithNewResults command),
endsession; "execute" with another command is "other". A body that is not an
XML-RPC call is printed as {"method": null, "body": "..."} and answered 400.

Answers: startsession, connect, other and endsession return 0. run returns
the struct
    {"Output": <--output>,
     "Result": {"Status": <--status>, "LogFile": <log file>,
                "Duration": <--duration>, "RunDate": <now, dateTime>}}
after sleeping --delay seconds.

Options (CALL is one of startsession, connect, run, endsession):
  --port N              port to listen on (default: a free one)
  --keep-alive          speak HTTP/1.1 and keep each connection open for the
                        client's next call (default: HTTP/1.0, the connection
                        closes after each answer, as xmlrpc.server does)
  --cert PEM --key PEM  speak HTTPS with this certificate and key
  --fault-on CALL       answer CALL with an XML-RPC fault (repeatable)
  --fault-code N        code of those faults (default 4)
  --fault-string TEXT   string of those faults (default "abc")
  --http-500 [CALL ...] answer with HTTP status 500 (no CALL: every call)
  --malformed [CALL ...] answer with status 200 and a body that is not XML-RPC
                        (no CALL: every call)
  --drop [CALL ...]     close the connection without answering (no CALL:
                        every call)
  --hang [CALL ...]     never answer (no CALL: every call)
  --status TEXT         Result/Status of a run (default "Success")
  --output TEXT         Output of a run (default "Script finished")
  --output-json JSON    Output of a run as a JSON string, for text an argument
                        cannot hold (a NUL, say) (overrides --output)
  --output-size N       Output of a run: N times the letter "x" (overrides --output)
  --logfile PATH        Result/LogFile of a run (default: see --results-dir,
                        else "/tmp/kestrun-results/run-1/log.txt")
  --duration VALUE      Result/Duration: an int if VALUE reads as one, else a
                        float if it reads as one, else the text (default 12)
  --duration-string V   Result/Duration as the text V, whatever it looks like
  --delay SECONDS       time a run takes (default 0)
  --raw-answer FILE     answer run with status 200 and the bytes of FILE as body
  --omit MEMBER         leave out Output, Result, Status, LogFile or Duration
                        from the run's answer (repeatable)
  --results-dir DIR     for each run create DIR/run-<n>/ holding log.txt,
                        report.html, .hidden and sub/inner.txt; the run's
                        LogFile is DIR/run-<n>/log.txt unless --logfile is given
"""

import argparse
import datetime
import json
import os
import socketserver
import ssl
import threading
import time
import xmlrpc.client
import xmlrpc.server

from peer_io import emit, serve

CALLS = ("startsession", "connect", "run", "endsession")


def parse_args():
    parser = argparse.ArgumentParser(description="Kestrun test peer")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--fault-on", action="append", default=[], choices=CALLS)
    parser.add_argument("--fault-code", type=int, default=4)
    parser.add_argument("--fault-string", default="abc")
    parser.add_argument("--http-500", nargs="*", choices=CALLS)
    parser.add_argument("--malformed", nargs="*", choices=CALLS)
    parser.add_argument("--drop", nargs="*", choices=CALLS)
    parser.add_argument("--hang", nargs="*", choices=CALLS)
    parser.add_argument("--status", default="Success")
    parser.add_argument("--output", default="Script finished")
    parser.add_argument("--output-json", type=json.loads)
    parser.add_argument("--output-size", type=int)
    parser.add_argument("--logfile")
    parser.add_argument("--duration", default="12")
    parser.add_argument("--duration-string")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--raw-answer")
    parser.add_argument("--omit", action="append", default=[],
                        choices=("Output", "Result", "Status", "LogFile", "Duration"))
    parser.add_argument("--results-dir")
    return parser.parse_args()


def applies(option, call):
    """True when a CALL list option (None: not given, []: every call) covers call."""
    return option is not None and (not option or call in option)


def typed_duration(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def call_name(method, params):
    if method in ("startsession", "endsession"):
        return method
    if method == "execute" and params and isinstance(params[0], str):
        if params[0].startswith("Connect "):
            return "connect"
        if params[0].startswith("runWithNewResults "):
            return "run"
    return "other"


class Peer:
    def __init__(self, args):
        self.args = args
        self.runs = 0
        self.lock = threading.Lock()

    def _fault_if(self, call):
        if call in self.args.fault_on:
            raise xmlrpc.client.Fault(self.args.fault_code, self.args.fault_string)

    def startsession(self, _suite):
        self._fault_if("startsession")
        return 0

    def endsession(self, _text):
        self._fault_if("endsession")
        return 0

    def execute(self, command):
        call = call_name("execute", [command])
        self._fault_if(call)
        if call != "run":
            return 0
        if self.args.delay:
            time.sleep(self.args.delay)
        return self._run_result()

    def _run_result(self):
        args = self.args
        with self.lock:
            self.runs += 1
            number = self.runs
        logfile = args.logfile
        if args.results_dir:
            folder = os.path.join(args.results_dir, "run-%d" % number)
            os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
            for name, content in (("log.txt", "run %d log\n" % number),
                                  ("report.html", "<html>run %d</html>\n" % number),
                                  (".hidden", "hidden\n"),
                                  (os.path.join("sub", "inner.txt"), "inner\n")):
                with open(os.path.join(folder, name), "w") as f:
                    f.write(content)
            if logfile is None:
                logfile = os.path.join(folder, "log.txt")
        if logfile is None:
            logfile = "/tmp/kestrun-results/run-%d/log.txt" % number
        if args.duration_string is not None:
            duration = args.duration_string
        else:
            duration = typed_duration(args.duration)
        if args.output_size is not None:
            output = "x" * args.output_size
        elif args.output_json is not None:
            output = args.output_json
        else:
            output = args.output
        result = {"Status": args.status, "LogFile": logfile, "Duration": duration,
                  "RunDate": xmlrpc.client.DateTime(datetime.datetime.now())}
        answer = {"Output": output, "Result": result}
        for name in args.omit:
            if name in ("Output", "Result"):
                answer.pop(name, None)
            else:
                result.pop(name, None)
        return answer


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)

    def log_message(self, format, *args):
        pass

    def reply(self, status, body, content_type="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        try:
            params, method = xmlrpc.client.loads(data)
        except Exception:
            emit({"method": None, "body": data.decode("utf-8", "replace"), "path": self.path})
            self.reply(400, b"not an XML-RPC call", "text/plain")
            return
        call = call_name(method, params)
        emit({"method": method, "params": list(params), "path": self.path,
              "content_type": self.headers.get("Content-Type"), "call": call,
              "client_port": self.client_address[1]})
        if not self.is_rpc_path_valid():
            self.report_404()
            return
        args = self.server.peer.args
        if applies(args.drop, call):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if applies(args.hang, call):
            threading.Event().wait()
        if applies(args.http_500, call):
            self.reply(500, b"Internal Server Error", "text/plain")
            return
        if applies(args.malformed, call):
            self.reply(200, b"<html><body>this is not XML-RPC</body></html>")
            return
        if args.raw_answer and call == "run":
            with open(args.raw_answer, "rb") as f:
                self.reply(200, f.read())
            return
        response = self.server._marshaled_dispatch(data, None, self.path)
        self.reply(200, response)


class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    args = parse_args()
    if args.keep_alive:
        Handler.protocol_version = "HTTP/1.1"
    server = Server(("127.0.0.1", args.port), requestHandler=Handler, logRequests=False,
                    allow_none=True)
    server.peer = Peer(args)
    for name in ("startsession", "execute", "endsession"):
        server.register_function(getattr(server.peer, name), name)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    serve(server)


if __name__ == "__main__":
    main()
