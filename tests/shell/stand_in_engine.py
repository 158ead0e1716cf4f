#!/usr/bin/python3
"""A stand-in engine for the notification suite: it answers like the engine where the shell
needs it and lets the test choose what it writes on its standard output.

  GET  /api/session      200
  GET  /api/events       an event stream: a snapshot, then every published event
  POST /api/ui/open      recorded; publishes "ui-open"
  POST /api/ui/dock      recorded
  POST /say              the body goes to standard output as it is
  POST /exit/N           ends with status N
  GET  /file/whole       a download of 64 KiB
  GET  /file/cut         a download that promises 64 KiB and ends after 1 KiB
  GET  /file/chunks-cut  a chunked download that ends inside its second chunk
  GET  /                 a small page titled "Velkin"
Every POST is appended to $STAND_IN_LOG as {"path", "body", "origin"}.
"""
import http.server
import json
import os
import queue
import sys
import threading

args = sys.argv[1:]
address = args[args.index("-addr") + 1]
host, port = address.rsplit(":", 1)
log = os.environ["STAND_IN_LOG"]
streams = []
lock = threading.Lock()
sys.stderr.write("2026/01/01 00:00:00 open Velkin at http://%s/?token=standin\n" % address)
sys.stderr.flush()


def publish(event):
    with lock:
        for q in streams:
            q.put(event)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"{}", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            q = queue.Queue()
            with lock:
                streams.append(q)
            q.put({"type": "snapshot", "data": {"settings": {"dockContacts": False}}})
            try:
                while True:
                    self.wfile.write(("data: " + json.dumps(q.get()) + "\n\n").encode())
                    self.wfile.flush()
            except OSError:
                with lock:
                    streams.remove(q)
            return
        if self.path.startswith("/file/"):
            return self.download(self.path[6:])
        if self.path.startswith("/api/"):
            return self.answer(200)
        self.answer(200, b"<!doctype html><title>Velkin</title><body>stand-in</body>", "text/html")

    def download(self, kind):
        body = b"v" * 65536
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s.bin"' % kind)
        if kind == "chunks-cut":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"400\r\n" + body[:1024] + b"\r\n400\r\n" + body[:512])
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body if kind == "whole" else body[:1024])
        self.wfile.flush()
        self.close_connection = True
        if kind != "whole":
            # the connection ends at once, before the promised end
            self.connection.shutdown(2)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "body": body.decode("utf-8", "replace"),
                                "origin": self.headers.get("Origin")}) + "\n")
        if self.path == "/say":
            sys.stdout.buffer.write(body)
            sys.stdout.buffer.flush()
        elif self.path == "/api/ui/open":
            publish({"type": "ui-open", "data": {}})
        elif self.path.startswith("/exit/"):
            self.answer(200)
            self.wfile.flush()
            os._exit(int(self.path[6:]))
        self.answer(200)

    def log_message(self, *a):
        pass


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


Server((host, int(port)), Handler).serve_forever()
