"""The HAProxy example (scripts/haproxy-example) in front of two real velkin-server instances in
server mode, against a throwaway Prosody: every person's browsers reach the one instance that
holds their engine, event streams survive idle time past the proxy's short timeouts, and a
hosted sign-in's callback comes back to the instance that started it.

Run by Debian's /usr/bin/python3 with VELKIN_SERVER naming the binary.
"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from prosody import Prosody  # noqa: E402

SERVER = os.environ.get("VELKIN_SERVER", "")
USERS = [f"u{i:02}" for i in range(1, 21)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode} before listening on {port}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listening on {port}")


def user_key(jid):
    return hashlib.sha256(jid.encode()).hexdigest()[:16]


class Browser:
    """One browser: its own cookies, every request over TLS through the proxy."""

    def __init__(self, port, ca):
        self.port = port
        self.context = ssl.create_default_context(cafile=ca)
        self.cookies = {}

    def connection(self, timeout=30):
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=timeout)

    def headers(self, extra=None):
        h = {"Host": f"127.0.0.1:{self.port}"}
        if self.cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        h.update(extra or {})
        return h

    def learn(self, response):
        for name, value in response.getheaders():
            if name.lower() != "set-cookie":
                continue
            pair = value.split(";", 1)[0]
            key, _, val = pair.partition("=")
            if val:
                self.cookies[key.strip()] = val.strip()
            else:
                self.cookies.pop(key.strip(), None)

    def call(self, method, path, body=None):
        c = self.connection()
        try:
            data = json.dumps(body).encode() if body is not None else None
            extra = {"Content-Type": "application/json"} if data is not None else {}
            c.request(method, path, body=data, headers=self.headers(extra))
            r = c.getresponse()
            self.learn(r)
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read().decode()
        finally:
            c.close()

    def events(self):
        return EventStream(self)


class EventStream:
    """GET /api/events through the proxy, read frame by frame."""

    def __init__(self, browser):
        self.conn = browser.connection(timeout=60)
        self.conn.request("GET", "/api/events", headers=browser.headers())
        self.response = self.conn.getresponse()
        if self.response.status != 200:
            raise AssertionError(f"events: {self.response.status}")

    def frame(self):
        data = []
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("the stream ended")
            line = line.decode().rstrip("\r\n")
            if line.startswith("data:"):
                data.append(line[5:].lstrip())
            elif line == "" and data:
                return json.loads("\n".join(data))

    def wait_for(self, test, what):
        while True:
            frame = self.frame()
            if test(frame):
                return frame

    def close(self):
        self.conn.close()


class HAProxyExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not SERVER or not Path(SERVER).exists():
            raise unittest.SkipTest("VELKIN_SERVER is not set")
        if shutil.which("haproxy") is None:
            raise unittest.SkipTest("haproxy is not installed")
        cls.temp = Path(tempfile.mkdtemp(prefix="velkin-haproxy-"))
        cls.procs = []
        cls.xmpp = Prosody(users={u: f"{u}-pw" for u in USERS}).start()
        try:
            cls.start_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_all(cls):
        x = cls.xmpp
        pem = cls.temp / "proxy.pem"
        pem.write_text(Path(x.facts["XMPP_CERT"]).read_text() + (Path(x.facts["XMPP_CERT"]).parent / "key.pem").read_text())
        pem.chmod(0o600)
        secret = cls.temp / "secret"
        secret.write_text("s" * 40)
        secret.chmod(0o600)
        cls.proxy_port = free_port()
        cls.engine_ports = [free_port(), free_port()]
        cls.data = []
        for n, port in enumerate(cls.engine_ports, 1):
            data = cls.temp / f"engine{n}"
            data.mkdir()
            cls.data.append(data)
            env = dict(os.environ)
            env.update({
                "SSL_CERT_FILE": x.facts["XMPP_CA"],
                "VELKIN_TARNU_ENABLED": "true",
                # nothing answers there: a callback that reaches its own instance gets as far
                # as the token request and fails there, one that reaches the other is refused
                "VELKIN_TARNU_URL": f"http://127.0.0.1:{free_port()}",
                "VELKIN_TARNU_CALLBACK_URL": f"https://127.0.0.1:{cls.proxy_port}/auth/callback",
                "VELKIN_TARNU_CLIENT_SECRET_FILE": str(secret),
                "VELKIN_TARNU_ALLOW_HTTP_LOOPBACK": "true",
                "VELKIN_ALLOW_JABBER_LOGIN": "true",
            })
            with open(cls.temp / f"engine{n}.log", "w") as log:
                proc = subprocess.Popen(
                    [SERVER, "-server", "-domains", x.domain, "-xmpp-server", f"{x.domain}={x.host}:{x.c2s_port}",
                     "-data", str(data), "-addr", f"127.0.0.1:{port}", "-behind-proxy", "-open", "none"],
                    env=env, stdout=log, stderr=subprocess.STDOUT)
            cls.procs.append(proc)
            wait_port(port, proc)
        with open(cls.temp / "haproxy.log", "w") as proxy_log:
            proxy = subprocess.Popen(
                ["bash", str(REPO / "scripts" / "haproxy-example" / "run"), "-listen", f"127.0.0.1:{cls.proxy_port}",
                 "-cert", str(pem), *sum((["-engine", f"127.0.0.1:{p}"] for p in cls.engine_ports), []),
                 "-config-out", str(cls.temp / "haproxy.cfg")],
                stdout=proxy_log, stderr=subprocess.STDOUT, start_new_session=True)
        cls.procs.append(proxy)
        wait_port(cls.proxy_port, proxy)

    @classmethod
    def tearDownClass(cls):
        for proc in reversed(getattr(cls, "procs", [])):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM) if proc.args[0] == "bash" else proc.terminate()
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
        if getattr(cls, "xmpp", None):
            cls.xmpp.stop()
        if os.environ.get("VELKIN_KEEP_TEMP"):
            print(f"kept {cls.temp}", file=sys.stderr)
        elif getattr(cls, "temp", None):
            shutil.rmtree(cls.temp, ignore_errors=True)

    def browser(self):
        return Browser(self.proxy_port, self.xmpp.ca)

    def jid(self, user):
        return f"{user}@{self.xmpp.domain}"

    def test_each_person_on_one_instance_with_both_browsers(self):
        browsers = {}
        for user in USERS:
            pair = [self.browser(), self.browser()]
            for b in pair:
                status, _, body = b.call("POST", "/api/login", {"jid": self.jid(user), "password": f"{user}-pw"})
                self.assertEqual(status, 200, f"{user}: {body}")
                self.assertIn("sk_session", b.cookies)
            browsers[user] = pair

        # each person's folder on exactly one instance, and both instances in use
        used = [0, 0]
        for user in USERS:
            where = [n for n, data in enumerate(self.data) if (data / "users" / user_key(self.jid(user))).is_dir()]
            self.assertEqual(len(where), 1, f"{user} has a folder on {where}")
            used[where[0]] += 1
        self.assertTrue(all(used), f"people per instance: {used}")

        # Both browsers of a person reach the same engine: what one sends, the other's stream
        # shows. Every later request went by the session cookie alone.
        streams = {}
        try:
            for i, user in enumerate(USERS):
                first, second = browsers[user]
                self.assertEqual(json.loads(second.call("GET", "/api/session")[2]).get("jid"), self.jid(user))
                stream = second.events()
                streams[user] = stream
                to = USERS[(i + 1) % len(USERS)]
                text = f"from {user} to {to}"
                deadline = time.monotonic() + 30
                while True:
                    status, _, body = first.call("POST", "/api/send", {"account": "main", "jid": self.jid(to), "body": text})
                    if status == 200 or time.monotonic() > deadline:
                        break
                    time.sleep(0.3)  # the account is still coming online
                self.assertEqual(status, 200, body)
                stream.wait_for(lambda f: f.get("type") == "message" and text in json.dumps(f), text)

            # An idle stream outlives the proxy's keep-alive and request timeouts (10 s).
            time.sleep(12)
            status, _, body = browsers["u02"][0].call(
                "POST", "/api/send", {"account": "main", "jid": self.jid("u01"), "body": "after the quiet"})
            self.assertEqual(status, 200, body)
            streams["u01"].wait_for(lambda f: f.get("type") == "message" and "after the quiet" in json.dumps(f), "quiet")
        finally:
            for s in streams.values():
                s.close()

    def test_hosted_callback_returns_to_the_instance_that_started_it(self):
        nodes = set()
        for _ in range(8):
            b = self.browser()
            status, headers, body = b.call("GET", "/auth/login?next=/")
            self.assertEqual(status, 302, body)
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(headers["location"]).query)
            state = query["state"][0]
            self.assertIn("velkin_node", b.cookies)
            self.assertTrue(any(k.startswith("sk_login_") for k in b.cookies))
            nodes.add(b.cookies["velkin_node"])
            status, _, body = b.call("GET", "/auth/callback?" + urllib.parse.urlencode({"state": state, "code": "c"}))
            # The instance that holds the transaction accepts it and asks the (absent) service
            # for the token; the other would answer "Invalid login transaction".
            self.assertEqual((status, "Share login failed" in body), (401, True), body)
        self.assertEqual(nodes, {"engine1", "engine2"}, "the sign-ins were spread over both instances")


if __name__ == "__main__":
    unittest.main()
