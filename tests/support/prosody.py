"""A throwaway Prosody for Python-driven tests, run through scripts/prosody-fixture.

    with Prosody(users={"alice": "alicepw", "bob": "bobpw"}) as server:
        server.c2s_port, server.tls_port, server.ca, server.jid("alice")

The server listens on 127.0.0.1 only, lives in a temporary folder that is removed on exit, and
is stopped when the block ends, or by the fixture's watcher if this process dies first.
"""

import os
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCRIPT = Path(os.environ.get("VELKIN_PROSODY_FIXTURE", REPO / "scripts" / "prosody-fixture"))
EJABBERD_SCRIPT = Path(os.environ.get("VELKIN_EJABBERD_FIXTURE", REPO / "scripts" / "ejabberd-fixture"))

# Longer than the script's own bounds (start retries, SIGTERM then SIGKILL), so a hang in the
# script shows up as an error here instead of a stuck test.
SCRIPT_TIMEOUT = 60


class FixtureError(RuntimeError):
    pass


def parse_env(text):
    """Reads the script's KEY=value lines; values may be shell single-quoted."""
    facts = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if not sep or not key.startswith("XMPP_"):
            continue
        words = shlex.split(value) if value else [""]
        facts[key] = words[0] if words else ""
    return facts


class Prosody:
    """Starts on __enter__ (or start()), stops and cleans up on __exit__ (or stop()).

    auth: "internal_plain" (SCRAM-SHA-1/-256 with -PLUS) or "internal_hashed" (SCRAM-SHA-1).
    tls_protocol: e.g. "tlsv1_2" to cap the server at TLS 1.2 so -PLUS is offered.
    key_type: "p256", "p384", "rsa2048", "rsa3072" or "ed25519".
    users: {name: password} registered at start.
    server: "prosody" or "ejabberd" (scripts/ejabberd-fixture, which has none of the options
    above); by default $VELKIN_XMPP_SERVER, else Prosody.
    """

    def __init__(self, users=None, auth=None, tls_protocol=None, key_type=None, vcard=None,
                 log_level=None, keep_dir=False, server=None):
        self.users = dict(users or {})
        self.server = server or os.environ.get("VELKIN_XMPP_SERVER") or "prosody"
        if self.server not in ("prosody", "ejabberd"):
            raise FixtureError(f"no fixture for the server {self.server!r}")
        self.script = EJABBERD_SCRIPT if self.server == "ejabberd" else SCRIPT
        self.options = {
            "XMPP_AUTH": auth,
            "XMPP_TLS_PROTOCOL": tls_protocol,
            "XMPP_KEY_TYPE": key_type,
            "XMPP_VCARD": vcard,
            "XMPP_LOG_LEVEL": log_level,
        } if self.server == "prosody" else {"XMPP_LOG_LEVEL": log_level}
        self.keep_dir = keep_dir
        self._temp = None
        self.dir = None
        self.facts = {}

    # --- lifecycle -------------------------------------------------------------------------

    def start(self):
        if self.dir is not None:
            raise FixtureError("already started")
        self._temp = tempfile.mkdtemp(prefix=f"velkin-{self.server}-")
        self.dir = Path(self._temp)
        try:
            # Prosody's accounts can be made before it runs; ejabberd's only on the running node.
            if self.server == "prosody":
                for user, password in self.users.items():
                    self.register(user, password)
            self.facts = parse_env(self._run("start", str(self.dir)))
            if self.server == "ejabberd":
                for user, password in self.users.items():
                    self.register(user, password)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.dir is None:
            return
        try:
            self._run("stop", str(self.dir))
        finally:
            if not self.keep_dir:
                shutil.rmtree(self._temp, ignore_errors=True)
            self.dir = None
            self._temp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # --- accounts --------------------------------------------------------------------------

    def register(self, user, password):
        """Creates the account (or sets its password); works before and after start."""
        if self.dir is None:
            raise FixtureError("not started")
        self._run("register", str(self.dir), user, password)

    def invite(self):
        """A fresh invite URI (xmpp:localhost?register;preauth=...)."""
        return self._run("invite", str(self.dir)).strip()

    # --- facts -----------------------------------------------------------------------------

    @property
    def domain(self):
        return self.facts["XMPP_DOMAIN"]

    @property
    def muc_domain(self):
        return self.facts["XMPP_MUC_DOMAIN"]

    @property
    def upload_domain(self):
        return self.facts["XMPP_UPLOAD_DOMAIN"]

    @property
    def host(self):
        return self.facts["XMPP_HOST"]

    @property
    def c2s_port(self):
        return int(self.facts["XMPP_C2S_PORT"])

    @property
    def c2s12_port(self):
        """ejabberd's STARTTLS listener capped at TLS 1.2."""
        return int(self.facts["XMPP_C2S12_PORT"])

    @property
    def tls_port(self):
        return int(self.facts["XMPP_TLS_PORT"])

    @property
    def http_port(self):
        return int(self.facts["XMPP_HTTP_PORT"])

    @property
    def ca(self):
        return self.facts["XMPP_CA"]

    @property
    def pid(self):
        return int(self.facts["XMPP_PID"])

    @property
    def log(self):
        return self.facts["XMPP_LOG"]

    def jid(self, user):
        return f"{user}@{self.domain}"

    def log_text(self):
        try:
            return Path(self.log).read_text(errors="replace")
        except OSError:
            return ""

    # --- running the script ----------------------------------------------------------------

    def _run(self, *args):
        env = dict(os.environ)
        for key, value in self.options.items():
            if value is not None:
                env[key] = value
            else:
                env.pop(key, None)
        env["XMPP_WATCH_PID"] = str(os.getpid())
        try:
            done = subprocess.run([str(self.script), *args], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=SCRIPT_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            raise FixtureError(f"{self.script.name} {args[0]} took over {SCRIPT_TIMEOUT} s") from e
        if done.returncode != 0:
            raise FixtureError(f"{self.script.name} {args[0]} failed ({done.returncode}): "
                               f"{done.stderr.strip()}")
        return done.stdout
