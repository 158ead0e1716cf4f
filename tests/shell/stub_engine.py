#!/usr/bin/python3
"""A stand-in engine for the shell's supervision tests.

Every start appends one JSON line to $STUB_LOG (its arguments and the two variables the shell
sets), then behaves as $STUB_MODE says:
  serve            answer every request with $STUB_STATUS (200); GET /exit/N ends with status N
  exit:N           end at once with status N
  first-exit:N     the first start ends with status N, later starts serve
  hang             never answer
"""
import http.server
import json
import os
import sys
import time

log = os.environ.get("STUB_LOG", "")
mode = os.environ.get("STUB_MODE", "serve")
args = sys.argv[1:]
starts = 0
if log:
    try:
        with open(log) as f:
            starts = sum(1 for _ in f)
    except FileNotFoundError:
        pass
    with open(log, "a") as f:
        f.write(json.dumps({"args": args, "shell": os.environ.get("VELKIN_SHELL"),
                            "supervised": os.environ.get("VELKIN_SUPERVISED"),
                            "environ": [k for k in os.environ if k in ("VELKIN_SHELL", "VELKIN_SUPERVISED")]}) + "\n")

if mode.startswith("exit:"):
    sys.exit(int(mode[5:]))
if mode.startswith("first-exit:") and starts == 0:
    sys.exit(int(mode[len("first-exit:"):]))
if mode == "hang":
    time.sleep(600)
    sys.exit(0)

address = args[args.index("-addr") + 1]
host, port = address.rsplit(":", 1)
status = int(os.environ.get("STUB_STATUS", "200"))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/exit/"):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.wfile.flush()
            os._exit(int(self.path[6:]))
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *a):
        pass


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True


Server((host, int(port)), Handler).serve_forever()
